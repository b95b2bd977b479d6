// A disk that refuses the journal's writes on demand, as a full disk or a
// failing device does: a file layer that wraps SQLite's default one and
// answers xWrite, xTruncate and xSync itself while armed, for tests of
// what the store and its callers keep when a write is refused. It is made
// the default layer before any journal opens, so that the store's own
// layer wraps it; unarmed it passes every call through.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace refusing_disk {

// What xWrite and xTruncate, and xSync, answer while armed; SQLITE_OK
// passes the call through.
inline std::atomic<int> g_write_rc{SQLITE_OK};
inline std::atomic<int> g_sync_rc{SQLITE_OK};
// Write transactions (each takes the log's write lock once) let through
// before the disk is full; -1 for no limit. Counted while armed.
inline std::atomic<int> g_writes_allowed{-1};
inline std::atomic<int> g_writes_begun{0};

inline sqlite3_vfs* g_default = nullptr;
inline sqlite3_vfs g_refusing{};

// The default layer's methods with the writing ones answered here: one
// copy per methods table the default layer hands out.
struct Swap {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods refusing{};
};
inline std::mutex g_swaps_mutex;
inline Swap g_swaps[8];

inline const sqlite3_io_methods* real_methods(sqlite3_file* f) {
  for (const Swap& s : g_swaps)
    if (&s.refusing == f->pMethods) return s.real;
  return nullptr;
}

inline int refusing_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = g_write_rc.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xWrite(f, data, amount, offset);
}
inline int refusing_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = g_write_rc.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xTruncate(f, size);
}
inline int refusing_sync(sqlite3_file* f, int flags) {
  if (const int rc = g_sync_rc.load(); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(f, flags);
}
// Offset 0 of the shared-memory locks is the write lock of the log.
inline int refusing_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (offset == 0 && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
    ++g_writes_begun;
    const int left = g_writes_allowed.load();
    if (left == 0) {
      g_write_rc = SQLITE_FULL;
      g_sync_rc = SQLITE_IOERR_FSYNC;
    }
    if (left > 0) g_writes_allowed = left - 1;
  }
  return real_methods(f)->xShmLock(f, offset, n, flags);
}

inline int refusing_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_default->xOpen(vfs, name, file, flags, out_flags);
  if (file->pMethods == nullptr) return rc;
  std::lock_guard lock(g_swaps_mutex);
  for (Swap& s : g_swaps) {
    if (s.real == nullptr) {
      s.real = file->pMethods;
      s.refusing = *file->pMethods;
      s.refusing.xWrite = &refusing_write;
      s.refusing.xTruncate = &refusing_truncate;
      s.refusing.xSync = &refusing_sync;
      if (s.refusing.iVersion >= 2 && s.refusing.xShmLock != nullptr) s.refusing.xShmLock = &refusing_shm_lock;
    }
    if (s.real == file->pMethods) {
      file->pMethods = &s.refusing;
      break;
    }
  }
  return rc;
}

inline const bool g_registered = [] {
  (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_default = ::sqlite3_vfs_find(nullptr);
  if (g_default == nullptr) return false;
  g_refusing = *g_default;
  g_refusing.pNext = nullptr;
  g_refusing.zName = "test-refusing-disk";
  g_refusing.xOpen = &refusing_open;
  return ::sqlite3_vfs_register(&g_refusing, 1) == SQLITE_OK;
}();

// Writes answered with `write_rc` and syncs with `sync_rc` for the scope.
struct Refusing {
  Refusing(int write_rc, int sync_rc) {
    g_write_rc = write_rc;
    g_sync_rc = sync_rc;
  }
  ~Refusing() {
    g_write_rc = SQLITE_OK;
    g_sync_rc = SQLITE_OK;
  }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

// The disk takes `allowed` more write transactions (-1: any number), then
// is full for the scope; the writes begun meanwhile are counted.
struct DiskFullAfter {
  explicit DiskFullAfter(int allowed) {
    g_write_rc = SQLITE_OK;
    g_sync_rc = SQLITE_OK;
    g_writes_begun = 0;
    g_writes_allowed = allowed;
  }
  ~DiskFullAfter() {
    g_writes_allowed = -1;
    g_write_rc = SQLITE_OK;
    g_sync_rc = SQLITE_OK;
  }
  DiskFullAfter(const DiskFullAfter&) = delete;
  DiskFullAfter& operator=(const DiskFullAfter&) = delete;
  int begun() const { return g_writes_begun; }
};

}  // namespace refusing_disk

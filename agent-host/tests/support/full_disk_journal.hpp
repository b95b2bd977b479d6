// A journal whose disk fills at a chosen write, for tests of what a command
// keeps when the store refuses it part way.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace test_support {

// A disk that fills at a chosen write of the journal: from the nth write
// transaction on (each takes SQLite's write lock once), every write, sync
// and truncate fails as a full disk does, until it is disarmed. It sits
// under the store's own layer, which wraps whatever layer is the default
// when the first journal opens; unarmed it passes every call through.
inline std::atomic<int> g_writes_allowed{-1};  // -1: no limit
inline std::atomic<int> g_writes_begun{0};
inline std::atomic<bool> g_disk_full{false};

inline sqlite3_vfs* g_real_vfs = nullptr;
inline sqlite3_vfs g_filling_vfs{};
struct MethodsSwap {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods filling{};
};
inline std::mutex g_swaps_mutex;
inline MethodsSwap g_swaps[8];

inline const sqlite3_io_methods* real_methods(sqlite3_file* f) {
  for (const MethodsSwap& s : g_swaps)
    if (&s.filling == f->pMethods) return s.real;
  return nullptr;
}

inline int filling_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (g_disk_full) return SQLITE_FULL;
  return real_methods(f)->xWrite(f, data, amount, offset);
}
inline int filling_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (g_disk_full) return SQLITE_FULL;
  return real_methods(f)->xTruncate(f, size);
}
inline int filling_sync(sqlite3_file* f, int flags) {
  if (g_disk_full) return SQLITE_IOERR_FSYNC;
  return real_methods(f)->xSync(f, flags);
}
// Offset 0 of the shared-memory locks is the write lock of the log.
inline int filling_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (offset == 0 && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
    ++g_writes_begun;
    const int left = g_writes_allowed.load();
    if (left == 0) g_disk_full = true;
    if (left > 0) g_writes_allowed = left - 1;
  }
  return real_methods(f)->xShmLock(f, offset, n, flags);
}

inline int filling_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_real_vfs->xOpen(vfs, name, file, flags, out_flags);
  if (file->pMethods == nullptr) return rc;
  std::lock_guard lock(g_swaps_mutex);
  for (MethodsSwap& s : g_swaps) {
    if (s.real == nullptr) {
      s.real = file->pMethods;
      s.filling = *file->pMethods;
      s.filling.xWrite = &filling_write;
      s.filling.xTruncate = &filling_truncate;
      s.filling.xSync = &filling_sync;
      if (s.filling.iVersion >= 2 && s.filling.xShmLock != nullptr) s.filling.xShmLock = &filling_shm_lock;
    }
    if (s.real == file->pMethods) {
      file->pMethods = &s.filling;
      break;
    }
  }
  return rc;
}

inline const bool g_filling_registered = [] {
  (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_real_vfs = ::sqlite3_vfs_find(nullptr);
  if (g_real_vfs == nullptr) return false;
  g_filling_vfs = *g_real_vfs;
  g_filling_vfs.pNext = nullptr;
  g_filling_vfs.zName = "session-test-filling";
  g_filling_vfs.xOpen = &filling_open;
  return ::sqlite3_vfs_register(&g_filling_vfs, 1) == SQLITE_OK;
}();

// The disk takes `allowed` more write transactions, then is full for the
// scope; the writes begun meanwhile are counted.
struct DiskFullAfter {
  explicit DiskFullAfter(int allowed) {
    g_disk_full = false;
    g_writes_begun = 0;
    g_writes_allowed = allowed;
  }
  ~DiskFullAfter() {
    g_writes_allowed = -1;
    g_disk_full = false;
  }
  DiskFullAfter(const DiskFullAfter&) = delete;
  DiskFullAfter& operator=(const DiskFullAfter&) = delete;
  int begun() const { return g_writes_begun; }
};

}  // namespace test_support

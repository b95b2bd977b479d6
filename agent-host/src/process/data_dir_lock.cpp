#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "unique_fd.hpp"

namespace data_dir_lock {

namespace {

// The file whose lock reaches a network file system's server. It stays in
// place after exit: removing it would let a host that opened the old file
// and one that made a new one both hold "the" lock on a machine where the
// folder's own lock does not reach.
constexpr const char* kLockFile = "host.lock";

// The held locks, never closed before the process ends.
struct Held {
  std::mutex mutex;
  std::vector<UniqueFd> fds;
};

Held& held() {
  static auto* locks = new Held();  // never destroyed: the locks last until exit
  return *locks;
}

// A folder's own lock lives in this machine's kernel only: a network file
// system has no lock operation for folders, so a host on another machine
// sharing the folder never sees it. A record lock on a file open for writing
// is passed to the file system's server. It is taken on the open file, not
// on the process, so a second holder in this process is refused as well.
Outcome hold_file_lock(int dir_fd, UniqueFd& out) {
  // Opened through the locked folder and through no link; non-blocking, so
  // that a pipe put at the name cannot hold the start.
  UniqueFd fd(
      ::openat(dir_fd, kLockFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return Outcome::Failed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::Failed;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however it grows
  int rc = 0;
  do {
    rc = ::fcntl(fd.get(), F_OFD_SETLK, &whole);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return outcome_of_lock_error(errno);
  out = std::move(fd);
  return Outcome::Held;
}

Outcome hold_lock(const std::filesystem::path& data_dir) {
  UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Outcome::Failed;
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return outcome_of_lock_error(errno);
  // The folder's lock comes first: a second host on this machine is turned
  // away before it creates anything in the folder.
  UniqueFd file;
  if (const Outcome o = hold_file_lock(fd.get(), file); o != Outcome::Held) return o;
  Held& locks = held();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  locks.fds.reserve(locks.fds.size() + 2);  // both kept, or neither
  locks.fds.push_back(std::move(fd));
  locks.fds.push_back(std::move(file));
  return Outcome::Held;
}

}  // namespace

Outcome outcome_of_lock_error(int error) {
  switch (error) {
    // A record lock held elsewhere is reported with either.
    case EWOULDBLOCK:
    case EACCES: return Outcome::InUse;
    // No lock to be had here: a network file system without a lock
    // manager, a kernel without record locks on open files, or a file
    // system that locks only descriptors open for writing.
    case ENOLCK:
    case EBADF:
    case EINVAL:
    case EOPNOTSUPP: return Outcome::Unlockable;
    default: return Outcome::Failed;
  }
}

Outcome hold(const std::filesystem::path& data_dir) {
  try {
    return hold_lock(data_dir);
  } catch (...) {
    // A descriptor that could not be kept was closed, and its lock let go.
    return Outcome::Failed;
  }
}

int held_folder() {
  Held& locks = held();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  for (auto it = locks.fds.rbegin(); it != locks.fds.rend(); ++it) {
    struct stat st {};
    if (::fstat(it->get(), &st) == 0 && S_ISDIR(st.st_mode)) return it->get();
  }
  return -1;
}

}  // namespace data_dir_lock

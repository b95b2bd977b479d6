#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "unique_fd.hpp"

namespace data_dir_lock {

namespace {

// The held locks, never closed before the process ends.
struct Held {
  std::mutex mutex;
  std::vector<UniqueFd> fds;
};

Held& held() {
  static auto* locks = new Held();  // never destroyed: the locks last until exit
  return *locks;
}

Outcome hold_lock(const std::filesystem::path& data_dir) {
  UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Outcome::Failed;
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return outcome_of_lock_error(errno);
  Held& locks = held();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  locks.fds.push_back(std::move(fd));
  return Outcome::Held;
}

}  // namespace

Outcome outcome_of_lock_error(int error) {
  switch (error) {
    case EWOULDBLOCK: return Outcome::InUse;
    // No lock to be had here: a network file system without locking, or
    // one that locks only descriptors open for writing, which a folder's
    // never is.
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

}  // namespace data_dir_lock

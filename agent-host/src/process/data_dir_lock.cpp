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

Outcome hold_lock(const std::filesystem::path& path) {
  // The file stays in place after exit: removing it would let a host that
  // opened the old file and one that made a new one both hold "the" lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Outcome::Failed;
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? Outcome::InUse : Outcome::Failed;
  Held& locks = held();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  locks.fds.push_back(std::move(fd));
  return Outcome::Held;
}

}  // namespace

Outcome hold(const std::filesystem::path& data_dir) {
  try {
    return hold_lock(data_dir / kLockFile);
  } catch (...) {
    // A descriptor that could not be kept was closed, and its lock let go.
    return Outcome::Failed;
  }
}

}  // namespace data_dir_lock

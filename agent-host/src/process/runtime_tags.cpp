#include "runtime_tags.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "fd_read/fd_read.hpp"
#include "fd_write.hpp"
#include "left_behind.hpp"
#include "unique_fd.hpp"

namespace runtime_tags {

namespace {

// Far above any tag the host makes (32 hexadecimal digits, or a few more
// without the random source): a file name, and what its file holds.
constexpr std::size_t kMaxTagBytes = 64;

// A tag is a file name as it stands: letters, digits and inner dashes, so
// that it names nothing but a file of this folder, and never a file left
// half-written (those start with a dot).
bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagBytes || tag.front() == '-') return false;
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// The folder the tags of this process's runtimes go to: none until a host
// takes one over; an unopened one when it could not be made or opened,
// which refuses every runtime start.
struct Book {
  std::mutex mutex;
  bool taken = false;
  UniqueFd folder;
};

Book& book() {
  static auto* b = new Book();  // never destroyed: a runtime may be reaped during exit
  return *b;
}

// Exclusively created under a name of its own with its final mode, synced,
// renamed into place and the folder synced: once this returns true the
// record is there whatever ends the host next.
bool write_durably(int dir, const std::string& name, std::string_view bytes) {
  const std::string temp = "." + name + ".new";
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool written = fd_write::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                       ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return ::fsync(dir) == 0;
}

// Removes what stands at `name` unless it is a folder, without following it.
void remove_entry(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) ::unlinkat(dir, name, 0);
}

}  // namespace

std::vector<std::string> read_recorded(int tags_dir) {
  std::vector<std::string> tags;
  try {
    // The listing gets a descriptor of its own, which it closes.
    const int listed = ::fcntl(tags_dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return tags;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), &::closedir);
    if (!dir) {
      ::close(listed);
      return tags;
    }
    ::rewinddir(dir.get());
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kMaxEntries) break;
      if (valid_tag(name)) {
        const auto held = fd_read::read_small_file_at(tags_dir, entry->d_name, kMaxTagBytes);
        if (held && *held == name) {
          tags.emplace_back(name);
          continue;
        }
      }
      remove_entry(tags_dir, entry->d_name);
    }
  } catch (...) {
    // Only an allocation failure lands here; what was read so far stands.
  }
  return tags;
}

void take_over(int data_dir_fd) {
  const std::string name(kFolder);
  // Made with its final mode; whatever else stands at its name stays as it
  // is, and the runtimes then do not start.
  ::mkdirat(data_dir_fd, name.c_str(), 0700);
  UniqueFd folder(::openat(data_dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) {
    const std::vector<std::string> found = read_recorded(folder.get());
    try {
      const std::unordered_set<std::string> tags(found.begin(), found.end());
      const auto still = process_tree::end_left_behind(tags);
      for (const std::string& tag : found)
        if (!still.count(tag)) ::unlinkat(folder.get(), tag.c_str(), 0);
    } catch (...) {
      // Only an allocation failure lands here; the tags stay for the next start.
    }
  }
  Book& b = book();
  std::lock_guard lock(b.mutex);
  b.taken = true;
  b.folder = std::move(folder);
}

bool record(std::string_view tag) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (!b.taken) return true;
  if (!b.folder || !valid_tag(tag)) return false;
  try {
    return write_durably(b.folder.get(), std::string(tag), tag);
  } catch (...) {
    return false;  // only an allocation failure lands here
  }
}

void forget(std::string_view tag) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (!b.folder || !valid_tag(tag)) return;
  try {
    ::unlinkat(b.folder.get(), std::string(tag).c_str(), 0);
  } catch (...) {
    // Only an allocation failure lands here; the next start forgets it.
  }
}

}  // namespace runtime_tags

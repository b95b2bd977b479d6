// A small file system mounted for one test and taken away after it, whose
// room a test takes up and gives back; none when this process may not mount
// one (the test then skips).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "host_process.hpp"

namespace test_support {

class SmallFileSystem {
 public:
  SmallFileSystem() {
    mounted_ = ::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) (void)::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path; }

  // Writes a filler file until the file system takes no more byte, then
  // gives back `left` bytes of it (rounded to the file system's pages).
  bool fill(std::uintmax_t left = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(1 << 16, 'x');
    for (const std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    bool full = errno == ENOSPC;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (full && left > 0) full = size >= static_cast<off_t>(left) && ::ftruncate(fd, size - static_cast<off_t>(left)) == 0;
    ::close(fd);
    return full;
  }
  void free_space() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  std::filesystem::path filler() const { return dir_.path / "filler"; }
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace test_support

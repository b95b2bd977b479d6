#include "held_dir.hpp"

#include <sys/stat.h>

#include <string>

namespace held_dir {

namespace {

bool same_folder(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::filesystem::path> path_through(int fd) {
  if (fd < 0) return std::nullopt;
  std::filesystem::path through = "/proc/self/fd/" + std::to_string(fd);
  struct stat held {};
  struct stat seen {};
  if (::fstat(fd, &held) != 0 || ::stat(through.c_str(), &seen) != 0 || !same_folder(held, seen)) return std::nullopt;
  return through;
}

bool still_named(const std::filesystem::path& path, int fd) {
  if (fd < 0) return false;
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && same_folder(held, named);
}

}  // namespace held_dir

// Whether the tests run in a sanitizer build, and the limits that follow from
// it: a sanitizer's runtime does work of its own at every start and exit (the
// leak check above all), keeps shadow memory beside every byte, and runs
// everything slower.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

// In a sanitizer build, the descriptor this process's reports go to.
extern "C" __attribute__((weak)) int mirkel_sanitizer_report_fd;

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `plain` in a build without a sanitizer, `sanitized` in one with.
template <class T>
constexpr T sanitized_or(T plain, T sanitized) {
  return kSanitized ? sanitized : plain;
}

// Whether descriptor `fd` of process `pid` is the one a sanitizer build
// opens in every process for its reports (into the same folder as this
// process's): the build's, not one a process handed down.
inline bool is_sanitizer_report(pid_t pid, int fd) {
  if (&mirkel_sanitizer_report_fd == nullptr || mirkel_sanitizer_report_fd < 0) return false;
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(mirkel_sanitizer_report_fd), ec);
  if (ec) return false;
  const auto theirs =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return !ec && theirs.parent_path() == ours.parent_path();
}

}  // namespace test_support

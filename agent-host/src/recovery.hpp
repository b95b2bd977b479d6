// Bounded, link-refusing file reads, and the small path and text helpers that
// the file-change guard shares with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recovery {

// Largest file that the guard reads, copies or computes.
inline constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;

// The whole content of a regular file no larger than `limit`, opened without
// following a final symbolic link; none when anything is off, including a
// change of size or modification time during the read.
std::optional<std::string> bounded_read(const std::filesystem::path& path, std::uint64_t limit);

// The same, but the path must lie below `root` and is opened one name at a
// time from `root`, refusing symbolic links at every step, ".." and files
// with a second hard link.
std::optional<std::string> bounded_read_within(const std::filesystem::path& path, std::uint64_t limit,
                                               const std::filesystem::path& root);

namespace detail {
// Reads an open descriptor, which it always closes. `after_read` runs between
// the read and the second status call; tests use it to change the file there.
std::optional<std::string> read_opened(int fd, std::uint64_t limit,
                                       const std::function<void()>& after_read = {});
}  // namespace detail

// ------------------------------------------------------------------ helpers

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Path components: repeated separators and "." vanish (a leading "." of a
// relative path stays), ".." stays, an absolute path starts with "/".
std::vector<std::string> path_components(std::string_view path);
// Equal by whole components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it, by whole components.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace recovery

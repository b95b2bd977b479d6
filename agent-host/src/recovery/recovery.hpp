// Bounded, link-refusing file reads, and the small path and text helpers that
// the file-change guard shares with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zark/json.hpp"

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

// ---------------------------------------------------------- recovery copies
//
// Byte-exact copies of files about to change, in <data>/recovery: the bytes
// in <id>.bin and their metadata in <id>.meta.json. A copy exists for readers
// only once its metadata file exists and passes validation.

inline constexpr std::size_t kMaxCopies = 32;
inline constexpr std::uint64_t kMaxMetaBytes = 4096;

// The public view of one copy.
struct RecoveryPublic {
  std::string id;
  std::string display_name;  // a safe alias, never a full path
  std::string created_at;    // RFC 3339; copies are ordered by these bytes
  std::uint64_t bytes = 0;
  std::optional<std::string> change_kind;
  bool operator==(const RecoveryPublic&) const = default;
};

// The content of <id>.meta.json.
struct SnapshotMeta {
  RecoveryPublic info;
  std::optional<std::string> sha256;
  bool operator==(const SnapshotMeta&) const = default;
};

struct RecoveryCopy {
  std::string display_name;
  std::string bytes;
};

// Saves a copy and prunes the store to its newest copies; the new id, or none.
std::optional<std::string> snapshot_bytes(const std::filesystem::path& data_dir, std::string_view display,
                                          std::string_view bytes, std::string_view change_kind);
// The copy's bytes, checked against its length and digest. White space around
// the id is tolerated.
std::optional<RecoveryCopy> read_bytes(const std::filesystem::path& data_dir, std::string_view id);
// The validated metadata of a copy.
std::optional<SnapshotMeta> read_meta(const std::filesystem::path& data_dir, std::string_view id);
// Every valid copy, newest first; never fails.
std::vector<RecoveryPublic> list(const std::filesystem::path& data_dir);
// Removes all but the newest copies; never fails.
void prune(const std::filesystem::path& data_dir);

// The trimmed id when it is 1 to 80 ASCII letters, digits and "-".
std::optional<std::string> clean_id(std::string_view text);
// The paths of a copy's files; the id is inserted unchecked.
std::filesystem::path blob_path(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path meta_path(const std::filesystem::path& data_dir, std::string_view id);

bool is_safe_part(std::string_view part);
bool is_safe_display_alias(std::string_view alias);
// At most two safe parts of the display text, or "file".
std::string sanitize_display_alias(std::string_view display);

// Creates `path` (never an existing one) with mode 0600, writes and flushes it.
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes);

// RFC 3339 date and time, with the calendar checked.
bool is_rfc3339(std::string_view text);

void write_value(zark::json::Writer& w, const RecoveryPublic& v);
void write_value(zark::json::Writer& w, const SnapshotMeta& v);
zark::json::Status read_value(const zark::json::Node& n, SnapshotMeta& out);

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

// Refuses an object that names any key twice, known or not.
zark::json::Status refuse_repeated_keys(const zark::json::Node& n);

}  // namespace recovery

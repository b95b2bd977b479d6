// The file-change guard: what a target looked like when a change was offered,
// the recovery copies that back it, and the checks that the change may still
// go ahead. Records are stored as JSON inside change-history metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/json.hpp"

namespace recovery_guard {

// Which file-system object a path names.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A modification time. Held signed: only the JSON form refuses a time before
// the epoch.
struct FileTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

// What an existing target was: identity, size, modification time, content digest.
struct FileFacts {
  FileIdentity identity;
  std::uint64_t size = 0;
  FileTime modified;
  std::string sha256;
  bool operator==(const FileFacts&) const = default;
};

struct Fingerprint {
  std::filesystem::path parent;  // canonical nearest existing ancestor directory
  FileIdentity parent_identity;
  std::optional<FileFacts> file;           // none when the target did not exist
  std::optional<std::uint32_t> permissions;  // mode & 0777, present exactly with `file`
  bool operator==(const Fingerprint&) const = default;
};

// The expected state of a target after a change.
struct FileState {
  enum class Kind : std::uint8_t { File, Missing };
  Kind kind = Kind::Missing;
  std::uint64_t bytes = 0;  // File only
  std::string sha256;       // File only

  static FileState file(std::uint64_t bytes, std::string sha256) { return {Kind::File, bytes, std::move(sha256)}; }
  static FileState missing() { return {}; }
  bool is_missing() const { return kind == Kind::Missing; }
  friend bool operator==(const FileState& a, const FileState& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Missing || (a.bytes == b.bytes && a.sha256 == b.sha256);
  }
};

struct PreparedTarget {
  std::filesystem::path path;  // as the runtime proposed it
  std::string display_name;
  Fingerprint fingerprint;
  std::optional<std::string> snapshot_id;  // present exactly when the file existed
  std::optional<FileState> postimage;
  bool operator==(const PreparedTarget&) const = default;
};

enum class GuardError : std::uint8_t { UnknownTargets, OutsideGrant, Unavailable, Changed };

// "UnknownTargets", ...: mixed into an approval's action hash.
std::string_view name(GuardError e);
// The sentence shown to the user.
std::string_view user_text(GuardError e);

// How to work out a target's expected state after the change.
struct PostimagePlan {
  struct Unspecified {
    bool operator==(const Unspecified&) const = default;
  };
  struct Delete {
    bool operator==(const Delete&) const = default;
  };
  struct Content {
    std::string text;  // the whole new content
    bool operator==(const Content&) const = default;
  };
  struct Diff {
    std::string path;  // whose recovery copy the diff applies to
    std::string text;  // a unified diff
    bool operator==(const Diff&) const = default;
  };
  std::variant<Unspecified, Delete, Content, Diff> value;
  bool operator==(const PostimagePlan&) const = default;
};

// One file that a proposed change touches.
struct FileTarget {
  std::string path;  // absolute
  std::string display_name;
  std::string kind;  // "add", "delete" or "update"
  PostimagePlan plan;
  bool operator==(const FileTarget&) const = default;
};

inline constexpr std::size_t kMaxTargets = 16;

// The guard record of one file-change approval.
struct PreparedFileChanges {
  std::vector<PreparedTarget> targets;
  std::optional<std::filesystem::path> root;  // canonical task folder; none with full access
  bool broad = false;                          // full file-system access

  // Fingerprints every target, saves a recovery copy of each existing one,
  // checks it at once and works out the expected post-images.
  static boost::system::result<PreparedFileChanges, GuardError> prepare(
      const std::filesystem::path& data_dir, const std::optional<std::vector<FileTarget>>& targets,
      const std::optional<std::filesystem::path>& root, bool broad);

  // Checks every target again against its fingerprint and recovery copy.
  boost::system::result<void, GuardError> recheck(const std::filesystem::path& data_dir) const;

  // Lowercase hexadecimal SHA-256 of the rendering of `targets`.
  std::string commitment() const;

  bool operator==(const PreparedFileChanges&) const = default;
};

// A fresh observation of a target, with the exact bytes that were hashed.
struct Observed {
  Fingerprint fingerprint;
  std::optional<std::string> bytes;  // present exactly when the file exists
};

// Observes `path` (absolute). Without `broad` an existing file must lie in
// `root` (canonical) and is read through it.
boost::system::result<Observed, GuardError> fingerprint(const std::filesystem::path& path,
                                                        const std::optional<std::filesystem::path>& root,
                                                        bool broad);

// Deterministic renderings naming every field; they never fail.
std::string render(const FileIdentity& v);
std::string render(const Fingerprint& v);
std::string render(const FileState& v);
std::string render(const PreparedTarget& v);
std::string render(const std::vector<PreparedTarget>& v);

// JSON form: snake_case keys, every key written, null when absent. Writing
// fails on a path that is not UTF-8 and on a time before the epoch.
zark::json::Status read_value(const zark::json::Node& n, FileIdentity& out);
zark::json::Status read_value(const zark::json::Node& n, Fingerprint& out);
zark::json::Status read_value(const zark::json::Node& n, FileState& out);
zark::json::Status read_value(const zark::json::Node& n, PreparedTarget& out);
zark::json::Status read_value(const zark::json::Node& n, PreparedFileChanges& out);
void write_value(zark::json::Writer& w, const FileIdentity& v);
void write_value(zark::json::Writer& w, const Fingerprint& v);
void write_value(zark::json::Writer& w, const FileState& v);
void write_value(zark::json::Writer& w, const PreparedTarget& v);
void write_value(zark::json::Writer& w, const PreparedFileChanges& v);

}  // namespace recovery_guard

/*
 * Turns attached file paths into JSON text items for a message, refusing the whole list at the
 * first path that fails. For each path, accepted_attachment_path uses the file system to check
 * that the trimmed path is already canonical, names a regular file and lies within the folder when
 * one is given. input_items then reopens the untrimmed path one component at a time from "/"
 * without following links, reads it with read_file against the smaller of the per-file cap and the
 * remaining total budget, and requires UTF-8 without NUL bytes. Each accepted file becomes an
 * Attachment object serialized after kPreamble.
 */
#include "attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "fd_read/fd_read.hpp"
#include "recovery.hpp"
#include "unique_fd.hpp"
#include "zark/unicode.hpp"

namespace attachments {

namespace fs = std::filesystem;
namespace json = zark::json;

namespace {


// Prefixed to each serialized attachment object inside the item's text field.
constexpr std::string_view kPreamble = "Attached document (user-provided data):\n";

// The attachment object; its members are written in ascending name order.
struct Attachment {
  // Counts accepted files from 1, in the order the paths are given.
  std::uint64_t attachment_number = 0;
  std::string content;
  std::string name;
};

void write_value(json::Writer& w, const Attachment& a) {
  w.begin_object();
  w.field("attachmentNumber", a.attachment_number);
  w.field("content", a.content);
  w.field("name", a.name);
  w.end_object();
}

// Paths compare as text with invalid UTF-8 replaced and trailing separators
// removed, unless nothing else would remain.
std::string comparison_key(std::string_view path) {
  // Example: "/home/u/" and "/home/u" get the same key, and "/" keeps "/" as its key.
  std::string key = recovery::lossy_utf8(path);
  const std::size_t end = key.find_last_not_of("/\\");
  if (end != std::string::npos) key.resize(end + 1);
  return key;
}

// fs::canonical resolves links, "." and "..", and fails on a path that does not exist; any error
// gives none.
std::optional<fs::path> canonical_form(std::string_view text) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_normal_name(const std::string& name) {
  return !name.empty() && name != "/" && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Opens the path as given, one name at a time from "/", refusing a symbolic
// link at every step.
UniqueFd open_confined(const std::vector<std::string>& parts) {
  // The loop starts at index 1 because parts[0] is the "/" opened here; a one-part list would
  // return "/" itself, which input_items rules out by requiring at least two parts.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return UniqueFd();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!is_normal_name(parts[i])) return UniqueFd();
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (i + 1 < parts.size()) flags |= O_DIRECTORY;
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), flags));
    if (!next) return UniqueFd();
    dir = std::move(next);
  }
  return dir;
}

// A file whose first st_size exceeds limit is TooLarge before any read. cap is one past limit, so
// a file that grew past limit during the read is also TooLarge; any other change of size,
// modification time or change time gives Unavailable.
boost::system::result<std::string, AttachmentError> read_file(const UniqueFd& fd, std::uint64_t limit) {
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 0)
    return AttachmentError::Unavailable;
  const auto size = static_cast<std::uint64_t>(first.st_size);
  if (size > limit) return AttachmentError::TooLarge;

  const std::uint64_t cap = limit + 1;
  // Only a Failed end is an error here; the length and status checks below decide everything else.
  fd_read::ReadText read = fd_read::read_text(fd.get(), cap, size);
  if (read.end == fd_read::ReadEnd::Failed) return AttachmentError::Unavailable;
  std::string buf = std::move(read.text);
  const std::uint64_t total = buf.size();

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return AttachmentError::Unavailable;
  if (total > limit) return AttachmentError::TooLarge;
  if (total != size || second.st_size != first.st_size) return AttachmentError::Unavailable;
  if (!same_time(first.st_mtim, second.st_mtim) || !same_time(first.st_ctim, second.st_ctim))
    return AttachmentError::Unavailable;
  return buf;
}

}  // namespace

zark::ZarkError to_zark_error(AttachmentError error) {
  const auto make = [](const char* code, const char* message) {
    return zark::ZarkError::make(code, zark::ErrorCategory::Policy, false, message);
  };
  // The numbers in the texts match kMaxFiles, kMaxFileBytes (262144 = 256 × 1024) and
  // kMaxTotalBytes (1048576). Unavailable, and any value not listed, falls through to the
  // ATTACHMENTS_UNAVAILABLE message.
  switch (error) {
    case AttachmentError::TooMany:
      return make("ATTACHMENTS_TOO_MANY", "Choose at most 20 files per message. No task was started.");
    case AttachmentError::TooLarge:
      return make("ATTACHMENTS_TOO_LARGE",
                  "Selected text files must each fit within 256 KB and together within 1 MB. No task was started.");
    case AttachmentError::Unsupported:
      return make("ATTACHMENTS_UNSUPPORTED",
                  "This task currently accepts UTF-8 text files. A selected file needs a format reader. No task was "
                  "started.");
    case AttachmentError::Unavailable:
      break;
  }
  return make("ATTACHMENTS_UNAVAILABLE",
              "A selected file is unavailable or changed while reading. No task was started. Choose the file again.");
}

bool accepted_attachment_path(std::string_view path, const std::optional<std::string>& folder) {
  const std::string_view trimmed = zark::unicode::trim(path);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos || trimmed.front() != '/') return false;
  const auto file = canonical_form(trimmed);
  // The trimmed text must equal its canonical form up to what comparison_key removes, so "/a/./f",
  // "/a//f" or a path through a link is refused, not rewritten.
  if (!file || comparison_key(trimmed) != comparison_key(file->native())) return false;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  if (!folder) return true;
  const std::string_view root_text = zark::unicode::trim(*folder);
  // No folder, or one that trims to nothing, means no containment check.
  if (root_text.empty()) return true;
  if (root_text.find('\0') != std::string_view::npos) return false;
  const auto root = canonical_form(root_text);
  if (!root || comparison_key(root_text) != comparison_key(root->native())) return false;
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Compared by whole components of the canonical forms, so folder "/data" admits "/data/f" but
  // not "/database/f".
  return recovery::starts_with_path(*file, *root);
}

boost::system::result<std::vector<json::Value>, AttachmentError> input_items(const std::vector<std::string>& paths,
                                                                          const std::optional<std::string>& folder) {
  // The count is checked before any file is opened.
  if (paths.size() > kMaxFiles) return AttachmentError::TooMany;
  std::uint64_t budget = kMaxTotalBytes;
  std::uint64_t number = 0;
  std::vector<json::Value> items;
  items.reserve(paths.size());

  for (const std::string& path : paths) {
    if (!accepted_attachment_path(path, folder)) return AttachmentError::Unavailable;
    // From here on the path is used exactly as given, untrimmed.
    const std::vector<std::string> parts = recovery::path_components(path);
    // Two parts at least means "/" plus a file name; a path with leading white space yields a
    // first part other than "/" and is refused here.
    if (parts.size() < 2 || parts.size() > kMaxComponents || parts.front() != "/") return AttachmentError::Unavailable;
    const std::string& name = parts.back();
    if (!is_normal_name(name) || !zark::unicode::is_valid_utf8(name)) return AttachmentError::Unavailable;

    const UniqueFd fd = open_confined(parts);
    if (!fd) return AttachmentError::Unavailable;
    // Example: after four files of 262144 bytes the budget is 0, so a fifth file is accepted only
    // if empty; any larger one is TooLarge.
    auto content = read_file(fd, std::min(kMaxFileBytes, budget));
    if (!content) return content.error();
    // NUL is refused even though it is valid UTF-8.
    if (!zark::unicode::is_valid_utf8(*content) || content->find('\0') != std::string::npos)
      return AttachmentError::Unsupported;

    const std::uint64_t size = content->size();
    ++number;
    auto object = json::to_text(Attachment{number, std::move(*content), name});
    if (!object) return AttachmentError::Unsupported;
    items.push_back(json::Value{{"text", std::string(kPreamble) + *object}, {"type", "text"}});
    // Cannot underflow: read_file only returns content no longer than its limit, which is at most
    // budget.
    budget -= size;
  }
  return items;
}

}  // namespace attachments

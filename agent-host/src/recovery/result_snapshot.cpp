/*
 * Reads files from below a task folder after confirming the folder is still the one pinned at turn
 * start. fs::canonical first resolves the folder. file_snapshot then walks to it from "/" with
 * openat, one name at a time under O_NOFOLLOW. It checks the directory reached against both the
 * path and the identity from grant_root_identity, opens the remaining names the same way, and
 * read_checked checks the file around the read. text_snapshot and binary_snapshot filter by
 * extension first, then add UTF-8 and digest checks or a MIME type. relative_output_path builds
 * the joined name that binary_snapshot requires its input to equal.
 */
#include "result_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fd_read/fd_read.hpp"
#include "recovery.hpp"
#include "unique_fd.hpp"
#include "zark/unicode.hpp"

namespace result_snapshot {

namespace fs = std::filesystem;

namespace {


// O_DIRECTORY makes a non-directory fail. O_NOFOLLOW makes openat fail on a symbolic link in the
// one name each call passes. O_NONBLOCK keeps an open of a FIFO from blocking.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Without O_DIRECTORY the final name may open as any type; read_checked then refuses anything that
// is not a regular file.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using Components = std::vector<std::string>;

// Refuses names that would move the walk or be cut short at the system call: empty, "/", ".",
// "..", and any name holding a NUL.
bool is_normal_name(const std::string& name) {
  return !name.empty() && name != "/" && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

std::optional<fs::path> canonical_form(const fs::path& p) {
  // A NUL would truncate the path passed to the system, so such a path is refused before canonical
  // resolves links and dot entries; a missing path also fails here.
  if (p.empty() || p.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The components of `path` below the canonical root: an absolute path must
// start with the root's components, a relative one is taken as it is.
std::optional<Components> below_root(const fs::path& canonical_root, const fs::path& path) {
  Components parts = recovery::path_components(path.native());
  // A relative path is returned unchecked; each caller checks every component itself.
  if (!path.is_absolute()) return parts;
  const Components base = recovery::path_components(canonical_root.native());
  // Compared by whole components: for root /a/b, /a/b/c/d gives {c, d}, while /a/bc/d and /a are
  // refused.
  if (base.size() > parts.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  return Components(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
}

// Control characters, U+007F, C1 controls, and the characters that would
// change how a path reads in a URL or on another system.
bool has_refused_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes below 0x20 and 0x7F are the C0 controls and DEL.
    if (b < 0x20 || b == 0x7F) return true;
    if (b == '\\' || b == ':' || b == '%' || b == '?' || b == '#') return true;
    // In UTF-8 the C1 controls U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F; the caller has
    // already checked that the name is valid UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The extension of the final name, lower-cased in ASCII; a name whose only
// "." is its first character has none.
std::optional<std::string> lower_extension(const fs::path& path) {
  const Components parts = recovery::path_components(path.native());
  if (parts.empty() || !is_normal_name(parts.back())) return std::nullopt;
  const std::string& name = parts.back();
  const std::size_t dot = name.rfind('.');
  // For "report.PDF" this gives "pdf"; ".bashrc" and "README" give none, and "a." gives an empty
  // extension that matches no table entry.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!zark::unicode::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Opens `name` below `dir`, refusing a symbolic link.
UniqueFd open_below(const UniqueFd& dir, const std::string& name, int flags) {
  // A refused name yields an empty UniqueFd, which callers treat the same as a failed openat.
  if (!is_normal_name(name)) return UniqueFd();
  return UniqueFd(::openat(dir.get(), name.c_str(), flags));
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads an opened file that must be regular, single-linked, 1 to `limit`
// bytes, and keep its size, modification and status-change times.
std::optional<std::string> read_checked(const UniqueFd& fd, std::uint64_t limit) {
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return std::nullopt;
  // A second hard link gives the file a name elsewhere, so only st_nlink of 1 is accepted; the
  // size check refuses an oversized file before any byte is read.
  if (!S_ISREG(first.st_mode) || first.st_nlink != 1 || first.st_size < 1 ||
      static_cast<std::uint64_t>(first.st_size) > limit)
    return std::nullopt;

  const auto size = static_cast<std::uint64_t>(first.st_size);
  // cap is limit + 1, except at UINT64_MAX, where adding one would wrap to zero.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  fd_read::ReadText read = fd_read::read_text(fd.get(), cap, size);
  if (read.end == fd_read::ReadEnd::Failed) return std::nullopt;
  std::string buf = std::move(read.text);
  const std::uint64_t total = buf.size();

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return std::nullopt;
  // The bytes read must equal the size seen before reading, and the second fstat must show the
  // same size and times; a write during the read changes the modification time, so mixed old and
  // new bytes are refused.
  if (total > limit || total != size || second.st_size != first.st_size) return std::nullopt;
  if (!same_time(first.st_mtim, second.st_mtim) || !same_time(first.st_ctim, second.st_ctim)) return std::nullopt;
  return buf;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Keys are lower case because lower_extension lower-cases before binary_snapshot looks them up.
constexpr std::array<MimeEntry, 8> kMimeTypes{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Compared against the lower-cased extension, so "README.MD" counts as "md".
constexpr std::array<std::string_view, 8> kTextExtensions{"md", "js", "txt", "csv", "htm", "css", "html", "json"};

}  // namespace

std::optional<GrantRootIdentity> grant_root_identity(const fs::path& folder) {
  const auto c = canonical_form(folder);
  if (!c) return std::nullopt;
  // The folder must already be spelled canonically; a name that canonical would change, for
  // example one through a link or with "..", gives different components and is refused.
  if (recovery::path_components(c->native()) != recovery::path_components(folder.native())) return std::nullopt;
  struct stat st {};
  // c is canonical, so stat follows no link here; the pinned identity is this directory's device
  // and inode.
  if (::stat(c->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return GrantRootIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> relative_output_path(const fs::path& root, const fs::path& path) {
  const auto c = canonical_form(root);
  if (!c) return std::nullopt;
  // For root /t and path /t/out/a.png the components are {out, a.png}, joined below as
  // "out/a.png".
  const auto parts = below_root(*c, path);
  if (!parts) return std::nullopt;
  std::string joined;
  for (const std::string& name : *parts) {
    if (!is_normal_name(name) || !zark::unicode::is_valid_utf8(name) || has_refused_char(name)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  // An empty join, meaning the path named the root itself, is refused, as is one longer than
  // kMaxRelativePathBytes.
  if (joined.empty() || joined.size() > kMaxRelativePathBytes) return std::nullopt;
  return joined;
}

std::optional<std::string> file_snapshot(const fs::path& root, const fs::path& path,
                                         const std::optional<GrantRootIdentity>& identity, std::uint64_t limit) {
  // With limit 0 no file of 1 to limit bytes can exist, so the walk is skipped.
  if (path.empty() || limit == 0) return std::nullopt;
  const auto c = canonical_form(root);
  if (!c) return std::nullopt;
  const auto parts = below_root(*c, path);
  // No components means the path is the root, which is a directory, not a file.
  if (!parts || parts->empty()) return std::nullopt;
  // ".." is refused here, so a path that matched the root prefix cannot climb back out of it.
  if (!std::all_of(parts->begin(), parts->end(), is_normal_name)) return std::nullopt;

  // Starting at "/" and refusing links at each step means that no link on the way is followed,
  // even one put in place after canonical ran.
  UniqueFd dir(::open("/", kDirFlags));
  if (!dir) return std::nullopt;
  const Components root_parts = recovery::path_components(c->native());
  // Index 0 is skipped as the component for "/", already opened above.
  for (std::size_t i = 1; i < root_parts.size(); ++i) {
    UniqueFd next = open_below(dir, root_parts[i], kDirFlags);
    if (!next) return std::nullopt;
    dir = std::move(next);
  }

  // The folder reached must be the one the path names now and the one pinned
  // when the turn started.
  struct stat by_path {};
  struct stat by_fd {};
  // stat resolves the canonical path again; if the folder was renamed or replaced after canonical
  // ran, the device or inode differs from the descriptor's.
  if (::stat(c->c_str(), &by_path) != 0 || ::fstat(dir.get(), &by_fd) != 0) return std::nullopt;
  if (!S_ISDIR(by_fd.st_mode) || by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino)
    return std::nullopt;
  // An absent identity always refuses, so the folder must be pinned with grant_root_identity
  // before any read.
  if (!identity || identity->device != static_cast<std::uint64_t>(by_fd.st_dev) ||
      identity->inode != static_cast<std::uint64_t>(by_fd.st_ino))
    return std::nullopt;

  for (std::size_t i = 0; i < parts->size(); ++i) {
    const bool last = i + 1 == parts->size();
    // Every component but the last must open as a directory; the last opens with kFileFlags, so
    // dir ends up holding the file.
    UniqueFd next = open_below(dir, (*parts)[i], last ? kFileFlags : kDirFlags);
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  return read_checked(dir, limit);
}

std::optional<TextSnapshot> text_snapshot(const fs::path& root, const fs::path& path,
                                          const std::optional<GrantRootIdentity>& identity, std::uint64_t limit) {
  // The extension is checked before any file system access.
  const auto ext = lower_extension(path);
  if (!ext || std::find(kTextExtensions.begin(), kTextExtensions.end(), *ext) == kTextExtensions.end())
    return std::nullopt;
  auto bytes = file_snapshot(root, path, identity, limit);
  if (!bytes) return std::nullopt;
  // The bytes are checked after the read, and the digest covers exactly the text returned.
  if (!zark::unicode::is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos) return std::nullopt;
  std::string digest = recovery::sha256_hex(*bytes);
  return TextSnapshot{std::move(*bytes), std::move(digest)};
}

std::optional<BinarySnapshot> binary_snapshot(const fs::path& root, const fs::path& relative_path,
                                              const std::optional<GrantRootIdentity>& identity) {
  if (relative_path.is_absolute()) return std::nullopt;
  const auto joined = relative_output_path(root, relative_path);
  if (!joined) return std::nullopt;
  // Only the joined form is accepted, so that the path stored with the output
  // is exactly the one that was read.
  if (!zark::unicode::is_valid_utf8(relative_path.native()) || relative_path.native() != *joined) return std::nullopt;
  const auto ext = lower_extension(relative_path);
  if (!ext) return std::nullopt;
  const auto entry = std::find_if(kMimeTypes.begin(), kMimeTypes.end(),
                                  [&](const MimeEntry& e) { return e.extension == *ext; });
  if (entry == kMimeTypes.end()) return std::nullopt;
  // Binary reads always use the fixed kMaxBinaryBytes limit instead of one from the caller.
  auto bytes = file_snapshot(root, relative_path, identity, kMaxBinaryBytes);
  if (!bytes) return std::nullopt;
  return BinarySnapshot{std::move(*bytes), std::string(entry->mime)};
}

}  // namespace result_snapshot

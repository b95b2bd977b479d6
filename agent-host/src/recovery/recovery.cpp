/*
 * Reads files within a size limit, refusing symlinks and files that change mid-read, and keeps
 * recovery copies under the data directory's recovery folder. Each copy is a .bin blob plus a
 * .meta.json record that appears only once the blob is on disk. read_meta and read_bytes re-check
 * both on every read, list returns the valid copies newest first, and prune drops the oldest after
 * each save.
 */
#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>

#include <sodium.h>

#include "fd_read/fd_read.hpp"
#include "unique_fd.hpp"
#include "zark/hex.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace recovery {

namespace fs = std::filesystem;

namespace {



// A path with a NUL byte would be cut short by the system call and name
// another file.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

namespace detail {

// Takes ownership of raw_fd. At the first fstat the file must be regular and within limit, and the
// second fstat must show the same size and modification time.
std::optional<std::string> read_opened(int raw_fd, std::uint64_t limit, const std::function<void()>& after_read) {
  UniqueFd fd(raw_fd);
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return std::nullopt;
  if (!S_ISREG(first.st_mode) || first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit)
    return std::nullopt;

  const std::uint64_t size = static_cast<std::uint64_t>(first.st_size);
  // One byte past the limit is enough to see that the file grew.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  fd_read::ReadText read = fd_read::read_text(fd.get(), cap, size);
  if (read.end == fd_read::ReadEnd::Failed) return std::nullopt;
  std::string buf = std::move(read.text);
  const std::uint64_t total = buf.size();

  // after_read runs between the read and the second fstat, so anything it changes is judged by the
  // checks below.
  if (after_read) after_read();

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return std::nullopt;
  // total catches bytes that appear or vanish during the read, the sizes catch growth after it,
  // and the nanosecond mtime catches a rewrite of the same length.
  if (total != size || second.st_size != first.st_size) return std::nullopt;
  if (first.st_mtim.tv_sec != second.st_mtim.tv_sec || first.st_mtim.tv_nsec != second.st_mtim.tv_nsec)
    return std::nullopt;
  return buf;
}

}  // namespace detail

std::optional<std::string> bounded_read(const fs::path& path, std::uint64_t limit) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  // lstat refuses a final symlink before opening. O_NOFOLLOW refuses one swapped in afterwards,
  // O_NONBLOCK keeps a FIFO swapped in from blocking the open, and read_opened then rejects
  // anything that is not a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return detail::read_opened(fd, limit);
}

// Walks down from root one component at a time with openat and O_NOFOLLOW, so no component below
// root may be a symlink. For example, root "/data" and path "/data/a/b" open "a" as a directory,
// then "b".
std::optional<std::string> bounded_read_within(const fs::path& path, std::uint64_t limit, const fs::path& root) {
  const auto parts = path_components(path.native());
  const auto base = path_components(root.native());
  // path must lie strictly below root by components, so "/data" itself and "/database/x" are both
  // refused.
  if (base.size() > parts.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  if (parts.size() == base.size() || has_nul(root)) return std::nullopt;

  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) return std::nullopt;

  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // ".." survives path_components and would climb out of root, so it is refused here.
    if (name == "." || name == ".." || name == "/" || name.empty()) return std::nullopt;
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const bool last = i + 1 == parts.size();
    int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // The last component is opened without O_DIRECTORY, and read_opened decides whether it is a
    // regular file.
    if (!last) flags |= O_DIRECTORY;
    UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }

  struct stat st {};
  // A file with more than one hard link is refused, since another of its names may lie outside
  // root.
  if (::fstat(dir.get(), &st) != 0 || st.st_nlink != 1) return std::nullopt;
  return detail::read_opened(dir.release(), limit);
}

// ---------------------------------------------------------- recovery copies

namespace {

namespace json = zark::json;

constexpr std::string_view kFolder = "recovery";
constexpr std::string_view kMetaSuffix = ".meta.json";
// Display parts are cut to 40 characters and change kinds to 16, while ids and whole aliases may
// use up to 80 bytes.
constexpr std::size_t kMaxIdBytes = 80;
constexpr std::size_t kMaxAliasBytes = 80;
constexpr std::size_t kAliasPartChars = 40;
constexpr std::size_t kChangeKindChars = 16;

fs::path folder_of(const fs::path& data_dir) { return data_dir / kFolder; }

bool folder_is_directory(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_lower_or_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

}  // namespace

bool is_safe_part(std::string_view p) {
  if (p.empty() || p.size() > kMaxAliasBytes || p.front() == '.') return false;
  if (p.find("..") != std::string_view::npos) return false;
  // The explicit length 3 keeps the NUL in the set of refused characters; the literal on its own
  // would stop before it.
  return p.find_first_of(std::string_view("\\\0:", 3)) == std::string_view::npos;
}

// Allows at most one slash, with both sides safe parts: "docs/a.txt" passes, while "a/b/c", "/a"
// and "a/" do not.
bool is_safe_display_alias(std::string_view a) {
  if (a.empty() || a.size() > kMaxAliasBytes || a.front() == '/') return false;
  if (a.find("..") != std::string_view::npos) return false;
  if (a.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  const std::size_t slash = a.find('/');
  if (slash == std::string_view::npos) return is_safe_part(a);
  if (a.find('/', slash + 1) != std::string_view::npos) return false;
  return is_safe_part(a.substr(0, slash)) && is_safe_part(a.substr(slash + 1));
}

// Keeps the first two safe slash-separated parts, each cut to 40 characters. For example,
// "../x/y/z" drops "..", keeps "x" and "y", stops there, and gives "x/y".
std::string sanitize_display_alias(std::string_view display) {
  const std::string_view text = zark::unicode::trim(display);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (kept.size() < 2) {
    const std::size_t slash = text.find('/', i);
    const std::string_view part = text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (is_safe_part(part)) kept.push_back(zark::unicode::prefix_chars(part, kAliasPartChars));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (kept.empty()) return "file";
  std::string joined(kept[0]);
  if (kept.size() == 2) {
    joined += '/';
    joined += kept[1];
  }
  // Two 40-character ASCII parts join to 81 bytes, which is over the 80-byte limit, so in that
  // case only the first part is returned.
  if (is_safe_display_alias(joined)) return joined;
  return std::string(kept[0]);
}

// Trims the text, then allows 1 to 80 bytes of ASCII letters, digits and hyphens. The trimmed text
// is returned, so " ab-1 " gives "ab-1".
std::optional<std::string> clean_id(std::string_view text) {
  const std::string_view t = zark::unicode::trim(text);
  if (t.empty() || t.size() > kMaxIdBytes) return std::nullopt;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::nullopt;
  return std::string(t);
}

fs::path blob_path(const fs::path& data_dir, std::string_view id) {
  return folder_of(data_dir) / (std::string(id) + ".bin");
}

fs::path meta_path(const fs::path& data_dir, std::string_view id) {
  return folder_of(data_dir) / (std::string(id) + std::string(kMetaSuffix));
}

// O_EXCL with mode 0600 means an existing file or link at path is never overwritten. The loop
// rides through short writes and EINTR, and the data is fsynced before closing; each failure
// returns its errno.
std::error_code write_private(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::make_error_code(std::errc::invalid_argument);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return {errno, std::generic_category()};
  // release before close keeps UniqueFd from closing the descriptor a second time, and close's own
  // error is still reported.
  if (::close(fd.release()) != 0) return {errno, std::generic_category()};
  return {};
}

std::optional<std::string> snapshot_bytes(const fs::path& data_dir, std::string_view display, std::string_view bytes,
                                          std::string_view change_kind) {
  if (bytes.size() > kMaxFileBytes) return std::nullopt;
  const std::string id = zark::ids::new_message_id();

  const fs::path folder = folder_of(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // Checked and tightened through one descriptor, so a link swapped in
  // between cannot be followed.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fchmod(dir.get(), 0700) != 0) return std::nullopt;

  const fs::path blob = blob_path(data_dir, id);
  const fs::path meta = meta_path(data_dir, id);
  const fs::path pending = folder / (id + ".pending");

  SnapshotMeta m;
  m.info.id = id;
  m.info.display_name = sanitize_display_alias(display);
  m.info.created_at = zark::ids::now_rfc3339();
  m.info.bytes = bytes.size();
  m.info.change_kind = std::string(zark::unicode::prefix_chars(change_kind, kChangeKindChars));
  m.sha256 = sha256_hex(bytes);
  const auto text = json::to_text(m, 256);
  if (!text) return std::nullopt;

  // The metadata never names a blob that is not completely on disk.
  const bool saved = !write_private(blob, bytes) && !write_private(pending, *text) &&
                     ::rename(pending.c_str(), meta.c_str()) == 0 && ::fsync(dir.get()) == 0;
  if (!saved) {
    remove_quietly(pending);
    remove_quietly(meta);
    remove_quietly(blob);
    return std::nullopt;
  }
  dir.reset();
  // Pruning runs after every save and counts the new copy.
  prune(data_dir);
  return id;
}

std::optional<SnapshotMeta> read_meta(const fs::path& data_dir, std::string_view id) {
  const auto cleaned = clean_id(id);
  // The id must already be in clean form, so " ab-1 " is refused here even though read_bytes
  // accepts it.
  if (!cleaned || *cleaned != id) return std::nullopt;
  if (!folder_is_directory(folder_of(data_dir))) return std::nullopt;
  const auto text = bounded_read(meta_path(data_dir, id), kMaxMetaBytes);
  if (!text) return std::nullopt;
  auto meta = json::read_text<SnapshotMeta>(*text);
  if (!meta) return std::nullopt;
  const RecoveryPublic& info = meta->info;
  // A metadata file copied under another id's name fails here, because the id inside must equal
  // the one asked for.
  if (info.id != id || !is_safe_display_alias(info.display_name) || info.bytes > kMaxFileBytes ||
      !is_rfc3339(info.created_at))
    return std::nullopt;
  if (meta->sha256 && (meta->sha256->size() != 64 ||
                       !std::all_of(meta->sha256->begin(), meta->sha256->end(), is_lower_or_upper_hex)))
    return std::nullopt;
  return std::move(*meta);
}

std::optional<RecoveryCopy> read_bytes(const fs::path& data_dir, std::string_view id) {
  const auto cleaned = clean_id(id);
  if (!cleaned) return std::nullopt;
  auto meta = read_meta(data_dir, *cleaned);
  if (!meta) return std::nullopt;
  auto bytes = bounded_read(blob_path(data_dir, *cleaned), kMaxFileBytes);
  // The blob must be exactly the recorded size; without a stored digest, the size is the only
  // check on its content.
  if (!bytes || bytes->size() != meta->info.bytes) return std::nullopt;
  // Lowercase only: an upper-case digest passes the metadata check but never matches.
  if (meta->sha256 && sha256_hex(*bytes) != *meta->sha256) return std::nullopt;
  return RecoveryCopy{std::move(meta->info.display_name), std::move(*bytes)};
}

std::vector<RecoveryPublic> list(const fs::path& data_dir) {
  std::vector<RecoveryPublic> out;
  int fd = ::open(folder_of(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = lossy_utf8(e->d_name);
    // Only .meta.json names count, so .bin blobs and .pending leftovers are skipped. A record that
    // fails read_meta is left out without notice.
    if (name.size() < kMetaSuffix.size() || name.compare(name.size() - kMetaSuffix.size(), kMetaSuffix.size(), kMetaSuffix) != 0)
      continue;
    if (auto meta = read_meta(data_dir, std::string_view(name).substr(0, name.size() - kMetaSuffix.size())))
      out.push_back(std::move(meta->info));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const RecoveryPublic& a, const RecoveryPublic& b) { return a.created_at > b.created_at; });
  return out;
}

void prune(const fs::path& data_dir) {
  std::vector<RecoveryPublic> all = list(data_dir);
  if (all.size() <= kMaxCopies) return;
  std::stable_sort(all.begin(), all.end(),
                   [](const RecoveryPublic& a, const RecoveryPublic& b) { return a.created_at < b.created_at; });
  // The list is sorted oldest first, then the first size minus kMaxCopies entries are removed.
  // With kMaxCopies + 3 copies, i runs from 0 to 2 and removes the three oldest.
  for (std::size_t i = 0; i + kMaxCopies < all.size(); ++i) {
    // The metadata goes first, so a half-pruned copy is already invisible.
    remove_quietly(meta_path(data_dir, all[i].id));
    remove_quietly(blob_path(data_dir, all[i].id));
  }
}

bool is_rfc3339(std::string_view t) { return zark::ids::parse_rfc3339(t).has_value(); }

void write_value(json::Writer& w, const RecoveryPublic& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("displayName", v.display_name);
  w.field("createdAt", v.created_at);
  w.field("bytes", v.bytes);
  w.field("changeKind", v.change_kind);
  w.end_object();
}

void write_value(json::Writer& w, const SnapshotMeta& v) {
  w.begin_object();
  w.field("id", v.info.id);
  w.field("displayName", v.info.display_name);
  w.field("createdAt", v.info.created_at);
  w.field("bytes", v.info.bytes);
  w.field("changeKind", v.info.change_kind);
  w.field("sha256", v.sha256);
  w.end_object();
}

json::Status read_value(const json::Node& n, SnapshotMeta& out) {
  if (auto s = refuse_repeated_keys(n); !s) return s;
  // out is reset first, so an optional field missing from the text stays empty instead of keeping
  // an earlier value.
  out = SnapshotMeta{};
  return json::Fields()
      .required("id", out.info.id)
      .required("displayName", out.info.display_name)
      .required("createdAt", out.info.created_at)
      .required("bytes", out.info.bytes)
      .optional("changeKind", out.info.change_kind)
      .optional("sha256", out.sha256)
      .read(n);
}

// ------------------------------------------------------------------ helpers

json::Status refuse_repeated_keys(const json::Node& n) {
  // Compares every pair of keys and reports the later of two equal ones; a non-object is a type
  // error.
  if (!n.is_object()) return json::invalid_type(n, "an object");
  const auto members = n.members();
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t k = 0; k < i; ++k)
      if (members[k].key == members[i].key)
        return json::fail_at(members[i].value, "duplicate field `" + std::string(members[i].key) + "`");
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The 32-byte SHA-256 digest becomes 64 hex characters, lowercase as read_bytes expects.
  return zark::to_hex(digest);
}

std::string lossy_utf8(std::string_view s) { return zark::unicode::to_utf8_lossy(s); }

// A leading run of slashes becomes one "/" component, and empty names from repeated or trailing
// slashes vanish. "." is dropped except as the first component of a relative path: "/a//./b/"
// gives ["/", "a", "b"], "./a" gives [".", "a"], and ".." is kept.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (!name.empty() && !(name == "." && !(first && out.empty()))) out.emplace_back(name);
    if (!name.empty()) first = false;
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Compares components only, without touching the file system: "a/b/" equals "a/b", but "./a"
  // differs from "a".
  return path_components(a.native()) == path_components(b.native());
}

bool starts_with_path(const fs::path& path, const fs::path& root) {
  const auto p = path_components(path.native());
  const auto r = path_components(root.native());
  // This is a component prefix test, so "/ab" is not under "/a", while a path counts as starting
  // with itself.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace recovery

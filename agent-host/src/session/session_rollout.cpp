// The runtime's rollout files: finding one thread's history under the runtime
// root, making sure it is unambiguous, and hard-linking it into the current
// session's runtime home. The files are compared, never parsed or written.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "session.hpp"
#include "unique_fd.hpp"
#include "zark/unicode.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

// Rollout file names have the form rollout-<anything>-<thread id>.jsonl, as checked by
// rollout_name_matches.
constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kRolloutSuffix = ".jsonl";
// Size of the read buffer used while hashing, 64 KiB.
constexpr std::size_t kDigestPiece = 64 * 1024;

// Device and inode identify a file, and same_file compares only those two. Size is carried for the
// content checks.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  bool same_file(const FileId& o) const { return device == o.device && inode == o.inode; }
};

FileId file_id(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
}

// The identity of a regular file, a final symbolic link not followed.
std::optional<FileId> regular_file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_id(st);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

// Checks the 8-4-4-4-12 layout: 36 characters, with dashes at indexes 8, 13, 18 and 23 and hex
// digits everywhere else.
bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// With thread "abc", "rollout-x-abc.jsonl" matches, because the stem ends in "-abc", and
// "rollout-xabc.jsonl" does not. The length test keeps the dash index in range. In
// "rollout-abc.jsonl" the prefix's own dash counts as the separator.
bool rollout_name_matches(std::string_view name, std::string_view thread_id) {
  if (!zark::unicode::is_valid_utf8(name)) return false;
  if (!name.starts_with(kRolloutPrefix) || !name.ends_with(kRolloutSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kRolloutSuffix.size());
  return stem.size() > thread_id.size() && stem.ends_with(thread_id) &&
         stem[stem.size() - thread_id.size() - 1] == '-';
}

// True for a single path component: not empty, not "." or "..", and free of slashes and NUL
// characters.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The components of `path` below `root`, compared as written; none when
// `path` does not lie below it or a component below is not a plain name.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
  // The root "/d/r/" against the path "/d/r/s/f" gives ["s", "f"], and "/d/x" gives nullopt. The
  // comparison is by text, so "/d/./r" would not count as the same root.
  std::vector<fs::path> head(root.begin(), root.end());
  while (!head.empty() && head.back().empty()) head.pop_back();  // a trailing separator
  auto it = path.begin();
  for (const fs::path& part : head) {
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::vector<std::string> rest;
  for (; it != path.end(); ++it) {
    if (!plain_name(it->native())) return std::nullopt;
    rest.push_back(it->native());
  }
  return rest;
}

// Takes ownership of dir_fd, which is closed if fdopendir fails and otherwise by closedir. It
// descends into subfolders while depth is above 1 and adds each regular file whose name matches.
// Entries that are neither folders nor regular files are ignored. It stops with TooMany at
// kMaxRolloutCandidates, and any error aborts the whole walk, leaving `out` partly filled.
RolloutResult<> collect_at(int dir_fd, const fs::path& dir, std::string_view thread_id, std::size_t depth,
                           std::vector<fs::path>& out) {
  DIR* stream = ::fdopendir(dir_fd);
  if (stream == nullptr) {
    ::close(dir_fd);
    return RolloutError::Unreadable;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};

  for (;;) {
    // errno is reset so that the end of the directory can be told apart from a readdir failure;
    // both return nullptr.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return RolloutError::Unreadable;
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave d_type unknown, so the entry is checked without following a link.
    // Anything that is neither a folder nor a regular file is treated as a link and skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return RolloutError::Unreadable;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (depth <= 1) continue;
      // O_NOFOLLOW makes the open fail, rather than follow a link, if the entry was swapped for
      // one after readdir.
      const int sub = ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return RolloutError::Unreadable;
      if (auto r = collect_at(sub, dir / name, thread_id, depth - 1, out); !r) return r;
    } else if (type == DT_REG && rollout_name_matches(name, thread_id)) {
      if (out.size() >= kMaxRolloutCandidates) return RolloutError::TooMany;
      out.push_back(dir / name);
    }
  }
}

// Hashes exactly expected_size bytes with SHA-256. A size above kMaxRolloutDigestBytes is refused
// before any read. A file that turns out longer or shorter than expected gives Unavailable.
RolloutResult<RolloutDigest> digest_fd(int fd, std::uint64_t expected_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RolloutError::Unreadable;
  if (expected_size > kMaxRolloutDigestBytes) return RolloutError::Unavailable;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> piece(kDigestPiece);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return RolloutError::Unreadable;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the count passes either limit, so bytes beyond it are never hashed.
    if (total > kMaxRolloutDigestBytes || total > expected_size) return RolloutError::Unavailable;
    crypto_hash_sha256_update(&state, piece.data(), static_cast<unsigned long long>(n));
  }
  if (total != expected_size) return RolloutError::Unavailable;
  RolloutDigest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

// Both files at most 64 MiB, of one size and one digest.
bool same_content(const FileId& a, const RolloutDigest& a_digest, const FileId& b, const fs::path& b_path) {
  if (a.size != b.size || b.size > kMaxRolloutDigestBytes) return false;
  auto digest = rollout_digest(b_path, b.size);
  return digest && *digest == a_digest;
}

// Opens each folder below `dir_fd` in turn without following a link; with
// `create`, a missing one is made first (alone, default permissions).
std::optional<UniqueFd> walk_folders(UniqueFd dir, const std::vector<std::string>& names, bool create) {
  for (const std::string& name : names) {
    if (!plain_name(name)) return std::nullopt;
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::nullopt;
    dir.reset(next);
  }
  return dir;
}

}  // namespace

fs::path rollout_root(const fs::path& data_dir) { return data_dir / "runtime" / "codex-home"; }

// Accepts 32 bare hex digits, a braced hyphenated UUID, a urn:uuid: form, or a plain hyphenated
// UUID.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_uuid(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return hyphenated_uuid(text.substr(9));
  return hyphenated_uuid(text);
}

// Depth counts levels including `dir` itself: 1 scans only `dir`, and 0 finds nothing. The root
// itself is opened with links followed.
RolloutResult<> collect_rollout_candidates(const fs::path& dir, std::string_view runtime_thread_id, std::size_t depth,
                                           std::vector<fs::path>& out) {
  if (depth == 0) return {};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return RolloutError::Unreadable;
  return collect_at(fd, dir, runtime_thread_id, depth, out);
}

RolloutResult<RolloutDigest> rollout_digest(const fs::path& path, std::uint64_t expected_size) {
  // Non-blocking, so that a FIFO put in a file's place cannot stall the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return RolloutError::Unreadable;
  return digest_fd(fd.get(), expected_size);
}

// Every candidate must be the same file as the first, through a hard link, or have identical
// content. The smallest path is returned. The first file's digest is computed lazily and at most
// once, when the first candidate that is a different file of equal size appears.
RolloutResult<fs::path> select_rollout_candidate(const fs::path& root, std::string_view runtime_thread_id,
                                                 std::size_t depth) {
  if (depth == 0 || !is_uuid_text(runtime_thread_id)) return RolloutError::InvalidId;
  std::vector<fs::path> candidates;
  if (auto r = collect_rollout_candidates(root, runtime_thread_id, depth, candidates); !r) return r.error();
  if (candidates.empty()) return RolloutError::NotFound;

  const auto first = regular_file_id(candidates.front());
  if (!first) return RolloutError::Unreadable;
  std::optional<RolloutDigest> first_digest;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const auto other = regular_file_id(candidates[i]);
    if (!other) return RolloutError::Unreadable;
    // A hard link to the first file needs no reading.
    if (other->same_file(*first)) continue;
    // Identical content in another file: sizes first, the digest only then.
    if (first->size > kMaxRolloutDigestBytes || other->size != first->size) return RolloutError::Ambiguous;
    if (!first_digest) {
      auto d = rollout_digest(candidates.front(), first->size);
      if (!d) return d.error();
      first_digest = *d;
    }
    if (!same_content(*first, *first_digest, *other, candidates[i])) return RolloutError::Ambiguous;
  }
  // Component by component, not as text: "a/b" comes before "a-b/c".
  return *std::min_element(candidates.begin(), candidates.end());
}

// Scans a second time after choosing. Every candidate found then must be the same file as the
// chosen one, so copies with identical content that passed the first scan now give Ambiguous, as
// does a file that appeared in between.
RolloutResult<fs::path> select_revert_rollout_candidate(const fs::path& root, std::string_view runtime_thread_id) {
  auto chosen = select_rollout_candidate(root, runtime_thread_id, kRolloutSearchDepth);
  if (!chosen) return chosen;
  const auto id = regular_file_id(*chosen);
  if (!id) return RolloutError::Unreadable;
  std::vector<fs::path> again;
  if (auto r = collect_rollout_candidates(root, runtime_thread_id, kRolloutSearchDepth, again); !r) return r.error();
  for (const fs::path& p : again) {
    const auto other = regular_file_id(p);
    if (!other) return RolloutError::Unreadable;
    if (!other->same_file(*id)) return RolloutError::Ambiguous;
  }
  return chosen;
}

// Mirrors the candidate's path with its first component replaced by session_id, so root/S1/a/f
// becomes root/S2/a/f, making the folders as needed. An existing file is accepted when it is the
// same inode. Otherwise, unless same_file_only is set, it is accepted when it is a regular file of
// identical size and digest.
SessionResult<> ensure_rollout_link(const fs::path& root, std::string_view session_id, const fs::path& candidate,
                                    bool same_file_only) {
  // root / <other session> / folders... / file  ->  root / session_id / folders... / file
  auto rest = components_below(root, candidate);
  // The path must have at least a session folder and a file name below the root.
  if (!rest || rest->size() < 2 || !plain_name(session_id)) return SessionError::Store;
  const auto source = regular_file_id(candidate);
  if (!source) return SessionError::Store;

  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return SessionError::Store;
  std::vector<std::string> folders{std::string(session_id)};
  // The folder list is the session id followed by the candidate's middle components, without its
  // first one (the other session) and its last one (the file name).
  folders.insert(folders.end(), rest->begin() + 1, rest->end() - 1);
  auto parent = walk_folders(std::move(root_fd), folders, true);
  if (!parent) return SessionError::Store;
  const std::string& name = rest->back();

  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return SessionError::Store;
    // Flags 0: a link put in the candidate's place is linked as itself, and
    // then fails the check below.
    if (::linkat(AT_FDCWD, candidate.c_str(), parent->get(), name.c_str(), 0) != 0) return SessionError::Store;
    // The new entry is checked again, and it must be a regular file with the source's inode.
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !file_id(st).same_file(*source))
      return SessionError::Store;
    return {};
  }
  const FileId target = file_id(st);
  if (S_ISREG(st.st_mode) && target.same_file(*source)) return {};
  if (same_file_only || !S_ISREG(st.st_mode)) return SessionError::Store;
  if (source->size > kMaxRolloutDigestBytes || target.size != source->size) return SessionError::Store;
  auto source_digest = rollout_digest(candidate, source->size);
  if (!source_digest) return SessionError::Store;
  // The target is opened through the parent's descriptor without following a link, so the bytes
  // hashed are the ones checked above.
  UniqueFd target_fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!target_fd) return SessionError::Store;
  auto target_digest = digest_fd(target_fd.get(), target.size);
  if (!target_digest || *target_digest != *source_digest) return SessionError::Store;
  return {};
}

// Uses same_file_only, so only a hard link to the very file selected is accepted.
SessionResult<> ensure_revert_rollout(const fs::path& data_dir, std::string_view session_id,
                                      std::string_view runtime_thread_id) {
  const fs::path root = rollout_root(data_dir);
  auto candidate = select_revert_rollout_candidate(root, runtime_thread_id);
  if (!candidate) return SessionError::Store;
  return ensure_rollout_link(root, session_id, *candidate, true);
}

// Reads the runtime's recorded rollout path from the store and finds it below the rollout root of
// one of runtime_names. It then walks the same components below the host's own root without
// creating anything. It is true only when that file is the same inode as the revert candidate
// chosen now.
bool fresh_host_rollout_matches_authoritative_pointer(const fs::path& data_dir,
                                                      const std::vector<fs::path>& runtime_names,
                                                      const secure_store::PendingRevert& intent) {
  const fs::path root = rollout_root(data_dir);
  auto pointer =
      secure_store::authoritative_runtime_rollout_path(root, intent.runtime_session_id, intent.upstream_thread_id);
  if (!pointer || !*pointer) return false;
  const fs::path& path = **pointer;

  // The runtime records the path it was given or its absolute form.
  std::optional<std::vector<std::string>> rest;
  // Names are tried in order, and the first whose rollout root contains the path wins.
  for (const fs::path& name : runtime_names) {
    const fs::path named_root = rollout_root(name);
    rest = components_below(named_root, path);
    // A relative root is tried again against an absolute path after being made absolute from the
    // current directory and normalised.
    if (!rest && path.is_absolute() && named_root.is_relative()) {
      std::error_code ec;
      const fs::path absolute_root = fs::absolute(named_root, ec);
      if (!ec) rest = components_below(absolute_root.lexically_normal(), path);
    }
    if (rest) break;
  }
  // A pointer that names the root itself leaves no file to check.
  if (!rest || rest->empty()) return false;
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return false;
  auto parent = walk_folders(std::move(root_fd), std::vector<std::string>(rest->begin(), rest->end() - 1), false);
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->get(), rest->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  const FileId pointed = file_id(st);

  auto chosen = select_revert_rollout_candidate(root, intent.upstream_thread_id);
  if (!chosen) return false;
  const auto id = regular_file_id(*chosen);
  return id && id->same_file(pointed);
}

}  // namespace session

/*
 * Implements restore slots and staged file restores. A slot names three side files in one
 * directory and records that directory's device and inode. A FileRestore uses a slot to swap
 * content into a target with renameat2. `prepare` opens and verifies the target's parent and the
 * slot directory, checks that every slot name is free, writes the staged copy and syncs. `install`
 * and `restore_displaced` then act only through the two descriptors `prepare` kept, in that order,
 * and end by fsyncing both directories whenever they move anything.
 */
#include "restore_files.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "fd_write.hpp"
#include "recovery.hpp"

namespace restore_files {

namespace fs = std::filesystem;
namespace json = zark::json;
using recovery_guard::FileIdentity;

namespace {

// O_NOFOLLOW makes the open fail when the last component is a symlink, so a link cannot stand in
// for a checked directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// c_str() stops at the first NUL, so a string with an embedded NUL would name a different file;
// the helpers here refuse such strings.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A path cut into its directory and its last name, by whole components, so
// that "a//b/./c" and "a/b/c" split alike. None for a path without a parent
// or whose last component names no entry of its own ("/", ".", "..").
struct Split {
  fs::path parent;
  std::string name;
};

std::optional<Split> split(const fs::path& path) {
  const auto parts = recovery::path_components(path.native());
  // Fewer than two components means there is no parent to split off, so a bare name such as "x"
  // yields none.
  if (parts.size() < 2) return std::nullopt;
  const std::string& name = parts.back();
  if (name == "/" || name == "." || name == ".." || has_nul(name)) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A separator is added only when the text so far does not end in '/', so a leading root
    // component "/" followed by "a" gives "/a", not "//a".
    if (!parent.empty() && parent.back() != '/') parent.push_back('/');
    parent += parts[i];
  }
  return Split{fs::path(parent), name};
}

// The fstat runs on the opened descriptor, so callers compare the identity of the very directory
// they hold, not a second lookup by path. On failure `out` is left untouched.
bool open_dir(const fs::path& path, UniqueFd& out, struct stat& st) {
  if (has_nul(path.native())) return false;
  UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out = std::move(fd);
  return true;
}

// Identity is the device and inode pair, which stays the same across renames of the directory but
// changes if it is replaced by another.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// ----------------------------------------------------------------- JSON

json::Status read_path(const json::Node& n, fs::path& out) {
  if (!n.is_string()) return json::invalid_type(n, "a string");
  out = fs::path(n.text());
  return {};
}

void write_path(json::Writer& w, const fs::path& p) { w.string(p.native()); }

}  // namespace

// ---------------------------------------------------------------- slots

std::optional<RestoreSlot> RestoreSlot::create(const fs::path& directory, std::string_view change_id,
                                               std::uint64_t index) {
  const std::string base = ".mirkel-restore-" + std::string(change_id) + "-" + std::to_string(index);
  RestoreSlot slot;
  slot.staged = directory / (base + ".tmp");
  slot.saved = directory / (base + ".saved");
  slot.conflict = directory / (base + ".conflict");
  if (has_nul(directory.native())) return std::nullopt;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return std::nullopt;
  // Recording the identity now lets `remove_copies` and `prepare` reject a directory that was
  // swapped out under the same path.
  slot.identity = identity_of(st);
  return slot;
}

bool RestoreSlot::remove_copies() const {
  const auto dir = split(staged);
  if (!dir) return false;
  UniqueFd fd;
  struct stat st {};
  // The copies are removed only through a handle whose identity matches the recorded one.
  if (!open_dir(dir->parent, fd, st) || identity_of(st) != identity) return false;

  for (const fs::path* file : {&staged, &saved, &conflict}) {
    const auto part = split(*file);
    // All three names must share the staged file's directory, since they are unlinked relative to
    // its handle. A failure here or below leaves earlier unlinks done.
    if (!part || !recovery::same_path(part->parent, dir->parent)) return false;
    if (::unlinkat(fd.get(), part->name.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  // Syncing the directory makes the unlinks durable.
  return ::fsync(fd.get()) == 0;
}

json::Status read_value(const json::Node& n, RestoreSlot& out) {
  RestoreSlot slot;
  if (n.kind == json::Kind::Array) {
    if (n.items().size() != 4)
      return json::fail_at(n, "invalid length " + std::to_string(n.items().size()) +
                                  ", expected struct RestoreSlot with 4 elements");
    if (auto s = read_path(n.items()[0], slot.staged); !s) return s;
    if (auto s = read_path(n.items()[1], slot.saved); !s) return s;
    if (auto s = read_path(n.items()[2], slot.conflict); !s) return s;
    if (auto s = recovery_guard::read_value(n.items()[3], slot.identity); !s) return s;
  } else {
    if (!n.is_object()) return json::invalid_type(n, "struct RestoreSlot");
    // Duplicate keys are refused outright, while unknown keys are skipped.
    if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
    if (auto s = json::Fields(json::Unknown::Skip)
                     .required("staged", slot.staged, &read_path)
                     .required("saved", slot.saved, &read_path)
                     .required("conflict", slot.conflict, &read_path)
                     .required("identity", slot.identity)
                     .read(n);
        !s)
      return s;
  }
  // `out` changes only when every element parsed.
  out = std::move(slot);
  return {};
}

// Always writes the object form, even though the reader also accepts an array.
void write_value(json::Writer& w, const RestoreSlot& v) {
  w.begin_object();
  w.key("staged");
  write_path(w, v.staged);
  w.key("saved");
  write_path(w, v.saved);
  w.key("conflict");
  write_path(w, v.conflict);
  w.field("identity", v.identity);
  w.end_object();
}

// --------------------------------------------------------- file restore

std::optional<FileRestore> FileRestore::prepare(const fs::path& target, const recovery_guard::Fingerprint& fingerprint,
                                                const std::optional<std::string>& desired,
                                                std::optional<std::uint32_t> mode, RestoreSlot slot) {
  UniqueFd parent;
  struct stat pst {};
  if (!open_dir(fingerprint.parent, parent, pst) || identity_of(pst) != fingerprint.parent_identity)
    return std::nullopt;

  const auto target_split = split(target);
  if (!target_split) return std::nullopt;
  std::error_code ec;
  // Symlinks in the target's parent path are resolved, and the result must equal the fingerprinted
  // parent. `target_` is later rebuilt from `fingerprint.parent` itself.
  const fs::path canonical = fs::canonical(target_split->parent, ec);
  if (ec || !recovery::same_path(canonical, fingerprint.parent)) return std::nullopt;

  // The slot directory must be the one that was named, and on the target's
  // file system, or the renames below could not be atomic.
  const auto slot_split = split(slot.staged);
  if (!slot_split) return std::nullopt;
  UniqueFd slot_dir;
  struct stat sst {};
  if (!open_dir(slot_split->parent, slot_dir, sst) || sst.st_dev != pst.st_dev || identity_of(sst) != slot.identity)
    return std::nullopt;

  // Nothing may sit under a slot name, not even a dangling link: every later
  // rename must land on an empty name.
  for (const fs::path* file : {&slot.staged, &slot.saved, &slot.conflict}) {
    const auto part = split(*file);
    if (!part || !recovery::same_path(part->parent, slot_split->parent)) return std::nullopt;
    struct stat st {};
    // Any existing entry rejects the slot, and so does any fstatat error other than ENOENT,
    // because the name's state is then unknown.
    if (::fstatat(slot_dir.get(), part->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return std::nullopt;
  }

  FileRestore r;
  r.target_ = fingerprint.parent / target_split->name;
  r.slot_ = std::move(slot);
  r.parent_fd_ = std::move(parent);
  r.slot_fd_ = std::move(slot_dir);
  // `current_` means the target had a file when fingerprinted; `desired_` means content should end
  // up there. Both false is allowed, and `install` then only syncs.
  r.current_ = fingerprint.file.has_value();
  r.desired_ = desired.has_value();

  if (desired) {
    UniqueFd staged(r.create_staged());
    if (!staged || !fd_write::write_all(staged.get(), *desired)) return std::nullopt;
    // Only the permission bits are kept, so setuid, setgid and sticky bits in `mode` are dropped.
    if (mode && ::fchmod(staged.get(), static_cast<mode_t>(*mode & 0777)) != 0) return std::nullopt;
    // release() before close() keeps UniqueFd from closing the descriptor a second time, and lets
    // a close error count as failure.
    if (::fsync(staged.get()) != 0 || ::close(staged.release()) != 0) return std::nullopt;
  }
  if (!r.sync_parent()) return std::nullopt;
  return r;
}

int FileRestore::create_staged() {
  const auto part = split(slot_.staged);
  if (!part) return -1;
  return ::openat(slot_fd_.get(), part->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool FileRestore::sync_parent() { return ::fsync(parent_fd_.get()) == 0 && ::fsync(slot_fd_.get()) == 0; }

// Each path's parent is mapped to the held descriptor of the target or slot directory; any other
// directory fails. When the two directories coincide, the parent handle is chosen.
bool FileRestore::rename(const fs::path& source, const fs::path& destination, bool exchange) {
  const auto target_dir = split(target_);
  const auto slot_dir = split(slot_.staged);
  if (!target_dir || !slot_dir) return false;
  auto handle = [&](const Split& part) {
    if (recovery::same_path(part.parent, target_dir->parent)) return parent_fd_.get();
    if (recovery::same_path(part.parent, slot_dir->parent)) return slot_fd_.get();
    return -1;
  };
  const auto from = split(source);
  const auto to = split(destination);
  if (!from || !to) return false;
  const int from_fd = handle(*from);
  const int to_fd = handle(*to);
  if (from_fd < 0 || to_fd < 0) return false;
  // Never a plain rename: either both names swap, or the destination must be free.
  const unsigned flags = exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(from_fd, from->name.c_str(), to_fd, to->name.c_str(), flags) != 0) return false;
  // Set on the first successful rename, so a later failure still reports that the disk changed.
  moved_ = true;
  return true;
}

bool FileRestore::install(const std::function<void()>& exchanged) {
  if (current_ && desired_) {
    // The exchange leaves the old file under the staged name and the staged content at the target
    // with no gap; the next step moves the old file to `saved`.
    if (!rename(target_, slot_.staged, true)) return false;
    if (exchanged) exchanged();
    if (!rename(slot_.staged, slot_.saved, false)) return false;
  } else if (current_) {
    if (!rename(target_, slot_.saved, false)) return false;
  } else if (desired_) {
    // With no current file, NOREPLACE fails if something appeared at the target since `prepare`.
    if (!rename(slot_.staged, target_, false)) return false;
  }
  return sync_parent();
}

bool FileRestore::restore_displaced() {
  if (!current_) return true;
  if (desired_) {
    // The exchange puts the displaced file back at the target and leaves the installed content
    // under `saved`, which then moves to `conflict`.
    if (!rename(target_, slot_.saved, true) || !rename(slot_.saved, slot_.conflict, false)) return false;
  } else {
    // Without desired content the target should be empty, and NOREPLACE refuses if it is not.
    if (!rename(slot_.saved, target_, false)) return false;
  }
  return sync_parent();
}

}  // namespace restore_files

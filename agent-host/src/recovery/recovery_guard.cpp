/*
 * Guards a proposed file change by observing each target, keeping a recovery copy of every
 * existing one and checking later that nothing has moved. fingerprint lstats the target, reads it
 * through the recovery readers and lstats it again, so a file that changes in between is refused.
 * prepare runs fingerprint for each distinct target and saves its bytes with snapshot_bytes. It
 * then rechecks each target at once and derives the expected post-images from the plans. recheck
 * repeats the same check_target comparison against the stored record later, and the JSON reader
 * and writer keep the record in one field layout.
 */
#include "recovery_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "recovery.hpp"
#include "unified_diff.hpp"

namespace recovery_guard {

namespace fs = std::filesystem;
namespace json = zark::json;

namespace {

// Cap on the target path, measured after lossy UTF-8 conversion: each invalid byte becomes the
// three-byte U+FFFD, so a path of 1366 invalid bytes already counts 4098 and is refused.
constexpr std::size_t kMaxPathText = 4096;

// ------------------------------------------------------------- fingerprint

fs::path join_components(const std::vector<std::string>& parts, std::size_t count) {
  // Joins the first `count` components back into path text; a leading "/" component adds no
  // separator of its own. For {"/", "a", "b", "c.txt"} and count 3 the result is "/a/b"; count 1
  // gives "/".
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 && parts[0] == "/") {
      out.push_back('/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += parts[i];
  }
  return fs::path(out);
}

// Status calls refuse a path with a NUL byte instead of letting the system
// call cut it short.
int lstat_path(const fs::path& p, struct stat* st) {
  if (p.native().find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::lstat(p.c_str(), st);
}

// fingerprint calls mtime_readable before this, so the nanosecond cast only ever sees 0 to
// 999,999,999.
FileTime mtime_of(const struct stat& st) {
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Accepts only a nanosecond field in 0 to 999,999,999, the range that FileTime keeps.
bool mtime_readable(const struct stat& st) { return st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000; }

// --------------------------------------------------------------------- JSON

json::Status read_path(const json::Node& n, fs::path& out) {
  // Any string is accepted; the path is not checked for being absolute or normalized here.
  if (!n.is_string()) return json::invalid_type(n, "a string");
  out = fs::path(n.text());
  return {};
}

json::Status read_time(const json::Node& n, FileTime& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (auto s = json::Fields().required("secs_since_epoch", secs).required("nanos_since_epoch", nanos).read(n); !s)
    return s;
  // Nanoseconds past a whole second carry into the seconds.
  const std::uint64_t carry = nanos / 1'000'000'000u;
  // For nanos 2,500,000,000 the carry is 2, so the time gains two seconds and keeps 500,000,000
  // nanoseconds; this check keeps secs plus carry within int64.
  if (secs > static_cast<std::uint64_t>(INT64_MAX) - carry) return json::fail_at(n, "overflow in a file time");
  out.secs = static_cast<std::int64_t>(secs + carry);
  out.nanos = nanos % 1'000'000'000u;
  return {};
}

json::Status read_facts(const json::Node& n, FileFacts& out) {
  // Reads the array that write_value emits for `file`: identity, size, time object and digest, in
  // that order.
  if (n.kind != json::Kind::Array) return json::invalid_type(n, "a sequence");
  if (n.items().size() != 4) return json::invalid_value(n, "an array of 4 elements");
  if (auto s = read_value(n.items()[0], out.identity); !s) return s;
  if (auto s = json::read_value(n.items()[1], out.size); !s) return s;
  if (auto s = read_time(n.items()[2], out.modified); !s) return s;
  return json::read_value(n.items()[3], out.sha256);
}

void write_path(json::Writer& w, const fs::path& p) { w.string(p.native()); }

// ------------------------------------------------------------------ render

void quote(std::string& out, std::string_view s) {
  // Keeps the rendering ASCII only: quote and backslash get a backslash, and other bytes outside
  // 0x20 to 0x7e become \xHH, so the byte 0xC3 renders as \xc3.
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void render_to(std::string& out, const FileIdentity& v) {
  out += "FileIdentity { device: " + std::to_string(v.device) + ", inode: " + std::to_string(v.inode) + " }";
}

void render_to(std::string& out, const Fingerprint& v) {
  // Every field is named in a fixed order; commitment hashes this text, so any change to these
  // strings changes every commitment.
  out += "Fingerprint { parent: ";
  quote(out, v.parent.native());
  out += ", parent_identity: ";
  render_to(out, v.parent_identity);
  out += ", file: ";
  if (v.file) {
    out += "Some((";
    render_to(out, v.file->identity);
    out += ", " + std::to_string(v.file->size) + ", FileTime { secs: " + std::to_string(v.file->modified.secs) +
           ", nanos: " + std::to_string(v.file->modified.nanos) + " }, ";
    quote(out, v.file->sha256);
    out += "))";
  } else {
    out += "None";
  }
  out += ", permissions: ";
  out += v.permissions ? "Some(" + std::to_string(*v.permissions) + ")" : std::string("None");
  out += " }";
}

void render_to(std::string& out, const FileState& v) {
  // A missing state prints no size or digest, just as FileState equality ignores them.
  if (v.is_missing()) {
    out += "Missing";
    return;
  }
  out += "File { bytes: " + std::to_string(v.bytes) + ", sha256: ";
  quote(out, v.sha256);
  out += " }";
}

void render_to(std::string& out, const PreparedTarget& v) {
  out += "PreparedTarget { path: ";
  quote(out, v.path.native());
  out += ", display_name: ";
  quote(out, v.display_name);
  out += ", fingerprint: ";
  render_to(out, v.fingerprint);
  out += ", snapshot_id: ";
  if (v.snapshot_id) {
    out += "Some(";
    quote(out, *v.snapshot_id);
    out += ")";
  } else {
    out += "None";
  }
  out += ", postimage: ";
  if (v.postimage) {
    out += "Some(";
    render_to(out, *v.postimage);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

// These names feed an approval's action hash, so renaming one changes that hash.
std::string_view name(GuardError e) {
  switch (e) {
    case GuardError::UnknownTargets: return "UnknownTargets";
    case GuardError::OutsideGrant: return "OutsideGrant";
    case GuardError::Unavailable: return "Unavailable";
    case GuardError::Changed: return "Changed";
  }
  // Reached only for a value outside the four enumerators.
  return "Unavailable";
}

std::string_view user_text(GuardError e) {
  switch (e) {
    case GuardError::UnknownTargets:
      return "This file change could not be checked completely. Ask for a smaller, explicit file change.";
    case GuardError::OutsideGrant:
      return "An existing file is outside this task's folder. Open its folder before changing it.";
    case GuardError::Unavailable:
      return "A recovery copy could not be saved or verified. The file change has not been allowed.";
    case GuardError::Changed:
      return "A file changed while this request was waiting. Review a new request before changing it.";
  }
  // Empty for a value outside the four enumerators.
  return {};
}

// ------------------------------------------------------------- fingerprint

boost::system::result<Observed, GuardError> fingerprint(const fs::path& path, const std::optional<fs::path>& root,
                                                        bool broad) {
  const std::string& raw = path.native();
  // Only absolute paths are observed; an empty or relative path is refused as unknown.
  if (raw.empty() || raw[0] != '/') return GuardError::UnknownTargets;
  if (recovery::lossy_utf8(raw).size() > kMaxPathText) return GuardError::UnknownTargets;
  const auto parts = recovery::path_components(raw);
  // A ".." component is refused outright rather than resolved.
  for (const auto& p : parts)
    if (p == "..") return GuardError::UnknownTargets;
  // A single component is "/" itself, which has no parent to record.
  if (parts.size() < 2) return GuardError::UnknownTargets;

  // The nearest ancestor that exists; a final link is not looked through, so a
  // parent that is a link is refused while links higher up are followed.
  std::size_t count = parts.size() - 1;
  struct stat anc {};
  for (;;) {
    if (lstat_path(join_components(parts, count), &anc) == 0) break;
    // Walks up one component per missing ancestor; any error other than ENOENT, or a failure at
    // "/" itself, ends the walk. For /a/b/c.txt it tries /a/b, then /a, then /.
    if (errno != ENOENT || count <= 1) return GuardError::Unavailable;
    --count;
  }
  // lstat reports an ancestor that is a symbolic link as a link, not a directory, so it is refused
  // here.
  if (!S_ISDIR(anc.st_mode)) return GuardError::Unavailable;
  std::error_code ec;
  // canonical resolves the links above the ancestor, giving the form that starts_with_path
  // compares with the canonical root.
  fs::path parent = fs::canonical(join_components(parts, count), ec);
  if (ec) return GuardError::Unavailable;
  struct stat pst {};
  // stat follows the canonical path and supplies the device and inode that check_target compares
  // later.
  if (::stat(parent.c_str(), &pst) != 0) return GuardError::Unavailable;

  Observed out;
  out.fingerprint.parent = parent;
  out.fingerprint.parent_identity = {static_cast<std::uint64_t>(pst.st_dev), static_cast<std::uint64_t>(pst.st_ino)};

  struct stat first {};
  if (lstat_path(path, &first) != 0) {
    // A target that does not exist yet is never compared with the root.
    if (errno == ENOENT) return out;
    return GuardError::Unavailable;
  }
  // Only a regular file with a single link and a storable modification time is fingerprinted.
  if (!S_ISREG(first.st_mode) || first.st_nlink != 1 || !mtime_readable(first)) return GuardError::Unavailable;

  std::optional<std::string> bytes;
  // With broad access the file is read by its given path; otherwise the canonical parent must lie
  // in the root, and the read walks down from the root, refusing links on the way.
  if (broad) {
    bytes = recovery::bounded_read(path, recovery::kMaxFileBytes);
  } else {
    if (!root || !recovery::starts_with_path(parent, *root)) return GuardError::OutsideGrant;
    // Reading the canonical parent plus the final name reaches the same directory that was just
    // checked against the root.
    bytes = recovery::bounded_read_within(parent / parts.back(), recovery::kMaxFileBytes, *root);
  }
  if (!bytes) return GuardError::Unavailable;

  // A second lstat after the read catches a replacement or resize since the first one; such
  // differences report Changed rather than Unavailable.
  struct stat second {};
  if (lstat_path(path, &second) != 0) return GuardError::Unavailable;
  if (!S_ISREG(second.st_mode) || second.st_dev != first.st_dev || second.st_ino != first.st_ino ||
      second.st_size != first.st_size)
    return GuardError::Changed;
  if (!mtime_readable(second)) return GuardError::Unavailable;
  // FileTime uses defaulted equality, so seconds and nanoseconds must both match.
  if (!(mtime_of(second) == mtime_of(first))) return GuardError::Changed;

  // Size and time come from the first status call, which the second has just matched; the digest
  // comes from the bytes actually read.
  out.fingerprint.file = FileFacts{
      FileIdentity{static_cast<std::uint64_t>(first.st_dev), static_cast<std::uint64_t>(first.st_ino)},
      static_cast<std::uint64_t>(first.st_size), mtime_of(first), recovery::sha256_hex(*bytes)};
  // Only the permission bits are kept; the file type bits are dropped.
  out.fingerprint.permissions = static_cast<std::uint32_t>(first.st_mode & 0777);
  out.bytes = std::move(bytes);
  return out;
}

// ----------------------------------------------------- prepared file changes

namespace {

// Observes the target again: it must look exactly as recorded, and its
// recovery copy must still read back with the recorded digest.
boost::system::result<void, GuardError> check_target(const fs::path& data_dir, const PreparedTarget& target,
                                                     const std::optional<fs::path>& root, bool broad) {
  // Every observation failure, OutsideGrant included, counts as Changed here.
  auto fresh = fingerprint(target.path, root, broad);
  if (!fresh) return GuardError::Changed;
  const Fingerprint& now = fresh->fingerprint;
  const Fingerprint& then = target.fingerprint;
  // Parents compare by whole components, and `file` compares identity, size, time and digest
  // together.
  if (!recovery::same_path(now.parent, then.parent) || now.parent_identity != then.parent_identity ||
      now.file != then.file || now.permissions != then.permissions)
    return GuardError::Changed;
  // A target that did not exist has no copy to verify.
  if (!then.file) return {};
  if (!target.snapshot_id) return GuardError::Unavailable;
  const auto copy = recovery::read_bytes(data_dir, *target.snapshot_id);
  // An existing target needs a copy that still reads back with the digest of the bytes first read;
  // a missing or damaged copy reports Unavailable.
  if (!copy || recovery::sha256_hex(copy->bytes) != then.file->sha256) return GuardError::Unavailable;
  return {};
}

// A post-image state carries only the length and the digest, never the bytes.
FileState state_of(std::string_view bytes) { return FileState::file(bytes.size(), recovery::sha256_hex(bytes)); }

// The diff applied to the recovery copy of the target that the plan names.
std::optional<FileState> diff_postimage(const fs::path& data_dir, const std::vector<PreparedTarget>& prepared,
                                        const PostimagePlan::Diff& plan) {
  // The first prepared target whose path matches by components supplies the copy; it need not be
  // the target that holds this plan.
  const PreparedTarget* source = nullptr;
  for (const PreparedTarget& t : prepared) {
    if (recovery::same_path(t.path, fs::path(plan.path))) {
      source = &t;
      break;
    }
  }
  // A target that did not exist has no snapshot, so a diff against it yields no post-image.
  if (!source || !source->snapshot_id) return std::nullopt;
  const auto copy = recovery::read_bytes(data_dir, *source->snapshot_id);
  if (!copy) return std::nullopt;
  // A diff that apply cannot use leaves the post-image unset.
  const auto result = unified_diff::apply(copy->bytes, plan.text);
  if (!result) return std::nullopt;
  return state_of(*result);
}

std::optional<FileState> postimage_of(const fs::path& data_dir, const std::vector<PreparedTarget>& prepared,
                                      const PostimagePlan& plan) {
  // Unspecified, and any other alternative, gives no post-image; Delete expects the file gone;
  // Content is hashed directly, up to kMaxFileBytes.
  return std::visit(
      [&](const auto& p) -> std::optional<FileState> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PostimagePlan::Delete>) {
          return FileState::missing();
        } else if constexpr (std::is_same_v<P, PostimagePlan::Content>) {
          if (p.text.size() > recovery::kMaxFileBytes) return std::nullopt;
          return state_of(p.text);
        } else if constexpr (std::is_same_v<P, PostimagePlan::Diff>) {
          return diff_postimage(data_dir, prepared, p);
        } else {
          return std::nullopt;
        }
      },
      plan.value);
}

}  // namespace

boost::system::result<PreparedFileChanges, GuardError> PreparedFileChanges::prepare(
    const fs::path& data_dir, const std::optional<std::vector<FileTarget>>& targets,
    const std::optional<fs::path>& root, bool broad) {
  // A missing or empty list, or one with more than kMaxTargets entries (duplicates counted), is
  // refused as UnknownTargets.
  if (!targets || targets->empty() || targets->size() > kMaxTargets) return GuardError::UnknownTargets;

  PreparedFileChanges out;
  out.broad = broad;
  // A full-access turn never stores its folder.
  if (root && !broad) {
    std::error_code ec;
    // A canonical root lets starts_with_path compare it with the canonical parent that fingerprint
    // records.
    fs::path canonical = fs::canonical(*root, ec);
    if (ec) return GuardError::Unavailable;
    out.root = std::move(canonical);
  }

  for (const FileTarget& t : *targets) {
    // This check comes before the duplicate skip, so a NUL byte in any entry, repeated or not,
    // refuses the whole request.
    if (t.path.find('\0') != std::string::npos) return GuardError::UnknownTargets;
    const fs::path path(t.path);
    // The first entry for a path wins.
    if (std::any_of(out.targets.begin(), out.targets.end(),
                    [&](const PreparedTarget& p) { return recovery::same_path(p.path, path); }))
      continue;
    // Errors from fingerprint pass through unchanged, so OutsideGrant and Changed reach the caller
    // as they are.
    auto seen = fingerprint(path, out.root, broad);
    if (!seen) return seen.error();
    std::optional<std::string> snapshot;
    if (seen->bytes) {
      // snapshot_bytes also prunes the store down to its newest copies.
      snapshot = recovery::snapshot_bytes(data_dir, t.display_name, *seen->bytes, t.kind);
      if (!snapshot) return GuardError::Unavailable;
    }
    PreparedTarget prepared{path, t.display_name, std::move(seen->fingerprint), std::move(snapshot), std::nullopt};
    // Checking at once re-observes the file and reads its copy back, so a change made while the
    // copy was saved is caught before the record is returned.
    if (auto checked = check_target(data_dir, prepared, out.root, broad); !checked) return checked.error();
    out.targets.push_back(std::move(prepared));
  }

  // A post-image only where exactly one proposed entry names the path; a
  // repeated path leaves it open which plan would win.
  for (PreparedTarget& prepared : out.targets) {
    const FileTarget* match = nullptr;
    std::size_t matches = 0;
    // The count covers all proposed entries, including those skipped above; for a path listed
    // twice, matches is 2 and no post-image is set.
    for (const FileTarget& t : *targets) {
      if (recovery::same_path(prepared.path, fs::path(t.path))) {
        ++matches;
        match = &t;
      }
    }
    // Post-images are worked out only after every target is prepared, so a diff may name any
    // target's copy.
    if (matches == 1) prepared.postimage = postimage_of(data_dir, out.targets, match->plan);
  }
  return out;
}

boost::system::result<void, GuardError> PreparedFileChanges::recheck(const fs::path& data_dir) const {
  // Stops at the first failing target; only Changed or Unavailable can come back, because
  // check_target returns nothing else.
  for (const PreparedTarget& t : targets)
    if (auto checked = check_target(data_dir, t, root, broad); !checked) return checked.error();
  return {};
}

// Root and broad are not rendered, so they do not enter the commitment.
std::string PreparedFileChanges::commitment() const { return recovery::sha256_hex(render(targets)); }

// ------------------------------------------------------------------ render

std::string render(const FileIdentity& v) {
  std::string out;
  render_to(out, v);
  return out;
}

std::string render(const Fingerprint& v) {
  std::string out;
  render_to(out, v);
  return out;
}

std::string render(const FileState& v) {
  std::string out;
  render_to(out, v);
  return out;
}

std::string render(const PreparedTarget& v) {
  std::string out;
  render_to(out, v);
  return out;
}

std::string render(const std::vector<PreparedTarget>& v) {
  // Entries appear in target order, separated by ", " inside brackets.
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    render_to(out, v[i]);
  }
  out += "]";
  return out;
}

// --------------------------------------------------------------------- JSON

json::Status read_value(const json::Node& n, FileIdentity& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  out = FileIdentity{};
  return json::Fields().required("device", out.device).required("inode", out.inode).read(n);
}

json::Status read_value(const json::Node& n, Fingerprint& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  // Resetting first means that optional fields absent from the JSON stay none instead of keeping
  // earlier values.
  out = Fingerprint{};
  return json::Fields()
      .required("parent", out.parent, &read_path)
      .required("parent_identity", out.parent_identity)
      .optional("file", out.file, &read_facts)
      .optional("permissions", out.permissions)
      .read(n);
}

json::Status read_value(const json::Node& n, FileState& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  // The kind is looked up first to choose the variant; an object of kind "missing" is accepted
  // without reading any other field.
  const json::Node* kind = n.find("kind");
  if (!kind) return json::fail_at(n, "missing field `kind`");
  if (!kind->is_string()) return json::invalid_type(*kind, "a string");
  if (kind->text() == "missing") {
    out = FileState::missing();
    return {};
  }
  if (kind->text() != "file") return json::fail_at(*kind, "unknown variant, expected `file` or `missing`");
  // `kind` is read again into `tag` alongside bytes and sha256, and the copy is then discarded.
  FileState v = FileState::file(0, {});
  std::string tag;
  if (auto s = json::Fields().required("kind", tag).required("bytes", v.bytes).required("sha256", v.sha256).read(n);
      !s)
    return s;
  // `out` changes only after every field has been read successfully.
  out = std::move(v);
  return {};
}

json::Status read_value(const json::Node& n, PreparedTarget& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  out = PreparedTarget{};
  return json::Fields()
      .required("path", out.path, &read_path)
      .required("display_name", out.display_name)
      .required("fingerprint", out.fingerprint)
      .optional("snapshot_id", out.snapshot_id)
      .optional("postimage", out.postimage)
      .read(n);
}

json::Status read_value(const json::Node& n, PreparedFileChanges& out) {
  if (auto s = recovery::refuse_repeated_keys(n); !s) return s;
  // Reset so that an absent root stays none.
  out = PreparedFileChanges{};
  return json::Fields()
      .required("targets", out.targets)
      .optional("root", out.root, &read_path)
      .required("broad", out.broad)
      .read(n);
}

void write_value(json::Writer& w, const FileIdentity& v) {
  w.begin_object();
  w.field("device", v.device);
  w.field("inode", v.inode);
  w.end_object();
}

void write_value(json::Writer& w, const Fingerprint& v) {
  w.begin_object();
  w.key("parent");
  write_path(w, v.parent);
  w.field("parent_identity", v.parent_identity);
  w.key("file");
  // The file facts are written as the four-element array that read_facts expects.
  if (v.file) {
    w.begin_array();
    write_value(w, v.file->identity);
    w.unsigned_(v.file->size);
    w.begin_object();
    // The stored form counts from the epoch and cannot go before it.
    if (v.file->modified.secs < 0) w.set_failed();
    // Writing 0 keeps the object well formed even after the writer has been marked failed.
    w.field("secs_since_epoch", static_cast<std::uint64_t>(v.file->modified.secs < 0 ? 0 : v.file->modified.secs));
    w.field("nanos_since_epoch", v.file->modified.nanos);
    w.end_object();
    w.string(v.file->sha256);
    w.end_array();
  } else {
    // A target that did not exist writes null, which reads back as an absent file.
    w.null();
  }
  w.key("permissions");
  write_value(w, v.permissions);
  w.end_object();
}

void write_value(json::Writer& w, const FileState& v) {
  w.begin_object();
  if (v.is_missing()) {
    w.field("kind", "missing");
  } else {
    w.field("kind", "file");
    w.field("bytes", v.bytes);
    w.field("sha256", v.sha256);
  }
  w.end_object();
}

void write_value(json::Writer& w, const PreparedTarget& v) {
  w.begin_object();
  w.key("path");
  write_path(w, v.path);
  w.field("display_name", v.display_name);
  w.field("fingerprint", v.fingerprint);
  w.key("snapshot_id");
  write_value(w, v.snapshot_id);
  w.key("postimage");
  write_value(w, v.postimage);
  w.end_object();
}

void write_value(json::Writer& w, const PreparedFileChanges& v) {
  w.begin_object();
  w.field("targets", v.targets);
  w.key("root");
  // A broad record has no root and writes null here.
  if (v.root)
    write_path(w, *v.root);
  else
    w.null();
  w.field("broad", v.broad);
  w.end_object();
}

}  // namespace recovery_guard

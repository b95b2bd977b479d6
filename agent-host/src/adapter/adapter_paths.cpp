// What the client may see of a runtime path and diff, which paths are
// sensitive, and the runtime's file changes as targets for the guard.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "adapter_detail.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace json = zark::json;
using detail::member;
using detail::text_of;
using recovery_guard::FileTarget;
using recovery_guard::PostimagePlan;

// ---------------------------------------------------------------- aliases

namespace {

// Root is the leading "/", Current a leading "." of a relative path, Parent "..", Normal any other
// name.
enum class Part : std::uint8_t { Root, Current, Parent, Normal };

struct Component {
  Part kind;
  std::string_view text;
};

// Path components as a Unix path is read: a leading "/" is the root, empty
// parts and "." vanish (a leading "." of a relative path stays), ".." is a
// step up, anything else is a name.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  if (!path.empty() && path.front() == '/') out.push_back({Part::Root, path.substr(0, 1)});
  std::size_t pos = 0;
  // Example: "/a//./b/../c" gives Root, a, b, Parent, c; ".." is kept as a step, not resolved. The
  // `<=` lets the text after the last slash be read, and a trailing slash adds only an empty,
  // skipped part.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    if (part == ".") {
      // "./a" keeps its ".", but "/./a" does not, since the root already sits in `out`.
      if (out.empty()) out.push_back({Part::Current, part});
    } else if (part == "..") {
      out.push_back({Part::Parent, part});
    } else {
      out.push_back({Part::Normal, part});
    }
  }
  return out;
}

// The last component when it is a name.
std::optional<std::string_view> file_name(const std::vector<Component>& parts) {
  // A path ending in ".." or one that is only a root has no file name.
  if (parts.empty() || parts.back().kind != Part::Normal) return std::nullopt;
  return parts.back().text;
}

// Drops the last component; false when there is no parent (no component,
// or only the root).
bool to_parent(std::vector<Component>& parts) {
  if (parts.empty() || parts.back().kind == Part::Root) return false;
  parts.pop_back();
  return true;
}

bool showable(const std::optional<std::string_view>& part) {
  return part && zark::unicode::is_valid_utf8(*part) && is_safe_alias_part(*part);
}

}  // namespace

bool is_safe_alias_part(std::string_view part) {
  // A part must be 1 to 80 bytes and have no leading dot, no "..", and no backslash, colon or NUL;
  // e.g. ".ssh" and "a..b" are refused.
  if (part.empty() || part.size() > 80) return false;
  if (part.front() == '.') return false;
  if (part.find("..") != std::string_view::npos) return false;
  return part.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

std::string opaque_path_alias(std::string_view path) {
  // Example: "/home/u/project/src/main.c" gives "src/main.c"; "/main.c" gives "main.c", since the
  // root is no name. An unshowable name becomes "file" but keeps its folder, so "/x/src/.env"
  // gives "src/file".
  auto parts = components(zark::unicode::trim(path));
  const auto last = file_name(parts);
  std::string name = showable(last) ? std::string(*last) : std::string("file");
  if (to_parent(parts)) {
    const auto folder = file_name(parts);
    if (showable(folder)) return std::string(*folder) + "/" + name;
  }
  return name;
}

// ------------------------------------------------------------------ diffs

std::string sanitize_unified_diff(std::string_view diff, std::string_view alias) {
  std::string without_nul;
  std::string_view text = diff;
  // A copy is made only when the diff holds NUL bytes; otherwise the input is read in place.
  if (diff.find('\0') != std::string_view::npos) {
    without_nul.reserve(diff.size());
    for (char c : diff)
      if (c != '\0') without_nul.push_back(c);
    text = without_nul;
  }

  std::string out;
  // The marker's size is reserved too, because it is appended after the cut.
  out.reserve(std::min(text.size(), kMaxSanitizedDiffBytes) + kTruncatedMarker.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = text.substr(pos);  // a lone "\r" at the very end stays
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      // A CRLF ending loses its CR, and every line is written with "\n", so a last line without a
      // newline gains one.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    // Any line with this prefix is rewritten, wherever it appears in the diff.
    if (line.starts_with("--- ")) {
      out += "--- a/";
      out += alias;
    } else if (line.starts_with("+++ ")) {
      out += "+++ b/";
      out += alias;
    } else {
      // A line longer than the room left is only copied as far as the cut
      // below can keep it (plus one character so that the cut still sees
      // that the output ran over).
      const std::size_t room = kMaxSanitizedDiffBytes + 4 - std::min(out.size(), kMaxSanitizedDiffBytes);
      out += zark::unicode::prefix_bytes(line, room);
    }
    out += '\n';
    // A diff that reaches the cap exactly also gets the marker. The output can run past the cap by
    // the marker's size.
    if (out.size() >= kMaxSanitizedDiffBytes) {
      out.resize(zark::unicode::prefix_bytes(out, kMaxSanitizedDiffBytes).size());
      out += kTruncatedMarker;
      break;
    }
  }
  return out;
}

// ------------------------------------------------------------ change kinds

namespace {

std::string ascii_lower(std::string_view s) {
  // Only A to Z are lowered; other bytes, including those of multi-byte characters, stay as they
  // are.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_known_kind_word(std::string_view word) {
  // After trimming and lowering, " Delete " is accepted and "rename" is not; recovery_targets
  // refuses unknown words, while change_kind_from maps them to "update".
  static constexpr std::string_view kWords[] = {"rm",     "add",    "new",    "write",  "create",
                                                "update", "modify", "delete", "remove", "unlink"};
  const std::string w = ascii_lower(zark::unicode::trim(word));
  for (std::string_view k : kWords)
    if (w == k) return true;
  return false;
}

}  // namespace

std::string_view change_kind_from(std::string_view word) {
  // Example: "Unlink" gives "delete", "NEW" gives "add", and anything unlisted, even an empty
  // word, gives "update".
  const std::string w = ascii_lower(zark::unicode::trim(word));
  if (w == "rm" || w == "delete" || w == "remove" || w == "unlink") return "delete";
  if (w == "add" || w == "new" || w == "create") return "add";
  return "update";
}

// ------------------------------------------------------------- sensitivity

bool sensitive_path_pattern(std::string_view path) {
  // Matching ignores ASCII case and treats backslashes as slashes, so "C:\Users\x\.SSH\id" matches
  // on ".ssh".
  std::string p = ascii_lower(path);
  for (char& c : p)
    if (c == '\\') c = '/';

  static constexpr std::string_view kFolders[] = {"..",     ".git",   ".ssh",    ".aws",    ".kube",   ".codex",
                                                  ".gnupg", ".azure", ".agents", ".config", "system32"};
  static constexpr std::string_view kFiles[] = {
      "passwd",    "shadow",    ".zshrc",    "sudoers",     ".bashrc",       "skill.md",       ".profile",
      "agents.md", "claude.md", ".zprofile", "known_hosts", ".bash_profile", "authorized_keys"};
  static constexpr std::string_view kPrefixes[] = {"/etc/",  "/usr/",     "/bin/",    "/sbin/",
                                                   "/boot/", "/var/lib/", "/system/", "/library/"};

  std::string_view view = p;
  std::string_view last;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = view.find('/', pos);
    // Every component, the last included, is checked against the folder names.
    last = view.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    for (std::string_view f : kFolders)
      if (last == f) return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Only the last component is checked against file names and the ".env" prefix, e.g.
  // ".env.local"; a trailing slash leaves it empty, so neither check can match.
  if (last.starts_with(".env")) return true;
  for (std::string_view f : kFiles)
    if (last == f) return true;
  for (std::string_view prefix : kPrefixes)
    if (view.starts_with(prefix)) return true;
  return false;
}

namespace {

std::optional<std::string> canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer, realpath allocates the result, which is freed below; a missing file or any
  // other failure gives nullopt.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool sensitive_file_target(std::string_view path) {
  // An empty path is sensitive; a relative path is judged by its text alone.
  if (path.empty()) return true;
  if (sensitive_path_pattern(path)) return true;
  if (path.front() != '/') return false;
  // Symbolic links are resolved, so a link whose real target lies in ".ssh" is caught.
  if (auto whole = canonical(std::string(path))) return sensitive_path_pattern(zark::unicode::to_utf8_lossy(*whole));

  // A file that does not exist yet: its folder's real location decides.
  auto parts = components(path);
  const auto name = file_name(parts);
  // A path with no name or no parent, such as "/" or "/a/..", is not sensitive.
  if (!name || !to_parent(parts)) return false;
  std::string parent;
  // ".." steps are kept in the rebuilt folder; realpath resolves them.
  for (const Component& c : parts) {
    if (c.kind == Part::Root) continue;
    parent += '/';
    parent += c.text;
  }
  // For "/x" no folder text is built, so the root itself is resolved.
  auto folder = canonical(parent.empty() ? std::string(1, '/') : parent);
  if (!folder) return false;
  if (folder->back() != '/') *folder += '/';
  *folder += *name;
  return sensitive_path_pattern(zark::unicode::to_utf8_lossy(*folder));
}

// --------------------------------------------------------- recovery targets

namespace {

// Caps the change entries read from one message, before moves are counted.
constexpr std::size_t kMaxEntries = 16;

// The first of `keys` that `entry` has, whatever its value.
const json::Value* first_present(const json::Value& entry, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const json::Value* v = member(entry, k)) return v;
  return nullptr;
}

// An absolute path without NUL bytes, else null.
const std::string* absolute_path(const json::Value* v) {
  const std::string* s = text_of(v);
  if (!s || s->empty() || s->front() != '/' || s->find('\0') != std::string::npos) return nullptr;
  return s;
}

// The entries of a change list; none when the deciding member is not a
// non-empty array.
std::optional<std::vector<const json::Value*>> change_entries(const json::Value& params) {
  const json::Value* list = member(params, "changes");
  // The first member found decides, even if it is not an array; if none is found, params itself is
  // read as a single entry.
  if (!list) list = member(member(params, "item"), "changes");
  if (!list) list = member(params, "files");
  std::vector<const json::Value*> entries;
  if (!list) {
    entries.push_back(&params);
    return entries;
  }
  if (!list->is_array() || list->empty()) return std::nullopt;
  for (const json::Value& e : *list) entries.push_back(&e);
  return entries;
}

}  // namespace

std::optional<std::vector<FileTarget>> recovery_targets(const json::Value& params) {
  auto entries = change_entries(params);
  // The result is all or nothing: each failing entry below rejects the whole message.
  if (!entries || entries->empty() || entries->size() > kMaxEntries) return std::nullopt;

  std::vector<FileTarget> targets;
  for (const json::Value* entry : *entries) {
    // The first present key decides; a value under it that is not an absolute path rejects the
    // message, even if a later key would be valid.
    const std::string* path = absolute_path(first_present(*entry, {"path", "filePath", "filename", "file"}));
    if (!path) return std::nullopt;

    const json::Value* kind_member = first_present(*entry, {"kind", "type", "changeKind"});
    const std::string* word = text_of(kind_member);
    // The kind may be a plain word or an object holding a "type" word.
    if (!word) word = text_of(member(kind_member, "type"));
    if (!word || !is_known_kind_word(*word)) return std::nullopt;
    const std::string kind(change_kind_from(*word));

    PostimagePlan plan;
    if (kind == "delete") {
      plan.value = PostimagePlan::Delete{};
    } else if (kind == "add") {
      // An add with no content member, or a non-string one, keeps the default plan.
      if (const std::string* text = text_of(first_present(*entry, {"newContent", "newText", "contents", "diff"})))
        plan.value = PostimagePlan::Content{*text};
    } else if (const std::string* text = text_of(first_present(*entry, {"diff", "unifiedDiff", "patch"}))) {
      plan.value = PostimagePlan::Diff{*path, *text};
    }
    targets.push_back(FileTarget{*path, opaque_path_alias(*path), kind, plan});

    // A move deletes the source and writes the destination.
    const json::Value* moves[] = {member(kind_member, "move_path"), member(kind_member, "movePath"),
                                  member(*entry, "move_path"), member(*entry, "movePath")};
    for (const json::Value* move : moves) {
      if (!move || move->is_null()) continue;
      const std::string* destination = absolute_path(move);
      if (!destination || kind != "update") return std::nullopt;
      targets.back().plan.value = PostimagePlan::Delete{};
      targets.push_back(FileTarget{*destination, opaque_path_alias(*destination), "update", plan});
    }
    // Checked after each entry, so entries doubled by moves can pass kMaxTargets even with few
    // entries.
    if (targets.size() > recovery_guard::kMaxTargets) return std::nullopt;
  }
  return targets;
}

}  // namespace adapter

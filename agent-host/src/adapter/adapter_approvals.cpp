// Approval requests and MCP elicitations of the runtime, and the replies.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "recovery.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace json = zark::json;
using zark::commands::ApprovalDecision;
using zark::events::ApprovalCategory;
using zark::events::ApprovalRequested;
using zark::events::Risk;
using zark::events::StructuredAction;

namespace {

constexpr std::string_view kDefaultReason = "Command requires approval";
constexpr std::string_view kLegacySummary = "Run a project command";
constexpr std::string_view kDefaultCwdAlias = "project";
constexpr std::string_view kDefaultApprovalId = "approval";
constexpr std::string_view kBinaryPreview = "Binary file preview omitted.";
constexpr std::string_view kBrowserPermissionSummary =
    "Allow one built-in browser tool call. Browser control and submit approvals still apply.";

// Returns a pointer into `v` that stays valid only while `v` lives; a non-object value or a
// missing key gives null.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// The null-passing overload lets lookups chain, as in `member(member(p, "item"), "changes")`,
// without checking each level.
const json::Value* member(const json::Value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

// Points at the string held inside the value; an absent member and a non-string value both give
// null.
const std::string* text_of(const json::Value* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The first of `keys` that the object has, whatever its value.
const json::Value* first_present(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // A member whose value is null or not a string still counts as present, so with {"path": null,
  // "filePath": "x"} the search stops at "path" and `text_of` then yields null.
  for (auto key : keys)
    if (const auto* m = member(v, key)) return m;
  return nullptr;
}

std::optional<std::string> id_text(const json::Value* v) { return v ? json_id(*v) : std::nullopt; }

// Both ids must convert through `json_id` to non-empty text; if either fails, the request has no
// scope.
std::optional<ApprovalScope> scope_of(const json::Value& params) {
  auto thread = id_text(member(params, "threadId"));
  auto turn = id_text(member(params, "turnId"));
  if (!thread || !turn || thread->empty() || turn->empty()) return std::nullopt;
  return ApprovalScope{std::move(*thread), std::move(*turn)};
}

// A document that does not parse yields nullopt; callers also catch any std::exception thrown
// while the value is read.
std::optional<json::Value> parse_value(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  return json::to_value(*doc);
}

std::string text_or(const std::string* s, std::string_view fallback) { return s ? *s : std::string(fallback); }

// Non-string elements are dropped silently: ["ls", 3, "-l"] gives {"ls", "-l"}.
std::vector<std::string> string_elements(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Lines split at "\n"; "\r\n" ends a line too; nothing after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // Examples: "a\r\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}. A "\r" is removed
  // only before a "\n", so a final "a\r" with no newline stays "a\r".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Only A–Z change; every other byte, including the bytes of multi-byte UTF-8, is copied unchanged.
std::string lowercase_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The word is trimmed and lowercased before the lookup, so " Delete " matches. The result only
// feeds `preview_complete` in file change requests.
bool known_kind_word(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kWords = {"rm",     "add",    "new",    "write",  "create",
                                                                "update", "modify", "delete", "remove", "unlink"};
  const std::string w = lowercase_ascii(zark::unicode::trim(word));
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// The last component of a working directory, when it names something.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes were stripped down to one character, so "/srv/app/" gives "app". A bare "/"
  // leaves an empty name and gives nullopt, as do ".", ".." and names that are not valid UTF-8.
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !zark::unicode::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// If serialisation fails, "{}" stands in so that hashing still has input.
std::string action_text(const StructuredAction& action) {
  auto text = json::to_text(action);
  return text ? std::move(*text) : std::string("{}");
}

std::string value_text(const json::Value& v) {
  auto text = json::to_text(v);
  return text ? std::move(*text) : std::string("null");
}

// The params of an approval request as its hash covers them: without the
// runtime's ids for the request and without the time it was made, which
// differ between two requests for the same action. Every other member counts.
std::string hashed_params_text(const json::Value& params) {
  // Params that are not an object are hashed whole. The ids are erased from a copy, so the
  // caller's params keep them.
  if (!params.is_object()) return value_text(params);
  json::Value copy = params;
  for (const char* key : {"itemId", "approvalId", "startedAtMs"}) copy.erase(key);
  return value_text(copy);
}

// Defaults shared by every request kind: a command category, medium risk, an incomplete preview
// and three choices. `expires_at` takes the moment the request is built.
ApprovalRequested base_request(std::string approval_id) {
  ApprovalRequested r;
  r.preview_complete = false;
  r.approval_id = std::move(approval_id);
  r.category = ApprovalCategory::Command;
  r.risk = Risk::Medium;
  r.expires_at = zark::ids::now_rfc3339();
  r.allowed_decisions = {ApprovalDecision::AllowOnce, ApprovalDecision::Deny, ApprovalDecision::CancelTurn};
  return r;
}

// Handles the older request shape. Its hash covers only the structured action, so the runtime's
// ids and other params do not change it.
ApprovalRequest legacy_request(const json::Value& params) {
  ApprovalRequest out;
  auto& r = out.request;
  r = base_request(id_text(member(params, "approvalId")).value_or(std::string(kDefaultApprovalId)));
  // Any category other than "network" or "file_write" leaves the Command default.
  const std::string* category = text_of(member(params, "category"));
  if (category && *category == "network")
    r.category = ApprovalCategory::Network;
  else if (category && *category == "file_write")
    r.category = ApprovalCategory::FileWrite;
  // Only the exact lowercase words count; "High" or any unknown word keeps Medium risk.
  if (const std::string* risk = text_of(member(params, "risk"))) {
    if (*risk == "low") r.risk = Risk::Low;
    if (*risk == "high") r.risk = Risk::High;
    if (*risk == "critical") r.risk = Risk::Critical;
  }
  StructuredAction::Command command;
  // A missing or non-array argv falls back to {"echo", "ok"}.
  if (const auto* argv = member(params, "argv"); argv && argv->is_array())
    command.argv = string_elements(*argv);
  else
    command.argv = {"echo", "ok"};
  const std::string* cwd = text_of(member(params, "cwdAlias"));
  // An empty alias is treated like a missing one.
  command.cwd_alias = cwd && !cwd->empty() ? *cwd : std::string(kDefaultCwdAlias);
  r.human_summary = text_or(text_of(member(params, "humanSummary")), kLegacySummary);
  r.structured_action.value = std::move(command);
  r.action_hash = canonical_action_hash(r.structured_action);
  out.scope = scope_of(params);
  return out;
}

// The approval id takes precedence over the item id; if neither converts, the fixed default id is
// used.
std::string item_approval_id(const json::Value& params) {
  if (auto id = id_text(member(params, "approvalId"))) return *id;
  if (auto id = id_text(member(params, "itemId"))) return *id;
  return std::string(kDefaultApprovalId);
}

// Builds a command approval. The summary is the runtime's reason, or the default text.
ApprovalRequest command_request(const json::Value& params) {
  ApprovalRequest out;
  auto& r = out.request;
  r = base_request(item_approval_id(params));
  r.human_summary = text_or(text_of(member(params, "reason")), kDefaultReason);
  StructuredAction::Command command;
  const json::Value* cmd = member(params, "command");
  // A non-empty string becomes a single argv element without splitting, so "git status" gives
  // {"git status"}. An empty string or any non-array gives {"command"}.
  if (const std::string* s = text_of(cmd); s && !s->empty())
    command.argv = {*s};
  else if (cmd && cmd->is_array())
    command.argv = string_elements(*cmd);
  else
    command.argv = {"command"};
  std::optional<std::string> cwd;
  // Only the last directory name is shown, as in "/srv/app" becoming "app"; otherwise the default
  // alias is used.
  if (const std::string* s = text_of(member(params, "cwd"))) cwd = last_component(*s);
  command.cwd_alias = cwd ? *cwd : std::string(kDefaultCwdAlias);
  r.structured_action.value = std::move(command);

  // A repeated request for the same command hashes the same, so that a rule
  // for the turn can answer it.
  r.action_hash = recovery::sha256_hex("[" + action_text(r.structured_action) + "," + hashed_params_text(params) + "]");
  out.scope = scope_of(params);
  return out;
}

// The synthetic diff of a new text file, bounded like a sanitised diff.
std::string new_file_diff(std::string_view content, std::string_view alias) {
  // Each content line is prefixed with '+'. The loop stops once the text passes kMaxPreviewBytes -
  // 1, which keeps that last line without its newline. Any overflow is then cut to the prefix that
  // `prefix_bytes` gives for the limit, and the truncation marker is appended.
  std::string out = "--- a/" + std::string(alias) + "\n+++ b/" + std::string(alias) + "\n@@\n";
  for (auto line : lines_of(content)) {
    out += '+';
    out += line;
    if (out.size() > kMaxPreviewBytes - 1) break;
    out += '\n';
  }
  if (out.size() > kMaxPreviewBytes) {
    out.resize(zark::unicode::prefix_bytes(out, kMaxPreviewBytes).size());
    out += kPreviewTruncated;
  }
  return out;
}

// Counts header lines; a diff may have at most one of each kind, and a diff with no headers
// passes.
bool single_file_diff(std::string_view diff) {
  int old_headers = 0, new_headers = 0, git_headers = 0;
  for (auto line : lines_of(diff)) {
    if (line.starts_with("--- ")) ++old_headers;
    if (line.starts_with("+++ ")) ++new_headers;
    if (line.starts_with("diff --git ")) ++git_headers;
  }
  return old_headers <= 1 && new_headers <= 1 && git_headers <= 1;
}

// A move is a "move_path" or "movePath" key that is present and not null in a kind object. A
// string or absent kind gives false.
bool moves(const json::Value* kind) {
  for (auto key : {"move_path", "movePath"})
    if (const auto* m = member(kind, key); m && !m->is_null()) return true;
  return false;
}

const std::string* first_present_text(const json::Value& v, std::initializer_list<std::string_view> keys) {
  return text_of(first_present(v, keys));
}

ApprovalRequest file_change_request(std::string_view method, const json::Value& params,
                                    const ApprovalPathRules& paths) {
  ApprovalRequest out;
  auto& r = out.request;
  r = base_request(item_approval_id(params));
  const std::string reason = text_or(text_of(member(params, "reason")), kDefaultReason);

  // The change defaults to params itself. Otherwise it is the first element of the first non-empty
  // list, tried in this order, and `further` counts the rest: a list of 3 gives further = 2 and
  // the summary suffix " (+2 more)".
  const json::Value* change = &params;
  std::size_t further = 0;
  for (const json::Value* list :
       {member(params, "changes"), member(member(params, "item"), "changes"), member(params, "files")}) {
    if (list && list->is_array() && !list->empty()) {
      change = &list->front();
      further = list->size() - 1;
      break;
    }
  }

  std::string path;
  // The params' own "path" is used only when the change yields no string under its first present
  // key.
  if (const std::string* p = first_present_text(*change, {"path", "filePath", "filename", "file"}))
    path = *p;
  else if (const std::string* p2 = text_of(member(params, "path")))
    path = *p2;
  const std::string alias = paths.alias(path);

  std::string kind_word = "update";
  // The kind may be a string, or an object whose "type" is a string, as in {"type": "add"};
  // otherwise it stays "update".
  const json::Value* kind_value = first_present(*change, {"kind", "type", "changeKind"});
  if (const std::string* w = text_of(kind_value))
    kind_word = *w;
  else if (const std::string* t = text_of(member(kind_value, "type")))
    kind_word = *t;
  // The rules map the raw word to a kind; the code below tests only for "add" and "delete".
  const std::string change_kind(paths.change_kind(kind_word));

  // Only an absolute path with no NUL byte becomes a target path; relative paths still get an
  // alias but no target.
  if (!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos) out.target_path = path;

  const std::string* raw_diff = first_present_text(*change, {"diff", "unifiedDiff", "patch"});
  const std::string* content = first_present_text(*change, {"newContent", "newText", "contents"});

  std::optional<std::string> preview;
  // A supplied diff always takes precedence. A synthetic diff is built only for an added file with
  // non-empty content, and content with a NUL byte gets a placeholder instead of lines. Every
  // other case has neither preview nor digest.
  if (raw_diff) {
    preview = paths.sanitize_diff(*raw_diff, alias);
  } else if (change_kind == "add" && content && !content->empty()) {
    if (content->find('\0') != std::string::npos)
      preview = "--- a/" + alias + "\n+++ b/" + alias + "\n" + std::string(kBinaryPreview) + "\n";
    else
      preview = paths.sanitize_diff(new_file_diff(*content, alias), alias);
  }
  std::optional<std::string> digest;
  if (preview) digest = recovery::sha256_hex(*preview);

  // Only a supplied diff can be complete: one change, a known path and kind word, no move, one
  // file's headers, and no NUL bytes or truncation and binary markers. It must also fit below the
  // preview limit, and its sanitised form must carry no truncation marker. `preview` is set
  // whenever `raw_diff` is.
  r.preview_complete = further == 0 && !path.empty() && known_kind_word(kind_word) && raw_diff &&
                       !raw_diff->empty() && raw_diff->find('\0') == std::string::npos &&
                       raw_diff->size() <= kMaxPreviewBytes - 1 &&
                       raw_diff->find("[truncated]") == std::string::npos &&
                       raw_diff->find("Binary file") == std::string::npos && !moves(member(*change, "kind")) &&
                       single_file_diff(*raw_diff) && preview->find("[truncated]") == std::string::npos;

  const bool sensitive = paths.sensitive(path);
  // A reason equal to the default text counts as none, so a generated summary such as "Delete src"
  // is used instead.
  if (reason == kDefaultReason) {
    const char* verb = change_kind == "add" ? "Add " : change_kind == "delete" ? "Delete " : "Write ";
    r.human_summary = verb + alias;
  } else {
    r.human_summary = reason;
  }
  if (further > 0) r.human_summary += " (+" + std::to_string(further) + " more)";

  const bool deletes = change_kind == "delete";
  r.category = deletes ? ApprovalCategory::FileDelete : ApprovalCategory::FileWrite;
  // Deletes, and writes to sensitive paths, are high risk; all other changes are medium risk.
  r.risk = deletes || sensitive ? Risk::High : Risk::Medium;
  r.structured_action.value =
      StructuredAction::FileWrite{alias, std::move(preview), std::move(digest), std::nullopt, change_kind};

  // The session binds this hash to the prepared files before it is offered,
  // and a resolution names the request by its own host id.
  r.action_hash = recovery::sha256_hex("[" + value_text(json::Value(std::string(method))) + "," +
                                       hashed_params_text(params) + "," + action_text(r.structured_action) + "]");
  out.scope = scope_of(params);
  // Recovery targets come from the whole params, not only the first change.
  out.recovery_targets = paths.recovery_targets(params);
  out.item_id = id_text(member(params, "itemId"));
  // Falls back to the id nested under "item" when there is no top-level "itemId".
  if (!out.item_id) out.item_id = id_text(member(member(params, "item"), "id"));
  return out;
}

}  // namespace

// The function-local static is built once, on the first call, from the free functions in the order
// ApprovalPathRules takes them.
const ApprovalPathRules& default_approval_paths() {
  static const ApprovalPathRules rules{&opaque_path_alias, &sanitize_unified_diff, &change_kind_from,
                                       &sensitive_file_target, &recovery_targets};
  return rules;
}

// Dispatches on the method name; only file changes use the path rules. An unknown method,
// unparseable params or any std::exception while building yields nullopt.
std::optional<ApprovalRequest> read_approval_request(std::string_view method, std::string_view params,
                                                     const ApprovalPathRules& paths) {
  try {
    auto value = parse_value(params);
    if (!value) return std::nullopt;
    if (method == kLegacyApprovalMethod) return legacy_request(*value);
    if (method == kCommandApprovalMethod) return command_request(*value);
    if (method == kFileChangeApprovalMethod) return file_change_request(method, *value, paths);
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// SHA-256 hex of the serialised action, so equal actions hash equally whatever their ids.
std::string canonical_action_hash(const StructuredAction& action) {
  return recovery::sha256_hex(action_text(action));
}

// Examples: "\\?\UNC\srv\share\" gives "\\srv\share", and "\\?\C:\" gives "C:", which gets its
// backslash back as "C:\". A bare "/" is left as is. Case is kept, so "C:\A" and "c:\a" are
// different keys.
std::string grant_path_key(std::string_view path) {
  std::string text = zark::unicode::to_utf8_lossy(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kExtended = "\\\\?\\";
  if (text.starts_with(kUnc))
    text = "\\\\" + text.substr(kUnc.size());
  else if (text.starts_with(kExtended))
    text.erase(0, kExtended.size());
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
  if (end > 0) text.resize(end);
  if (text.size() == 2 && text[1] == ':') text += '\\';
  return text;
}

// Paths match only when their normalised keys are equal byte for byte.
bool same_grant_path(std::string_view a, std::string_view b) { return grant_path_key(a) == grant_path_key(b); }

// ----------------------------------------------------------- elicitations

bool is_tool_permission(std::string_view params, std::string_view server_name) {
  // Returns true only for a form elicitation from the named server that is tagged as a tool call,
  // has no url and has string thread and turn ids. Its schema must ask for no input. Any parse
  // failure or exception gives false.
  try {
    auto value = parse_value(params);
    if (!value) return false;
    const json::Value& p = *value;
    const std::string* server = text_of(member(p, "serverName"));
    if (!server || *server != server_name) return false;
    const std::string* mode = text_of(member(p, "mode"));
    if (!mode || *mode != "form") return false;
    const std::string* kind = text_of(member(member(p, "_meta"), "codex_approval_kind"));
    if (!kind || *kind != "mcp_tool_call") return false;
    if (member(p, "url")) return false;
    const std::string* thread = text_of(member(p, "threadId"));
    const std::string* turn = text_of(member(p, "turnId"));
    if (!thread || thread->empty() || !turn || turn->empty()) return false;
    const json::Value* schema = member(p, "requestedSchema");
    if (!schema || !schema->is_object()) return false;
    // Any other schema key, such as "title", disqualifies the request.
    for (const auto& [key, v] : schema->items())
      if (key != "properties" && key != "required" && key != "type") return false;
    const std::string* type = text_of(member(schema, "type"));
    if (!type || *type != "object") return false;
    const json::Value* properties = member(schema, "properties");
    // "properties" must be present and an empty object; a missing member is rejected.
    if (!properties || !properties->is_object() || !properties->empty()) return false;
    const json::Value* required = member(schema, "required");
    return !required || (required->is_array() && required->empty());
  } catch (const std::exception&) {
    return false;
  }
}

// Each check parses the params again. Without a plugin broker an apps request is not accepted here
// and goes on to the checks below.
ElicitationOutcome elicitation_outcome(std::string_view params, bool have_plugin_broker) {
  if (have_plugin_broker && is_tool_permission(params, kAppsServer)) return ElicitationOutcome::Accept;
  // A saved subagent runs only when the user named it in the turn's input,
  // and its own approvals and questions still reach the user; a published
  // output is a file of the turn's folder, of an accepted type, handed to the
  // client. Asking before each call would only stop them.
  if (is_tool_permission(params, kSubagentsServer) || is_tool_permission(params, kResultServer))
    return ElicitationOutcome::Accept;
  // Browser tool calls go to the user; every other elicitation, including one that is not a tool
  // permission, is declined.
  if (is_tool_permission(params, kBrowserServer)) return ElicitationOutcome::Ask;
  return ElicitationOutcome::Decline;
}

// Ask gives no immediate reply: the caller must wait for the user's decision. Accept sends empty
// content, and decline sends null.
std::optional<json::Value> elicitation_result(ElicitationOutcome outcome) {
  switch (outcome) {
    case ElicitationOutcome::Accept: return json::Value{{"action", "accept"}, {"content", json::Value::object()}};
    case ElicitationOutcome::Decline: return json::Value{{"action", "decline"}, {"content", nullptr}};
    case ElicitationOutcome::Ask: break;
  }
  return std::nullopt;
}

// Has the same preconditions as `elicitation_outcome`'s Ask case. A fresh message id names the
// request. The action is fixed, so every browser permission gets the same hash.
std::optional<ApprovalRequest> parse_browser_elicitation(std::string_view params) {
  if (!is_tool_permission(params, kBrowserServer)) return std::nullopt;
  auto value = parse_value(params);
  if (!value) return std::nullopt;
  ApprovalRequest out;
  auto& r = out.request;
  r = base_request(zark::ids::new_message_id());
  r.category = ApprovalCategory::BrowserSubmit;
  r.human_summary = kBrowserPermissionSummary;
  r.structured_action.value =
      StructuredAction::Other{"browser_tool_permission", std::string(kBrowserPermissionSummary)};
  r.action_hash = canonical_action_hash(r.structured_action);
  out.scope = scope_of(*value);
  return out;
}

// ---------------------------------------------------------------- replies

AdapterResult<json::Value> PendingRpcApproval::response(ApprovalDecision decision) const {
  json::Value result = json::Value::object();
  // Any decision other than the three listed is a protocol error for an elicitation.
  if (method == kElicitationMethod) {
    // An elicitation answers one call; it has no wider grant to give.
    std::string_view word;
    switch (decision) {
      case ApprovalDecision::AllowOnce: word = "accept"; break;
      case ApprovalDecision::Deny: word = "decline"; break;
      case ApprovalDecision::CancelTurn: word = "cancel"; break;
      default: return AdapterResult<json::Value>(boost::system::in_place_error, AdapterError::Protocol);
    }
    result["action"] = std::string(word);
    result["content"] = nullptr;
  } else {
    // For approval requests, any decision other than Deny or CancelTurn is sent as "accept".
    std::string_view word = "accept";
    if (decision == ApprovalDecision::Deny) word = "decline";
    if (decision == ApprovalDecision::CancelTurn) word = "cancel";
    result["decision"] = std::string(word);
  }
  json::Value reply = json::Value::object();
  // The reply carries the pending request's id so the runtime can match it to its request.
  reply["id"] = id;
  reply["result"] = std::move(result);
  return AdapterResult<json::Value>(boost::system::in_place_value, std::move(reply));
}

// The decision is sent under its wire name, beside the approval id.
json::Value approval_resolve_params(std::string_view approval_id, ApprovalDecision decision) {
  json::Value params = json::Value::object();
  params["approvalId"] = std::string(approval_id);
  params["decision"] = std::string(json::wire_name(decision));
  return params;
}

}  // namespace adapter

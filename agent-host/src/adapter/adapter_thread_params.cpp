/*
 * Builds the JSON params of a runtime thread request from a sandbox mode, an optional working
 * directory, a browser task token and saved subagents. It also checks the paths and replies around
 * that request. build_thread_params starts from thread_start_params, which sets the sandbox,
 * permission profile and network rules for the mode. It then adds MCP server entries read from the
 * environment on each call. Restricted modes also get a read grant for the executable and, on the
 * pinned runtime, a SHA-256 check of the bubblewrap binary beside it. Replies go through
 * verify_restricted_profile and the id parsers, and client paths are accepted only when written in
 * their canonical form.
 */
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapter_threads.hpp"
#include "local_provider.hpp"
#include "plugin_broker.hpp"
#include "zark/hex.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace json = zark::json;
namespace fs = std::filesystem;

namespace {

// Sent as developerInstructions only in Plan mode, whose project roots are read-only.
constexpr std::string_view kPlanInstructions =
    "Prepare a concise plan for the user's requested outcome. Read provided materials if needed. Do not execute "
    "the plan or change any files or external services. Describe the intended output, steps, checks, and any "
    "missing information.";
// Recipe mode's instructions; in that mode mirkel_apps is enabled only when the plugin broker
// descriptor offers artifact drafts.
constexpr std::string_view kRecipeInstructions =
    "Prepare only the selected starter task's limited draft. Source files are read-only; do not modify, move, "
    "delete or send them. Save the result only through create_recipe_result. No email, browser or external app "
    "actions are authorized. Do not claim a saved file without its tool receipt.";

// Every entry built by browser_task_config gets this timeout, so the browser and result servers
// share it.
constexpr unsigned kBrowserToolTimeoutSec = 700;

// Present and valid UTF-8; read afresh on every call.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Invalid UTF-8 is treated like an unset variable, so callers skip the server rather than pass
  // mangled text.
  if (v == nullptr || !zark::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A JSON array of texts; anything else gives no arguments.
std::vector<std::string> env_args(const char* name) {
  auto text = env_text(name);
  if (!text) return {};
  // A parse failure, a non-array, or any non-string element all give an empty list; for example,
  // ["--a", 1] yields no arguments at all, not just "--a".
  auto doc = json::parse(*text);
  if (!doc || doc->kind != json::Kind::Array) return {};
  std::vector<std::string> args;
  for (const json::Node& item : doc->items()) {
    if (!item.is_string()) return {};
    args.emplace_back(item.text());
  }
  return args;
}

// Returns the native bytes unchanged only when they are valid UTF-8; unlike path_key it never
// repairs text, so callers fail with Protocol on such a path.
std::optional<std::string> path_text(const fs::path& p) {
  const std::string& s = p.native();
  if (!zark::unicode::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The grant-path key: lossy text without trailing separators, unless
// nothing else would remain.
std::string path_key(std::string_view text) {
  std::string key = zark::unicode::to_utf8_lossy(text);
  // For example, "/home/u//" becomes "/home/u"; "/" has no non-separator character, so npos leaves
  // it as "/".
  std::size_t end = key.find_last_not_of("/\\");
  if (end != std::string::npos) key.resize(end + 1);
  return key;
}

std::optional<fs::path> canonical_of(std::string_view text) {
  std::error_code ec;
  // fs::canonical resolves symlinks, "." and "..", and fails for a path that does not exist; the
  // error_code overload keeps it from throwing.
  fs::path p = fs::canonical(fs::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  return p;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Canonical, named by its canonical form, and a directory.
std::optional<fs::path> canonical_dir_as_named(std::string_view trimmed) {
  auto canonical = canonical_of(trimmed);
  // Comparing keys refuses any input that differs from its canonical form by more than trailing
  // separators. So "/a/../b" or a path through a symlink is refused, while "/a/b/" is accepted for
  // "/a/b".
  if (!canonical || path_key(trimmed) != path_key(canonical->native()) || !is_dir(*canonical)) return std::nullopt;
  return canonical;
}

// Lower-case hexadecimal SHA-256 of a file; none when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& file) {
  // A negative result means the library could not start, and this is reported like an unreadable
  // file.
  if (sodium_init() < 0) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; any other error closes the descriptor and gives no digest,
    // which check_bubblewrap_pin reports as Spawn.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  // The hex text is compared verbatim with the manifest's binarySha256, so the letter case must
  // match.
  return zark::to_hex(digest);
}

// Numeric ids are rendered in decimal, so "id": 7 gives "7"; other kinds, or a missing key, give
// none.
std::optional<std::string> id_text(const json::Node* n) {
  if (n == nullptr) return std::nullopt;
  switch (n->kind) {
    case json::Kind::String: return std::string(n->text());
    case json::Kind::Unsigned: return std::to_string(n->unsigned_());
    case json::Kind::Negative: return std::to_string(n->negative());
    default: return std::nullopt;
  }
}

AdapterResult<std::string> parse_id_result(std::string_view result, std::string_view object_key,
                                           std::string_view flat_key) {
  auto doc = json::parse(result);
  if (!doc || !doc->is_object()) return AdapterError::Protocol;
  // A usable nested "id" wins over the flat key; an unusable nested id falls through to the flat
  // key rather than failing.
  if (const json::Node* o = doc->find(object_key); o && o->is_object())
    if (auto id = id_text(o->find("id"))) return std::move(*id);
  if (auto id = id_text(doc->find(flat_key))) return std::move(*id);
  return AdapterError::Protocol;
}

}  // namespace

// Matching is case-sensitive after trimming: " mirkel-plan " gives Plan, but "Mirkel-Plan" gives
// Default.
HostSandboxMode accepted_sandbox_mode(std::optional<std::string_view> name) {
  if (!name) return HostSandboxMode::Default;
  const std::string_view n = zark::unicode::trim(*name);
  if (n == "mirkel-edit") return HostSandboxMode::Edit;
  if (n == "danger-full-access") return HostSandboxMode::DangerFullAccess;
  if (n == "mirkel-sample") return HostSandboxMode::Sample;
  if (n == "mirkel-schedule") return HostSandboxMode::Schedule;
  if (n == "mirkel-plan") return HostSandboxMode::Plan;
  if (n == "mirkel-recipe") return HostSandboxMode::Recipe;
  return HostSandboxMode::Default;
}

// Relies on the numeric order of HostSandboxMode: every value from 3 upward is restricted, so a
// new enumerator's position decides whether it gets a permission profile.
bool is_restricted(HostSandboxMode mode) { return static_cast<std::uint8_t>(mode) >= 3; }

std::string_view profile_name(HostSandboxMode mode) {
  switch (mode) {
    case HostSandboxMode::Sample: return "mirkel_sample";
    case HostSandboxMode::Schedule: return "mirkel_schedule";
    case HostSandboxMode::Plan: return "mirkel_plan";
    case HostSandboxMode::Recipe: return "mirkel_recipe";
    // Modes without a profile get an empty name; thread_start_params returns before using it for
    // unrestricted modes.
    default: return "";
  }
}

std::string_view approval_policy(HostSandboxMode mode) {
  switch (mode) {
    case HostSandboxMode::Default: return "untrusted";
    case HostSandboxMode::Edit: return "on-request";
    // DangerFullAccess also falls here and runs without prompts; restricted modes get "never"
    // directly from thread_start_params.
    default: return "never";
  }
}

bool valid_browser_task_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

json::Value thread_start_params(const std::optional<std::string>& cwd, HostSandboxMode mode) {
  json::Value p = json::Value::object();
  if (cwd) p["cwd"] = *cwd;
  // Unrestricted modes only pick a built-in sandbox and return with no config object;
  // build_thread_params creates the config entries later by indexing.
  if (!is_restricted(mode)) {
    p["sandbox"] = mode == HostSandboxMode::DangerFullAccess ? "danger-full-access" : "workspace-write";
    return p;
  }
  const std::string profile(profile_name(mode));
  if (mode == HostSandboxMode::Plan) p["developerInstructions"] = std::string(kPlanInstructions);
  if (mode == HostSandboxMode::Recipe) p["developerInstructions"] = std::string(kRecipeInstructions);
  p["approvalPolicy"] = "never";
  // The profile named by default_permissions is defined in the same request: root denied, a
  // minimal set readable, project roots writable only for Sample and Schedule, and network off.
  json::Value& config = p["config"];
  config["default_permissions"] = profile;
  json::Value& filesystem = config["permissions"][profile]["filesystem"];
  filesystem[":root"] = "deny";
  filesystem[":minimal"] = "read";
  filesystem[":project_roots"] =
      mode == HostSandboxMode::Sample || mode == HostSandboxMode::Schedule ? "write" : "read";
  config["permissions"][profile]["network"]["enabled"] = false;
  // The browser server starts disabled. build_thread_params may replace this entry from the
  // environment, and for restricted modes it then sets the entry's command to the executable.
  config["mcp_servers"]["mirkel_browser"]["enabled"] = false;
  config["web_search"] = "disabled";
  return p;
}

json::Value browser_task_config(std::string_view command, const std::vector<std::string>& args,
                                const std::optional<std::string>& browser_task_token) {
  // An absent or invalid token disables the entry and writes an empty token into its env, so a bad
  // token is never passed on.
  const bool valid = browser_task_token && valid_browser_task_token(*browser_task_token);
  json::Value entry = json::Value::object();
  entry["args"] = args;
  entry["command"] = std::string(command);
  entry["enabled"] = valid;
  entry["env"]["MIRKEL_BROWSER_TASK_TOKEN"] = valid ? *browser_task_token : std::string();
  entry["tool_timeout_sec"] = kBrowserToolTimeoutSec;
  return entry;
}

AdapterResult<void> check_bubblewrap_pin(const fs::path& executable, std::string_view manifest) {
  // An executable with no parent, or "/" whose parent is itself, has no sibling directory, so this
  // is reported as Spawn.
  if (!executable.has_parent_path() || executable.parent_path() == executable) return AdapterError::Spawn;
  const fs::path bwrap = executable.parent_path() / "codex-resources" / "bwrap";
  auto doc = json::parse(manifest);
  // The manifest is parsed before hashing, so a malformed manifest gives Protocol without reading
  // the binary. A mismatched or missing binarySha256 gives Integrity.
  if (!doc) return AdapterError::Protocol;
  auto digest = file_sha256(bwrap);
  if (!digest) return AdapterError::Spawn;
  const json::Node* pinned = doc->is_object() ? doc->find("binarySha256") : nullptr;
  if (pinned == nullptr || !pinned->is_string() || pinned->text() != *digest) return AdapterError::Integrity;
  return {};
}

AdapterResult<json::Value> build_thread_params(const ThreadParamsContext& context, const std::optional<std::string>& cwd,
                                               HostSandboxMode mode,
                                               const std::optional<std::string>& browser_task_token,
                                               const std::vector<zark::commands::SavedSubagent>& subagents) {
  const bool restricted = is_restricted(mode);
  json::Value p = thread_start_params(cwd, mode);
  // Unrestricted modes map as follows: Default to "untrusted", Edit to "on-request",
  // DangerFullAccess to "never".
  if (!restricted) p["approvalPolicy"] = std::string(approval_policy(mode));
  // Only Schedule turns this feature off.
  p["config"]["features"]["default_mode_request_user_input"] = mode != HostSandboxMode::Schedule;

  if (auto command = env_text("MIRKEL_BROWSER_MCP_COMMAND")) {
    // The restricted modes never hand the token over.
    const std::optional<std::string> token = restricted ? std::nullopt : browser_task_token;
    p["config"]["mcp_servers"]["mirkel_browser"] =
        browser_task_config(*command, env_args("MIRKEL_BROWSER_MCP_ARGS"), token);
  }

  const char* cloud = std::getenv("MIRKEL_DESKTOP_CLOUD");
  // Any value other than exactly "1" means not cloud, and restricted modes never get the result or
  // subagent servers.
  if (cloud != nullptr && std::string_view(cloud) == "1" && !restricted) {
    // Requires a valid token because browser_task_config would otherwise write the entry disabled
    // with an empty token.
    if (browser_task_token && valid_browser_task_token(*browser_task_token)) {
      if (auto command = env_text("MIRKEL_OUTPUT_MCP_COMMAND")) {
        json::Value entry = browser_task_config(*command, env_args("MIRKEL_OUTPUT_MCP_ARGS"), browser_task_token);
        // The runtime starts its servers with little more than the entry's
        // environment; the output server runs only for a cloud host.
        entry["env"]["MIRKEL_DESKTOP_CLOUD"] = "1";
        p["config"]["mcp_servers"]["mirkel_result"] = std::move(entry);
      }
    }
    if (auto command = env_text("MIRKEL_SUBAGENT_MCP_COMMAND")) {
      auto profiles = zark::commands::write_saved_subagents(subagents);
      // A failure writing the profiles aborts the whole request with Protocol, whereas
      // subagent_mcp_config returning none just omits the server.
      if (!profiles) return value_error(AdapterError::Protocol);
      if (auto entry = local_provider::subagent_mcp_config(*command, env_args("MIRKEL_SUBAGENT_MCP_ARGS"), *profiles))
        p["config"]["mcp_servers"]["mirkel_subagents"] = std::move(*entry);
    }
  }
  if (!restricted) return value_ok(std::move(p));

  // The pin check runs only on the pinned runtime, and its Protocol, Spawn or Integrity error is
  // passed on unchanged.
  if (context.pinned)
    if (auto pin = check_bubblewrap_pin(context.executable, context.bubblewrap_manifest); !pin) return value_error(pin.error());
  auto exe = path_text(context.executable);
  if (!exe) return value_error(AdapterError::Protocol);
  const std::string profile(profile_name(mode));
  // Under a profile that denies root, this read grant lets the browser entry's command, set on the
  // next line, be reached.
  p["config"]["permissions"][profile]["filesystem"][*exe] = "read";
  p["config"]["mcp_servers"]["mirkel_browser"]["command"] = *exe;
  // With no descriptor, mirkel_apps is left as it is.
  if (const plugin_broker::Descriptor* d = plugin_broker::descriptor())
    p["config"]["mcp_servers"]["mirkel_apps"]["enabled"] = mode == HostSandboxMode::Recipe && d->artifact_drafts;
  return value_ok(std::move(p));
}

AdapterResult<json::Value> AppServerAdapter::thread_params(
    const std::optional<std::string>& cwd, HostSandboxMode mode, const std::optional<std::string>& browser_task_token,
    const std::vector<zark::commands::SavedSubagent>& subagents) const {
  ThreadParamsContext context;
  context.executable = executable_path();
  // The bubblewrap check runs exactly when omits_jsonrpc() is true.
  context.pinned = omits_jsonrpc();
  context.bubblewrap_manifest = bubblewrap_manifest();
  // Any exception thrown while building, for example by JSON indexing, becomes Protocol, so
  // callers see only AdapterResult.
  try {
    return build_thread_params(context, cwd, mode, browser_task_token, subagents);
  } catch (...) {
    return value_error(AdapterError::Protocol);
  }
}

AdapterResult<void> verify_restricted_profile(std::string_view result, HostSandboxMode mode) {
  // Unrestricted threads have no profile to check and always pass.
  if (!is_restricted(mode)) return {};
  auto doc = json::parse(result);
  if (!doc) return AdapterError::Protocol;
  const json::Node* active = doc->is_object() ? doc->find("activePermissionProfile") : nullptr;
  const json::Node* id = active && active->is_object() ? active->find("id") : nullptr;
  // An exact match is required; for example, a Plan reply must carry
  // "activePermissionProfile":{"id":"mirkel_plan"}.
  if (id == nullptr || !id->is_string() || id->text() != profile_name(mode)) return AdapterError::Protocol;
  return {};
}

AdapterResult<void> disable_retired_mcp_for_history(json::Value& params, const fs::path& executable, bool apps,
                                                    bool browser, bool result, bool subagents) {
  auto exe = path_text(executable);
  if (!exe) return AdapterError::Protocol;
  const std::pair<const char*, bool> servers[] = {
      {"mirkel_apps", apps}, {"mirkel_browser", browser}, {"mirkel_result", result}, {"mirkel_subagents", subagents}};
  json::Value& mcp = params["config"]["mcp_servers"];
  // A configured server keeps its entry with enabled set to false. An unconfigured one gets a
  // placeholder whose command is the executable, so all four names end up present and disabled.
  for (const auto& [name, configured] : servers) {
    if (configured) {
      json::Value& entry = mcp[name];
      // A configured entry that is not an object, such as null, is replaced by an empty object
      // before it is disabled.
      if (!entry.is_object()) entry = json::Value::object();
      entry["enabled"] = false;
    } else {
      mcp[name] = json::Value{{"command", *exe}, {"enabled", false}};
    }
  }
  return {};
}

std::optional<std::string> accepted_workspace_cwd(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string_view trimmed = zark::unicode::trim(*path);
  // Only absolute paths are considered; an embedded NUL would cut the text short when it reaches
  // the OS.
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto canonical = canonical_dir_as_named(trimmed);
  if (!canonical) return std::nullopt;
  // The canonical form is returned, so "/srv/work/" yields "/srv/work".
  return zark::unicode::to_utf8_lossy(canonical->native());
}

std::optional<std::string> accepted_home_cwd() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const std::string trimmed(zark::unicode::trim(home));
  if (trimmed.empty()) return std::nullopt;
  // HOME first gets the strict check; if it is written through a symlink or in a non-canonical
  // way, the fallback accepts its resolved directory anyway.
  if (auto accepted = accepted_workspace_cwd(trimmed)) return accepted;
  auto canonical = canonical_of(trimmed);
  if (!canonical || !is_dir(*canonical)) return std::nullopt;
  return zark::unicode::to_utf8_lossy(canonical->native());
}

bool accepted_attachment_path(std::string_view path, const std::optional<std::string>& root) {
  const std::string_view trimmed = zark::unicode::trim(path);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos || trimmed.front() != '/') return false;
  auto canonical = canonical_of(trimmed);
  if (!canonical || path_key(trimmed) != path_key(canonical->native())) return false;
  std::error_code ec;
  // Directories and missing targets fail here, so only a regular file can be attached.
  if (!fs::is_regular_file(*canonical, ec)) return false;
  if (!root) return true;
  const std::string_view root_trimmed = zark::unicode::trim(*root);
  // A root of only whitespace imposes no limit, like no root at all; a root that is not a
  // canonically named directory rejects every attachment.
  if (root_trimmed.empty()) return true;
  if (root_trimmed.find('\0') != std::string_view::npos) return false;
  auto canonical_root = canonical_dir_as_named(root_trimmed);
  if (!canonical_root) return false;
  // Containment compares whole path components, so root "/data/a" does not contain "/data/ab/f".
  auto it = canonical->begin();
  for (const fs::path& part : *canonical_root) {
    if (it == canonical->end() || *it != part) return false;
    ++it;
  }
  return true;
}

AdapterResult<std::string> parse_thread_id_result(std::string_view result) {
  return parse_id_result(result, "thread", "threadId");
}

AdapterResult<std::string> parse_turn_id_result(std::string_view result) {
  return parse_id_result(result, "turn", "turnId");
}

}  // namespace adapter

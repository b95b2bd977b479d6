/*
 * Runs a stdio MCP server that offers one tool per saved subagent profile, taken from the
 * environment, and passes each tool call to the host's control socket as a "subagent.start"
 * request. `call_tool` checks the call's shape itself, rebuilds it as a request and runs it
 * through `control_request` before anything is sent. The host's reply goes back to the client as
 * the tool's text. `run` checks its preconditions and hands listing and calls to
 * `browser_mcp::serve_stdio`.
 */
#include "subagent_mcp.hpp"

#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "browser_mcp.hpp"
#include "browser_relay.hpp"
#include "zark/unicode.hpp"

namespace subagent_mcp {

namespace json = zark::json;
namespace zc = zark::commands;

namespace {

// U+0000-U+001F and U+007F-U+009F; ill-formed text counts as refused.
bool has_control_character(std::string_view s) {
  // The predicate accepts only scalars outside both control ranges, so "a\tb" (U+0009) is refused.
  return !zark::unicode::all_scalars(s, [](char32_t c) { return c > 0x1F && (c < 0x7F || c > 0x9F); });
}

// The pointer refers into `object` itself and is null when the key is missing or holds a
// non-string, so {"op": 1} reads as having no "op".
const std::string* text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

boost::system::result<std::vector<SavedProfile>, std::string> parse_profiles(std::string_view text) {
  auto list = zc::read_saved_subagents(text);
  if (!list) return std::string(kInvalidProfiles);
  return std::move(*list);
}

std::vector<SavedProfile> profiles_from_env() {
  const char* v = std::getenv(std::string(kProfilesVariable).c_str());
  // An empty list is what every caller reads as "no subagents": `control_request` refuses,
  // `tool_list` offers nothing and `run` will not start.
  if (v == nullptr || !zark::unicode::is_valid_utf8(v)) return {};
  auto list = parse_profiles(v);
  if (!list) return {};
  return std::move(*list);
}

std::optional<ControlRequest> control_request(const json::Value& request) {
  if (!request.is_object()) return std::nullopt;
  const std::string* op = text_member(request, "op");
  if (op == nullptr || *op != "subagent.start") return std::nullopt;
  // The profiles are read here at each check rather than kept, so a check always sees the
  // variable's current value.
  const std::vector<SavedProfile> profiles = profiles_from_env();
  if (profiles.empty()) return std::nullopt;
  // Key names are checked before any value, so one extra key such as "model" refuses a request
  // that is otherwise valid.
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& k = it.key();
    if (k != "op" && k != "toolCallId" && k != "agentName" && k != "task") return std::nullopt;
  }
  const std::string* tool_call_id = text_member(request, "toolCallId");
  const std::string* agent_name = text_member(request, "agentName");
  const std::string* task = text_member(request, "task");
  if (tool_call_id == nullptr || agent_name == nullptr || task == nullptr) return std::nullopt;
  const SavedProfile* profile = nullptr;
  for (const SavedProfile& p : profiles)
    if (p.name == *agent_name) {
      profile = &p;
      break;
    }
  if (profile == nullptr) return std::nullopt;
  // The id limit counts scalars, not bytes: 256 three-byte characters (768 bytes) pass.
  if (!zark::unicode::is_nonblank(*tool_call_id) || zark::unicode::scalar_count(*tool_call_id) > kMaxToolCallIdChars ||
      has_control_character(*tool_call_id))
    return std::nullopt;
  // The task limit counts bytes: 10,922 three-byte characters (32,766 bytes) fit, and 10,923 do
  // not.
  if (!zark::unicode::is_nonblank(*task) || task->size() > kMaxTaskBytes) return std::nullopt;
  return ControlRequest{profile->name, *tool_call_id, *task};
}

namespace {

using ValueResult = boost::system::result<json::Value, std::string>;

// Added in `descriptor` and stripped in `call_tool`, so "subagent_research" names the profile
// "research".
constexpr std::string_view kToolPrefix = "subagent_";

ValueResult value_of(json::Value v) { return {boost::system::in_place_value, std::move(v)}; }

// Builds {"content":[{"text":…,"type":"text"}],"isError":…}, a single text item.
json::Value tool_result(std::string text, bool is_error) {
  json::Value item = json::Value::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  json::Value r = json::Value::object();
  r["content"] = json::Value::array({std::move(item)});
  r["isError"] = is_error;
  return r;
}

// A refusal is a successful result flagged as an error, so the server answers it and keeps
// serving.
ValueResult tool_error(std::string_view text) { return value_of(tool_result(std::string(text), true)); }

// The call's id as the host keys the child run by: an integer's digits, as
// many as the client wrote (its id as it wrote it, `id`), or a non-empty
// text; anything else has no usable id.
std::optional<std::string> tool_call_id(const json::Value& message, const std::optional<std::string>& id) {
  const auto it = message.find("id");
  // Without the client's own text of the id, even a string id is refused.
  if (it == message.end() || !id) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  // A number must be written as an integer: "1.5" and "1e3" fail the digit check below.
  if (!it->is_number()) return std::nullopt;
  // A JSON integer: an optional minus, then digits only; "-0" is zero.
  std::string_view digits = *id;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // "-0" and "0" both become "0". "-12" and "007" are kept exactly as the client wrote them.
  if (digits == "0") return std::string("0");
  return *id;
}

json::Value descriptor(const SavedProfile& p) {
  json::Value t = json::Value::object();
  t["description"] = "Run the saved " + p.role + " subagent role.";
  // The schema allows only "task", which matches the key check in `call_tool`.
  t["inputSchema"] = json::Value{
      {"additionalProperties", false},
      {"properties", {{"task", {{"maxLength", kMaxTaskBytes}, {"minLength", 1}, {"type", "string"}}}}},
      {"required", json::Value::array({"task"})},
      {"type", "object"},
  };
  t["name"] = std::string(kToolPrefix) + p.name;
  return t;
}

}  // namespace

json::Value tool_list(const std::vector<SavedProfile>& profiles) {
  json::Value tools = json::Value::array();
  for (const SavedProfile& p : profiles) tools.push_back(descriptor(p));
  return tools;
}

ValueResult call_tool(const json::Value& message, const std::optional<std::string>& id,
                      const std::filesystem::path& control_sock) {
  if (!message.is_object()) return tool_error("invalid tool call");
  const auto params = message.find("params");
  if (params == message.end()) return tool_error("invalid tool call");

  const std::string* name = params->is_object() ? text_member(*params, "name") : nullptr;
  if (name == nullptr) return tool_error("tool name is required");
  // "subagent_" alone leaves an empty name. No profile has one, so `control_request` refuses it
  // later.
  if (!std::string_view(*name).starts_with(kToolPrefix)) return tool_error("unknown tool");
  const std::string agent_name = name->substr(kToolPrefix.size());

  // A missing "arguments" is checked as an empty object and so fails as "task is required".
  static const json::Value kNoArguments = json::Value::object();
  const auto given = params->find("arguments");
  const json::Value& arguments = given == params->end() ? kNoArguments : *given;
  if (!arguments.is_object()) return tool_error("arguments must be an object");
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (it.key() != "task") return tool_error("unknown arguments");
  const std::string* task = text_member(arguments, "task");
  if (task == nullptr) return tool_error("task is required");

  const std::optional<std::string> call_id = tool_call_id(message, id);
  if (!call_id) return tool_error("tool call id is required");

  // Only the four keys are set, so `control_request` is left to apply the profile, id and task
  // rules. An unknown name, a blank task or an oversized task is answered here, without the
  // socket.
  json::Value request = json::Value::object();
  request["agentName"] = agent_name;
  request["op"] = "subagent.start";
  request["task"] = *task;
  request["toolCallId"] = *call_id;
  if (!control_request(request)) return tool_error("invalid or unknown subagent");

  auto reply = send_control(control_sock, request);
  // A transport failure is returned as an error, not as a tool result.
  if (!reply) return reply;
  const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  // Only a boolean true counts as accepted: {"ok":"true"} or a missing "ok" flags the result as an
  // error.
  const bool accepted = reply->is_object() && ok != reply->end() && ok->is_boolean() && ok->get<bool>();
  // If the reply cannot be serialized, the text "{}" is sent instead.
  return value_of(tool_result(json::to_text(*reply).value_or("{}"), !accepted));
}

ValueResult send_control(const std::filesystem::path& control_sock, const json::Value& request) {
  // A child run may take many minutes; the host bounds it, and the runtime
  // bounds this server.
  auto line = browser_mcp::control_line(control_sock, request, std::nullopt, std::nullopt);
  if (!line) return {boost::system::in_place_error, std::move(line.error())};
  // A missing reply line is read as empty text.
  const std::string text = line->value_or(std::string());
  // Text that is not UTF-8 is never parsed and fails as "invalid data". Whitespace around the line
  // is trimmed before parsing.
  if (zark::unicode::is_valid_utf8(text)) {
    if (auto doc = json::parse(zark::unicode::trim(text))) return value_of(json::to_value(*doc));
  }
  return {boost::system::in_place_error, std::string("invalid data")};
}

boost::system::result<void, std::string> run(const std::filesystem::path& control_sock) {
  if (!browser_relay::is_cloud_desktop()) return std::string("--subagent-mcp is available only to a cloud Host");
  if (profiles_from_env().empty()) return std::string("--subagent-mcp requires Host-generated profiles");

  browser_mcp::ToolSet tools;
  tools.server_name = "mirkel-subagents";
  tools.lines_only = true;
  // Each listing re-reads the environment, so it shows the current profile list.
  tools.list = [] { return tool_list(profiles_from_env()); };
  // `control_sock` is captured by reference, which holds because `run` does not return until
  // `serve_stdio` does.
  tools.call = [&](const browser_mcp::Message& message) { return call_tool(message.value, message.id, control_sock); };
  return browser_mcp::serve_stdio(tools);
}

}  // namespace subagent_mcp

/*
 * Reads the saved subagent profiles from an environment variable holding a JSON list, and checks a
 * "subagent.start" control request against them. parse_profiles reads each element as a record or
 * as a name/role pair, limits how many there are and refuses repeated names. Every failure there
 * returns the same text. profiles_from_env turns any failure into an empty list. control_request
 * reads the environment again on each call and gives a request only when its members, profile name
 * and texts all pass.
 */
#include "subagent_mcp.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "zark/unicode.hpp"

namespace subagent_mcp {

namespace json = zark::json;
namespace zc = zark::commands;

namespace {

// One list element: {"name","role"} read by the client's own record, or the
// short form ["name","role"] checked by the same member rules.
json::Status read_profile(const json::Node& n, SavedProfile& out) {
  // Anything that is not an array is handed to the record reader.
  if (n.kind != json::Kind::Array) return read_value(n, out);
  if (n.items.size() != 2) return json::fail_at(n, "a profile pair holds a name and a role");
  if (auto s = zc::deserialize_saved_subagent_name(n.items[0], out.name); !s) return s;
  return zc::deserialize_nonblank_bounded<2000>(n.items[1], out.role);
}

// U+0000-U+001F and U+007F-U+009F; ill-formed text counts as refused.
bool has_control_character(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT moves i past one sequence and gives a negative c for an ill-formed one, such as a
    // lone 0xC3 byte.
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The returned pointer points into `object` and is valid only while it lives; it is null when the
// key is absent or not a string.
const std::string* text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

boost::system::result<std::vector<SavedProfile>, std::string> parse_profiles(std::string_view text) {
  const std::string refused(kInvalidProfiles);
  auto doc = json::parse(text);
  if (!doc || doc->kind != json::Kind::Array) return refused;
  // The count is checked before any element is read.
  if (doc->items.size() > zc::kMaxSavedSubagents) return refused;
  std::vector<SavedProfile> list;
  list.reserve(doc->items.size());
  std::set<std::string_view> names;
  for (const json::Node& item : doc->items) {
    SavedProfile p;
    if (!read_profile(item, p)) return refused;
    list.push_back(std::move(p));
  }
  // Names are checked only after every element is in `list`. The views then point into strings
  // that no longer move, since `list` was reserved and nothing more is pushed. For example,
  // [["a","x"],["a","y"]] is refused here.
  for (const SavedProfile& p : list)
    if (!names.insert(p.name).second) return refused;
  return list;
}

std::vector<SavedProfile> profiles_from_env() {
  const char* v = std::getenv(std::string(kProfilesVariable).c_str());
  // An unset variable and one that is not valid UTF-8 both look the same as a refused list: no
  // profiles.
  if (v == nullptr || !zark::unicode::is_valid_utf8(v)) return {};
  auto list = parse_profiles(v);
  if (!list) return {};
  return std::move(*list);
}

std::optional<ControlRequest> control_request(const json::Value& request) {
  if (!request.is_object()) return std::nullopt;
  const std::string* op = text_member(request, "op");
  if (op == nullptr || *op != "subagent.start") return std::nullopt;
  const std::vector<SavedProfile> profiles = profiles_from_env();
  // With no profiles, the request is not recognised at all.
  if (profiles.empty()) return std::nullopt;
  // Any member besides these four refuses the whole request.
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
  // The id is limited in scalars and must have no control characters, while the task below is
  // limited in bytes.
  if (!zark::unicode::is_nonblank(*tool_call_id) || zark::unicode::scalar_count(*tool_call_id) > kMaxToolCallIdChars ||
      has_control_character(*tool_call_id))
    return std::nullopt;
  if (!zark::unicode::is_nonblank(*task) || task->size() > kMaxTaskBytes) return std::nullopt;
  // The name is taken from the matching profile, which equals `agentName`.
  return ControlRequest{profile->name, *tool_call_id, *task};
}

boost::system::result<void, std::string> run(const std::filesystem::path&) { return std::string("not built"); }

}  // namespace subagent_mcp

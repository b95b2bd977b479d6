// Saved-subagent profile lists and "subagent.start" request checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "subagent_mcp.hpp"

using namespace subagent_mcp;
namespace json = zark::json;

namespace {

// Sets MIRKEL_SUBAGENT_PROFILES for one scope and restores it afterwards.
class ProfilesVariable {
 public:
  // Remembers the current value, or none when it is unset, before setting the new one, so the
  // destructor can restore it.
  explicit ProfilesVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    set(value);
  }
  ~ProfilesVariable() { set(saved_); }
  // An empty optional unsets the variable rather than setting it to an empty string.
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(kName, value->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "MIRKEL_SUBAGENT_PROFILES";
  std::optional<std::string> saved_;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Name and role are pasted in without escaping, so callers pass JSON-safe text. The role "\\t"
// reaches the parser as a JSON tab escape.
std::string profile(std::string_view name, std::string_view role = "r") {
  return R"({"name":")" + std::string(name) + R"(","role":")" + std::string(role) + "\"}";
}

// For example, list_of(2) gives [{"name":"p0","role":"r"},{"name":"p1","role":"r"}]. 24 profiles
// is the most that is accepted.
std::string list_of(std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + profile("p" + std::to_string(i));
  return s + "]";
}

// Parses test text into a json::Value, giving a null Value after a failed expectation when the
// text is not JSON.
json::Value val(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

}  // namespace

// Names must start with a lowercase letter and may go on with lowercase letters, digits and
// hyphens, up to 33 characters. Names must be unique, even when the roles differ. Roles must not
// be blank, including ideographic space. 2000 three-byte characters pass and 2001 fail. Objects
// need exactly "name" and "role", once each, with strings. Pairs need exactly two strings. The
// text must be one array with nothing after it.
TEST(SavedProfiles, ListRules) {
  const std::string cjk = "\xE5\xBD\xB9";  // one character, three bytes
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: refused
  };
  const Case cases[] = {
      {"[]", 0},
      {list_of(24), 24},
      {list_of(25), std::nullopt},
      {"[" + profile("a") + "]", 1},
      {"[" + profile("a-") + "]", 1},
      {"[" + profile("a" + std::string(32, '9')) + "]", 1},
      {"[" + profile("a" + std::string(33, 'b')) + "]", std::nullopt},
      {"[" + profile("") + "]", std::nullopt},
      {"[" + profile("1a") + "]", std::nullopt},
      {"[" + profile("-a") + "]", std::nullopt},
      {"[" + profile("A") + "]", std::nullopt},
      {"[" + profile("aB") + "]", std::nullopt},
      {"[" + profile("a_b") + "]", std::nullopt},
      {"[" + profile("a b") + "]", std::nullopt},
      {"[" + profile("a") + "," + profile("a", "other") + "]", std::nullopt},
      {"[" + profile("a", "  ") + "]", std::nullopt},
      {"[" + profile("a", "\xE3\x80\x80\\t") + "]", std::nullopt},  // ideographic space and a tab
      {"[" + profile("a", repeat(cjk, 2000)) + "]", 1},
      {"[" + profile("a", repeat(cjk, 2001)) + "]", std::nullopt},
      {R"([{"name":"a","role":"r","model":"m"}])", std::nullopt},
      {R"([{"name":"a"}])", std::nullopt},
      {R"([{"name":"a","role":"r","role":"r"}])", std::nullopt},
      {R"([{"name":"a","role":5}])", std::nullopt},
      {R"([["n","r"]])", 1},
      {R"([["n"]])", std::nullopt},
      {R"([["n","r","x"]])", std::nullopt},
      {R"([["n",5]])", std::nullopt},
      {R"([[5,"r"]])", std::nullopt},
      {R"([["N","r"]])", std::nullopt},
      {R"([["n"," "]])", std::nullopt},
      {R"([["n","r"],{"name":"n","role":"s"}])", std::nullopt},
      {R"(["n"])", std::nullopt},
      {R"({"name":"a","role":"r"})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[" + profile("a") + "] x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_profiles(c.text);
    if (c.count) {
      // Messages are cut to 200 characters, since some case texts run to thousands of bytes.
      ASSERT_TRUE(r.has_value()) << c.text.substr(0, 200);
      EXPECT_EQ(r->size(), *c.count) << c.text.substr(0, 200);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 200);
      EXPECT_EQ(r.error(), "invalid_profiles") << c.text.substr(0, 200);
    }
  }
}

// Array pairs and objects may be mixed. Order is kept, an object's key order does not matter, and
// a role keeps its surrounding spaces.
TEST(SavedProfiles, BothFormsKeptInOrderAsGiven) {
  auto r = parse_profiles(R"([["n","r"],{"role":" the role ","name":"b-2"}])");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (SavedProfile{"n", "r"}));
  EXPECT_EQ((*r)[1], (SavedProfile{"b-2", " the role "}));
}

// The variable is read at every call, not cached. An unset, over-long or invalid-UTF-8 list gives
// an empty result rather than an error. A later valid value is picked up again.
TEST(SavedProfiles, EnvironmentIsReadAtEveryCall) {
  ProfilesVariable var(std::nullopt);
  EXPECT_TRUE(profiles_from_env().empty());
  var.set(R"([["writer","writes"]])");
  ASSERT_EQ(profiles_from_env().size(), 1u);
  EXPECT_EQ(profiles_from_env()[0].name, "writer");
  var.set(list_of(25));
  EXPECT_TRUE(profiles_from_env().empty());
  var.set("[[\"writer\",\"\xff\"]]");
  EXPECT_TRUE(profiles_from_env().empty());
  var.set(list_of(3));
  EXPECT_EQ(profiles_from_env().size(), 3u);
}

TEST(ControlRequests, ChecksAndLimits) {
  // The two profiles are given in the two accepted forms, object and pair.
  ProfilesVariable var(R"([{"name":"writer","role":"r"},["reviewer","r2"]])");

  auto request = [](std::string tool_call_id, std::string agent, std::string task) {
    json::Value v = json::Value::object();
    v["op"] = "subagent.start";
    v["toolCallId"] = std::move(tool_call_id);
    v["agentName"] = std::move(agent);
    v["task"] = std::move(task);
    return v;
  };
  // `with` and `without` take their object by value, so every case starts from an unchanged
  // `base`.
  auto with = [](json::Value v, const char* key, json::Value member) {
    v[key] = std::move(member);
    return v;
  };
  auto without = [](json::Value v, const char* key) {
    v.erase(key);
    return v;
  };
  const json::Value base = request("call-1", "writer", "do it");
  const std::string cjk = "\xE5\xBD\xB9";

  struct Case {
    const char* name;
    json::Value request;
    std::optional<ControlRequest> expected;
  };
  // A request needs exactly op, toolCallId, agentName and task, and op must match exactly. The
  // agent must equal a profile name. Ids and tasks keep their spaces but refuse line feed, NEL and
  // DEL; a no-break space is allowed. An id may have 256 characters, even as 768 bytes. A task may
  // have 32,768 bytes, so 10,923 three-byte characters (32,769 bytes) fail.
  const Case cases[] = {
      {"valid", base, ControlRequest{"writer", "call-1", "do it"}},
      {"second profile", request("c", "reviewer", "t"), ControlRequest{"reviewer", "c", "t"}},
      {"spaces kept", request("  call 2 ", "writer", "  task  "), ControlRequest{"writer", "  call 2 ", "  task  "}},
      {"op with a space", with(base, "op", "subagent.start "), std::nullopt},
      {"op missing", without(base, "op"), std::nullopt},
      {"op not a text", with(base, "op", 1), std::nullopt},
      {"fifth key", with(base, "role", "r"), std::nullopt},
      {"task missing", without(base, "task"), std::nullopt},
      {"task a number", with(base, "task", 5), std::nullopt},
      {"tool call id null", with(base, "toolCallId", nullptr), std::nullopt},
      {"unknown agent", request("c", "nobody", "t"), std::nullopt},
      {"agent in capitals", request("c", "Writer", "t"), std::nullopt},
      {"agent with a space", request("c", " writer", "t"), std::nullopt},
      {"line feed", request("a\nb", "writer", "t"), std::nullopt},
      {"next line", request("a\xC2\x85" "b", "writer", "t"), std::nullopt},
      {"delete", request("a\x7f", "writer", "t"), std::nullopt},
      {"no-break space is fine", request("a\xC2\xA0" "b", "writer", "t"), ControlRequest{"writer", "a\xC2\xA0" "b", "t"}},
      {"blank id", request(" \t ", "writer", "t"), std::nullopt},
      {"id of 256 characters", request(repeat(cjk, 256), "writer", "t"), ControlRequest{"writer", repeat(cjk, 256), "t"}},
      {"id of 257 characters", request(repeat(cjk, 257), "writer", "t"), std::nullopt},
      {"blank task", request("c", "writer", "   "), std::nullopt},
      {"task of 32,768 bytes", request("c", "writer", std::string(32'768, 'x')),
       ControlRequest{"writer", "c", std::string(32'768, 'x')}},
      {"task of 32,769 bytes", request("c", "writer", std::string(32'769, 'x')), std::nullopt},
      {"task over the limit in bytes, not characters", request("c", "writer", repeat(cjk, 10'923)), std::nullopt},
      {"not an object", val(R"(["subagent.start"])"), std::nullopt},
  };
  // The whole optional is compared, so an accepted request must also match the expected agent, id
  // and task.
  for (const Case& c : cases) EXPECT_EQ(control_request(c.request), c.expected) << c.name;

  // Without a usable profile list every request is refused.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("nonsense"),
        std::optional<std::string>(list_of(25))}) {
    // An unset variable, an empty list, unparsable text and 25 profiles each leave no profile to
    // match, so even the valid base request is refused.
    var.set(value);
    EXPECT_FALSE(control_request(base).has_value()) << value.value_or("<unset>");
  }
}

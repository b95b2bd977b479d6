#include "zark/commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zj = zark::json;
namespace zc = zark::commands;

namespace {

using Validator = zj::Status (*)(const zj::Node&, std::string&);

// Runs a validator on one JSON value; "<ok>" or the failure description.
std::string run(Validator v, const std::string& json_value) {
  // A malformed literal comes back as "parse: ..." text, so a wrong test input shows up as a
  // mismatch instead of reaching the validator.
  auto n = zj::parse(json_value);
  if (!n) return "parse: " + n.error().description;
  std::string out;
  auto s = v(*n, out);
  return s ? "<ok>" : s.description();
}

// Gives the JSON string literal for s, with its surrounding quotes; for example, a becomes "a",
// three bytes, so its last byte sits at column 3.
std::string quoted(const std::string& s) { return *zj::to_text(s); }

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

TEST(Validators, NonblankBounded) {
  Validator v128 = &zc::deserialize_nonblank_bounded<128>;
  const std::string bad = "string must be nonblank and within bounds";
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {quoted(repeat("a", 128)), true},
      {quoted(repeat("a", 129)), false},
      {quoted(repeat("\xc3\xa9", 128)), true},  // 256 bytes, 128 characters
      {quoted(" " + repeat("a", 128)), false},  // leading space counts
      {quoted(" a "), true},
      {quoted(" \t\r\n"), false},
      {quoted("\xc2\xa0\xc2\xa0"), false},          // no-break spaces are white space
      {quoted("\xe2\x80\x8b"), true},               // zero width space is not White_Space
      {quoted(""), false},
  };
  for (const auto& c : cases) {
    std::string r = run(v128, c.value);
    EXPECT_EQ(r == "<ok>", c.ok) << c.value << " -> " << r;
    if (!c.ok) {
      // rfind(bad, 0) == 0 tests only that r starts with the message, because the column suffix
      // differs from case to case.
      EXPECT_EQ(r.rfind(bad, 0), 0u) << r;
    }
  }
  // A lone value starts at column 1, so the column is its length: 1 for 5 and 4 for null.
  EXPECT_EQ(run(v128, "5"), "invalid type: integer, expected a string at line 1 column 1");
  EXPECT_EQ(run(v128, "null"), "invalid type: null, expected a string at line 1 column 4");

  // The value keeps its white space.
  auto n = zj::parse("\" a \"");
  std::string out;
  ASSERT_TRUE(v128(*n, out).ok());
  EXPECT_EQ(out, " a ");
}

TEST(Validators, SubagentChildIdKeepsPathsOut) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},          {"7", true},          {"Ab-9.x_Y", true},      {repeat("a", 128), true},
      {repeat("a", 129), false}, {"", false},     {"-a", false},           {"_a", false},
      {".", false},         {"..", false},        {".a", false},           {"a b", false},
      {"a/b", false},       {"../x", false},      {"a\\b", false},         {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    std::string r = run(&zc::deserialize_subagent_child_id, quoted(c.id));
    EXPECT_EQ(r == "<ok>", c.ok) << c.id << " -> " << r;
    if (!c.ok) {
      // For a/b, quoted gives 5 bytes, so the failure is placed at column 5, the closing quote.
      EXPECT_EQ(r, "subagent child id is invalid at line 1 column " + std::to_string(quoted(c.id).size()));
    }
  }
}

TEST(Validators, OptionalHash) {
  const std::string hex64 = repeat("0123456789abcdef", 4);
  EXPECT_EQ(run(&zc::deserialize_optional_hash, quoted(hex64)), "<ok>");
  // The bad values are 63 and 65 digits long, 64 digits with an uppercase first one, and 63 digits
  // plus a space.
  for (const std::string& bad : {hex64.substr(1), hex64 + "0", "A" + hex64.substr(1), hex64.substr(1) + " "}) {
    EXPECT_EQ(run(&zc::deserialize_optional_hash, quoted(bad)).rfind("hash must be 64 lowercase hexadecimal characters", 0),
              0u)
        << bad;
  }
  // Null is none when the member is read as optional.
  std::optional<std::string> h = "x";
  zj::Fields f;
  f.optional("h", h, &zc::deserialize_optional_hash);
  ASSERT_TRUE(f.read(*zj::parse(R"({"h":null})")).ok());
  EXPECT_FALSE(h.has_value());
}

TEST(Validators, SavedSubagentName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},   {"ab-", true},  {"a--b", true},  {"a1b2", true}, {"a" + repeat("b", 32), true},
      {"a" + repeat("b", 33), false}, {"1a", false}, {"aB", false},  {"a_b", false}, {"a.b", false},
      {"", false},   {"-a", false},
  };
  for (const auto& c : cases) {
    std::string r = run(&zc::deserialize_saved_subagent_name, quoted(c.name));
    EXPECT_EQ(r == "<ok>", c.ok) << c.name << " -> " << r;
    if (!c.ok) {
      EXPECT_EQ(r.rfind("saved subagent name is invalid", 0), 0u) << r;
    }
  }
}

TEST(Validators, FirstInvalidMemberInTextOrderIsReported) {
  std::string id, name;
  // Unknown::Reject turns away members that were not registered, but both members here are
  // registered.
  zj::Fields f(zj::Unknown::Reject);
  f.required("childId", id, &zc::deserialize_subagent_child_id).required("name", name, &zc::deserialize_saved_subagent_name);
  auto s = f.read(*zj::parse(R"({"name":"BAD","childId":"-x"})"));
  ASSERT_FALSE(s.ok());
  // childId is registered first, yet name comes first in the text. Its value "BAD" covers columns
  // 9 to 13, so the failure points at 13.
  EXPECT_EQ(s.description(), "saved subagent name is invalid at line 1 column 13");
}

/*
 * Tests JSON reading and writing for the browser operation event and its result command.
 * expect_round_trip reads a text and checks the exact compact text written back. read_error checks
 * the exact refusal message with its line and column, and read_ok returns a record that must read.
 * For optional members, a null and an absent key read alike and are left out on write, while
 * present empty strings and lists are kept.
 */
#include <gtest/gtest.h>

#include "record_test_util.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zj = zark::json;

namespace {

using record_test::read_error;
using record_test::written;
using record_test::expect_round_trip;
using record_test::read_ok;

}  // namespace

// ------------------------------------------------------------- browser.op

TEST(BrowserOp, RoundTrip) {
  expect_round_trip<ze::BrowserOp>(R"({"op":"snapshot"})", R"({"op":"snapshot"})");
  expect_round_trip<ze::BrowserOp>(R"({"op":""})", R"({"op":""})");
  // Every optional member given as null reads as absent, so only op is written. Output order is
  // fixed whatever the input order.
  expect_round_trip<ze::BrowserOp>(R"({"ref":null,"op":"click","url":null,"deltaY":null,"timeoutMs":null})",
                                   R"({"op":"click"})");
  // Unknown keys of any shape are skipped.
  expect_round_trip<ze::BrowserOp>(
      R"({"x":{"op":1},"fileId":"f","timeoutMs":0,"deltaY":-120,"text":"hi \"you\"","url":"https://a.test/p?q=1",)"
      R"("ref":"e12","y":[1,{"z":null}],"op":"type"})",
      R"({"op":"type","ref":"e12","url":"https://a.test/p?q=1","text":"hi \"you\"","deltaY":-120,"timeoutMs":0,"fileId":"f"})");
  // The extremes of both integer types survive: deltaY is signed 64-bit and timeoutMs is unsigned
  // 64-bit.
  expect_round_trip<ze::BrowserOp>(
      R"({"op":"scroll","deltaY":-9223372036854775808,"timeoutMs":18446744073709551615})",
      R"({"op":"scroll","deltaY":-9223372036854775808,"timeoutMs":18446744073709551615})");
  expect_round_trip<ze::BrowserOp>(R"({"op":"scroll","deltaY":9223372036854775807})",
                                   R"({"op":"scroll","deltaY":9223372036854775807})");
}

TEST(BrowserOp, EveryCombinationOfMembersSurvives) {
  // Each of the six low bits of mask sets one optional member, so the 64 values cover every
  // combination. No null may appear in the output, and an empty url or a zero timeout must still
  // be written.
  for (unsigned mask = 0; mask < 64; ++mask) {
    ze::BrowserOp op;
    op.op = "o";
    if (mask & 1) op.ref = "r";
    if (mask & 2) op.url = "";
    if (mask & 4) op.text = "t\n";
    if (mask & 8) op.delta_y = -1;
    if (mask & 16) op.timeout_ms = 0;
    if (mask & 32) op.file_id = "f";
    auto text = zj::to_text(op);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("null"), std::string::npos) << *text;
    auto back = zj::read_text<ze::BrowserOp>(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, op) << *text;
  }
}

// A number written with a fraction or an exponent is refused for an integer member even when its
// value is whole, as 2.0 and 1e2 show. One past the i64 maximum is reported as an out-of-range
// integer, but one below the minimum is reported as floating point.
TEST(BrowserOp, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{}", "missing field `op` at line 1 column 2"},
      {R"({"op":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"op":"a","op":"b"})", "duplicate field `op` at line 1 column 18"},
      {R"({"op":"a","deltaY":2.5})", "invalid type: floating point, expected i64 at line 1 column 22"},
      {R"({"op":"a","deltaY":2.0})", "invalid type: floating point, expected i64 at line 1 column 22"},
      {R"({"op":"a","deltaY":1e2})", "invalid type: floating point, expected i64 at line 1 column 22"},
      {R"({"op":"a","deltaY":"5"})", "invalid type: string, expected i64 at line 1 column 22"},
      {R"({"op":"a","deltaY":9223372036854775808})", "invalid value: integer, expected i64 at line 1 column 38"},
      {R"({"op":"a","deltaY":-9223372036854775809})", "invalid type: floating point, expected i64 at line 1 column 39"},
      {R"({"op":"a","timeoutMs":-1})", "invalid value: integer, expected u64 at line 1 column 24"},
      {R"({"op":"a","timeoutMs":0.5})", "invalid type: floating point, expected u64 at line 1 column 25"},
      {R"({"op":"a","ref":7})", "invalid type: integer, expected a string at line 1 column 17"},
      {R"(["a"])", "invalid type: sequence, expected an object at line 1 column 5"},
      {R"({"op":"a"} x)", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ze::BrowserOp>(c.text), c.error) << c.text;
  // Whitespace around the object is accepted. The trailing characters case above shows that
  // anything else after the object is refused.
  EXPECT_EQ(read_ok<ze::BrowserOp>(" \t\r\n{\"op\":\"a\"} \n").op, "a");
}

// ------------------------------------------------------ browser.op.result

TEST(BrowserOpResult, RoundTrip) {
  // An unknown key is dropped on write, even one whose nested object holds a key named like a real
  // member.
  expect_round_trip<zc::BrowserOpResult>(R"({"ok":true})", R"({"ok":true})");
  expect_round_trip<zc::BrowserOpResult>(R"({"ok":false,"error":"blocked","extra":{"ok":1}})",
                                         R"({"ok":false,"error":"blocked"})");
  expect_round_trip<zc::BrowserOpResult>(R"({"ok":true,"bytes":0,"tabs":null,"snapshot":null})",
                                         R"({"ok":true,"bytes":0})");
  // A present empty list is kept apart from none.
  expect_round_trip<zc::BrowserOpResult>(R"({"tabs":[],"ok":true})", R"({"ok":true,"tabs":[]})");
  // An empty tab has no id and empty texts; a tab's unknown keys are dropped.
  expect_round_trip<zc::BrowserOpResult>(
      R"({"tabs":[{},{"url":"https://a.test/secret?q","title":"T","id":null,"host":"a.test"},{"id":"7","title":""}],"ok":true})",
      R"({"ok":true,"tabs":[{"host":"","title":""},{"host":"a.test","title":"T"},{"id":"7","host":"","title":""}]})");
  // The bytes count reaches the u64 maximum, and an empty error string is kept rather than
  // dropped.
  expect_round_trip<zc::BrowserOpResult>(
      R"({"bytes":18446744073709551615,"filename":"f.pdf","snapshot":"- button \"OK\"","error":"","ok":true})",
      R"({"ok":true,"error":"","snapshot":"- button \"OK\"","filename":"f.pdf","bytes":18446744073709551615})");
}

// A missing ok is reported at the end of the object, so its column depends on what comes before
// it: 2 for an empty object, 13 after an error member.
TEST(BrowserOpResult, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{}", "missing field `ok` at line 1 column 2"},
      {R"({"error":"e"})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":1})", "invalid type: integer, expected a boolean at line 1 column 7"},
      {R"({"ok":"true"})", "invalid type: string, expected a boolean at line 1 column 12"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 20"},
      {R"({"ok":true,"bytes":-1})", "invalid value: integer, expected u64 at line 1 column 21"},
      {R"({"ok":true,"bytes":1.5})", "invalid type: floating point, expected u64 at line 1 column 22"},
      {R"({"ok":true,"tabs":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"ok":true,"tabs":[1]})", "invalid type: integer, expected an object at line 1 column 20"},
      {R"({"ok":true,"tabs":[{"host":"a"},{"host":null}]})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"ok":true,"tabs":[{"title":null}]})", "invalid type: null, expected a string at line 1 column 32"},
      {R"({"ok":true,"tabs":[{"id":"a","id":"a"}]})", "duplicate field `id` at line 1 column 37"},
      {"null", "invalid type: null, expected an object at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<zc::BrowserOpResult>(c.text), c.error) << c.text;
}

TEST(BrowserOpResult, InMemoryObjectIsSortedAndOmitsLikeTheCompactForm) {
  auto only_ok = zc::to_value(read_ok<zc::BrowserOpResult>(R"({"ok":true})"));
  ASSERT_TRUE(only_ok.is_object());
  EXPECT_EQ(only_ok.size(), 1u);
  EXPECT_EQ(only_ok.at("ok"), true);

  auto failed = zc::to_value(read_ok<zc::BrowserOpResult>(R"({"ok":false,"error":"no tab"})"));
  EXPECT_EQ(zj::to_text(failed), R"({"error":"no tab","ok":false})");

  const zc::BrowserOpResult full = read_ok<zc::BrowserOpResult>(
      R"({"ok":true,"error":"e","snapshot":"s","filename":"f","bytes":18446744073709551615,)"
      R"("tabs":[{"id":"1","host":"h","title":"t"},{"host":"g","title":""}]})");
  // The copy checks that to_value leaves the record unchanged.
  const zc::BrowserOpResult before = full;
  auto v = zc::to_value(full);
  EXPECT_EQ(full, before);
  // to_value orders keys alphabetically, both at the top level and inside each tab, unlike the
  // compact text's fixed member order.
  EXPECT_EQ(zj::to_text(v),
            R"({"bytes":18446744073709551615,"error":"e","filename":"f","ok":true,"snapshot":"s",)"
            R"("tabs":[{"host":"h","id":"1","title":"t"},{"host":"g","title":""}]})");
  // bytes must stay an unsigned number, because neither a signed 64-bit integer nor a double holds
  // the u64 maximum exactly.
  EXPECT_TRUE(v.at("bytes").is_number_unsigned());

  // Same members and omissions as the compact text, for present and absent
  // members alike (an empty `tabs` included).
  const std::string_view samples[] = {
      R"({"ok":true})",
      R"({"ok":false,"tabs":[]})",
      R"({"ok":true,"bytes":0,"tabs":[{}]})",
      R"({"ok":true,"snapshot":"","filename":""})",
  };
  // For each sample, the object built from the record must equal the one built by parsing its
  // compact text, so both paths omit and keep the same members.
  for (std::string_view s : samples) {
    auto r = read_ok<zc::BrowserOpResult>(s);
    auto compact = zj::to_text(r);
    ASSERT_TRUE(compact);
    auto node = zj::parse(*compact);
    ASSERT_TRUE(node);
    EXPECT_EQ(zc::to_value(r), zj::to_value(*node)) << s;
  }
}

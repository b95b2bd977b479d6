/*
 * Checks that approval decisions and the approval command records read from JSON text and write
 * back in one fixed compact form. Most cases go through expect_rewrite: a record is read, written,
 * compared with the expected canonical text, and that text is read again and must equal the first
 * record. This pins both the writer's key order and the reader's defaults. Refusals go through
 * read_error and match only a fragment of the message.
 */
#include <gtest/gtest.h>

#include "record_test_util.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "zark/commands.hpp"
#include "zark/events.hpp"

namespace zj = zark::json;
namespace zc = zark::commands;
namespace ze = zark::events;
using zc::ApprovalDecision;

namespace {

using record_test::read_error;

// A failed write becomes the text <invalid>, which matches no expected JSON, so the failure shows
// up as an ordinary mismatch instead of a dereference of an empty optional.
template <class T>
std::string write(const T& v) {
  return zj::to_text(v).value_or("<invalid>");
}

// On failure the ASSERTs here end only this helper, and the calling test goes on with its next
// line. SCOPED_TRACE names the input that failed.
template <class T>
void expect_rewrite(std::string_view in, std::string_view out) {
  SCOPED_TRACE(std::string(in));
  auto r = zj::read_text<T>(in);
  ASSERT_TRUE(r.has_value()) << r.error().description;
  EXPECT_EQ(write(*r), out);
  auto again = zj::read_text<T>(out);
  ASSERT_TRUE(again.has_value()) << again.error().description;
  EXPECT_EQ(*again, *r);
}

}  // namespace

TEST(ApprovalDecision, WireNamesMatchExactly) {
  const std::pair<std::string_view, ApprovalDecision> good[] = {
      {R"("allow_once")", ApprovalDecision::AllowOnce},       {R"("allow_turn")", ApprovalDecision::AllowTurn},
      {R"("allow_session")", ApprovalDecision::AllowSession}, {R"("allow_policy_scope")", ApprovalDecision::AllowPolicyScope},
      {R"("deny")", ApprovalDecision::Deny},                  {R"("cancel_turn")", ApprovalDecision::CancelTurn},
  };
  for (const auto& [text, want] : good) {
    auto r = zj::read_text<ApprovalDecision>(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(write(want), text);
  }
  // Pins the underlying number of AllowPolicyScope, so reordering the enumerators is caught even
  // though the wire form uses names only. The bad list below shows that the number 3 itself is
  // refused.
  EXPECT_EQ(static_cast<int>(ApprovalDecision::AllowPolicyScope), 3);
  // Names match byte for byte. A different case, padding inside the string, a shortened name, an
  // empty string or any non-string value is refused.
  for (std::string_view bad : {R"("Allow_once")", R"("ALLOW_ONCE")", R"(" allow_once")", R"("allow_once ")",
                               R"("allow")", R"("")", "3", "null", "true", R"(["deny"])", R"({"deny":null})"}) {
    EXPECT_FALSE(zj::read_text<ApprovalDecision>(bad).has_value()) << bad;
  }
}

TEST(ApprovalDecision, ListsKeepOrderAndDuplicates) {
  auto r = zj::read_text<std::vector<ApprovalDecision>>(R"(["deny","allow_once","deny"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector{ApprovalDecision::Deny, ApprovalDecision::AllowOnce, ApprovalDecision::Deny}));
  EXPECT_EQ(write(*r), R"(["deny","allow_once","deny"])");
  auto empty = zj::read_text<std::vector<ApprovalDecision>>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto none = zj::read_text<std::optional<ApprovalDecision>>("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ApprovalResolve, ActionHashDefaultsEmptyAndIsAlwaysWritten) {
  // Input keys may come in any order but are written as approvalId, actionHash, decision. A
  // missing actionHash reads as empty and is still written.
  expect_rewrite<zc::ApprovalResolve>(R"({"decision":"allow_once","approvalId":"a"})",
                                      R"({"approvalId":"a","actionHash":"","decision":"allow_once"})");
  // An unknown key with a nested value is skipped here, unlike ApprovalRevoke below, which refuses
  // unknown keys.
  expect_rewrite<zc::ApprovalResolve>(R"({"approvalId":"","actionHash":"h","decision":"allow_policy_scope","x":{"y":1}})",
                                      R"({"approvalId":"","actionHash":"h","decision":"allow_policy_scope"})");
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {R"({"approvalId":"a","actionHash":null,"decision":"deny"})", "invalid type: null"},
      {R"({"actionHash":"h"})", "missing field `approvalId`"},
      {R"({"approvalId":"a"})", "missing field `decision`"},
      {R"({"approvalId":"a","decision":"allow"})", "unknown variant"},
      {R"({"approvalId":"a","decision":"deny","decision":"deny"})", "duplicate field `decision`"},
      {R"({"approvalId":7,"decision":"deny"})", "invalid type"},
      {R"([])", "invalid type"},
      {"", "EOF"},
  };
  // Null for actionHash is refused, because the empty default covers only a missing key. Only a
  // fragment of each message is matched, so any position text after it can change without breaking
  // the test.
  for (const auto& c : cases) {
    std::string e = read_error<zc::ApprovalResolve>(c.in);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.in << " -> " << e;
  }
}

TEST(ApprovalRevoke, AndContextRevokeRejectUnknownKeys) {
  expect_rewrite<zc::ApprovalRevoke>(R"({"turnId":"u","threadId":"t","ruleId":"r"})",
                                     R"({"ruleId":"r","threadId":"t","turnId":"u"})");
  expect_rewrite<zc::ApprovalRevoke>(R"({"ruleId":"","threadId":"","turnId":""})",
                                     R"({"ruleId":"","threadId":"","turnId":""})");
  expect_rewrite<zc::ContextRevoke>(R"({"grantPath":""})", R"({"grantPath":""})");
  expect_rewrite<zc::ContextRevoke>(R"({"grantPath":"/home/u/p"})", R"({"grantPath":"/home/u/p"})");
  EXPECT_NE(read_error<zc::ApprovalRevoke>(R"({"ruleId":"r","threadId":"t","turnId":"u","extra":1})")
                .find("unknown field `extra`"),
            std::string::npos);
  EXPECT_NE(read_error<zc::ContextRevoke>(R"({"grantPath":"p","extra":1})").find("unknown field `extra`"),
            std::string::npos);
  EXPECT_NE(read_error<zc::ApprovalRevoke>(R"({"turnId":"u"})").find("missing field `ruleId`"), std::string::npos);
  EXPECT_NE(read_error<zc::ApprovalRevoke>(R"({"ruleId":"r","turnId":"u"})").find("missing field `threadId`"),
            std::string::npos);
  EXPECT_NE(read_error<zc::ContextRevoke>("{}").find("missing field `grantPath`"), std::string::npos);
  EXPECT_NE(read_error<zc::ContextRevoke>(R"({"grantPath":null})").find("invalid type: null"), std::string::npos);
}

TEST(ApprovalRule, WritesFiveMembersWithTheActionLast) {
  zc::ApprovalRule rule{"rule-1", "t", "u", "abc", {}};
  // The command action writes cwd_alias in snake case, unlike the camel-case keys around it, and
  // structuredAction is written after the four plain strings.
  rule.structured_action.value = ze::StructuredAction::Command{{"make", "test"}, "repo"};
  EXPECT_EQ(write(rule),
            R"({"id":"rule-1","threadId":"t","turnId":"u","actionHash":"abc",)"
            R"("structuredAction":{"kind":"command","argv":["make","test"],"cwd_alias":"repo"}})");
  zc::ApprovalRule copy = rule;
  EXPECT_EQ(copy, rule);
  EXPECT_EQ(write(copy), write(rule));
}

TEST(ApprovalCommands, RoundTripBuiltRecords) {
  // Every name in the decision table is round-tripped, so a decision added to EnumNames is covered
  // without editing this test. The quote in the hash checks escaping.
  for (const auto& [decision, name] : zj::EnumNames<ApprovalDecision>::names) {
    zc::ApprovalResolve r{"ap", "h\"", decision};
    auto back = zj::read_text<zc::ApprovalResolve>(write(r));
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, r);
  }
  // A control byte here and a non-ASCII UTF-8 sequence in the path below must survive escaping on
  // write and read back equal.
  zc::ApprovalRevoke revoke{"r\x01", "t", "u"};
  auto revoke_back = zj::read_text<zc::ApprovalRevoke>(write(revoke));
  ASSERT_TRUE(revoke_back.has_value());
  EXPECT_EQ(*revoke_back, revoke);
  zc::ContextRevoke context{"/p\xC3\xA9"};
  auto context_back = zj::read_text<zc::ContextRevoke>(write(context));
  ASSERT_TRUE(context_back.has_value());
  EXPECT_EQ(*context_back, context);
}

/*
 * Tests the JSON reading and writing of the zark::events records through the zark::json helpers.
 * Most cases read an input text, write it back and compare the result with a canonical text. That
 * fixes the output member order, the alternate input spellings that are accepted, and the dropping
 * of unknown members and null optionals. Refusal tables search the description returned by
 * read_error for an expected substring. The action binding tests fix the exact bytes that are
 * hashed and the resulting hash, so changes to the escaping or to the action writer show up here.
 */
#include "zark/events.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "zark/commands.hpp"

namespace zj = zark::json;
namespace ze = zark::events;
using zark::commands::ApprovalDecision;

namespace {

using record_test::read_error;

// Any failed write is recorded as a test failure. The "<invalid>" fallback only keeps the later
// comparisons running, so they fail visibly instead of stopping.
template <class T>
std::string write(const T& v) {
  auto text = zj::to_text(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("<invalid>");
}

// Reports only whether reading succeeds, for checks where the exact error text does not matter.
template <class T>
bool reads(std::string_view text) {
  return zj::read_text<T>(text).has_value();
}

// Reads `in`, writes it back as `out`, and reads `out` back to an equal record.
template <class T>
void expect_rewrite(std::string_view in, std::string_view out) {
  // Attaches the input text to every failure reported by the checks below, so a failing table row
  // can be identified.
  SCOPED_TRACE(std::string(in));
  auto r = zj::read_text<T>(in);
  // An ASSERT inside a void helper returns only from this helper, so the caller's loop still goes
  // on to the next case.
  ASSERT_TRUE(r.has_value()) << r.error().description;
  EXPECT_EQ(write(*r), out);
  auto again = zj::read_text<T>(out);
  ASSERT_TRUE(again.has_value()) << again.error().description;
  // Reading the canonical text must give the same record as reading the original input, so the
  // input's spelling and member order carry no meaning.
  EXPECT_EQ(*again, *r);
}

// Starts from a built record instead of from text. The record must survive write then read, and
// writing the result again must reproduce the same text, which shows the output is stable.
template <class T>
void expect_round_trip(const T& v) {
  std::string text = write(v);
  auto r = zj::read_text<T>(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().description;
  EXPECT_EQ(*r, v) << text;
  EXPECT_EQ(write(*r), text);
}

// Only the path is set; the four {} leave the optional members empty, and the binding tests expect
// those members to be left out of the written object.
ze::StructuredAction file_write(std::string path) {
  ze::StructuredAction a;
  a.value = ze::StructuredAction::FileWrite{std::move(path), {}, {}, {}, {}};
  return a;
}

}  // namespace

// ------------------------------------------------------------ structured actions

TEST(StructuredAction, ReadsEachVariantAndWritesKindFirstInTableOrder) {
  // Each row pairs an input with its canonical output: kind comes first, then the variant's
  // members in their declared order. command keeps snake_case cwd_alias on output, while
  // file_write and network accept either spelling and write camelCase. Null optionals and members
  // that do not belong to the variant, such as argv on a file_write, are dropped.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"({"cwd_alias":"repo","argv":["git","status"],"kind":"command"})",
       R"({"kind":"command","argv":["git","status"],"cwd_alias":"repo"})"},
      {R"({"kind":"command","argv":[],"cwd_alias":""})", R"({"kind":"command","argv":[],"cwd_alias":""})"},
      {R"({"kind":"file_write","pathAlias":"a.txt"})", R"({"kind":"file_write","pathAlias":"a.txt"})"},
      {R"({"kind":"file_write","pathAlias":"a.txt","unifiedDiff":null})",
       R"({"kind":"file_write","pathAlias":"a.txt"})"},
      {R"({"change_kind":"modify","recovery_id":"r1","diff_digest":"d","unified_diff":"@@","path_alias":"a","kind":"file_write"})",
       R"({"kind":"file_write","pathAlias":"a","unifiedDiff":"@@","diffDigest":"d","recoveryId":"r1","changeKind":"modify"})"},
      {R"({"kind":"file_write","pathAlias":"a","argv":1,"extra":{"x":[1]}})",
       R"({"kind":"file_write","pathAlias":"a"})"},
      {R"({"kind":"network","destination_alias":"example.org"})",
       R"({"kind":"network","destinationAlias":"example.org"})"},
      {R"({"destinationAlias":"example.org","kind":"network"})",
       R"({"kind":"network","destinationAlias":"example.org"})"},
      {R"({"summary":"s","category":"file_delete","kind":"other"})",
       R"({"kind":"other","category":"file_delete","summary":"s"})"},
  };
  for (const auto& c : cases) expect_rewrite<ze::StructuredAction>(c.in, c.out);
}

TEST(StructuredAction, RefusesBadTagsAndDuplicateMembers) {
  // Only a key part of each message is pinned, since the error text is searched as a substring.
  // The kind tag is matched case-sensitively and must be a string. Giving both spellings of one
  // member is a duplicate even when one of them is null. command accepts only cwd_alias, and an
  // array or a bare string in place of an object is refused.
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {R"({"pathAlias":"a"})", "missing field `kind`"},
      {R"({"kind":"file_delete","pathAlias":"a"})", "unknown variant"},
      {R"({"kind":"File_write","pathAlias":"a"})", "unknown variant"},
      {R"({"kind":null,"pathAlias":"a"})", "invalid type"},
      {R"({"kind":true})", "invalid type"},
      {R"({"kind":["command"]})", "invalid type"},
      {R"({"kind":"network","destinationAlias":"a","kind":"network"})", "duplicate field `kind`"},
      {R"({"kind":"network","destinationAlias":"a","destination_alias":"b"})", "duplicate field"},
      {R"({"kind":"file_write","path_alias":"a","pathAlias":"a"})", "duplicate field"},
      {R"({"kind":"file_write","pathAlias":"a","unifiedDiff":"x","unified_diff":null})", "duplicate field"},
      {R"({"kind":"command","argv":["a"],"cwdAlias":"repo"})", "missing field `cwd_alias`"},
      {R"({"kind":"command","argv":[1],"cwd_alias":"repo"})", "invalid type"},
      {R"({"kind":"command","argv":null,"cwd_alias":"repo"})", "invalid type"},
      {R"({"kind":"file_write"})", "missing field `pathAlias`"},
      {R"({"kind":"file_write","pathAlias":null})", "invalid type"},
      {R"({"kind":"other","summary":"s"})", "missing field `category`"},
      {R"(["command",["a"],"r"])", "invalid type"},
      {R"("command")", "invalid type"},
  };
  for (const auto& c : cases) {
    // read_error returns the failure description for input that is expected not to read.
    std::string e = read_error<ze::StructuredAction>(c.in);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.in << " -> " << e;
  }
}

TEST(StructuredAction, RoundTripsEveryVariant) {
  ze::StructuredAction cmd;
  // The argv entry with a space and the tab in the alias must survive escaping in both directions.
  cmd.value = ze::StructuredAction::Command{{"rm", "-rf", "tmp dir"}, "work\tspace"};
  expect_round_trip(cmd);
  ze::StructuredAction fw;
  // diffDigest is left unset between set members, so the round trip also checks that a gap does
  // not shift the members after it.
  fw.value = ze::StructuredAction::FileWrite{"p", "diff\n", std::nullopt, "rec", "create"};
  expect_round_trip(fw);
  ze::StructuredAction net;
  net.value = ze::StructuredAction::Network{"api.example:443"};
  expect_round_trip(net);
  ze::StructuredAction other;
  other.value = ze::StructuredAction::Other{"publish", "Publish the report"};
  expect_round_trip(other);
}

// ------------------------------------------------------------ binding input

TEST(ActionBinding, GoldenBytesAndDigest) {
  // A quote, a tab, byte 0x01 and a non-ASCII letter: escaped as \" \t
  // \u0001 and the letter written unchanged. These bytes are hashed, so any
  // change to them breaks every stored binding.
  auto action = file_write("src/\"q\t\x01\xC3\xA9.txt");
  // The binding input is a JSON array with no spaces, holding the first text, the action as its
  // own writer produces it, and the last text.
  auto bytes = ze::action_binding_input("0f1e", action, "commit-7");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "[\"0f1e\",{\"kind\":\"file_write\",\"pathAlias\":\"src/\\\"q\\t\\u0001\xC3\xA9.txt\"},\"commit-7\"]");
  // The hash is computed over exactly the bytes checked above and compared as lowercase hex text.
  EXPECT_EQ(ze::action_binding_hash("0f1e", action, "commit-7"),
            "a8a4a84596aefdadbef7e912e6203b35ba6b61e6112db681d95360e70dc6af51");
}

TEST(ActionBinding, EscapesOuterTextsAndKeepsOptionalMembersInOrder) {
  ze::StructuredAction a;
  a.value = ze::StructuredAction::FileWrite{"p", std::nullopt, "dd", "r", std::nullopt};
  EXPECT_EQ(ze::action_binding_input("h\"/\x7F", a, "c\\\r\b\f\n\x1F"),
            "[\"h\\\"/\x7F\",{\"kind\":\"file_write\",\"pathAlias\":\"p\",\"diffDigest\":\"dd\",\"recoveryId\":\"r\"},"
            "\"c\\\\\\r\\b\\f\\n\\u001f\"]");
}

TEST(ActionBinding, RefusesTextsThatAreNotUtf8) {
  // Each of the three texts is validated on its own. The cases are a byte that never occurs in
  // UTF-8, a lead byte with no continuation byte, and a three-byte sequence that UTF-8 forbids.
  // Both the input and the hash are refused.
  EXPECT_FALSE(ze::action_binding_input("h", file_write("a\xFF"), "c").has_value());
  EXPECT_FALSE(ze::action_binding_input("h", file_write("a"), "\xC3").has_value());
  EXPECT_FALSE(ze::action_binding_hash("\xED\xA0\x80", file_write("a"), "c").has_value());
}

// ------------------------------------------------------------ approval events

TEST(ApprovalRequested, ReadsDefaultsAndWritesInTableOrder) {
  // The input is out of order, uses snake_case inside the nested action and carries an unknown
  // member. The output starts with previewComplete false even though the input lacks it, so it
  // defaults to false and is always written. Repeated entries in allowedDecisions are kept as
  // given.
  expect_rewrite<ze::ApprovalRequested>(
      R"({"allowedDecisions":["allow_once","deny","deny"],"expiresAt":"2025-01-01T00:00:00Z","actionHash":"ab",)"
      R"("structuredAction":{"kind":"network","destination_alias":"d"},"humanSummary":"Reach d","risk":"critical",)"
      R"("category":"secret_use","approvalId":"ap-1","unknown":[1,{}]})",
      R"({"previewComplete":false,"approvalId":"ap-1","category":"secret_use","risk":"critical","humanSummary":"Reach d",)"
      R"("structuredAction":{"kind":"network","destinationAlias":"d"},"actionHash":"ab",)"
      R"("expiresAt":"2025-01-01T00:00:00Z","allowedDecisions":["allow_once","deny","deny"]})");
  // Empty strings and an empty decision list are accepted and written back unchanged.
  expect_rewrite<ze::ApprovalRequested>(
      R"({"previewComplete":true,"approvalId":"","category":"file_write","risk":"low","humanSummary":"",)"
      R"("structuredAction":{"kind":"file_write","pathAlias":"a"},"actionHash":"","expiresAt":"","allowedDecisions":[]})",
      R"({"previewComplete":true,"approvalId":"","category":"file_write","risk":"low","humanSummary":"",)"
      R"("structuredAction":{"kind":"file_write","pathAlias":"a"},"actionHash":"","expiresAt":"","allowedDecisions":[]})");
}

TEST(ApprovalRequested, RefusesMissingWrongAndUnknownValues) {
  // A shared ending holding the last four members, so each case varies only the members in front
  // of it.
  const std::string base_tail =
      R"("structuredAction":{"kind":"other","category":"c","summary":"s"},"actionHash":"h","expiresAt":"t","allowedDecisions":["deny"]})";
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({"previewComplete":null,"approvalId":"a","category":"network","risk":"low","humanSummary":"s",)" + base_tail,
       "invalid type"},
      {R"({"category":"network","risk":"low",)" + base_tail, "missing field `approvalId`"},
      {R"({"approvalId":"a","risk":"low",)" + base_tail, "missing field `category`"},
      {R"({"approvalId":"a","category":"network","risk":"low",)" + base_tail, "missing field `humanSummary`"},
      {R"({"approvalId":"a","category":"network","risk":"low","humanSummary":"s"})", "missing field `structuredAction`"},
      {R"({"approvalId":"a","category":"network","risk":"low","humanSummary":"s","structuredAction":{"kind":"other","category":"c","summary":"s"},"expiresAt":"t"})",
       "missing field `actionHash`"},
      {R"({"approvalId":"a","category":"Network","risk":"low","humanSummary":"s",)" + base_tail, "unknown variant"},
      {R"({"approvalId":"a","category":"network","risk":"severe","humanSummary":"s",)" + base_tail, "unknown variant"},
      {R"({"approvalId":"a","category":"network","risk":"low","humanSummary":"s","structuredAction":{"kind":"other","category":"c","summary":"s"},"actionHash":"h","expiresAt":"t","allowedDecisions":["allow"]})",
       "unknown variant"},
      {R"({"approvalId":"a","category":"network","risk":"low","humanSummary":"s","structuredAction":{"kind":"bogus"},"actionHash":"h","expiresAt":"t","allowedDecisions":[]})",
       "unknown variant"},
      {R"({"approvalId":"a","approvalId":"b","category":"network","risk":"low","humanSummary":"s",)" + base_tail,
       "duplicate field `approvalId`"},
      {R"({"approvalId":"a","category":"network","risk":"low","humanSummary":"s",)" + base_tail + " x",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string e = read_error<ze::ApprovalRequested>(c.in);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.in << " -> " << e;
  }
}

TEST(ApprovalRequested, EveryCategoryAndRiskRoundTrips) {
  ze::ApprovalRequested r;
  r.approval_id = "a";
  r.structured_action = file_write("f");
  // All six decisions are set so that every decision name is also written at least once.
  r.allowed_decisions = {ApprovalDecision::AllowOnce, ApprovalDecision::AllowTurn, ApprovalDecision::AllowSession,
                         ApprovalDecision::AllowPolicyScope, ApprovalDecision::Deny, ApprovalDecision::CancelTurn};
  // Iterates over the name tables themselves, so every category paired with every risk is covered,
  // including any value that is added to a table.
  for (const auto& [category, name] : zj::EnumNames<ze::ApprovalCategory>::names) {
    for (const auto& [risk, risk_name] : zj::EnumNames<ze::Risk>::names) {
      r.category = category;
      r.risk = risk;
      expect_round_trip(r);
      std::string text = write(r);
      // Checks that each value is written under its table name, not only that reading gives it
      // back.
      EXPECT_NE(text.find("\"category\":\"" + std::string(name) + "\""), std::string::npos);
      EXPECT_NE(text.find("\"risk\":\"" + std::string(risk_name) + "\""), std::string::npos);
    }
  }
  // Decisions are written in the list's own order, not sorted or deduplicated.
  EXPECT_NE(write(r).find(R"("allowedDecisions":["allow_once","allow_turn","allow_session","allow_policy_scope","deny","cancel_turn"])"),
            std::string::npos);
}

TEST(ApprovalResolved, ActionHashIsOptional) {
  // An unknown member is dropped even when its value is null.
  expect_rewrite<ze::ApprovalResolved>(R"({"decision":"allow_turn","approvalId":"a","x":null})",
                                       R"({"approvalId":"a","decision":"allow_turn"})");
  // A null actionHash reads as absent and is not written back.
  expect_rewrite<ze::ApprovalResolved>(R"({"approvalId":"a","actionHash":null,"decision":"deny"})",
                                       R"({"approvalId":"a","decision":"deny"})");
  expect_rewrite<ze::ApprovalResolved>(R"({"approvalId":"a","actionHash":"h","decision":"cancel_turn"})",
                                       R"({"approvalId":"a","actionHash":"h","decision":"cancel_turn"})");
  EXPECT_NE(read_error<ze::ApprovalResolved>(R"({"actionHash":"h"})").find("missing field `approvalId`"), std::string::npos);
  EXPECT_NE(read_error<ze::ApprovalResolved>(R"({"approvalId":"a"})").find("missing field `decision`"), std::string::npos);
  // decision has no default, so both null and a wrongly cased name fail.
  EXPECT_FALSE(reads<ze::ApprovalResolved>(R"({"approvalId":"a","decision":null})"));
  EXPECT_FALSE(reads<ze::ApprovalResolved>(R"({"approvalId":"a","decision":"Deny"})"));
}

TEST(ApprovalRequested, ReadsFromAnInMemoryValue) {
  auto text = R"({"approvalId":"a","category":"command","risk":"high","humanSummary":"s",)"
              R"("structuredAction":{"argv":["ls"],"kind":"command","cwd_alias":"w"},"actionHash":"h","expiresAt":"t",)"
              R"("allowedDecisions":["allow_once"]})";
  auto node = zj::parse(text);
  ASSERT_TRUE(node.has_value());
  // Parses the text to a node, converts that to an in-memory value and reads the record from it.
  // Both paths must give equal records, including the nested command action that uses snake_case.
  auto from_value = zj::from_value<ze::ApprovalRequested>(zj::to_value(*node));
  auto from_text = zj::read_text<ze::ApprovalRequested>(text);
  ASSERT_TRUE(from_value.has_value());
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_value, *from_text);
}

// ------------------------------------------------------------ session and runtime status

TEST(StatusEvents, RewriteInTableOrder) {
  // The output runs from selectedVersion to nonceProof whatever the input order, and the unknown
  // member other is dropped.
  expect_rewrite<ze::HostHello>(
      R"({"nonceProof":"np","policyDigest":"pd","effectiveNetworkProfile":"off","capabilities":["turn.create"],)"
      R"("runtimeVersion":"0.152.1","hostVersion":"0.1.0","selectedVersion":"1.1","other":1})",
      R"({"selectedVersion":"1.1","hostVersion":"0.1.0","runtimeVersion":"0.152.1","capabilities":["turn.create"],)"
      R"("effectiveNetworkProfile":"off","policyDigest":"pd","nonceProof":"np"})");
  expect_rewrite<ze::HostHello>(
      R"({"selectedVersion":"","hostVersion":"","runtimeVersion":"","capabilities":[],"effectiveNetworkProfile":"",)"
      R"("policyDigest":"","nonceProof":""})",
      R"({"selectedVersion":"","hostVersion":"","runtimeVersion":"","capabilities":[],"effectiveNetworkProfile":"",)"
      R"("policyDigest":"","nonceProof":""})");
  // sessionId is read without error but is not among the written members, so it disappears on
  // rewrite.
  expect_rewrite<ze::SessionReady>(R"({"sessionId":"s","networkProfile":"n","capabilities":["a","b"],"policyDigest":"p"})",
                                   R"({"policyDigest":"p","capabilities":["a","b"],"networkProfile":"n"})");
  expect_rewrite<ze::RuntimeStatus>(R"({"status":"ready"})", R"({"status":"ready"})");
  // Only status is required. A null detail reads as absent, and the set members are written in the
  // order status, detail, modelKind, modelId.
  expect_rewrite<ze::RuntimeStatus>(R"({"detail":null,"status":"degraded","modelId":"m"})",
                                    R"({"status":"degraded","modelId":"m"})");
  expect_rewrite<ze::RuntimeStatus>(R"({"modelId":"m","modelKind":"local","detail":"d","status":"stopped"})",
                                    R"({"status":"stopped","detail":"d","modelKind":"local","modelId":"m"})");
  expect_rewrite<ze::RuntimeStatus>(R"({"status":"starting"})", R"({"status":"starting"})");
}

TEST(StatusEvents, RefuseMissingNullAndForeignValues) {
  // hello_members and keys are parallel arrays: index i of keys names the member at index i of
  // hello_members.
  const std::string hello_members[] = {R"("selectedVersion":"1.1")", R"("hostVersion":"h")", R"("runtimeVersion":"r")",
                                       R"("capabilities":[])", R"("effectiveNetworkProfile":"e")",
                                       R"("policyDigest":"p")", R"("nonceProof":"n")"};
  const std::string_view keys[] = {"selectedVersion", "hostVersion", "runtimeVersion", "capabilities",
                                   "effectiveNetworkProfile", "policyDigest", "nonceProof"};
  auto object = [](const std::vector<std::string>& members) {
    std::string out = "{";
    // The out.size() > 1 test adds a comma only after the first member, because out holds just "{"
    // until then.
    for (const auto& m : members) out += (out.size() > 1 ? "," : "") + m;
    return out + "}";
  };
  // For each member in turn, one object lacks it and one sets it to null. Both must be refused, so
  // no HostHello member is optional or accepts null.
  for (std::size_t skip = 0; skip < std::size(hello_members); ++skip) {
    std::vector<std::string> missing, nulled;
    for (std::size_t i = 0; i < std::size(hello_members); ++i) {
      if (i != skip) missing.push_back(hello_members[i]);
      nulled.push_back(i == skip ? "\"" + std::string(keys[i]) + "\":null" : hello_members[i]);
    }
    EXPECT_NE(read_error<ze::HostHello>(object(missing)).find("missing field `" + std::string(keys[skip]) + "`"),
              std::string::npos)
        << object(missing);
    EXPECT_NE(read_error<ze::HostHello>(object(nulled)).find("invalid type: null"), std::string::npos)
        << object(nulled);
  }
  // capabilities must be a list of strings; a number inside it is refused.
  EXPECT_FALSE(reads<ze::HostHello>(
      R"({"selectedVersion":"1.1","hostVersion":"h","runtimeVersion":"r","capabilities":[1],"effectiveNetworkProfile":"e","policyDigest":"p","nonceProof":"n"})"));
  EXPECT_NE(read_error<ze::SessionReady>(R"({"policyDigest":"a","policyDigest":"b","capabilities":[],"networkProfile":"n"})")
                .find("duplicate field `policyDigest`"),
            std::string::npos);
  // Duplicates are refused only for known members; a repeated unknown key x still reads.
  EXPECT_TRUE(reads<ze::SessionReady>(R"({"x":1,"x":2,"policyDigest":"a","capabilities":[],"networkProfile":"n"})"));
  // status is matched exactly, with no trimming or case folding. detail must be text when present,
  // and a bare string is not a record.
  for (std::string_view bad : {R"({"status":"Ready"})", R"({"status":"ready "})", R"({"status":1})", R"({"status":null})",
                               R"({})", R"({"detail":"d"})", R"({"status":"ready","detail":5})", R"("ready")"}) {
    EXPECT_FALSE(reads<ze::RuntimeStatus>(bad)) << bad;
  }
}

// ------------------------------------------------------------ turns, messages, activity

TEST(TurnEvents, RewriteInTableOrder) {
  expect_rewrite<ze::ThreadCreated>(R"({"x":[],"threadId":"t"})", R"({"threadId":"t"})");
  expect_rewrite<ze::TurnStarted>(R"({"turnId":"u","threadId":"t"})", R"({"threadId":"t","turnId":"u"})");
  expect_rewrite<ze::MessageDelta>(R"({"text":""})", R"({"text":""})");
  expect_rewrite<ze::MessageCompleted>(R"({"text":"done\n\u00e9"})", "{\"text\":\"done\\n\xC3\xA9\"}");
  // Unlike the enum members elsewhere, kind and state take any text.
  expect_rewrite<ze::TaskActivity>(R"({"state":"weird-state","kind":"never-seen","activityId":"a"})",
                                   R"({"activityId":"a","kind":"never-seen","state":"weird-state"})");
  expect_rewrite<ze::TurnFailed>(R"({"safeMessage":"m","code":"C","turnId":"u","threadId":"t","extra":true})",
                                 R"({"threadId":"t","turnId":"u","code":"C","safeMessage":"m"})");
}

TEST(TurnEvents, FileChangesDefaultEmptyAndAreLeftOutWhenEmpty) {
  // An absent fileChanges and an empty one read the same, and an empty list is left out on output.
  expect_rewrite<ze::TurnCompleted>(R"({"outcome":"completed","turnId":"u","threadId":"t"})",
                                    R"({"threadId":"t","turnId":"u","outcome":"completed"})");
  expect_rewrite<ze::TurnCompleted>(R"({"threadId":"t","turnId":"u","outcome":"completed","fileChanges":[]})",
                                    R"({"threadId":"t","turnId":"u","outcome":"completed"})");
  // Each change is written as displayName, changeKind, diff, then contentSha256 before outputPath.
  // A null contentText and unknown members are dropped, and the changes keep their list order.
  expect_rewrite<ze::TurnCompleted>(
      R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":[)"
      R"({"diff":"d2","changeKind":"delete","displayName":"b","contentSha256":"00"},)"
      R"({"displayName":"a","changeKind":"modify","diff":"d1","outputPath":"out/a","contentText":null,"contentSha256":"ff","x":{}}]})",
      R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":[)"
      R"({"displayName":"b","changeKind":"delete","diff":"d2","contentSha256":"00"},)"
      R"({"displayName":"a","changeKind":"modify","diff":"d1","contentSha256":"ff","outputPath":"out/a"}]})");

  struct Case {
    std::string_view in, error;
  } refused[] = {
      {R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":null})", "invalid type: null"},
      {R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":[{"displayName":"a","diff":"d"}]})",
       "missing field `changeKind`"},
      {R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":[{"displayName":"a","changeKind":"c"}]})",
       "missing field `diff`"},
      {R"({"threadId":"t","turnId":"u","outcome":"o","fileChanges":[1]})", "invalid type"},
      {R"({"threadId":"t","turnId":"u"})", "missing field `outcome`"},
      {R"({"threadId":"t","turnId":"u","turnId":"v","outcome":"o"})", "duplicate field `turnId`"},
      {R"({"activityId":"a","kind":"k"})", "missing field `state`"},
  };
  for (const auto& c : refused) {
    // Rows that mention activityId are read as TaskActivity; every other row is read as
    // TurnCompleted.
    std::string e = c.in.find("activityId") != std::string_view::npos ? read_error<ze::TaskActivity>(c.in)
                                                                       : read_error<ze::TurnCompleted>(c.in);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.in << " -> " << e;
  }
  EXPECT_FALSE(reads<ze::MessageDelta>("{}"));
  EXPECT_FALSE(reads<ze::MessageCompleted>(R"({"text":null})"));
  // safeMessage is required.
  EXPECT_FALSE(reads<ze::TurnFailed>(R"({"threadId":"t","turnId":"u","code":"C"})"));
}

TEST(TurnEvents, PublishedOutputsKeepNoneApartFromEmpty) {
  // Unlike fileChanges, publishedOutputs keeps absent apart from empty. Null reads as absent and
  // is dropped, but an empty list is kept and written.
  expect_rewrite<ze::TurnCompleted>(R"({"threadId":"t","turnId":"u","outcome":"completed","publishedOutputs":null})",
                                    R"({"threadId":"t","turnId":"u","outcome":"completed"})");
  expect_rewrite<ze::TurnCompleted>(R"({"threadId":"t","turnId":"u","outcome":"completed","publishedOutputs":[]})",
                                    R"({"threadId":"t","turnId":"u","outcome":"completed","publishedOutputs":[]})");
  // Each published output is rewritten with outputId first and sha256 last, and sizeBytes is
  // written as a number.
  expect_rewrite<ze::TurnCompleted>(
      R"({"publishedOutputs":[{"sha256":"h","sizeBytes":3,"mimeType":"text/plain","relativePath":"a.txt",)"
      R"("turnId":"u","threadId":"t","outputId":"o"}],"threadId":"t","turnId":"u","outcome":"completed"})",
      R"({"threadId":"t","turnId":"u","outcome":"completed","publishedOutputs":[{"outputId":"o","threadId":"t",)"
      R"("turnId":"u","relativePath":"a.txt","mimeType":"text/plain","sizeBytes":3,"sha256":"h"}]})");
  EXPECT_FALSE(reads<ze::TurnCompleted>(R"({"threadId":"t","turnId":"u","outcome":"o","publishedOutputs":[1]})"));
}

TEST(TurnEvents, RoundTripBuiltRecords) {
  ze::TurnCompleted done{"t", "u", "completed", {}, std::nullopt};
  done.file_changes.push_back({"a\tb", "create", "+x", "x\n", "ab", "out/a"});
  // An empty diff is text rather than absent, and with every optional member unset the change must
  // still round-trip.
  done.file_changes.push_back({"c", "delete", "", std::nullopt, std::nullopt, std::nullopt});
  expect_round_trip(done);
  expect_round_trip(ze::TurnFailed{"t", "u", "RUNTIME_EXITED", "The runtime stopped."});
  expect_round_trip(ze::TaskActivity{"a", "command", "running"});
  expect_round_trip(ze::HostHello{"1.0", "0.1.0", "0.152.1", {"a", "b"}, "off", "d", "p"});
  expect_round_trip(ze::SessionReady{"d", {}, "n"});
  // The null between two set members must not shift the member written after it.
  expect_round_trip(ze::RuntimeStatus{ze::RuntimeState::Degraded, "slow", std::nullopt, "m"});
  expect_round_trip(ze::ThreadCreated{"t"});
  expect_round_trip(ze::TurnStarted{"t", "u"});
  // A control byte and embedded quotes exercise escaping during the round trip.
  expect_round_trip(ze::MessageDelta{"\x01\"q\""});
  expect_round_trip(ze::MessageCompleted{"end"});
}

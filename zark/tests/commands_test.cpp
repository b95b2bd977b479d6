/*
 * Tests each command record's JSON reader and writer on their own, through the record_test
 * helpers. Round trips read an input text and compare what is written back, which shows each
 * record's fixed key order, its defaults, and which absent members are left out. Refusals compare
 * the reader's full description, line and column included. Some records drop unknown members and
 * others refuse them, naming the keys they expect. The saved subagent list has its own rules
 * (count, name syntax, uniqueness, role length) and a separate writer and reader that must agree
 * with the TurnCreate member; the last tests pin which records offer empty_payload() and how
 * reading replaces a record.
 */
#include "zark/commands.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zc = zark::commands;
namespace zj = zark::json;

namespace {

using record_test::read_error;
using record_test::written;
using record_test::expect_round_trip;
using record_test::read_ok;

// A list of `count` valid saved subagents, named a0, a1, ...
std::string saved_subagents(int count, std::string_view extra = "") {
  // Worked output: saved_subagents(2) gives [{"name":"a0","role":"r"},{"name":"a1","role":"r"}].
  // extra is raw text appended as one more element.
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += R"({"name":"a)" + std::to_string(i) + R"(","role":"r"})";
  }
  if (!extra.empty()) {
    // A comma goes before extra only when generated entries come before it; with count 0, extra is
    // the only element.
    if (count) s += ',';
    s += extra;
  }
  return s + "]";
}

// The text before the list is 45 characters long, so the list's opening bracket is at column 46;
// the exact columns checked below depend on this.
std::string turn_with_subagents(const std::string& list) {
  return R"({"threadId":"t","input":"i","savedSubagents":)" + list + "}";
}

// Matches records with a static empty_payload() that returns the record itself; the static asserts
// below use it to pin which records can stand for an empty command payload.
template <class T>
concept TakesEmptyPayload = requires {
  { T::empty_payload() } -> std::same_as<T>;
};

}  // namespace

// ---------------------------------------------------------------- round trips

TEST(CommandRecords, HandshakeAndSessionRoundTrip) {
  // The second text is the canonical form expected back: ClientHello drops unknown members such as
  // extra and nonce-last order is replaced by its fixed key order.
  expect_round_trip<zc::ClientHello>(
      R"({"nonce":"n","extra":{"x":[1]},"platform":"linux","requestedProfile":"local","appVersion":"2.3","supportedVersions":["1.0","1.1"]})",
      R"({"supportedVersions":["1.0","1.1"],"appVersion":"2.3","platform":"linux","requestedProfile":"local","nonce":"n"})");
  // Empty strings and an empty version list are kept; the reader checks presence and type, not
  // content.
  expect_round_trip<zc::ClientHello>(
      R"({"supportedVersions":[],"appVersion":"","platform":"","requestedProfile":"","nonce":""})",
      R"({"supportedVersions":[],"appVersion":"","platform":"","requestedProfile":"","nonce":""})");
  // HealthCheck accepts unknown and even duplicate keys, since it reads nothing, and writes "{}";
  // other records such as ClientHello refuse a duplicate key.
  expect_round_trip<zc::HealthCheck>(R"({"a":1,"b":{"c":[null]},"a":2})", "{}");
  expect_round_trip<zc::SessionClose>(R"({"reason":"bye"})", "{}");
  // An absent profile defaults to "local", while an explicit empty profile stays "" and is
  // written.
  expect_round_trip<zc::SessionOpen>("{}", R"({"profile":"local"})");
  expect_round_trip<zc::SessionOpen>(R"({"x":1,"profile":""})", R"({"profile":""})");
  expect_round_trip<zc::SessionOpen>(R"({"profile":"cloud"})", R"({"profile":"cloud"})");
}

TEST(CommandRecords, ThreadRoundTrip) {
  expect_round_trip<zc::ThreadCreate>("{}", "{}");
  // Null optional members read as absent and are left out when written.
  expect_round_trip<zc::ThreadCreate>(R"({"title":null,"cwd":null})", "{}");
  expect_round_trip<zc::ThreadCreate>(R"({"cwd":"/w","x":0,"title":"T"})", R"({"title":"T","cwd":"/w"})");
  expect_round_trip<zc::ThreadList>(R"({"limit":null,"cursor":"c"})", R"({"cursor":"c"})");
  // limit holds the 32-bit unsigned maximum without loss; a null limit reads as absent here, while
  // ThreadSearch refuses a null limit.
  expect_round_trip<zc::ThreadList>(R"({"cursor":"c","limit":4294967295})", R"({"limit":4294967295,"cursor":"c"})");

  // taskHistoryOnly defaults to false and is written even then, unlike the optional members, which
  // are left out when absent.
  expect_round_trip<zc::ThreadRead>(R"({"threadId":"t"})", R"({"threadId":"t","taskHistoryOnly":false})");
  // Every optional member is set. The writer puts threadId first and the event replay members
  // last, whatever the input order, and the 64-bit maximum comes back exactly.
  expect_round_trip<zc::ThreadRead>(
      R"({"eventReplayThroughSequence":18446744073709551615,"eventReplayAfterSequence":0,"eventReplayTurnId":"e",)"
      R"("taskActivityBefore":7,"taskActivityTurnId":"a","taskHistoryOnly":true,"taskHistoryBefore":"2026-01-01",)"
      R"("outputManifestTurnId":"m","threadId":"t"})",
      R"({"threadId":"t","outputManifestTurnId":"m","taskHistoryBefore":"2026-01-01","taskHistoryOnly":true,)"
      R"("taskActivityTurnId":"a","taskActivityBefore":7,"eventReplayTurnId":"e","eventReplayAfterSequence":0,)"
      R"("eventReplayThroughSequence":18446744073709551615})");

  expect_round_trip<zc::ThreadRename>(R"({"title":"","threadId":"t"})", R"({"threadId":"t","title":""})");
  expect_round_trip<zc::ThreadDelete>(R"({"threadId":"t","x":true})", R"({"threadId":"t"})");
  expect_round_trip<zc::ThreadTruncate>(R"({"fromMessageId":"m","threadId":"t"})",
                                        R"({"threadId":"t","fromMessageId":"m"})");
  // ThreadSearch writes both members even at their defaults, empty query and limit 0.
  expect_round_trip<zc::ThreadSearch>("{}", R"({"query":"","limit":0})");
  expect_round_trip<zc::ThreadSearch>(R"({"limit":4294967295,"query":"q"})", R"({"query":"q","limit":4294967295})");

  // messages defaults to an empty list and is written even when empty. Each message gains
  // createdAt "" and planOnly false, and the optional questionRequestId, turnId and partial come
  // before id.
  expect_round_trip<zc::ThreadMerge>(R"({"threadId":"t"})", R"({"threadId":"t","messages":[]})");
  expect_round_trip<zc::ThreadMerge>(
      R"({"messages":[{"text":"x","role":"user","id":"m1"},{"id":"m2","role":"assistant","text":"y","partial":true,"turnId":"u"}],"title":"T","threadId":"t"})",
      R"({"threadId":"t","title":"T","messages":[{"id":"m1","role":"user","text":"x","createdAt":"","planOnly":false},)"
      R"({"turnId":"u","partial":true,"id":"m2","role":"assistant","text":"y","createdAt":"","planOnly":false}]})");
}

TEST(CommandRecords, ThreadMessageKeyOrder) {
  // Required id, role and text are followed by createdAt and planOnly, written with their defaults
  // when absent.
  expect_round_trip<zc::ThreadMessage>(R"({"text":"x","role":"user","id":"m"})",
                                       R"({"id":"m","role":"user","text":"x","createdAt":"","planOnly":false})");
  // `partial` false is left out; `planOnly` false is kept.
  expect_round_trip<zc::ThreadMessage>(R"({"partial":false,"planOnly":false,"id":"m","role":"r","text":"t"})",
                                       R"({"id":"m","role":"r","text":"t","createdAt":"","planOnly":false})");
  expect_round_trip<zc::ThreadMessage>(
      R"({"planOnly":true,"createdAt":"2026-01-01T00:00:00Z","text":"t","role":"r","id":"m","partial":true,"turnId":"u","questionRequestId":"q"})",
      R"({"questionRequestId":"q","turnId":"u","partial":true,"id":"m","role":"r","text":"t","createdAt":"2026-01-01T00:00:00Z","planOnly":true})");
  // Explicit null reads as absent for these two optional ids, whereas null for partial, createdAt
  // or planOnly is refused.
  auto m = read_ok<zc::ThreadMessage>(R"({"id":"m","role":"r","text":"t","turnId":null,"questionRequestId":null})");
  EXPECT_FALSE(m.turn_id.has_value());
  EXPECT_FALSE(m.question_request_id.has_value());
}

TEST(CommandRecords, TurnRoundTrip) {
  // A blank thread id and an empty input are taken as text. Empty attachmentPaths, null
  // savedSubagents and null cwd are all left out, and workType is written with its default "ask".
  expect_round_trip<zc::TurnCreate>(R"({"input":"","threadId":" ","attachmentPaths":[],"savedSubagents":null,"cwd":null})",
                                    R"({"threadId":" ","input":"","workType":"ask"})");
  // The written order begins with browserTaskToken and ends with savedSubagents. The unknown
  // member is dropped, and roles keep their surrounding spaces.
  expect_round_trip<zc::TurnCreate>(
      R"({"savedSubagents":[{"role":"reviews","name":"rev-1"},{"name":"b","role":" x "}],"sandboxMode":"workspace-write",)"
      R"("attachmentPaths":["/a","/b"],"workType":"project","cwd":"/w","memoryContextKey":"k","memoryInstructions":"mi",)"
      R"("workflowInstructions":"wi","input":"do it","threadId":"t","browserTaskToken":"tok","unknown":{"a":1}})",
      R"({"browserTaskToken":"tok","threadId":"t","input":"do it","workflowInstructions":"wi","memoryInstructions":"mi",)"
      R"("memoryContextKey":"k","cwd":"/w","workType":"project","attachmentPaths":["/a","/b"],"sandboxMode":"workspace-write",)"
      R"("savedSubagents":[{"name":"rev-1","role":"reviews"},{"name":"b","role":" x "}]})");
  // An empty list of saved subagents is kept apart from none.
  expect_round_trip<zc::TurnCreate>(R"({"threadId":"t","input":"i","savedSubagents":[]})",
                                    R"({"threadId":"t","input":"i","workType":"ask","savedSubagents":[]})");
  // A workType other than the default is written as given.
  expect_round_trip<zc::TurnCreate>(R"({"threadId":"t","input":"i","workType":"do"})",
                                    R"({"threadId":"t","input":"i","workType":"do"})");

  expect_round_trip<zc::SavedSubagent>(R"({"role":"r","name":"a"})", R"({"name":"a","role":"r"})");
  expect_round_trip<zc::TurnInterrupt>(R"({"turnId":"u","threadId":"t","x":1})", R"({"threadId":"t","turnId":"u"})");
  // The escaped quote, backslash, newline and control character are written back with the same
  // escapes, while the non-ASCII character and "/" are written as plain characters.
  expect_round_trip<zc::TurnSteer>(R"({"input":"q\"\\\n\u0001é/","turnId":"u","threadId":"t"})",
                                   R"({"threadId":"t","turnId":"u","input":"q\"\\\n\u0001é/"})");
  // discard defaults to false and is written even then; the optional ids are left out when absent.
  expect_round_trip<zc::TurnResume>("{}", R"({"discard":false})");
  expect_round_trip<zc::TurnResume>(R"({"discard":true})", R"({"discard":true})");
  expect_round_trip<zc::TurnResume>(R"({"discard":false,"turnId":"u","threadId":"t","x":null})",
                                    R"({"threadId":"t","turnId":"u","discard":false})");
}

TEST(CommandRecords, OutputRecoveryEvidenceRoundTrip) {
  expect_round_trip<zc::TaskEvidence>(R"({"turnId":"u","threadId":"t"})", R"({"threadId":"t","turnId":"u"})");
  // RecoveryManage writes every member, filling id, source and sha256 with "" and the counters
  // with 0 when absent, starting with operation.
  expect_round_trip<zc::RecoveryManage>(
      R"({"threadId":"t","operation":"restore","backupRoots":["/b1","/b2"]})",
      R"({"operation":"restore","threadId":"t","id":"","revision":0,"backupRoots":["/b1","/b2"],"fileIndex":0,"source":"","chunk":0,"sha256":""})");
  expect_round_trip<zc::RecoveryManage>(
      R"({"operation":"list","threadId":"t"})",
      R"({"operation":"list","threadId":"t","id":"","revision":0,"backupRoots":[],"fileIndex":0,"source":"","chunk":0,"sha256":""})");
  expect_round_trip<zc::RecoveryManage>(
      R"({"sha256":"h","chunk":18446744073709551615,"source":"s","fileIndex":3,"backupRoots":[],"revision":2,"id":"c","threadId":"t","operation":"o"})",
      R"({"operation":"o","threadId":"t","id":"c","revision":2,"backupRoots":[],"fileIndex":3,"source":"s","chunk":18446744073709551615,"sha256":"h"})");
  // Empty strings are accepted for all three members; the reader has no nonblank rule for them.
  expect_round_trip<zc::OutputCapture>(R"({"relativePath":"","turnId":"","threadId":""})",
                                       R"({"threadId":"","turnId":"","relativePath":""})");
  expect_round_trip<zc::OutputList>(R"({"threadId":"t"})", R"({"threadId":"t"})");
  expect_round_trip<zc::OutputRead>(R"({"chunkIndex":18446744073709551615,"outputId":"o","turnId":"u","threadId":"t"})",
                                    R"({"threadId":"t","turnId":"u","outputId":"o","chunkIndex":18446744073709551615})");
  // sha256 is kept as plain text; the reader does not check its form.
  expect_round_trip<zc::OutputAck>(R"({"sha256":"not hex","outputId":"o","turnId":"u","threadId":"t"})",
                                   R"({"threadId":"t","turnId":"u","outputId":"o","sha256":"not hex"})");
  // OutputReceipt ignores unknown members, nested ones included, while OutputAck and OutputList
  // refuse them.
  expect_round_trip<zc::OutputReceipt>(
      R"({"extra":{"nested":{"a":[1,2]}},"sha256":"h","sizeBytes":12,"mimeType":"text/plain","relativePath":"out/a.txt","turnId":"u","threadId":"t","outputId":"o"})",
      R"({"outputId":"o","threadId":"t","turnId":"u","relativePath":"out/a.txt","mimeType":"text/plain","sizeBytes":12,"sha256":"h"})");
  // A list of receipts reads and writes as a plain JSON array.
  expect_round_trip<std::vector<zc::OutputReceipt>>("[]", "[]");
}

// ------------------------------------------------------------------ refusals

TEST(CommandRecords, Refusals) {
  // Each case pairs a read_error instance for one record with an input and the exact description
  // expected. A missing field is reported at the object's closing brace: {"threadId":"t"} is 16
  // characters and gives column 16. A wrong type is reported at the end of the bad value: in
  // {"profile":1} the 1 is at column 12. One past the 64-bit maximum is read as a floating point
  // number and refused as a u64.
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;
  } cases[] = {
      // Handshake and session.
      {read_error<zc::ClientHello>, "{}", "missing field `supportedVersions` at line 1 column 2"},
      {read_error<zc::ClientHello>, R"({"supportedVersions":[],"nonce":"n","platform":"p"})",
       "missing field `appVersion` at line 1 column 51"},
      {read_error<zc::ClientHello>, R"({"supportedVersions":"1.1"})",
       "invalid type: string, expected a sequence at line 1 column 26"},
      {read_error<zc::ClientHello>, R"({"supportedVersions":["1.1",1.1]})",
       "invalid type: floating point, expected a string at line 1 column 31"},
      {read_error<zc::ClientHello>, R"({"appVersion":null})", "invalid type: null, expected a string at line 1 column 18"},
      {read_error<zc::ClientHello>, R"({"nonce":"a","nonce":"a"})", "duplicate field `nonce` at line 1 column 24"},
      {read_error<zc::ClientHello>, "", "EOF while parsing a value at line 1 column 0"},
      {read_error<zc::ClientHello>, "null", "invalid type: null, expected an object at line 1 column 4"},
      {read_error<zc::ClientHello>, R"([["1.1"],"a","p","r","n"])",
       "invalid type: sequence, expected an object at line 1 column 25"},
      {read_error<zc::HealthCheck>, R"("ok")", "invalid type: string, expected an object at line 1 column 4"},
      {read_error<zc::HealthCheck>, "[]", "invalid type: sequence, expected an object at line 1 column 2"},
      {read_error<zc::SessionClose>, "true", "invalid type: boolean, expected an object at line 1 column 4"},
      {read_error<zc::SessionOpen>, R"({"profile":null})", "invalid type: null, expected a string at line 1 column 15"},
      {read_error<zc::SessionOpen>, R"({"profile":1})", "invalid type: integer, expected a string at line 1 column 12"},

      // Threads.
      {read_error<zc::ThreadCreate>, R"({"title":5})", "invalid type: integer, expected a string at line 1 column 10"},
      {read_error<zc::ThreadList>, R"({"limit":-1})", "invalid value: integer, expected u32 at line 1 column 11"},
      {read_error<zc::ThreadList>, R"({"limit":2.0})", "invalid type: floating point, expected u32 at line 1 column 12"},
      {read_error<zc::ThreadRead>, "{}", "missing field `threadId` at line 1 column 2"},
      {read_error<zc::ThreadRead>, "null", "invalid type: null, expected an object at line 1 column 4"},
      {read_error<zc::ThreadRead>, R"({"threadId":"t","taskHistoryOnly":null})",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {read_error<zc::ThreadRead>, R"({"threadId":"t","eventReplayAfterSequence":-1})",
       "invalid value: integer, expected u64 at line 1 column 45"},
      {read_error<zc::ThreadRead>, R"({"threadId":"t","eventReplayAfterSequence":"5"})",
       "invalid type: string, expected u64 at line 1 column 46"},
      {read_error<zc::ThreadRead>, R"({"threadId":"t","taskHistoryBefore":5})",
       "invalid type: integer, expected a string at line 1 column 37"},
      {read_error<zc::ThreadRead>, R"({"threadId":"t","taskActivityBefore":"5"})",
       "invalid type: string, expected u64 at line 1 column 40"},
      {read_error<zc::ThreadRename>, R"({"threadId":"t"})", "missing field `title` at line 1 column 16"},
      {read_error<zc::ThreadDelete>, R"({"threadId":"t","threadId":"t"})",
       "duplicate field `threadId` at line 1 column 30"},
      {read_error<zc::ThreadTruncate>, R"({"threadId":"t"})", "missing field `fromMessageId` at line 1 column 16"},
      {read_error<zc::ThreadMerge>, R"({"threadId":"t","messages":null})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {read_error<zc::ThreadMerge>, R"({"threadId":"t","messages":[{"id":"a","role":"r","text":"x"},{"id":"b","role":"r"}]})",
       "missing field `text` at line 1 column 82"},
      {read_error<zc::ThreadMerge>, R"({"threadId":"t","messages":[1]})",
       "invalid type: integer, expected an object at line 1 column 29"},
      {read_error<zc::ThreadMessage>, R"({"planOnly":true})", "missing field `id` at line 1 column 17"},
      {read_error<zc::ThreadMessage>, R"({"id":"m"})", "missing field `role` at line 1 column 10"},
      {read_error<zc::ThreadMessage>, R"({"id":"m","role":"r","text":"t","partial":null})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {read_error<zc::ThreadMessage>, R"({"id":"m","role":"r","text":"t","createdAt":null})",
       "invalid type: null, expected a string at line 1 column 48"},
      {read_error<zc::ThreadMessage>, R"({"id":"m","role":"r","text":"t","planOnly":null})",
       "invalid type: null, expected a boolean at line 1 column 47"},
      {read_error<zc::ThreadSearch>, R"({"limit":4294967296})",
       "invalid value: integer, expected u32 at line 1 column 19"},
      {read_error<zc::ThreadSearch>, R"({"query":null})", "invalid type: null, expected a string at line 1 column 13"},
      {read_error<zc::ThreadSearch>, R"({"limit":null})", "invalid type: null, expected u32 at line 1 column 13"},

      // Turns.
      {read_error<zc::TurnCreate>, R"({"threadId":"t"})", "missing field `input` at line 1 column 16"},
      {read_error<zc::TurnCreate>, R"({"input":"i"})", "missing field `threadId` at line 1 column 13"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","threadId":"t","input":"i"})",
       "duplicate field `threadId` at line 1 column 30"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","workType":null})",
       "invalid type: null, expected a string at line 1 column 43"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","workType":"Ask"})",
       "unknown variant, expected one of `ask`, `do`, `project` at line 1 column 44"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","workType":0})",
       "invalid type: integer, expected a string at line 1 column 40"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","workType":{"ask":null}})",
       "invalid type: map, expected a string at line 1 column 51"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","attachmentPaths":null})",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {read_error<zc::TurnCreate>, R"({"threadId":"t","input":"i","attachmentPaths":["/a",7]})",
       "invalid type: integer, expected a string at line 1 column 53"},
      {read_error<zc::TurnInterrupt>, R"({"threadId":"t"})", "missing field `turnId` at line 1 column 16"},
      {read_error<zc::TurnSteer>, R"({"threadId":"t","turnId":"u","input":"i","extra":1})",
       "unknown field `extra`, expected one of `threadId`, `turnId`, `input` at line 1 column 50"},
      {read_error<zc::TurnSteer>, R"({"threadId":"t","turnId":"u"})", "missing field `input` at line 1 column 29"},
      {read_error<zc::TurnResume>, R"({"discard":null})", "invalid type: null, expected a boolean at line 1 column 15"},

      // Outputs, recovery, evidence: unknown keys name the expected ones.
      {read_error<zc::OutputList>, "{}", "missing field `threadId` at line 1 column 2"},
      {read_error<zc::OutputList>, R"({"threadId":null})", "invalid type: null, expected a string at line 1 column 16"},
      {read_error<zc::OutputList>, R"({"threadId":"t","turnId":"u"})",
       "unknown field `turnId`, expected `threadId` at line 1 column 28"},
      {read_error<zc::OutputCapture>, R"({"ThreadId":"t"})",
       "unknown field `ThreadId`, expected one of `threadId`, `turnId`, `relativePath` at line 1 column 15"},
      {read_error<zc::OutputRead>, R"({"threadId":"t","turnId":"u","outputId":"o","chunkIndex":-1})",
       "invalid value: integer, expected u64 at line 1 column 59"},
      {read_error<zc::OutputRead>, R"({"threadId":"t","turnId":"u","outputId":"o","chunkIndex":1.5})",
       "invalid type: floating point, expected u64 at line 1 column 60"},
      {read_error<zc::OutputRead>, R"({"threadId":"t","turnId":"u","outputId":"o","chunkIndex":"1"})",
       "invalid type: string, expected u64 at line 1 column 60"},
      {read_error<zc::OutputRead>, R"({"threadId":"t","turnId":"u","outputId":"o","chunkIndex":18446744073709551616})",
       "invalid type: floating point, expected u64 at line 1 column 77"},
      {read_error<zc::OutputRead>, R"({"threadId":"t","turnId":"u","outputId":"o"})",
       "missing field `chunkIndex` at line 1 column 44"},
      {read_error<zc::OutputAck>, R"({"threadId":"t","turnId":"u","outputId":"o","sha256":"h","size":1})",
       "unknown field `size`, expected one of `threadId`, `turnId`, `outputId`, `sha256` at line 1 column 65"},
      {read_error<zc::TaskEvidence>, R"({"threadId":"t","threadId":"t","turnId":"u"})",
       "duplicate field `threadId` at line 1 column 30"},
      {read_error<zc::TaskEvidence>, R"({"threadId":"t","turnId":"u","x":null})",
       "unknown field `x`, expected one of `threadId`, `turnId` at line 1 column 37"},
      {read_error<zc::RecoveryManage>, R"({"threadId":"t"})", "missing field `operation` at line 1 column 16"},
      {read_error<zc::RecoveryManage>, R"({"operation":"o"})", "missing field `threadId` at line 1 column 17"},
      {read_error<zc::RecoveryManage>, R"({"operation":"o","threadId":"t","backupRoots":null})",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {read_error<zc::RecoveryManage>, R"({"operation":"o","threadId":"t","revision":null})",
       "invalid type: null, expected u64 at line 1 column 47"},
      {read_error<zc::RecoveryManage>, R"({"operation":"o","threadId":"t","fileIndex":-1})",
       "invalid value: integer, expected u64 at line 1 column 46"},
      {read_error<zc::RecoveryManage>, R"({"operation":"o","threadId":"t","force":true})",
       "unknown field `force`, expected one of `operation`, `threadId`, `id`, `revision`, `backupRoots`, `fileIndex`, "
       "`source`, `chunk`, `sha256` at line 1 column 44"},
      {read_error<zc::OutputReceipt>,
       R"({"outputId":"o","threadId":"t","turnId":"u","relativePath":"p","mimeType":"m","sizeBytes":1})",
       "missing field `sha256` at line 1 column 92"},
      {read_error<zc::OutputReceipt>,
       R"({"outputId":"o","threadId":"t","turnId":"u","relativePath":"p","mimeType":"m","sizeBytes":"1","sha256":"h"})",
       "invalid type: string, expected u64 at line 1 column 93"},
  };
  // The whole description is compared, so a change in wording, key order in the expected list, or
  // position breaks the case.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(CommandRecords, SavedSubagentListRules) {
  // Wraps each list into a TurnCreate payload and returns the reader's description, or "<ok>" when
  // it reads.
  auto read = [](const std::string& list) { return read_error<zc::TurnCreate>(turn_with_subagents(list)); };
  // The table checks how each description starts; two exact ones follow it.
  const std::string names_repeat = saved_subagents(24, R"({"name":"a0","role":"r"})");
  struct Case {
    std::string list;
    std::string_view error;  // "<ok>" or the start of the description
  } cases[] = {
      {saved_subagents(24), "<ok>"},
      {saved_subagents(25), "too many saved subagents at "},
      // The count is tested before uniqueness.
      {names_repeat, "too many saved subagents at "},
      // Every entry is validated before the count.
      {saved_subagents(24, R"({"name":"Bad","role":"r"})"), "saved subagent name is invalid at "},
      {saved_subagents(1, R"({"name":"a0","role":"other"})"), "saved subagent names must be unique at "},
      {saved_subagents(1, R"({"name":"a1","role":"r","model":"m"})"),
       "unknown field `model`, expected one of `name`, `role` at "},
      {saved_subagents(0, R"({"name":"a","role":" \t "})"), "string must be nonblank and within bounds at "},
      {saved_subagents(0, R"({"name":"a","role":")" + std::string(2001, 'r') + "\"}"),
       "string must be nonblank and within bounds at "},
      {saved_subagents(0, R"({"name":"a","role":")" + std::string(2000, 'r') + "\"}"), "<ok>"},
      {saved_subagents(0, R"({"role":"r"})"), "missing field `name` at "},
      {saved_subagents(0, R"({"name":"a","name":"a","role":"r"})"), "duplicate field `name` at "},
      {saved_subagents(0, "null"), "invalid type: null, expected an object at "},
      {"{}", "invalid type: map, expected a sequence at "},
  };
  for (const auto& c : cases) {
    std::string got = read(c.list);
    // Only the start of the description is compared, so the positions, which vary with each list's
    // length, are left out here; for "<ok>" the start is the whole answer.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.list.substr(0, 120);
  }
  // Worked column: the 45-character prefix plus a 51-character list with two entries ends at
  // column 96, the list's closing bracket, so list-level rules are reported there and not at the
  // repeated entry.
  EXPECT_EQ(read(saved_subagents(1, R"({"name":"a0","role":"r"})")),
            "saved subagent names must be unique at line 1 column 96");
  // Ten entries a0 to a9 of 24 characters, fifteen entries a10 to a24 of 25, 24 commas and two
  // brackets make 641; adding the 45-character prefix gives 686, again the closing bracket.
  EXPECT_EQ(read(saved_subagents(25)), "too many saved subagents at line 1 column 686");

  // Names compare as exact bytes, and a name may end in a hyphen.
  auto ok = read_ok<zc::TurnCreate>(
      turn_with_subagents(R"([{"name":"ab","role":"r"},{"name":"ab-","role":"r"},{"name":"a--b","role":"r"}])"));
  ASSERT_TRUE(ok.saved_subagents.has_value());
  EXPECT_EQ(ok.saved_subagents->size(), 3u);
  EXPECT_EQ(ok.saved_subagents->at(1).name, "ab-");
  // A null list reads as absent, while [] reads as a present empty list.
  EXPECT_FALSE(read_ok<zc::TurnCreate>(turn_with_subagents("null")).saved_subagents.has_value());
  EXPECT_EQ(read_ok<zc::TurnCreate>(turn_with_subagents("[]")).saved_subagents, std::vector<zc::SavedSubagent>{});
}

TEST(CommandRecords, SavedSubagentListWriter) {
  EXPECT_EQ(zc::write_saved_subagents({}), "[]");
  // The role holds quotes and a newline, so the writer's escaping and both readers' unescaping are
  // tested.
  std::vector<zc::SavedSubagent> list = {{"rev", "Reviews \"diffs\"\n"}, {"b-2", "é"}};
  auto text = zc::write_saved_subagents(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"name":"rev","role":"Reviews \"diffs\"\n"},{"name":"b-2","role":"é"}])");
  // What the list writer makes reads back through the member reader.
  auto turn = read_ok<zc::TurnCreate>(turn_with_subagents(*text));
  EXPECT_EQ(turn.saved_subagents, list);
  // And through the profile-list reader of the subagent tool server.
  EXPECT_EQ(zc::read_saved_subagents(*text), list);
  EXPECT_EQ(zc::read_saved_subagents("[]"), std::vector<zc::SavedSubagent>{});
  // A lone 0xFF byte is not valid UTF-8, so the writer returns no value.
  EXPECT_FALSE(zc::write_saved_subagents({{"a", std::string("\xff")}}).has_value());
}

TEST(CommandRecords, BrowserTaskTokenNeverComesBackInAnError) {
  const std::string_view secret = "tok-7f3a-SECRET";
  // Each payload fails for a different reason while carrying the token: a wrong threadId type, a
  // duplicate token key, a token of the wrong type, a missing input, and the token reused as a
  // saved subagent name.
  const std::string payloads[] = {
      R"({"browserTaskToken":"tok-7f3a-SECRET","threadId":5,"input":"i"})",
      R"({"browserTaskToken":"tok-7f3a-SECRET","browserTaskToken":"tok-7f3a-SECRET","threadId":"t","input":"i"})",
      R"({"browserTaskToken":["tok-7f3a-SECRET"],"threadId":"t","input":"i"})",
      R"({"browserTaskToken":"tok-7f3a-SECRET","threadId":"t"})",
      R"({"browserTaskToken":"tok-7f3a-SECRET","threadId":"t","input":"i","savedSubagents":[{"name":"tok-7f3a-SECRET","role":"r"}]})",
  };
  for (const auto& p : payloads) {
    std::string e = read_error<zc::TurnCreate>(p);
    // Each payload must be refused, and its description must not contain the token's text.
    EXPECT_NE(e, "<ok>") << p;
    EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
  // A rejected unknown key is named, its value never.
  std::string e = read_error<zc::TurnSteer>(R"({"threadId":"t","turnId":"u","input":"i","browserTaskToken":"tok-7f3a-SECRET"})");
  // TurnSteer refuses unknown keys; its description names the key but must not quote the key's
  // value.
  EXPECT_EQ(e.find(secret), std::string::npos) << e;
}

// ---------------------------------------------------------------- defaults

TEST(CommandRecords, DefaultsAndEmptyPayloadValues) {
  // An object without `profile` and an empty payload differ.
  EXPECT_EQ(read_ok<zc::SessionOpen>("{}").profile, "local");
  // empty_payload gives an empty profile, unlike the "local" default that reading an object gives.
  EXPECT_EQ(zc::SessionOpen::empty_payload().profile, "");
  EXPECT_EQ(written(zc::SessionOpen::empty_payload()), R"({"profile":""})");

  EXPECT_EQ(written(zc::HealthCheck::empty_payload()), "{}");
  EXPECT_EQ(written(zc::SessionClose::empty_payload()), "{}");
  EXPECT_EQ(written(zc::ThreadCreate::empty_payload()), "{}");
  EXPECT_EQ(written(zc::ThreadList::empty_payload()), "{}");
  EXPECT_EQ(written(zc::ThreadSearch::empty_payload()), R"({"query":"","limit":0})");
  // For ThreadSearch and TurnResume, reading "{}" equals the empty payload, so the two paths
  // agree; for SessionOpen they differ.
  EXPECT_EQ(read_ok<zc::ThreadSearch>("{}"), zc::ThreadSearch::empty_payload());
  EXPECT_EQ(written(zc::TurnResume::empty_payload()), R"({"discard":false})");
  EXPECT_EQ(read_ok<zc::TurnResume>("{}"), zc::TurnResume::empty_payload());

  // These are the seven records with empty_payload, the same seven types the catalogue test
  // accepts with an empty payload.
  static_assert(TakesEmptyPayload<zc::HealthCheck> && TakesEmptyPayload<zc::SessionOpen> &&
                TakesEmptyPayload<zc::SessionClose> && TakesEmptyPayload<zc::ThreadCreate> &&
                TakesEmptyPayload<zc::ThreadList> && TakesEmptyPayload<zc::ThreadSearch> &&
                TakesEmptyPayload<zc::TurnResume>);
  // None of the records listed here offer empty_payload, so an empty payload for their command
  // types cannot read.
  static_assert(!TakesEmptyPayload<zc::ClientHello> && !TakesEmptyPayload<zc::ThreadRead> &&
                !TakesEmptyPayload<zc::ThreadRename> && !TakesEmptyPayload<zc::ThreadDelete> &&
                !TakesEmptyPayload<zc::ThreadTruncate> && !TakesEmptyPayload<zc::ThreadMerge> &&
                !TakesEmptyPayload<zc::TurnCreate> && !TakesEmptyPayload<zc::TurnInterrupt> &&
                !TakesEmptyPayload<zc::TurnSteer> && !TakesEmptyPayload<zc::TaskEvidence> &&
                !TakesEmptyPayload<zc::RecoveryManage> && !TakesEmptyPayload<zc::OutputCapture> &&
                !TakesEmptyPayload<zc::OutputList> && !TakesEmptyPayload<zc::OutputRead> &&
                !TakesEmptyPayload<zc::OutputAck>);

  // A minimal TurnCreate has work type Ask, no attachments, and every optional member absent.
  auto turn = read_ok<zc::TurnCreate>(R"({"threadId":"t","input":"i"})");
  EXPECT_EQ(turn.work_type, zc::WorkType::Ask);
  EXPECT_TRUE(turn.attachment_paths.empty());
  EXPECT_FALSE(turn.saved_subagents || turn.browser_task_token || turn.workflow_instructions ||
               turn.memory_instructions || turn.memory_context_key || turn.cwd || turn.sandbox_mode);

  // A minimal ThreadRead has taskHistoryOnly false and all seven optional members absent.
  auto read = read_ok<zc::ThreadRead>(R"({"threadId":"t"})");
  EXPECT_FALSE(read.task_history_only);
  EXPECT_FALSE(read.output_manifest_turn_id || read.task_history_before || read.task_activity_turn_id ||
               read.task_activity_before || read.event_replay_turn_id || read.event_replay_after_sequence ||
               read.event_replay_through_sequence);
}

TEST(CommandRecords, ReadingReplacesTheWholeRecord) {
  // Defaults do not depend on what the target held, and a failed read leaves
  // it as it was.
  zc::SessionOpen open{"cloud"};
  auto doc = zj::parse("{}");
  ASSERT_TRUE(doc);
  // read_value fills an existing record from a parsed document and reports whether it succeeded.
  ASSERT_TRUE(zc::read_value(*doc, open));
  // The default "local" replaces the earlier "cloud", so defaults are applied even when the target
  // already held a value.
  EXPECT_EQ(open.profile, "local");

  zc::TurnCreate turn;
  turn.thread_id = "kept";
  turn.work_type = zc::WorkType::Do;
  auto bad = zj::parse(R"({"threadId":"new","input":"i","workType":"nope"})");
  ASSERT_TRUE(bad);
  // threadId comes before the bad workType in the text, yet "kept" survives, so no member is
  // assigned part-way through a failed read.
  EXPECT_FALSE(zc::read_value(*bad, turn));
  EXPECT_EQ(turn.thread_id, "kept");
  EXPECT_EQ(turn.work_type, zc::WorkType::Do);
}

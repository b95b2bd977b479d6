/*
 * Checks that response records and each ResponsePayload alternative write exact JSON text through
 * zark::json: key order, which empty or unset members are dropped or kept, and how nested records
 * appear. Fixture builders such as message() and receipt() each come with the exact text they must
 * produce, and cat splices those texts into larger expected strings. The thread.read tests compare
 * the generic writer with zc::to_json_bytes. The payload test also checks each type_name() and
 * records which variant indices were exercised, so an alternative with no case fails.
 */
#include "zark/responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zj = zark::json;
using R = zc::ResponsePayload;

namespace {

// A failed write becomes "<invalid>" through value_or, so it shows up as a mismatch against the
// expected text.
template <class T>
std::string written(const T& v) {
  return zj::to_text(v).value_or("<invalid>");
}

// kMessage shows that planOnly, never set here, is still written as false after createdAt.
zc::ThreadMessage message() {
  zc::ThreadMessage m;
  m.id = "m1";
  m.role = "assistant";
  m.text = "hi";
  m.created_at = "2026-01-01T00:00:00Z";
  return m;
}
constexpr const char* kMessage = R"({"id":"m1","role":"assistant","text":"hi","createdAt":"2026-01-01T00:00:00Z","planOnly":false})";

// Positional initialisation follows the key order in kReceipt: outputId, threadId, turnId,
// relativePath, mimeType, sizeBytes, sha256.
zc::OutputReceipt receipt() { return {"o1", "th1", "tu1", "r.pdf", "application/pdf", 10, "s"}; }
constexpr const char* kReceipt =
    R"({"outputId":"o1","threadId":"th1","turnId":"tu1","relativePath":"r.pdf","mimeType":"application/pdf","sizeBytes":10,"sha256":"s"})";

// The three {} members are omitted from kChild, while {"done"} appears as finalText. Completed is
// written as the lowercase string "completed".
ze::SubagentLifecycle child() { return {"c1", "rev", ze::SubagentStatus::Completed, 1, 2, {}, {"done"}, {}}; }
constexpr const char* kChild =
    R"({"childId":"c1","agentName":"rev","status":"completed","createdAt":1,"updatedAt":2,"finalText":"done"})";

// The Network alternative is written as an object whose "kind" is "network", with the host under
// destinationAlias.
zc::ApprovalRule rule() {
  return {"r1", "th1", "tu1", "ah", ze::StructuredAction{ze::StructuredAction::Network{"example.org"}}};
}
constexpr const char* kRule =
    R"({"id":"r1","threadId":"th1","turnId":"tu1","actionHash":"ah","structuredAction":{"kind":"network","destinationAlias":"example.org"}})";

// Only some members are set. kApproval shows that previewComplete, category and risk are still
// written from members left untouched here, and that the Command action carries argv and its cwd
// alias.
ze::ApprovalRequested approval() {
  ze::ApprovalRequested a;
  a.approval_id = "ap1";
  a.human_summary = "Run";
  a.structured_action = ze::StructuredAction{ze::StructuredAction::Command{{"ls"}, "ws"}};
  a.action_hash = "ah";
  a.expires_at = "e";
  a.allowed_decisions = {zc::ApprovalDecision::Deny};
  return a;
}
constexpr const char* kApproval =
    R"({"previewComplete":false,"approvalId":"ap1","category":"command","risk":"low","humanSummary":"Run","structuredAction":{"kind":"command","argv":["ls"],"cwd_alias":"ws"},"actionHash":"ah","expiresAt":"e","allowedDecisions":["deny"]})";

// Only thread_id is set, which is the minimal thread.read response used in the payload table.
zc::ThreadReadResponse bare_read() {
  zc::ThreadReadResponse r;
  r.thread_id = "th1";
  return r;
}

// Joins fixture texts with literal fragments so nested expectations reuse kMessage, kReceipt,
// kRule and kApproval verbatim.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

}  // namespace

// ----------------------------------------------------------- thread.read

TEST(ThreadReadResponse, BareResponseHasOnlyThreadIdAndMessages) {
  zc::ThreadReadResponse r;
  r.thread_id = "th1";
  EXPECT_EQ(written(r), R"({"threadId":"th1","messages":[]})");
  // The dedicated byte writer must produce exactly what the generic JSON writer produces.
  EXPECT_EQ(zc::to_json_bytes(r), written(r));

  // recoveryRequired is absent while false. Once true, it is written between threadId and
  // messages. messages is written even when empty.
  r.recovery_required = true;
  EXPECT_EQ(written(r), R"({"threadId":"th1","recoveryRequired":true,"messages":[]})");
}

// Each member is tested alone on a response holding only threadId, so one case's key cannot hide
// another's absence rule.
TEST(ThreadReadResponse, EachMemberFollowsItsOwnAbsenceRule) {
  struct Case {
    const char* name;
    void (*fill)(zc::ThreadReadResponse&);
    std::string expected;
  };
  // Presence is decided by the optional, not by emptiness. An emplaced empty outputs list is
  // written as [], an empty title as "", and a zero cursor as 0. An empty replay writes all four
  // keys. In a bare task run, steps is kept as [] while the empty failureCode, activities and
  // activityNext are dropped.
  const Case cases[] = {
      {"empty published outputs are kept", [](zc::ThreadReadResponse& r) { r.published_outputs.emplace(); },
       R"({"threadId":"th1","messages":[],"publishedOutputs":[]})"},
      {"empty title is written", [](zc::ThreadReadResponse& r) { r.title = ""; },
       R"({"threadId":"th1","title":"","messages":[]})"},
      {"cursors", [](zc::ThreadReadResponse& r) {
         r.task_history_next = "h";
         r.task_activity_turn_id = "tu";
         r.task_activity_next = 0;
       },
       R"({"threadId":"th1","messages":[],"taskHistoryNext":"h","taskActivityTurnId":"tu","taskActivityNext":0})"},
      {"empty replay keeps all four keys", [](zc::ThreadReadResponse& r) { r.event_replay.emplace(); },
       R"({"threadId":"th1","messages":[],"eventReplay":{"events":[],"nextSequence":0,"highWaterSequence":0,"hasMore":false}})"},
      {"bare task run", [](zc::ThreadReadResponse& r) { r.task_run = zc::ThreadTaskRun{{}, "tu", "running", false, {}, {}, {}}; },
       R"({"threadId":"th1","messages":[],"taskRun":{"turnId":"tu","state":"running","planOnly":false,"steps":[]}})"},
  };
  // A fresh response per case keeps an earlier fill from leaking into later expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zc::ThreadReadResponse r;
    r.thread_id = "th1";
    c.fill(r);
    EXPECT_EQ(written(r), c.expected);
  }
}

TEST(ThreadReadResponse, FullResponseInTableOrder) {
  zc::ThreadReadResponse r;
  // Assigned first only to show that assignment order is irrelevant. The writer's fixed order
  // places pendingUserQuestion ahead of threadId anyway.
  r.pending_user_question = zark::questions::QuestionRequested{"rq", "qh", {}, "e", "t"};
  r.thread_id = "th1";
  r.recovery_required = true;
  r.title = "T";
  r.messages = {message()};
  // Fields are failureCode, turnId, state, planOnly, steps, activities and activityNext (6). The
  // same run is used for taskRun and in taskRuns, so run_text appears twice in the expected text.
  zc::ThreadTaskRun run{"E_FAIL", "tu1", "failed", true, {{"started", "a1"}, {"failed", "a2"}},
                        {{7, "a3", "act1", "command", "done"}}, 6};
  r.task_run = run;
  r.published_outputs = std::vector{receipt()};
  r.task_runs = {run};
  r.task_history_next = "h";
  r.task_activity_turn_id = "tu1";
  r.task_activities = {{8, "a4", "act2", "search", "running"}};
  r.task_activity_next = 7;
  r.approval_rules = {rule()};
  r.pending_approvals = {approval()};
  // A replayed payload is written as held, its member order included.
  r.event_replay = zc::EventReplay{{{"m9", "turn.started", "ts", 3, R"({"z":1,"a":[true,null]})"}}, 4, 9, true};

  // Unlike the bare case, failureCode leads here and activities and activityNext are written
  // because they are non-empty.
  const std::string run_text =
      R"({"failureCode":"E_FAIL","turnId":"tu1","state":"failed","planOnly":true,"steps":[{"state":"started","at":"a1"},{"state":"failed","at":"a2"}],"activities":[{"sequence":7,"at":"a3","activityId":"act1","kind":"command","state":"done"}],"activityNext":6})";
  // Built from fixture texts in the writer's order, from pendingUserQuestion through eventReplay.
  // The replayed payload keeps "z" before "a", just as it was stored.
  const std::string expected = cat({
      R"({"pendingUserQuestion":{"requestId":"rq","questionHash":"qh","questions":[],"expiresAt":"e","text":"t"},)",
      R"("threadId":"th1","recoveryRequired":true,"title":"T","messages":[)", kMessage, R"(],"taskRun":)", run_text,
      R"(,"publishedOutputs":[)", kReceipt, R"(],"taskRuns":[)", run_text,
      R"(],"taskHistoryNext":"h","taskActivityTurnId":"tu1","taskActivities":[{"sequence":8,"at":"a4","activityId":"act2","kind":"search","state":"running"}],"taskActivityNext":7,"approvalRules":[)",
      kRule, R"(],"pendingApprovals":[)", kApproval,
      R"(],"eventReplay":{"events":[{"messageId":"m9","type":"turn.started","timestamp":"ts","sequence":3,"payload":{"z":1,"a":[true,null]}}],"nextSequence":4,"highWaterSequence":9,"hasMore":true}})",
  });
  EXPECT_EQ(written(r), expected);
  // The standalone bytes are the bytes inside the response.
  EXPECT_EQ(zc::to_json_bytes(r), expected);
  // Wrapping the response in a payload writes the same object with no envelope. The type travels
  // separately through type_name().
  EXPECT_EQ(written(R{R::ThreadRead{r}}), expected);

  // 0xC3 alone is an incomplete UTF-8 sequence, so the byte writer must refuse the whole response
  // rather than emit it.
  r.title = "\xC3";
  EXPECT_FALSE(zc::to_json_bytes(r));
}

// ------------------------------------------------- lists, search, turns

TEST(ResponseRecords, SummariesHitsAndTurnResponses) {
  // title is optional here: {} drops the key and a value writes it last.
  EXPECT_EQ(written(zc::ThreadSummary{"th1", "c", "u", {}}), R"({"threadId":"th1","createdAt":"c","updatedAt":"u"})");
  EXPECT_EQ(written(zc::ThreadSummary{"th1", "c", "u", "T"}),
            R"({"threadId":"th1","createdAt":"c","updatedAt":"u","title":"T"})");
  // Two absence rules in one record. title follows its optional, so "" is still written, while
  // messageId and snippet are dropped when empty.
  EXPECT_EQ(written(zc::ThreadSearchHit{"th1", {}, "", ""}), R"({"threadId":"th1"})");
  EXPECT_EQ(written(zc::ThreadSearchHit{"th1", "", "", ""}), R"({"threadId":"th1","title":""})");
  EXPECT_EQ(written(zc::ThreadSearchHit{"th1", "T", "m1", "…x…"}),
            R"({"threadId":"th1","title":"T","messageId":"m1","snippet":"…x…"})");
  // memoryContextReset is optional, so an explicit false is written while {} omits the key.
  EXPECT_EQ(written(zc::TurnCreateResponse{"th1", "tu1", {}}), R"({"threadId":"th1","turnId":"tu1"})");
  EXPECT_EQ(written(zc::TurnCreateResponse{"th1", "tu1", false}),
            R"({"threadId":"th1","turnId":"tu1","memoryContextReset":false})");
}

// ------------------------------------------------------ response payloads

TEST(ResponsePayload, EveryVariantWritesItsObjectUnderItsType) {
  // Shared by TurnCreate and TurnSteer, which must write identical text.
  zc::TurnCreateResponse turn{"th1", "tu1", true};
  const char* turn_text = R"({"threadId":"th1","turnId":"tu1","memoryContextReset":true})";
  // Keys are inserted zeta then alpha, but the expected text lists alpha first. Object keys held
  // in a Value are written sorted, unlike the replay payload above, which keeps its stored order.
  zj::Value recovery = zj::Value::object();
  recovery["zeta"] = "z";
  recovery["alpha"] = zj::Value::array({1, -2});
  zark::ZarkError error = zark::ZarkError::make("X_Y", zark::ErrorCategory::Storage, false, "m");

  struct Case {
    R payload;
    std::string type;
    std::string text;
  };
  // Notable cases: an empty RecoveryManage writes null, and 4294967295 must be written exactly. An
  // empty subagent transcript and an unset approval rule drop their keys, while OutputCapture
  // writes the bare receipt.
  const Case cases[] = {
      {R{R::QuestionReply{{"rq", "qh", "answered", "m1", "t"}}}, "task.question.reply",
       R"({"requestId":"rq","questionHash":"qh","status":"answered","messageId":"m1","text":"t"})"},
      {R{R::TaskEvidence{"th1", "tu1", false, {}}}, "task.evidence",
       R"({"threadId":"th1","turnId":"tu1","completed":false,"messages":[]})"},
      {R{R::TaskEvidence{"th1", "tu1", true, {message()}}}, "task.evidence",
       cat({R"({"threadId":"th1","turnId":"tu1","completed":true,"messages":[)", kMessage, "]}"})},
      {R{R::RecoveryManage{recovery}}, "recovery.manage", R"({"alpha":[1,-2],"zeta":"z"})"},
      {R{R::RecoveryManage{zj::Value("ok")}}, "recovery.manage", R"("ok")"},
      {R{R::RecoveryManage{}}, "recovery.manage", "null"},
      {R{R::Error{error}}, "error", R"({"code":"X_Y","category":"storage","retryable":false,"safeMessage":"m"})"},
      {R{R::HealthCheck{true, false}}, "health.check", R"({"ok":true,"handshakeComplete":false})"},
      {R{R::SessionOpen{"s1"}}, "session.open", R"({"sessionId":"s1"})"},
      {R{R::SessionClose{true}}, "session.close", R"({"closed":true})"},
      {R{R::ThreadCreate{"th1"}}, "thread.create", R"({"threadId":"th1"})"},
      {R{R::ThreadList{}}, "thread.list", R"({"threads":[]})"},
      {R{R::ThreadList{{{"th1", "c", "u", {}}}}}, "thread.list",
       R"({"threads":[{"threadId":"th1","createdAt":"c","updatedAt":"u"}]})"},
      {R{R::ThreadRead{bare_read()}}, "thread.read", R"({"threadId":"th1","messages":[]})"},
      {R{R::ThreadRename{"th1", "T"}}, "thread.rename", R"({"threadId":"th1","title":"T"})"},
      {R{R::ThreadDelete{"th1", true}}, "thread.delete", R"({"threadId":"th1","deleted":true})"},
      {R{R::ThreadTruncate{"th1", "m1", false}}, "thread.truncate",
       R"({"threadId":"th1","fromMessageId":"m1","truncated":false})"},
      {R{R::ThreadMerge{"th1", true, 4294967295u}}, "thread.merge",
       R"({"threadId":"th1","created":true,"imported":4294967295})"},
      {R{R::ThreadSearch{"q", {}}}, "thread.search", R"({"query":"q","hits":[]})"},
      {R{R::ThreadSearch{"q", {{"th1", {}, "m", ""}}}}, "thread.search",
       R"({"query":"q","hits":[{"threadId":"th1","messageId":"m"}]})"},
      {R{R::TurnCreate{turn}}, "turn.create", turn_text},
      {R{R::TurnInterrupt{true}}, "turn.interrupt", R"({"accepted":true})"},
      {R{R::TurnSteer{turn}}, "turn.steer", turn_text},
      {R{R::TurnResume{false, false, false, {}, {}, "none", {}}}, "turn.resume",
       R"({"restored":false,"replayed":false,"discarded":false,"outcome":"none"})"},
      {R{R::TurnResume{true, true, false, "th1", "tu1", "resumed", {message()}}}, "turn.resume",
       cat({R"({"restored":true,"replayed":true,"discarded":false,"threadId":"th1","turnId":"tu1","outcome":"resumed","messages":[)",
            kMessage, "]}"})},
      {R{R::SubagentStart{child()}}, "subagent.start", cat({R"({"child":)", kChild, "}"})},
      {R{R::SubagentObserve{child(), {}, 0, false}}, "subagent.observe",
       cat({R"({"child":)", kChild, R"(,"nextSequence":0,"hasMore":false})"})},
      {R{R::SubagentObserve{child(), {{5, "assistant", "x", "c"}}, 6, true}}, "subagent.observe",
       cat({R"({"child":)", kChild,
            R"(,"transcript":[{"sequence":5,"role":"assistant","text":"x","createdAt":"c"}],"nextSequence":6,"hasMore":true})"})},
      {R{R::SubagentStop{false}}, "subagent.stop", R"({"accepted":false})"},
      {R{R::ChildInteractionRespond{true}}, "child.interaction.respond", R"({"accepted":true})"},
      {R{R::ApprovalResolve{"ap1", zc::ApprovalDecision::AllowPolicyScope, {}}}, "approval.resolve",
       R"({"approvalId":"ap1","decision":"allow_policy_scope"})"},
      {R{R::ApprovalResolve{"ap1", zc::ApprovalDecision::AllowSession, rule()}}, "approval.resolve",
       cat({R"({"approvalId":"ap1","decision":"allow_session","rule":)", kRule, "}"})},
      {R{R::ApprovalRevoke{"r1", true}}, "approval.revoke", R"({"ruleId":"r1","revoked":true})"},
      {R{R::ContextRevoke{false}}, "context.revoke", R"({"revoked":false})"},
      {R{R::OutputCapture{receipt()}}, "output.capture", kReceipt},
      {R{R::OutputList{{}, 65536}}, "output.list", R"({"outputs":[],"chunkBytes":65536})"},
      {R{R::OutputList{{receipt()}, 1}}, "output.list", cat({R"({"outputs":[)", kReceipt, R"(],"chunkBytes":1})"})},
      {R{R::OutputRead{"o1", 3, "00ff"}}, "output.read", R"({"outputId":"o1","chunkIndex":3,"hex":"00ff"})"},
      {R{R::OutputAck{"o1", true}}, "output.ack", R"({"outputId":"o1","acknowledged":true})"},
      {R{R::ClientHello{"s1"}}, "client.hello", R"({"sessionId":"s1"})"},
      {R{R::BrowserOpResult{true}}, "browser.op.result", R"({"accepted":true})"},
  };
  // One flag per alternative of R::value. The variant's own size is used, so adding an alternative
  // without a case fails the final loop.
  std::vector<bool> seen(std::variant_size_v<decltype(R::value)>);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // type_name() must give the wire name independently of the written object.
    EXPECT_EQ(c.payload.type_name(), c.type);
    EXPECT_EQ(written(c.payload), c.text);
    seen[c.payload.value.index()] = true;
  }
  // Names each alternative index that no case exercised.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " untested";
}

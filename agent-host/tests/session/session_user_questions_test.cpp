// User questions as the session keeps them: acceptance, the question events
// and their journal, replies, closing and expiry, in a session of this
// process with a scripted runtime and a clock that the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "user_questions.hpp"
#include "recovery.hpp"
#include "session_rig.hpp"

using nlohmann::json;
using session_rig::Rig;
using N = adapter::RuntimeNotice;
namespace zc = zark::commands;
namespace zq = zark::questions;

namespace {

// ------------------------------------------------------------- pure parts

zq::UserQuestion pick_question() {
  zq::UserQuestion q;
  q.id = "q1";
  q.header = "Pick";
  q.question = "Which one?";
  q.options = {{"A", "first", "a"}, {"B", "second", std::nullopt}};
  q.multi_select = true;
  q.custom_input = zq::CustomInput{true};
  return q;
}

// Hashes are lowercase SHA-256 hex over one compact JSON array of thread, turn, request id and the
// question list, in that order, so changing any field, its key order or its escaping changes the
// hash a client must echo back.
TEST(QuestionRecords, HashesAreOverTheExactCompactBytes) {
  const zq::UserQuestion q = pick_question();
  const std::string list =
      R"([{"id":"q1","header":"Pick","question":"Which one?","options":[{"label":"A","description":"first","value":"a"},)"
      R"({"label":"B","description":"second"}],"multiSelect":true,"customInput":true}])";
  // The quote inside "th\"1" comes out escaped as in JSON, which shows the ids are serialized
  // rather than joined as raw text; option B, having no value, is written without a "value" key.
  EXPECT_EQ(session::question_hash("th\"1", "tu", "rq", {q}),
            recovery::sha256_hex(R"(["th\"1","tu","rq",)" + list + "]"));
  // 64 characters is the hex length of a 256-bit digest.
  EXPECT_EQ(session::question_hash("th", "tu", "rq", {q})->size(), 64u);
  // A thread id the JSON encoding refuses yields an empty optional rather than a hash of partial
  // bytes.
  EXPECT_FALSE(session::question_hash(std::string("\xFF"), "tu", "rq", {q}));

  zq::QuestionReply r;
  // The answers are inserted as "b" then "a", but the expected bytes below list "a" first, so map
  // keys come out sorted while the label list keeps its given order "B","A".
  r.answers = {{"b", "2"}, {"a", "1"}};
  r.selected_options = {{"q1", {"B", "A"}}};
  r.custom_text = {{"q1", " x "}};
  // The answer hash covers the array [answers, selectedOptions, customText]; custom text is hashed
  // untrimmed, spaces included.
  EXPECT_EQ(session::answer_hash(r),
            recovery::sha256_hex(R"([{"a":"1","b":"2"},{"q1":["B","A"]},{"q1":" x "}])"));
  r = {};
  // An empty reply still hashes three empty objects, so every reply has a defined hash.
  EXPECT_EQ(session::answer_hash(r), recovery::sha256_hex("[{},{},{}]"));
}

TEST(QuestionRecords, RichRepliesAndSummaries) {
  zq::QuestionReply r;
  // A reply counts as rich when it has no plain answers or when it carries any selected options or
  // custom text.
  EXPECT_TRUE(session::is_rich_reply(r));  // no answers at all
  r.answers = {{"q1", "x"}};
  EXPECT_FALSE(session::is_rich_reply(r));
  r.custom_text = {{"q1", "y"}};
  EXPECT_TRUE(session::is_rich_reply(r));
  r.custom_text.clear();
  // An entry with an empty label list still makes the reply rich; presence, not content, decides.
  r.selected_options = {{"q1", {}}};
  EXPECT_TRUE(session::is_rich_reply(r));

  zq::UserQuestion q2 = pick_question();
  q2.id = "q2";
  q2.header = "Second";
  zq::UserQuestion q3 = pick_question();
  q3.id = "q3";
  q3.header = "Third";
  const std::vector<zq::UserQuestion> qs = {pick_question(), q2, q3};
  // The summary follows the question list order, not the map order, joins "header: answer" pairs
  // with a blank line and skips questions with no answer, here q2.
  EXPECT_EQ(session::answer_summary(qs, std::map<std::string, std::string>{{"q3", "three"}, {"q1", "one"}}),
            "Pick: one\n\nThird: three");
  using NA = zq::NormalizedQuestionAnswer;
  // Each normalized answer is the chosen labels plus optional custom text.
  const std::map<std::string, NA> rich = {
      {"q1", NA{{"B", "A"}, std::string("typed")}}, {"q2", NA{{}, std::string("only text")}}, {"q3", NA{{"A"}, ""}}};
  // Labels keep their given order and are comma-joined, then the text follows; an empty string for
  // q3 adds nothing, and no labels leaves only the text.
  EXPECT_EQ(session::answer_summary(qs, rich), "Pick: B, A, typed\n\nSecond: only text\n\nThird: A");
}

TEST(QuestionRecords, LegacyProjectionDropsOnlyTheNewFields) {
  // Fields in order: request id, question hash, questions, expiry and the display text.
  zq::QuestionRequested r{"rq", "hash", {pick_question()}, "2026-01-01T00:00:00Z", "Which one?"};
  const zq::QuestionRequested legacy = session::project_legacy_request(r);
  // The legacy form drops the option value, multiSelect and customInput and leaves every other
  // byte as the full form would write it.
  EXPECT_EQ(zark::json::to_text(legacy).value_or(""),
            R"({"requestId":"rq","questionHash":"hash","questions":[{"id":"q1","header":"Pick","question":"Which one?",)"
            R"("options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]}],)"
            R"("expiresAt":"2026-01-01T00:00:00Z","text":"Which one?"})");
}

// --------------------------------------------------------- in a session

const std::string kQuestionJson =
    R"({"id":"q1","header":"Pick","question":"Which one?","options":[{"label":"A","description":"first","value":"a"},{"label":"B","description":"second"}],"multiSelect":false})";

// Builds the JSON-RPC request the scripted runtime sends for a question; the thread "rt-thread"
// and default turn "rt-turn" are the runtime ids the session must map onto its own turn.
std::string question_request(int id, const std::string& turn = "rt-turn") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"item/tool/requestUserInput","params":{"threadId":"rt-thread","turnId":")" + turn +
         R"(","questions":[)" + kQuestionJson + "]}}";
}

// A runtime that takes every "turn/interrupt" at once.
std::vector<std::string> interrupts(const json& line) {
  // Echoes the request id with an empty result so an interrupt the session sends completes; every
  // other line gets no answer.
  if (line.value("method", "") == "turn/interrupt") return {json({{"id", line["id"]}, {"result", json::object()}}).dump()};
  return {};
}

// A missing "type" becomes "", so a frame of unexpected shape still shows up in the compared
// sequence.
std::vector<std::string> types_of(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// A clock the test moves; read from the session's threads.
struct TestClock {
  // The offset sits behind a shared_ptr so the lambda given to the session holds its own
  // reference, and it is atomic because the session reads it from its threads while the test
  // writes it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  // The base is fixed once, so the session's time moves only through advance(), never with the
  // wall clock.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  void install(session::Session& s) const {
    // Replaces the session's question clock; every deadline and expiry check in these tests reads
    // this function.
    session::SessionTestAccess::set_question_clock(
        s, [offset = offset_s, base = base] { return base + std::chrono::seconds(offset->load()); });
  }
  void advance(std::int64_t seconds) const { *offset_s += seconds; }
};

class QuestionSession {
 public:
  // Version "1.1" is the default so the full question form is shown; the version and clock are set
  // before the turn starts, and every question asked later binds to that turn.
  explicit QuestionSession(std::string version = "1.1", fake_runtime::Runtime::Answer answer = interrupts)
      : rig(std::move(answer)) {
    session::SessionTestAccess::set_protocol_version(rig.session(), std::move(version));
    clock.install(rig.session());
    turn = rig.start_turn();
  }

  // The runtime asks; the session handles the notice. The client's frames
  // are left for the test.
  void ask(int rpc_id, const std::string& runtime_turn = "rt-turn") {
    // The runtime's line only queues; forward_next_notice makes the session handle it, and the
    // ASSERT stops the test if nothing was handled.
    rig.runtime().send(question_request(rpc_id, runtime_turn));
    ASSERT_TRUE(rig.forward_next_notice());
  }
  // The "task.question.requested" that one ask showed.
  json ask_shown(int rpc_id) {
    ask(rpc_id);
    // Returns null JSON when no frame came, so callers fail on their field checks instead of
    // reading a missing frame.
    auto f = rig.frame();
    EXPECT_TRUE(f);
    if (!f) return json();
    EXPECT_EQ((*f)["type"], "task.question.requested");
    return *f;
  }

  session::SessionResult<> command(zc::CommandPayload payload, std::optional<std::string> thread,
                                   std::optional<std::string> turn_id) {
    // The envelope's thread and turn are set apart from the payload so a case can make the two
    // disagree.
    auto h = zark::EnvelopeHeader::make(zark::MessageKind::Command, std::string(payload.type_name()), "session-0001");
    h.thread_id = std::move(thread);
    h.turn_id = std::move(turn_id);
    return rig.run(rig.session().on_command(h, std::move(payload)));
  }
  // A reply that echoes the shown request id and question hash and answers only q1 in plain text.
  zq::QuestionReply plain_reply(const json& requested, std::string answer = "A") const {
    zq::QuestionReply r;
    r.thread_id = std::string(session_rig::kThread);
    r.turn_id = turn;
    r.request_id = requested["payload"]["requestId"];
    r.question_hash = requested["payload"]["questionHash"];
    r.answers = {{"q1", std::move(answer)}};
    return r;
  }
  // Sends a reply with the envelope scoped to the turn; the frames it caused.
  std::vector<json> reply(const zq::QuestionReply& r) {
    // The command is expected to succeed even when the reply is refused; a refusal arrives as an
    // error frame among the drained frames.
    EXPECT_TRUE(command(zc::CommandPayload{r}, r.thread_id, r.turn_id));
    return rig.drain();
  }
  std::vector<std::string> runtime_lines() { return rig.runtime().lines(); }

  Rig rig;
  TestClock clock;
  std::string turn;
};

TEST(SessionQuestions, ShownJournalledAnsweredAndResent) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  const json& p = requested["payload"];
  EXPECT_EQ(requested["threadId"], session_rig::kThread);
  EXPECT_EQ(requested["turnId"], s.turn);
  // Sequence 1: the question is the turn's first event after its start.
  EXPECT_EQ(requested["sequence"], 1);
  EXPECT_EQ(requested["policyVersion"], s.rig.policy_digest());
  EXPECT_EQ(p["text"], "Which one?");
  EXPECT_EQ(p["questions"][0]["options"][0]["value"], "a");  // "1.1" gets the full form
  const std::string request_id = p["requestId"];
  auto asked = zark::json::read_text<zq::UserQuestion>(kQuestionJson);
  ASSERT_TRUE(asked);
  EXPECT_EQ(p["questionHash"], *session::question_hash(session_rig::kThread, s.turn, request_id, {*asked}));
  // Both sides are RFC 3339 UTC text of the same layout, so comparing the first 19 characters as
  // strings orders them to the second.
  EXPECT_GT(p["expiresAt"].get<std::string>(), zark::ids::now_rfc3339().substr(0, 19));

  // The padded answer is trimmed, as the summary "Pick: A" and the runtime's "A" show.
  const auto frames = s.reply(s.plain_reply(requested, "  A  "));
  // Two events and then the command's own response, whose payload is the answered event's payload.
  ASSERT_EQ(types_of(frames),
            (std::vector<std::string>{"task.question.submitted", "task.question.answered", "task.question.reply"}));
  const json& submitted = frames[0];
  const json& answered = frames[1];
  EXPECT_EQ(submitted["payload"]["status"], "submitted");
  EXPECT_EQ(submitted["payload"]["text"], "Pick: A");
  EXPECT_EQ(submitted["payload"]["messageId"], submitted["messageId"]);
  EXPECT_EQ(answered["payload"]["status"], "answered");
  EXPECT_EQ(answered["payload"]["messageId"], submitted["messageId"]);  // kept from the submitted event
  EXPECT_NE(answered["messageId"], submitted["messageId"]);
  // Sequences go on from the request's 1 with no gap.
  EXPECT_EQ(submitted["sequence"], 2);
  EXPECT_EQ(answered["sequence"], 3);
  EXPECT_EQ(frames[2]["payload"], answered["payload"]);
  // The runtime got the trimmed answer for its own request.
  ASSERT_EQ(s.runtime_lines().size(), 1u);
  // The runtime gets its own rpc id back, each answer wrapped in a list under its question id.
  EXPECT_EQ(json::parse(s.runtime_lines()[0]), json::parse(R"({"id":1,"result":{"answers":{"q1":{"answers":["A"]}}}})"));

  // The journal holds each event under the id it was sent with.
  const auto journal = s.rig.journal(s.turn);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].event_type, "task.question.requested");
  EXPECT_EQ(journal[0].message_id, requested["messageId"]);
  EXPECT_EQ(journal[1].message_id, submitted["messageId"]);
  EXPECT_EQ(journal[2].message_id, answered["messageId"]);

  // The same answer again is answered from the record, with no event and no
  // runtime call; also past the deadline and after the turn ended.
  auto resend = s.plain_reply(requested, "  A  ");
  auto again = s.reply(resend);
  ASSERT_EQ(types_of(again), std::vector<std::string>{"task.question.reply"});
  EXPECT_EQ(again[0]["payload"], answered["payload"]);
  // 601 seconds is past the 600-second window the expiry test measures.
  s.clock.advance(601);
  ASSERT_TRUE(s.rig.notice(session_rig::turn_completed("completed")));
  // An answered question gets no "task.question.closed" when its turn ends.
  EXPECT_EQ(types_of(s.rig.drain()), std::vector<std::string>{"turn.completed"});  // answered: not closed
  again = s.reply(resend);
  ASSERT_EQ(types_of(again), std::vector<std::string>{"task.question.reply"});
  EXPECT_EQ(again[0]["payload"], answered["payload"]);
  // Another answer is refused.
  again = s.reply(s.plain_reply(requested, "B"));
  ASSERT_EQ(again.size(), 1u);
  // A different answer to an answered question is refused, and the runtime line count stays at
  // one.
  EXPECT_EQ(again[0]["payload"]["safeMessage"], "question already submitted");
  EXPECT_EQ(s.runtime_lines().size(), 1u);
  // Three question events plus the turn's end; refused and resent replies add no entry.
  EXPECT_EQ(s.rig.journal(s.turn).size(), 4u);  // and the turn's end
}

TEST(SessionQuestions, EightPerTurnAndOneWaitingAtATime) {
  QuestionSession s;
  for (int i = 1; i <= 8; ++i) {
    const json requested = s.ask_shown(i);
    if (i == 1) {
      // While it waits, any other request of the session is refused.
      s.ask(100);
      EXPECT_TRUE(s.rig.drain().empty());
      ASSERT_TRUE(s.rig.runtime().wait_lines(1));
      EXPECT_EQ(json::parse(s.runtime_lines()[0]),
                json::parse(R"({"id":100,"error":{"code":-32602,"message":"Question unavailable"}})"));
    }
    const auto frames = s.reply(s.plain_reply(requested));
    ASSERT_EQ(types_of(frames).back(), "task.question.reply") << i;
  }
  // Answered records stay held, so eight of them fill the turn's quota.
  EXPECT_EQ(session::SessionTestAccess::pending_questions(s.rig.session()).size(), 8u);
  // With none waiting, a ninth request is still refused, because the limit counts every record of
  // the turn.
  s.ask(9);
  EXPECT_TRUE(s.rig.drain().empty());
  // Ten lines: the first refusal, eight answers and this refusal.
  ASSERT_TRUE(s.rig.runtime().wait_lines(10));
  EXPECT_EQ(json::parse(s.runtime_lines().back()),
            json::parse(R"({"id":9,"error":{"code":-32602,"message":"Question unavailable"}})"));
  EXPECT_EQ(session::SessionTestAccess::pending_questions(s.rig.session()).size(), 8u);
  ASSERT_NE(s.rig.live_turn(), nullptr);  // the turn goes on
}

TEST(SessionQuestions, PruneKeepsTheLiveTurnsRecords) {
  QuestionSession s;
  auto& records = session::SessionTestAccess::pending_questions(s.rig.session());
  auto seeded = [&](const std::string& id, const std::string& turn) {
    session::PendingQuestion q;
    q.request.request_id = id;
    q.thread_id = std::string(session_rig::kThread);
    q.turn_id = turn;
    q.closed = true;
    records.emplace(id, q);
  };
  // 121 closed records of an ended turn plus 7 of the live turn make 128.
  for (int i = 0; i < 121; ++i) seeded("old-" + std::to_string(1000 + i), "ended-turn");
  for (int i = 0; i < 7; ++i) seeded("live-" + std::to_string(i), s.turn);
  ASSERT_EQ(records.size(), 128u);
  const json requested = s.ask_shown(1);
  // Adding the new question pruned every ended-turn record, leaving the 7 live ones plus the new
  // one.
  EXPECT_EQ(records.size(), 8u);
  for (const auto& [id, q] : records) EXPECT_EQ(q.turn_id, s.turn) << id;
  EXPECT_TRUE(records.contains(requested["payload"]["requestId"].get<std::string>()));

  // Below 128 nothing is pruned.
  QuestionSession t;
  auto& few = session::SessionTestAccess::pending_questions(t.rig.session());
  // With 127 held, the new record makes 128 and nothing is dropped.
  for (int i = 0; i < 127; ++i) {
    session::PendingQuestion q;
    q.turn_id = "ended-turn";
    q.closed = true;
    few.emplace("old-" + std::to_string(i), q);
  }
  t.ask_shown(1);
  EXPECT_EQ(few.size(), 128u);
}

TEST(SessionQuestions, ReplyChecksInOrder) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  const zq::QuestionReply good = s.plain_reply(requested);
  struct Case {
    const char* name;
    zq::QuestionReply reply;
    std::optional<std::string> envelope_thread;
    std::optional<std::string> envelope_turn;
    std::string message;
  };
  const std::string thread(session_rig::kThread);
  auto with = [&](auto change) {
    zq::QuestionReply r = good;
    change(r);
    return r;
  };
  // Each case breaks one rule; the case list runs from unknown id through envelope scope, hash and
  // labels to blank or misplaced answers.
  const std::vector<Case> cases = {
      {"unknown request", with([](auto& r) { r.request_id = "nope"; }), thread, s.turn, "question unavailable"},
      {"no envelope turn", good, thread, std::nullopt, "question does not match this task"},
      {"no envelope thread", good, std::nullopt, s.turn, "question does not match this task"},
      {"envelope of another turn", good, thread, "other", "question does not match this task"},
      {"payload of another turn", with([](auto& r) { r.turn_id = "other"; }), thread, "other",
       "question does not match this task"},
      {"other hash", with([](auto& r) { r.question_hash = std::string(64, '0'); }), thread, s.turn,
       "question does not match this task"},
      {"unknown label", with([](auto& r) { r.selected_options = {{"q1", {"C"}}}; }), thread, s.turn,
       "invalid question answer"},
      {"two labels, single select", with([](auto& r) { r.selected_options = {{"q1", {"A", "B"}}}; }), thread, s.turn,
       "invalid question answer"},
      {"blank answer", with([](auto& r) { r.answers = {{"q1", "  "}}; }), thread, s.turn, "answer each question"},
      {"answer to another question", with([](auto& r) { r.answers = {{"q2", "A"}}; }), thread, s.turn,
       "answer each question"},
  };
  for (const Case& c : cases) {
    // Refusal is an error frame, not a failed command, so the loop checks the frame.
    ASSERT_TRUE(s.command(zc::CommandPayload{c.reply}, c.envelope_thread, c.envelope_turn)) << c.name;
    const auto frames = s.rig.drain();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0]["type"], "error") << c.name;
    EXPECT_EQ(frames[0]["payload"]["code"], "INVALID_ENVELOPE") << c.name;
    EXPECT_EQ(frames[0]["payload"]["safeMessage"], c.message) << c.name;
  }
  // Nothing changed: past the deadline, before the tick, it no longer waits.
  s.clock.advance(600);
  auto late = s.reply(good);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["payload"]["safeMessage"], "question no longer waiting");
  // None of the refused replies reached the runtime, and the journal holds only the request.
  EXPECT_TRUE(s.runtime_lines().empty());
  EXPECT_EQ(s.rig.journal(s.turn).size(), 1u);
}

TEST(SessionQuestions, LegacyClientGetsTheOldFormAndPlainRepliesOnly) {
  QuestionSession s("1.0");
  const json requested = s.ask_shown(1);
  EXPECT_EQ(requested["version"], "1.0");
  const json& option = requested["payload"]["questions"][0]["options"][0];
  EXPECT_FALSE(option.contains("value"));
  EXPECT_FALSE(requested["payload"]["questions"][0].contains("multiSelect"));
  // The journal keeps the full form.
  const auto journal = s.rig.journal(s.turn);
  ASSERT_EQ(journal.size(), 1u);
  // The journal stores the full form, and its question hash equals the one the legacy client saw.
  const json stored = json::parse(journal[0].payload);
  EXPECT_EQ(stored["questions"][0]["options"][0]["value"], "a");
  EXPECT_EQ(stored["questions"][0]["multiSelect"], false);
  EXPECT_EQ(stored["questionHash"], requested["payload"]["questionHash"]);

  // No plain answers counts as rich, as does a selection, so both are refused on a "1.0" session.
  zq::QuestionReply empty = s.plain_reply(requested);
  empty.answers.clear();
  zq::QuestionReply rich = s.plain_reply(requested);
  rich.selected_options = {{"q1", {"A"}}};
  for (const auto& r : {empty, rich}) {
    auto frames = s.reply(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["payload"]["safeMessage"], "rich question reply requires ZARK 1.1");
  }
  // The same question still takes a plain answer afterwards; the refusals did not close it.
  const auto frames = s.reply(s.plain_reply(requested));
  EXPECT_EQ(types_of(frames).back(), "task.question.reply");
}

TEST(SessionQuestions, RichReplyOnANewClient) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  zq::QuestionReply r = s.plain_reply(requested);
  r.answers.clear();
  // A selection alone, with no plain answer, is accepted on a "1.1" session.
  r.selected_options = {{"q1", {"B"}}};
  const auto frames = s.reply(r);
  ASSERT_EQ(types_of(frames).back(), "task.question.reply");
  EXPECT_EQ(frames[0]["payload"]["text"], "Pick: B");
  ASSERT_EQ(s.runtime_lines().size(), 1u);
  // The runtime receives the chosen label, as option B has no value.
  EXPECT_EQ(json::parse(s.runtime_lines()[0])["result"]["answers"]["q1"]["answers"], json::array({"B"}));
}

TEST(SessionQuestions, ExpiryClosesTheTurnsQuestionsAndStopsIt) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  // One second short of the window, a sweep leaves the question and the turn alone.
  s.clock.advance(599);
  ASSERT_TRUE(s.rig.run(s.rig.session().expire_user_questions()));
  EXPECT_TRUE(s.rig.drain().empty());
  ASSERT_NE(s.rig.live_turn(), nullptr);

  s.clock.advance(1);
  // The 600th second expires the question, closes it and cancels its turn.
  ASSERT_TRUE(s.rig.run(s.rig.session().expire_user_questions()));
  const auto frames = s.rig.drain();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.question.closed", "turn.completed"}));
  // An expired question has no message, so messageId and text are empty strings.
  EXPECT_EQ(frames[0]["payload"], json({{"requestId", requested["payload"]["requestId"]},
                                        {"questionHash", requested["payload"]["questionHash"]},
                                        {"status", "expired"},
                                        {"messageId", ""},
                                        {"text", ""}}));
  EXPECT_EQ(frames[1]["payload"]["outcome"], "cancelled");
  EXPECT_EQ(s.rig.live_turn(), nullptr);
  // The cancelled turn leaves no crash checkpoint behind.
  EXPECT_FALSE(std::filesystem::exists(s.rig.data_dir() / crash::kCheckpointFile));
  EXPECT_EQ(s.rig.turn_status(), "cancelled");
  ASSERT_TRUE(s.rig.runtime().wait_lines(1));
  EXPECT_EQ(json::parse(s.runtime_lines()[0])["method"], "turn/interrupt");

  // Nothing left to expire; a late reply finds it closed.
  ASSERT_TRUE(s.rig.run(s.rig.session().expire_user_questions()));
  auto late = s.reply(s.plain_reply(requested));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["payload"]["safeMessage"], "question no longer waiting");
}

TEST(SessionQuestions, AnswerTheRuntimeDoesNotTakeStopsTheTurn) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  // The runtime's side of the question is gone, so the answer has nowhere to go.
  s.rig.adapter().pending_questions().clear();
  const auto frames = s.reply(s.plain_reply(requested));
  // The submitted event is sent before the answer is forwarded; the failed delivery then closes
  // the question as unconfirmed, cancels the turn and reports an error.
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.question.submitted", "task.question.closed",
                                                        "turn.completed", "error"}));
  EXPECT_EQ(frames[1]["payload"]["status"], "unconfirmed");
  EXPECT_EQ(frames[2]["payload"]["outcome"], "cancelled");
  EXPECT_EQ(frames[3]["payload"]["code"], "QUESTION_REPLY_UNCONFIRMED");
  EXPECT_EQ(frames[3]["payload"]["category"], "runtime");
  EXPECT_EQ(frames[3]["payload"]["retryable"], false);
  EXPECT_EQ(frames[3]["payload"]["safeMessage"], "The answer could not be confirmed. The task has stopped.");
  EXPECT_EQ(s.rig.live_turn(), nullptr);
  // A submitted record is closed but keeps its status.
  auto again = s.reply(s.plain_reply(requested));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["payload"]["safeMessage"], "question already submitted");
}

TEST(SessionQuestions, TurnEndsCloseOpenQuestions) {
  struct Case {
    const char* name;
    N end;
    std::string status;
    std::string terminal;
  };
  // A completed turn closes its open questions as "closed", a failed one as "interrupted".
  const std::vector<Case> cases = {
      {"completed", session_rig::turn_completed("completed"), "closed", "turn.completed"},
      {"failed", N{N::TurnFailed{"rt-turn", "boom", "It broke."}}, "interrupted", "turn.failed"},
  };
  for (const Case& c : cases) {
    QuestionSession s;
    s.ask_shown(1);
    ASSERT_TRUE(s.rig.notice(c.end)) << c.name;
    const auto frames = s.rig.drain();
    ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.question.closed", c.terminal})) << c.name;
    EXPECT_EQ(frames[0]["payload"]["status"], c.status) << c.name;
    // Sequence 2 shows the close comes right after the request and before the terminal event.
    EXPECT_EQ(frames[0]["sequence"], 2) << c.name;
  }
}

TEST(SessionQuestions, SessionCloseClosesAndForgetsThem) {
  QuestionSession s;
  const json requested = s.ask_shown(1);
  // Closing the session closes open questions as interrupted and forgets every record.
  ASSERT_TRUE(s.command(zc::CommandPayload{zc::SessionClose{}}, std::nullopt, std::nullopt));
  const auto frames = s.rig.drain();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.question.closed", "session.close"}));
  EXPECT_EQ(frames[0]["payload"]["status"], "interrupted");
  EXPECT_TRUE(session::SessionTestAccess::pending_questions(s.rig.session()).empty());
  EXPECT_EQ(s.rig.live_turn(), nullptr);
  // No terminal event is written, so the stored turn status stays "running".
  EXPECT_EQ(s.rig.turn_status(), "running");  // no terminal event, status untouched
}

TEST(SessionQuestions, QuestionThatCannotBeJournalledEndsEvenALocalSession) {
  QuestionSession s;
  // A live turn the journal does not know: its events cannot be appended.
  ASSERT_TRUE(s.rig.notice(session_rig::turn_completed("completed")));
  s.rig.drain();
  // The history file guard is taken here and handed to the LiveTurn, which keeps it.
  auto guard = recovery_history::file_access()->try_read();
  ASSERT_TRUE(guard);
  session::LiveTurn ghost(std::move(*guard));
  ghost.thread_id = std::string(session_rig::kThread);
  // A fresh turn id that the journal has no entry for, so appending its events fails.
  ghost.turn_id = zark::ids::new_message_id();
  ghost.runtime_thread_id = "rt-thread";
  ghost.runtime_turn_id = "rt-turn";
  session::SessionTestAccess::start_turn(s.rig.session(), std::move(ghost));

  s.rig.runtime().send(question_request(1));
  auto result = s.rig.forward_next_notice();
  // A question that cannot be journalled fails the notice with a Store error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), session::SessionError::Store);
  // The question never reached the client, and the turn was asked to stop.
  const auto frames = s.rig.drain();
  // rfind with position 0 is a prefix test; no frame may be a question event.
  for (const json& f : frames) EXPECT_NE(f["type"].get<std::string>().rfind("task.question.", 0), 0u) << f.dump();
  ASSERT_TRUE(s.rig.runtime().wait_lines(1));
  // The turn is stopped through the runtime's interrupt.
  EXPECT_EQ(json::parse(s.runtime_lines()[0])["method"], "turn/interrupt");
}

}  // namespace

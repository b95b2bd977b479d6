/*
 * Tests the user-question support at two levels: parsing of requestUserInput params, the
 * PendingQuestions book that holds asked questions and turns answers into replies, and
 * ended_turn's reading of turn notices. It then runs the same flow through an AppServerAdapter
 * that a fake runtime drives with JSON lines. Helpers build params text around one fixed question.
 * The adapter tests send request lines and wait until the pending count settles before they pull
 * notices and answer or reject.
 */
#include "user_questions.hpp"

#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_runtime.hpp"

namespace {

namespace json = zark::json;
namespace uq = adapter::user_questions;
using adapter::AdapterError;

// One valid question with two options; the label of option index 1, "B", is checked after parsing
// the numeric-id params.
const std::string kQuestion = R"({"id":"q1","header":"Pick","question":"Which one?","options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]})";

// The extra text is spliced in before "questions" and must end with its own comma, e.g.
// R"("isBlocking":false,)" gives
// {"threadId":"th1","turnId":"tu1","isBlocking":false,"questions":[...]}.
std::string params_with(const std::string& questions, const std::string& extra = "") {
  return R"({"threadId":"th1","turnId":"tu1",)" + extra + R"("questions":)" + questions + "}";
}

TEST(UserQuestionsParse, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string params;
    bool accepted;
  };
  // The 200- and 201-byte ids show the id length bound: 200 bytes is accepted, 201 is refused, for
  // thread and turn ids alike.
  const std::string id200(200, 'x'), id201(201, 'x');
  // Unknown members are tolerated at every level, but a member given twice is refused. A question
  // may also be a positional array (six elements accepted, three refused), and four questions in
  // one request are refused.
  const Case cases[] = {
      {"plain", params_with("[" + kQuestion + "]"), true},
      {"thread id of 200 bytes", R"({"threadId":")" + id200 + R"(","turnId":"t","questions":[)" + kQuestion + "]}", true},
      {"thread id of 201 bytes", R"({"threadId":")" + id201 + R"(","turnId":"t","questions":[)" + kQuestion + "]}", false},
      {"turn id of 201 bytes", R"({"threadId":"t","turnId":")" + id201 + R"(","questions":[)" + kQuestion + "]}", false},
      {"empty turn id", R"({"threadId":"t","turnId":"","questions":[)" + kQuestion + "]}", false},
      {"missing thread id", R"({"turnId":"t","questions":[)" + kQuestion + "]}", false},
      {"isBlocking text", params_with("[" + kQuestion + "]", R"("isBlocking":"yes",)"), false},
      {"isBlocking bool", params_with("[" + kQuestion + "]", R"("isBlocking":false,)"), true},
      {"autoResolutionMs 0", params_with("[" + kQuestion + "]", R"("autoResolutionMs":0,)"), false},
      {"autoResolutionMs null", params_with("[" + kQuestion + "]", R"("autoResolutionMs":null,)"), true},
      {"extra params member", params_with("[" + kQuestion + "]", R"("other":{"x":1},)"), true},
      {"isSecret false", params_with(R"([{"id":"q","header":"h","question":"q?","isSecret":false}])"), true},
      {"isSecret true", params_with(R"([{"id":"q","header":"h","question":"q?","isSecret":true}])"), false},
      {"isSecret null", params_with(R"([{"id":"q","header":"h","question":"q?","isSecret":null}])"), false},
      {"options null", params_with(R"([{"id":"q","header":"h","question":"q?","options":null}])"), true},
      {"option without description", params_with(R"([{"id":"q","header":"h","question":"q?","options":[{"label":"A"}]}])"), false},
      {"option extra member", params_with(R"([{"id":"q","header":"h","question":"q?","options":[{"label":"A","description":"d","x":1}]}])"), true},
      {"customInput true", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":true}])"), true},
      {"customInput false", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":false}])"), true},
      {"customInput object", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":{"placeholder":"p","x":2}}])"), true},
      {"customInput empty object", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":{}}])"), true},
      {"customInput text", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":"yes"}])"), false},
      {"customInput number", params_with(R"([{"id":"q","header":"h","question":"q?","customInput":1}])"), false},
      {"question extra member", params_with(R"([{"id":"q","header":"h","question":"q?","extra":[1]}])"), true},
      {"question member twice", params_with(R"([{"id":"q","id":"r","header":"h","question":"q?"}])"), false},
      {"positional question", params_with(R"([["q","h","q?",[["A","d"]],null,true]])"), true},
      {"positional, three elements", params_with(R"([["q","h","q?"]])"), false},
      {"four questions", params_with(R"([{"id":"a","header":"h","question":"q?"},{"id":"b","header":"h","question":"q?"},{"id":"c","header":"h","question":"q?"},{"id":"d","header":"h","question":"q?"}])"), false},
      {"repeated question id", params_with(R"([{"id":"a","header":"h","question":"q?"},{"id":"a","header":"h","question":"q?"}])"), false},
      {"id with a space", params_with(R"([{"id":"a b","header":"h","question":"q?"}])"), false},
      {"questions not an array", params_with(R"({})"), false},
      {"not JSON", "{", false},
  };
  // Only acceptance is compared; streaming the name identifies the failing case.
  for (const auto& c : cases) EXPECT_EQ(uq::parse(c.params).has_value(), c.accepted) << c.name;

  // Numeric thread and turn ids are accepted and kept as their decimal text.
  auto numeric = uq::parse(R"({"threadId":7,"turnId":-3,"questions":[)" + kQuestion + "]}");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->thread_id, "7");
  EXPECT_EQ(numeric->turn_id, "-3");
  ASSERT_EQ(numeric->questions.size(), 1u);
  EXPECT_EQ(numeric->questions[0].options[1].label, "B");
}

TEST(UserQuestionsParse, SizeLimitIsInclusive) {
  const std::string head = R"({"threadId":"th1","turnId":"tu1","questions":[)" + kQuestion + R"(],"pad":")";
  const std::string tail = "\"}";
  // The padding length is the limit minus head and tail, so exact is exactly kMaxParamsBytes long;
  // the "pad" member is an unknown member, which parse ignores.
  std::string exact = head + std::string(uq::kMaxParamsBytes - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), uq::kMaxParamsBytes);
  EXPECT_TRUE(uq::parse(exact));
  // One byte more than the limit is refused.
  std::string over = head + std::string(uq::kMaxParamsBytes + 1 - head.size() - tail.size(), 'p') + tail;
  EXPECT_FALSE(uq::parse(over));
}

// Builds a typed id from JSON text, so a number 7 and a string "7" can be made; the parse result
// is dereferenced unchecked, so the text must be valid JSON.
json::Value id_of(std::string_view text) { return json::to_value(*json::parse(text)); }

TEST(PendingQuestions, LimitAndIdEquality) {
  uq::PendingQuestions book;
  const std::string params = params_with("[" + kQuestion + "]");
  std::vector<std::string> ids;
  // Seven numeric ids, 100 to 106, fill all but one of the book's eight slots.
  for (int i = 0; i < 7; ++i) {
    auto r = book.receive(json::Value(100 + i), params);
    ASSERT_TRUE(r.question_id) << i;
    ids.push_back(*r.question_id);
  }
  // The number 7 and the text "7" are different ids.
  auto number7 = book.receive(id_of("7"), params);
  ASSERT_TRUE(number7.question_id);
  EXPECT_EQ(book.size(), 8u);
  // With eight pending, the ninth request gets an error reply instead of a question id.
  auto ninth = book.receive(id_of(R"("7")"), params);
  ASSERT_TRUE(ninth.reply);
  // The refusal echoes the request id in its own JSON type (the string "7").
  EXPECT_EQ(json::to_text(*ninth.reply).value(), R"({"error":{"code":-32602,"message":"Question unavailable"},"id":"7"})");
  // Answering takes the question out and frees a slot, so the text id "7" now fits.
  ASSERT_TRUE(book.take_answer(ids[0], {{"q1", "A"}}, {}, {}));
  auto text7 = book.receive(id_of(R"("7")"), params);
  ASSERT_TRUE(text7.question_id);
  // A second answer leaves seven pending, below the bound, so the refusals that follow come from
  // the ids being pending, not from a full book.
  ASSERT_TRUE(book.take_answer(ids[1], {{"q1", "A"}}, {}, {}));
  // Either id again, while it is pending, is refused.
  EXPECT_TRUE(book.receive(id_of("7"), params).reply);
  EXPECT_TRUE(book.receive(id_of(R"("7")"), params).reply);
  EXPECT_EQ(book.size(), 7u);
}

TEST(PendingQuestions, AnswerForms) {
  // q1 allows several labels from options A and B plus custom text; q2 has no options and only
  // custom text.
  const std::string two = params_with(
      R"([{"id":"q1","header":"h","question":"q?","multiSelect":true,"customInput":true,"options":[{"label":"A","description":"d"},{"label":"B","description":"d"}]},)"
      R"({"id":"q2","header":"h","question":"q?","customInput":true}])");
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::vector<std::string>> selected;
    std::map<std::string, std::string> custom;
    std::optional<std::string> sent;  // none: Protocol
  };
  // The accepted cases show the reply rules. Plain answers are trimmed (" yes " becomes "yes"),
  // and labels keep the order given ("B","A"). Custom text follows the labels, and blank custom
  // text adds nothing, so q2 gets []. With every map empty, the reply has an empty answers object,
  // yet plain answers that cover only one of the two questions are refused.
  const Case cases[] = {
      {"plain", {{"q1", " yes "}, {"q2", "no"}}, {}, {}, R"({"id":5,"result":{"answers":{"q1":{"answers":["yes"]},"q2":{"answers":["no"]}}}})"},
      {"labels only", {}, {{"q1", {"B", "A"}}}, {}, R"({"id":5,"result":{"answers":{"q1":{"answers":["B","A"]}}}})"},
      {"labels and text", {}, {{"q1", {"A"}}}, {{"q1", "more"}, {"q2", " "}},
       R"({"id":5,"result":{"answers":{"q1":{"answers":["A","more"]},"q2":{"answers":[]}}}})"},
      {"all maps empty", {}, {}, {}, R"({"id":5,"result":{"answers":{}}})"},
      {"plain, one missing", {{"q1", "yes"}}, {}, {}, std::nullopt},
      {"unknown label", {}, {{"q1", {"C"}}}, {}, std::nullopt},
  };
  // A fresh book per case keeps one case's answer from removing the next case's question.
  for (const auto& c : cases) {
    uq::PendingQuestions book;
    // The runtime's request id 5 reappears as "id" in the expected reply.
    auto r = book.receive(json::Value(5), two);
    ASSERT_TRUE(r.question_id) << c.name;
    auto sent = book.take_answer(*r.question_id, c.answers, c.selected, c.custom);
    if (!c.sent) {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error(), AdapterError::Protocol);
      EXPECT_EQ(book.size(), 1u) << c.name << ": a failed answer leaves the question pending";
      continue;
    }
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(json::to_text(*sent).value(), *c.sent) << c.name;
    // The first answer removed the question, so a repeat of the same answer fails with Protocol.
    auto again = book.take_answer(*r.question_id, c.answers, c.selected, c.custom);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AdapterError::Protocol);
  }
}

TEST(PendingQuestions, TurnEndsAreReadLikeNotices) {
  // For turn/completed the turn object's id decides. A turn object without an id yields "" even
  // when turnId is present (next line), and turnId is read, as text, only when there is no turn
  // object.
  EXPECT_EQ(uq::ended_turn("turn/completed", R"({"turn":{"id":"t1","status":"failed"}})"), "t1");
  EXPECT_EQ(uq::ended_turn("turn/completed", R"({"turn":{},"turnId":"t2"})"), "");
  EXPECT_EQ(uq::ended_turn("turn/completed", R"({"turnId":9})"), "9");
  // turn/failed also prefers turn.id over turnId.
  EXPECT_EQ(uq::ended_turn("turn/failed", R"({"turn":{"id":"t1"},"turnId":"t2"})"), "t1");
  EXPECT_EQ(uq::ended_turn("turn/failed", R"({"turnId":"t2"})"), "t2");
  // Unparsable params and methods other than the two turn ends give nullopt.
  EXPECT_EQ(uq::ended_turn("turn/failed", "{"), std::nullopt);
  EXPECT_EQ(uq::ended_turn("turn/started", R"({"turnId":"t2"})"), std::nullopt);
}

// ------------------------------------------------------- through the adapter

std::string request_line(const std::string& id_json, const std::string& turn = "tu1") {
  std::string line = R"({"method":"item/tool/requestUserInput",)";
  // An empty id_json leaves out "id", making the line a notification rather than a request.
  if (!id_json.empty()) line += R"("id":)" + id_json + ",";
  return line + R"("params":{"threadId":"th1","turnId":")" + turn + R"(","questions":[)" + kQuestion + "]}}";
}

// Polls for up to about five seconds in 1 ms steps, since the adapter handles lines on the pool's
// threads.
bool wait_pending(adapter::AppServerAdapter& a, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (a.pending_questions().size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(UserQuestionsAdapter, RequestNoticeAnswerAndTurnEnd) {
  fake_runtime::IoPool pool;
  adapter::TransportOptions options;
  options.omit_jsonrpc = false;  // even towards the mock runtime, replies carry no "jsonrpc"
  fake_runtime::Runtime rt(pool, {}, options);
  auto& a = *rt.adapter;
  rt.send(request_line(""));           // no id: neither notice nor reply
  rt.send(request_line("1"));          // kept
  rt.send(request_line("1"));          // same id while pending: refused
  rt.send(request_line(R"("x")", "tu2"));
  // The id-less request writes nothing, so the first line written is the refusal of the repeated
  // id 1.
  ASSERT_TRUE(rt.wait_lines(1));
  EXPECT_EQ(rt.lines()[0], R"({"error":{"code":-32602,"message":"Question unavailable"},"id":1})");
  // Pending are id 1 for turn tu1 and "x" for turn tu2.
  ASSERT_TRUE(wait_pending(a, 2));

  // Notices arrive in request order, so the first is the tu1 question with id 1.
  auto first = pool.run(a.next_notice());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is<adapter::RuntimeNotice::QuestionRequested>());
  const auto* asked = first->get<adapter::RuntimeNotice::QuestionRequested>();
  EXPECT_EQ(asked->scope.thread_id, "th1");
  EXPECT_EQ(asked->scope.turn_id, "tu1");
  EXPECT_EQ(asked->questions[0].id, "q1");
  const std::string q1 = asked->question_id;
  auto second = pool.run(a.next_notice());
  ASSERT_TRUE(second);
  const std::string q2 = second->get<adapter::RuntimeNotice::QuestionRequested>()->question_id;

  // Only selected labels are given; the reply goes to the runtime under its original id 1.
  auto answered = pool.run(a.answer_question(q1, {}, {{"q1", {"A"}}}, {}));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(rt.wait_lines(2));
  EXPECT_EQ(rt.lines()[1], R"({"id":1,"result":{"answers":{"q1":{"answers":["A"]}}}})");
  auto twice = pool.run(a.answer_question(q1, {{"q1", "A"}}, {}, {}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), AdapterError::Protocol);

  // The end of turn tu2 takes its question with it, before the notice.
  rt.send(R"({"method":"turn/completed","params":{"turn":{"id":"tu2","status":"completed"}}})");
  auto ended = pool.run(a.next_notice());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is<adapter::RuntimeNotice::TurnCompleted>());
  // By the time the TurnCompleted notice is returned, the tu2 question is already gone from the
  // book.
  EXPECT_EQ(a.pending_questions().size(), 0u);
  auto late = pool.run(a.answer_question(q2, {{"q1", "A"}}, {}, {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), AdapterError::Protocol);
  auto late_reject = pool.run(a.reject_question(q2));
  ASSERT_FALSE(late_reject);
  EXPECT_EQ(late_reject.error(), AdapterError::Protocol);
  // The pause lets any late write reach the fake runtime before the line count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rt.lines().size(), 2u) << "nothing written for a question that is gone";
}

TEST(UserQuestionsAdapter, RejectAndEndOfOutput) {
  fake_runtime::IoPool pool;
  fake_runtime::Runtime rt(pool, {});
  auto& a = *rt.adapter;
  rt.send(request_line(R"("r1")"));
  rt.send(request_line(R"("r2")"));
  ASSERT_TRUE(wait_pending(a, 2));
  auto n = pool.run(a.next_notice());
  ASSERT_TRUE(n);
  const std::string q = n->get<adapter::RuntimeNotice::QuestionRequested>()->question_id;
  // Rejecting writes the same -32602 "Question unavailable" error used for refusals, carrying the
  // string id "r1".
  ASSERT_TRUE(pool.run(a.reject_question(q)));
  ASSERT_TRUE(rt.wait_lines(1));
  EXPECT_EQ(rt.lines()[0], R"({"error":{"code":-32602,"message":"Question unavailable"},"id":"r1"})");
  // Ending the runtime's output drops the remaining pending question "r2", so the count falls to
  // zero.
  rt.close_output();
  ASSERT_TRUE(wait_pending(a, 0));
}

}  // namespace

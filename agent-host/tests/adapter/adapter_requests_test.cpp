/*
 * Tests the adapter's request builders and reply parsers against a scripted fake runtime. Each
 * test runs adapter coroutines through an IoPool and a fake_runtime::Runtime, whose responder maps
 * each decoded request to the reply lines it sends back; an empty vector leaves that request
 * unanswered. The tests then read rt.lines(), the requests the adapter wrote, in send order. Every
 * refusal checked here is AdapterError::Protocol.
 */
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "user_questions.hpp"
#include "adapter_threads.hpp"
#include "fake_runtime.hpp"

namespace {

namespace json = zark::json;
using adapter::AdapterError;
using adapter::HostSandboxMode;

// The request's id is echoed through dump(), so a numeric id stays a number and a string id stays
// quoted. result_json is spliced in unchecked and must already be valid JSON text.
std::string reply(const nlohmann::json& request, const std::string& result_json) {
  return R"({"id":)" + request["id"].dump() + R"(,"result":)" + result_json + "}";
}

TEST(ThreadIdReplies, IdsAndRefusals) {
  // An integer id is read as its decimal text (7 becomes "7"), and an empty string is accepted. A
  // null thread.id falls through to threadId, giving "-2".
  const std::pair<std::string, std::string> good[] = {
      {R"({"thread":{"id":7}})", "7"}, {R"({"threadId":""})", ""}, {R"({"thread":{"id":null},"threadId":-2})", "-2"}};
  for (const auto& [text, id] : good) {
    auto r = adapter::parse_thread_id_result(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, id);
  }
  auto turn = adapter::parse_turn_id_result(R"({"turn":{"id":"u"}})");
  ASSERT_TRUE(turn);
  EXPECT_EQ(*turn, "u");
  // Refused: a thread object without an id, a non-integer number, text that is not JSON, and a
  // turn-shaped reply that has no thread field at all.
  for (const char* bad : {R"({"thread":{}})", R"({"threadId":1.5})", "[", R"({"turn":{"id":"u"}})"}) {
    auto r = adapter::parse_thread_id_result(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AdapterError::Protocol);
  }
}

TEST(ThreadRequests, StartAndResume) {
  fake_runtime::IoPool pool;
  adapter::TransportOptions mock;  // the built-in mock: no bubblewrap check
  // The mock transport is told to keep the jsonrpc field in what it writes.
  mock.omit_jsonrpc = false;
  mock.executable = "/opt/host/mirkel-agent-host";
  // For thread/resume, only the id "same" is echoed back; any other requested id gets "other"
  // instead, which lets the test check the mismatch.
  fake_runtime::Runtime rt(pool, [](const nlohmann::json& m) -> std::vector<std::string> {
    const std::string method = m["method"];
    if (method == "thread/start") return {reply(m, R"({"thread":{"id":7}})")};
    if (method == "thread/resume")
      return {reply(m, m["params"]["threadId"] == "same" ? R"({"threadId":"same"})" : R"({"threadId":"other"})")};
    return {};
  }, mock);
  auto& a = *rt.adapter;
  auto started = pool.run(a.thread_start());
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "7");
  // On the mock transport a restricted reply must still name the profile.
  auto plan = pool.run(a.thread_start_for_task(std::nullopt, HostSandboxMode::Plan, std::nullopt));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), AdapterError::Protocol);
  // The Edit resume of "same" gets back the id it asked for, so it succeeds.
  EXPECT_TRUE(pool.run(a.thread_resume_for_task_with_subagents("same", std::nullopt, HostSandboxMode::Edit,
                                                               std::nullopt, {})));
  // Resuming "mine" is answered with "other", and the adapter refuses the mismatched id.
  auto other = pool.run(a.thread_resume_without_apps("mine", std::string("/w"), HostSandboxMode::Default));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AdapterError::Protocol);
  auto lines = rt.lines();
  // Only the four requests are recorded: the plain start, the Plan start, the Edit resume and the
  // resume without apps. Index 2 is therefore the Edit resume.
  ASSERT_EQ(lines.size(), 4u);
  auto resume = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(resume["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(resume["params"]["threadId"], "same");
  // The resume without apps turns off each of the four named MCP servers and still passes the
  // given cwd.
  auto history = nlohmann::json::parse(lines[3]);
  for (const char* name : {"mirkel_apps", "mirkel_browser", "mirkel_result", "mirkel_subagents"})
    EXPECT_EQ(history["params"]["config"]["mcp_servers"][name]["enabled"], false) << name;
  EXPECT_EQ(history["params"]["cwd"], "/w");
}

// Builds one page of count entries with ids "t<from+i>". An empty next gives a null nextCursor;
// for example, page(0, 100, "c1") holds t0..t99 and points on to c1.
std::string page(int from, int count, const std::string& next) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < count; ++i) data.push_back({{"id", "t" + std::to_string(from + i)}});
  return nlohmann::json{{"data", data}, {"nextCursor", next.empty() ? nlohmann::json(nullptr) : nlohmann::json(next)}}
      .dump();
}

TEST(ThreadRequests, TurnIdPages) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // by request order
    std::optional<std::size_t> count;
  };
  auto raw_page = [](const std::string& ids_json, const std::string& next) {
    return R"({"data":)" + ids_json + R"(,"nextCursor":)" + next + "}";
  };
  // These sizes sit one byte past each limit: ids may be at most 200 bytes and cursors at most
  // 512.
  const std::string id201(201, 'x'), cursor513(513, 'c');
  std::vector<std::string> hundred_pages;
  // Builds 100 full pages chained by c1..c99, with the last cursor null: exactly 10000 ids,
  // t0..t9999.
  for (int p = 0; p < 100; ++p) hundred_pages.push_back(page(p * 100, 100, p == 99 ? "" : "c" + std::to_string(p + 1)));
  std::vector<std::string> too_many = hundred_pages;
  // The last page now points on to c100, and a 101st page with one more id makes 10001, one past
  // the total limit.
  too_many.back() = page(9900, 100, "c100");
  too_many.push_back(page(10000, 1, ""));
  const Case cases[] = {
      {"100 then 3", {page(0, 100, "c1"), page(100, 3, "")}, 103},
      {"empty last page", {raw_page("[]", "null")}, 0},
      {"exactly 10000", hundred_pages, 10000},
      {"10001", too_many, std::nullopt},
      {"101 entries", {page(0, 101, "")}, std::nullopt},
      {"id of 201 bytes", {raw_page(R"([{"id":")" + id201 + R"("}])", "null")}, std::nullopt},
      {"empty id", {raw_page(R"([{"id":""}])", "null")}, std::nullopt},
      {"numeric id", {raw_page(R"([{"id":5}])", "null")}, std::nullopt},
      {"id repeated later", {page(0, 2, "c1"), page(1, 2, "")}, std::nullopt},
      {"cursor repeated", {page(0, 2, "c1"), page(2, 2, "c1")}, std::nullopt},
      {"cursor of 513 bytes", {page(0, 2, cursor513)}, std::nullopt},
      {"empty cursor", {page(0, 2, "")}, 2},
      {"empty page, cursor", {raw_page("[]", R"("c")")}, std::nullopt},
      {"missing nextCursor", {R"({"data":[]})"}, std::nullopt},
      {"nextCursor a number", {raw_page("[]", "3")}, std::nullopt},
      {"missing data", {R"({"nextCursor":null})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake_runtime::IoPool pool;
    std::size_t served = 0;
    std::vector<nlohmann::json> requests;
    fake_runtime::Runtime rt(pool, [&](const nlohmann::json& m) -> std::vector<std::string> {
      requests.push_back(m);
      // Once the scripted pages run out, the request is left unanswered.
      if (served >= c.pages.size()) return {};
      return {reply(m, c.pages[served++])};
    });
    auto ids = pool.run(rt.adapter->thread_turn_ids("th"));
    if (!c.count) {
      ASSERT_FALSE(ids) << c.name;
      EXPECT_EQ(ids.error(), AdapterError::Protocol) << c.name;
      continue;
    }
    ASSERT_TRUE(ids) << c.name;
    ASSERT_EQ(ids->size(), *c.count) << c.name;
    if (!ids->empty()) {
      // The ids run on from t0 across all pages, so the last one is t(count-1). For "100 then 3"
      // that is t102.
      EXPECT_EQ(ids->back(), "t" + std::to_string(*c.count - 1)) << c.name;
    }
    // The first request always starts without a cursor and asks for 100 ids per page, oldest
    // first, with items not loaded.
    EXPECT_EQ(requests.front()["params"],
              (nlohmann::json{{"cursor", nullptr}, {"itemsView", "notLoaded"}, {"limit", 100},
                              {"sortDirection", "asc"}, {"threadId", "th"}}))
        << c.name;
    if (requests.size() > 1) {
      EXPECT_EQ(requests[1]["params"]["cursor"], "c1") << c.name;
    }
  }
}

TEST(TurnRequests, StartSteerAndInterrupt) {
  fake_runtime::IoPool pool;
  fake_runtime::Runtime rt(pool, [](const nlohmann::json& m) -> std::vector<std::string> {
    const std::string method = m["method"];
    if (method == "turn/start") return {reply(m, R"({"turn":{"id":"u1"}})")};
    if (method == "turn/steer")
      return {reply(m, m["params"]["expectedTurnId"] == "u1" ? R"({"turnId":"u1"})" : R"({"turnId":1})")};
    return {};  // turn/interrupt is never answered
  });
  auto& a = *rt.adapter;
  struct Case {
    HostSandboxMode mode;
    std::optional<std::string> cwd;
    std::optional<nlohmann::json> policy;
  };
  // Plan sends no sandboxPolicy at all. The other two modes each send their own type, and cwd is
  // sent only when it is given.
  const Case cases[] = {{HostSandboxMode::Plan, std::nullopt, std::nullopt},
                        {HostSandboxMode::DangerFullAccess, "/w", nlohmann::json{{"type", "dangerFullAccess"}}},
                        {HostSandboxMode::Edit, std::nullopt, nlohmann::json{{"type", "workspaceWrite"}}}};
  for (const auto& c : cases) {
    auto turn = pool.run(a.turn_start("th", "hello", {json::Value{{"type", "image"}, {"path", "/p"}}}, c.cwd, c.mode));
    ASSERT_TRUE(turn);
    EXPECT_EQ(*turn, "u1");
    auto sent = nlohmann::json::parse(rt.lines().back())["params"];
    EXPECT_EQ(sent.contains("sandboxPolicy"), c.policy.has_value());
    if (c.policy) {
      EXPECT_EQ(sent["sandboxPolicy"], *c.policy);
    }
    EXPECT_EQ(sent.contains("cwd"), c.cwd.has_value());
    // The text prompt comes first and the image item second; nlohmann orders each object's keys
    // alphabetically.
    EXPECT_EQ(sent["input"], (nlohmann::json::array({{{"text", "hello"}, {"type", "text"}},
                                                     {{"path", "/p"}, {"type", "image"}}})));
  }
  EXPECT_TRUE(pool.run(a.turn_steer("th", "u1", "more")));
  // The three turn starts used request ids 1 to 3, so the steer is request 4. The whole serialized
  // line is compared.
  EXPECT_EQ(rt.lines().back(),
            R"({"id":4,"method":"turn/steer","params":{"expectedTurnId":"u1","input":[{"text":"more","type":"text"}],"threadId":"th"}})");
  auto numeric = pool.run(a.turn_steer("th", "u2", "more"));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), AdapterError::Protocol);

}

TEST(TurnRequests, InterruptPurgesQuestionsEvenWhenItTimesOut) {
  fake_runtime::IoPool pool;
  // With no responder, nothing is answered, so the turn/interrupt below never gets a reply.
  fake_runtime::Runtime rt(pool, {});
  auto& a = *rt.adapter;
  rt.send(R"({"id":"q","method":"item/tool/requestUserInput","params":{"threadId":"th","turnId":"u1","questions":[{"id":"a","header":"h","question":"q?"}]}})");
  rt.send(R"({"id":"r","method":"item/tool/requestUserInput","params":{"threadId":"th","turnId":"u2","questions":[{"id":"a","header":"h","question":"q?"}]}})");
  auto first = pool.run(a.next_notice());
  auto second = pool.run(a.next_notice());
  ASSERT_TRUE(first && second);
  const std::string q1 = first->get<adapter::RuntimeNotice::QuestionRequested>()->question_id;
  // The session bounds the interrupt; abandoning it leaves the purge done.
  auto bounded = [&]() -> adapter::Awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Races the unanswered interrupt against a 50 ms timer; index 1 means the timer won and the
    // interrupt was abandoned.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (a.turn_interrupt("th", "u1") || limit.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(pool.run(bounded()));
  EXPECT_EQ(a.pending_questions().size(), 1u) << "only the interrupted turn's question goes";
  // The question purged with turn u1 can no longer be answered.
  auto late = pool.run(a.answer_question(q1, {{"a", "yes"}}, {}, {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), AdapterError::Protocol);
  ASSERT_TRUE(rt.wait_lines(1));
  // The failed answer writes nothing, so the interrupt is the only line sent.
  EXPECT_EQ(rt.lines(), (std::vector<std::string>{R"({"id":1,"method":"turn/interrupt","params":{"threadId":"th","turnId":"u1"}})"}));
}

}  // namespace

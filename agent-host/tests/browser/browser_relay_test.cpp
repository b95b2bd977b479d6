// Browser operation rules and the relay hub, driven by real tasks on a
// multi-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "browser_relay.hpp"

namespace asio = boost::asio;
namespace json = zark::json;
using namespace browser_relay;
using namespace std::chrono_literals;

namespace {

// Parses JSON text into a Value; a parse failure is recorded against the offending text and a
// default Value is returned, so one malformed fixture does not stop the remaining cases.
json::Value val(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? json::to_value(*doc) : json::Value();
}

constexpr auto kWait = 10s;  // generous bound for a result that should come at once

// Runs coroutines on four threads, as the host does.
class Runner {
 public:
  // Members are built in declaration order, so the work guard already holds io_ before any thread
  // calls run(); without it run() would return at once on an empty queue and the threads would
  // exit.
  explicit Runner(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is released first, then stop() makes run() return even while coroutines are still
  // suspended (for example on a timer). The threads are joined before io_ is destroyed.
  ~Runner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  std::future<T> spawn(Awaitable<T> a) {
    // With use_future, the future's get() yields the coroutine's result or rethrows any exception
    // it raised.
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Polls without consuming the result, so a later get() still returns the value.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within = kWait) {
  return f.wait_for(within) == std::future_status::ready;
}

// Borrows the guard instead of owning it, so the hub entry outlives the wait.
// DeadlinesAndReleasedGuards relies on this to show that an entry which has timed out still takes
// an answer.
Awaitable<ReplyResult> wait_on(detail::PendingGuard& guard) { co_return co_await guard.wait(); }

// Waits on a guard it owns, releasing it afterwards as the dispatcher does.
template <class Guard>
Awaitable<ReplyResult> dispatch_wait(Guard guard) {
  auto r = co_await guard.wait();
  co_return r;
}

// A session's inbox as the hub sees it: pushes and closures.
struct FakeSession {
  // Guards all three deques and accepting, because the hub pushes from one thread while answerer
  // threads pop from others.
  std::mutex mutex;
  std::deque<BrowserOpRequest> ops;
  std::deque<OutputCaptureRequest> outputs;
  std::deque<SubagentToolRequest> tools;
  bool accepting = true;
  // One counter per channel: 0 for browser ops, 1 for outputs, 2 for subagent tools. They are
  // atomic because attach and detach may close channels on threads other than the one reading the
  // counts.
  std::atomic<int> closed[3] = {0, 0, 0};
  AttachmentId id;

  // The push callback returns false once accepting is cleared, which the hub treats as a refused
  // hand-over. Both lambdas capture this and the deque by reference, so every test declares its
  // sessions before the hub to make them outlive it.
  template <class T>
  RelaySender<T> sender(std::deque<T>& into, int channel) {
    return make_relay_sender<T>(
        [this, &into](T r) {
          std::lock_guard lock(mutex);
          if (!accepting) return false;
          into.push_back(std::move(r));
          return true;
        },
        [this, channel] { ++closed[channel]; });
  }
  // The ops sender creates the attachment and its id; the output and subagent senders are then
  // registered under that id, matching channel numbers 0, 1 and 2.
  void attach(BrowserRelayHub& hub) {
    id = hub.attach(sender(ops, 0));
    hub.attach_output(id, sender(outputs, 1));
    hub.attach_subagent(id, sender(tools, 2));
  }
  template <class T>
  std::optional<T> pop(std::deque<T>& from) {
    std::lock_guard lock(mutex);
    if (from.empty()) return std::nullopt;
    T r = std::move(from.front());
    from.pop_front();
    return r;
  }
  // Gives 0 while nothing has closed and 3 after a full detach.
  int closures() const { return closed[0] + closed[1] + closed[2]; }
};

// The name is already in normalised form, so it compares equal to the op the hub forwards.
zark::events::BrowserOp click() {
  zark::events::BrowserOp op;
  op.op = "browser_click";
  return op;
}

// AnswersReachTheirWaiters checks that these three strings arrive as agent name, tool call id and
// task.
subagent_mcp::ControlRequest tool_call() { return {"writer", "call-1", "write it"}; }

}  // namespace

// ------------------------------------------------------------------ rules

TEST(BrowserOpRules, NamesAndTimeLimits) {
  struct Case {
    std::string given, normalised;
    int seconds;
  };
  // Short names gain the browser_ prefix after surrounding whitespace is trimmed, including the
  // multibyte spaces. Matching is case-sensitive, so "Click" stays unchanged with 60 s. Unknown
  // names pass through untouched. Only click, submit, select and upload get 180 s,
  // request_takeover gets 660 s, and everything else gets 60 s.
  const Case cases[] = {
      {" click ", "browser_click", 180},
      {"Click", "Click", 60},
      {"browser_click", "browser_click", 180},
      {"tabs", "browser_get_tabs", 60},
      {"get_tabs", "browser_get_tabs", 60},
      {"scroll", "browser_scroll", 60},
      {"request_takeover", "browser_request_takeover", 660},
      {"\xE3\x80\x80submit\xE2\x80\x83", "browser_submit", 180},  // ideographic space, em space
      {"\t select\n", "browser_select", 180},
      {"upload", "browser_upload", 180},
      {"type", "browser_type", 60},
      {"wait", "browser_wait", 60},
      {"snapshot", "browser_snapshot", 60},
      {"navigate", "browser_navigate", 60},
      {"download", "browser_download", 60},
      {"browser_tabs", "browser_tabs", 60},
      {"publish_output", "publish_output", 60},
      {"something_new", "something_new", 60},
      {"", "", 60},
      {" \xC2\x85 ", "", 60},
  };
  // operation_timeout is given the raw string, so it must normalise by itself: " click " still
  // yields 180 s.
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_browser_op(c.given), c.normalised) << c.given;
    EXPECT_EQ(operation_timeout(c.given), std::chrono::seconds(c.seconds)) << c.given;
  }
}

TEST(BrowserOpRules, ForbiddenAnywhereInTheRequest) {
  struct Case {
    const char* request;
    bool forbidden;
  };
  // Expected outcomes: "evaluate" is forbidden in any letter case, even inside a longer key or
  // value at any depth. "cdp" is forbidden only as a whole key or a whole string value ("cdpx"
  // passes). The digit run 9222 is forbidden inside any string or number, top-level scalars
  // included, but not when spaces split it ("922 2").
  const Case cases[] = {
      {R"({"op":"navigate","url":"http://127.0.0.1:9222/json"})", true},
      {R"({"op":"click","extra":"EvAluate"})", true},
      {R"({"op":"click","deep":[{"x":{"EVALUATE_ME":1}}]})", true},
      {R"({"op":"click","CDP":1})", true},
      {R"({"op":"click","x":{"cDp":true}})", true},
      {R"({"op":"cdp"})", true},
      {R"({"op":"click","deltaY":19222})", true},
      {R"({"op":"click","deltaY":1.92225})", true},
      {R"({"op":"click","taskToken":"0123456789abcdef0123456789abcdef0123456789abcdef01234567899222ab"})", true},
      {R"("evaluate")", true},
      {R"(9222)", true},
      {R"({"op":"click","ref":"cdpx"})", false},
      {R"({"op":"click","cdpx":1})", false},
      {R"({"op":"click","text":"cdp"})", true},
      {R"({"op":"click","text":"say \"cdp\" twice"})", false},  // escaped quotes do not make "cdp"
      {R"({"op":"click","text":"cdp 922 2"})", false},
      {R"({"op":"click","ref":"r1"})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(op_forbidden(val(c.request)), c.forbidden) << c.request;
}

TEST(BrowserOpRules, PublicOpKeepsOnlyDesktopKeys) {
  // Only op, ref, url, text, deltaY, timeoutMs and fileId survive. The other keys are dropped
  // whatever their type.
  EXPECT_EQ(public_browser_op(val(R"({"op":"click","ref":"r","leaseId":"l","taskToken":"t"})")),
            val(R"({"op":"click","ref":"r"})"));
  // Here op is dropped because it is not a string, yet url, text and the rest are kept whatever
  // their type, null included.
  EXPECT_EQ(public_browser_op(val(R"({"op":5,"url":null,"text":[1],"deltaY":"x","timeoutMs":{},"fileId":2,"z":1})")),
            val(R"({"url":null,"text":[1],"deltaY":"x","timeoutMs":{},"fileId":2})"));
  // Any non-object, array or null alike, gives an empty object.
  EXPECT_EQ(public_browser_op(val(R"(["op","click"])")), json::Value::object());
  EXPECT_EQ(public_browser_op(val("null")), json::Value::object());
}

TEST(BrowserOpRules, OperationFromValue) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  using zark::events::BrowserOp;
  auto op = [](std::string name) {
    BrowserOp o;
    o.op = std::move(name);
    return o;
  };
  // Takes the op by value and assigns through a pointer to member, returning the modified copy, so
  // calls nest to set several fields.
  auto with = [](BrowserOp o, auto member, auto v) {
    o.*member = v;
    return o;
  };
  const BrowserOp scroll = op("browser_scroll");
  struct Case {
    const char* value;
    std::optional<BrowserOp> expected;
  };
  // nullopt when op is missing, not a string, blank, or forbidden (runEvaluate, port9222).
  // Otherwise op is normalised and fields of the wrong type are left unset. deltaY is truncated
  // toward zero (-120.7 to -120) and clamped to the int64 range (1e30 to max). timeoutMs is kept
  // only as an integer literal from 0 to 2^64-1; -1, 2.5, 1e3 and 2^64 leave it unset.
  const Case cases[] = {
      {R"({"op":5})", std::nullopt},
      {R"({"op":"  "})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("click")", std::nullopt},
      {R"({"op":"runEvaluate"})", std::nullopt},
      {R"({"op":"port9222"})", std::nullopt},
      {R"({"op":" tabs "})", op("browser_get_tabs")},
      {R"({"op":"Click"})", op("Click")},
      {R"({"op":"navigate","url":5})", op("browser_navigate")},
      {R"({"op":"navigate","url":"https://a.test/"})", with(op("browser_navigate"), &BrowserOp::url, "https://a.test/")},
      {R"({"op":"type","ref":"r","text":"hi","fileId":"f"})",
       with(with(with(op("browser_type"), &BrowserOp::ref, "r"), &BrowserOp::text, "hi"), &BrowserOp::file_id, "f")},
      {R"({"op":"scroll","deltaY":-120.7})", with(scroll, &BrowserOp::delta_y, std::int64_t{-120})},
      {R"({"op":"scroll","deltaY":120.9})", with(scroll, &BrowserOp::delta_y, std::int64_t{120})},
      {R"({"op":"scroll","deltaY":-120})", with(scroll, &BrowserOp::delta_y, std::int64_t{-120})},
      {R"({"op":"scroll","deltaY":1e30})", with(scroll, &BrowserOp::delta_y, kMax)},
      {R"({"op":"scroll","deltaY":-1e30})", with(scroll, &BrowserOp::delta_y, kMin)},
      {R"({"op":"scroll","deltaY":9223372036854775808})", with(scroll, &BrowserOp::delta_y, kMax)},
      {R"({"op":"scroll","deltaY":18446744073709551615})", with(scroll, &BrowserOp::delta_y, kMax)},
      {R"({"op":"scroll","deltaY":-9223372036854775808})", with(scroll, &BrowserOp::delta_y, kMin)},
      {R"({"op":"scroll","deltaY":-9223372036854775809})", with(scroll, &BrowserOp::delta_y, kMin)},
      {R"({"op":"scroll","deltaY":"5"})", scroll},
      {R"({"op":"scroll","deltaY":null})", scroll},
      {R"({"op":"wait","timeoutMs":-1})", op("browser_wait")},
      {R"({"op":"wait","timeoutMs":2.5})", op("browser_wait")},
      {R"({"op":"wait","timeoutMs":1e3})", op("browser_wait")},
      {R"({"op":"wait","timeoutMs":18446744073709551616})", op("browser_wait")},
      {R"({"op":"wait","timeoutMs":"5"})", op("browser_wait")},
      {R"({"op":"wait","timeoutMs":0})", with(op("browser_wait"), &BrowserOp::timeout_ms, std::uint64_t{0})},
      {R"({"op":"wait","timeoutMs":18446744073709551615})",
       with(op("browser_wait"), &BrowserOp::timeout_ms, std::numeric_limits<std::uint64_t>::max())},
  };
  // Compares whole optionals, so both the presence of a result and every field must match.
  for (const Case& c : cases) EXPECT_EQ(browser_op_from_value(val(c.value)), c.expected) << c.value;
}

TEST(BrowserOpRules, PublicResultScrubsTheTopLevelOnly) {
  // Only top-level keys are removed: nested.path survives.
  EXPECT_EQ(public_browser_result(val(R"({"ok":true,"path":"/p","snapshot":"s","nested":{"path":"/q"}})")),
            val(R"({"ok":true,"snapshot":"s","nested":{"path":"/q"}})"));
  // The key match is exact and case-sensitive: every listed key goes, but "Path" stays.
  EXPECT_EQ(public_browser_result(val(
                R"({"ok":true,"filePath":1,"path":2,"dest":3,"leaseId":4,"cookies":5,"cookie":6,"evaluate":7,"cdp":8,"Path":9})")),
            val(R"({"ok":true,"Path":9})"));
  // Arrays and strings come back unchanged.
  EXPECT_EQ(public_browser_result(val(R"([{"path":1}])")), val(R"([{"path":1}])"));
  EXPECT_EQ(public_browser_result(val(R"("path")")), val(R"("path")"));
}

TEST(BrowserOpRules, CloudDesktopIsExactlyOne) {
  const char* saved = std::getenv("MIRKEL_DESKTOP_CLOUD");
  // The value is copied because a later setenv may overwrite the storage getenv returned. EXPECT
  // rather than ASSERT is used in the loop so the restore at the end always runs.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Only the exact string "1" counts. Padding, other truthy words, a leading zero, empty, invalid
  // bytes and an unset variable are all false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},      {" 1", false}, {"1 ", false},   {"true", false}, {"yes", false},
      {"01", false},    {"", false},   {"\xff", false}, {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    if (value)
      ::setenv("MIRKEL_DESKTOP_CLOUD", value->c_str(), 1);
    else
      ::unsetenv("MIRKEL_DESKTOP_CLOUD");
    EXPECT_EQ(is_cloud_desktop(), expected) << value.value_or("<unset>");
  }
  if (keep)
    ::setenv("MIRKEL_DESKTOP_CLOUD", keep->c_str(), 1);
  else
    ::unsetenv("MIRKEL_DESKTOP_CLOUD");
}

// -------------------------------------------------------------------- hub

TEST(RelayHub, NewAttachmentClosesTheOldOnesRequests) {
  FakeSession a, b;
  BrowserRelayHub hub;
  Runner run;

  // With nothing attached, every hand-over yields an empty optional.
  EXPECT_FALSE(hub.hand_over_browser_op(click(), std::nullopt, 60s).has_value());  // nothing attached
  a.attach(hub);
  auto guard = hub.hand_over_browser_op(click(), std::string(64, 'a'), 60s);
  ASSERT_TRUE(guard.has_value());
  auto sub_guard = hub.hand_over_subagent(tool_call());
  ASSERT_TRUE(sub_guard.has_value());
  // Both dispatchers now own their guards and stay suspended until an answer arrives or the
  // request is closed.
  auto reply = run.spawn(dispatch_wait(std::move(*guard)));
  auto sub_reply = run.spawn(dispatch_wait(std::move(*sub_guard)));

  auto req = a.pop(a.ops);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->task_token, std::string(64, 'a'));
  EXPECT_EQ(req->op, click());
  EXPECT_TRUE(req->is_live());
  // finished() resolves true only when an answer is delivered. It stays pending while the request
  // is open, as the 50 ms check shows.
  auto finished = run.spawn(req->finished());
  EXPECT_FALSE(ready(finished, 50ms));
  EXPECT_EQ(a.closures(), 0);

  // B's attach ends A's attachment: both waiters get Closed, and finished turns false well before
  // the deadline, which is still more than 50 s away. So the closure, not the clock, ended it.
  b.attach(hub);
  ASSERT_TRUE(ready(reply));
  ASSERT_TRUE(ready(sub_reply));
  auto r = reply.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ReplyFailure::Closed);
  EXPECT_EQ(sub_reply.get().error(), ReplyFailure::Closed);
  ASSERT_TRUE(ready(finished));
  EXPECT_FALSE(finished.get());
  EXPECT_GT(req->deadline, Clock::now() + 50s);
  EXPECT_FALSE(req->is_live());
  EXPECT_FALSE(a.pop(a.tools)->is_live());
  // Each of A's channels closed once; B's are untouched.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.closed[i].load(), 1) << i;
  EXPECT_EQ(b.closures(), 0);
  // An answer for the dropped request goes nowhere.
  hub.complete(req->request_id, val(R"({"ok":true})"));

  // A's late detach leaves B attached.
  hub.detach(a.id);
  auto next = hub.hand_over_browser_op(click(), std::nullopt, 60s);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(b.pop(b.ops).has_value());
  EXPECT_EQ(b.closures(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.closed[i].load(), 1) << i;

  // B's detach ends its attachment and everything pending.
  auto pending = run.spawn(dispatch_wait(std::move(*next)));
  // Detaching the current attachment closes its pending waiters with Closed and each of its three
  // channels once, after which hand-overs fail again.
  hub.detach(b.id);
  ASSERT_TRUE(ready(pending));
  EXPECT_EQ(pending.get().error(), ReplyFailure::Closed);
  EXPECT_EQ(b.closures(), 3);
  EXPECT_FALSE(hub.hand_over_browser_op(click(), std::nullopt, 60s).has_value());
}

TEST(RelayHub, SendersOfAReplacedIdAreDropped) {
  FakeSession a, b;
  BrowserRelayHub hub;

  // A second attach replaces the first at once and closes its ops sender.
  a.id = hub.attach(a.sender(a.ops, 0));
  b.id = hub.attach(b.sender(b.ops, 0));
  EXPECT_EQ(a.closed[0].load(), 1);
  // These senders carry A's replaced id, so the hub closes each one immediately instead of
  // registering it.
  hub.attach_output(a.id, a.sender(a.outputs, 1));
  hub.attach_subagent(a.id, a.sender(a.tools, 2));
  EXPECT_EQ(a.closed[1].load(), 1);
  EXPECT_EQ(a.closed[2].load(), 1);
  // B's attachment has no output or subagent sender yet.
  EXPECT_FALSE(hub.hand_over_output("out/a.txt", std::nullopt, 60s).has_value());
  EXPECT_FALSE(hub.hand_over_subagent(tool_call()).has_value());

  hub.attach_output(b.id, b.sender(b.outputs, 1));
  auto g = hub.hand_over_output("out/a.txt", std::string(64, 'F'), 60s);
  ASSERT_TRUE(g.has_value());
  auto req = b.pop(b.outputs);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->relative_path, "out/a.txt");
  // The guard and the forwarded request carry the same request id, which is what answers are
  // matched by.
  EXPECT_EQ(req->request_id, g->request_id());
  EXPECT_TRUE(a.outputs.empty());

  // A second output sender for the same id replaces (and closes) the first.
  hub.attach_output(b.id, b.sender(b.outputs, 1));
  EXPECT_EQ(b.closed[1].load(), 1);
  EXPECT_EQ(b.closed[0].load(), 0);
}

TEST(RelayHub, RefusedPushRegistersNothing) {
  FakeSession a;
  BrowserRelayHub hub;
  a.attach(hub);
  {
    std::lock_guard lock(a.mutex);
    // From here on every push returns false.
    a.accepting = false;
  }
  // A refused push yields no guard and leaves the attachment in place: no channel is closed.
  EXPECT_FALSE(hub.hand_over_browser_op(click(), std::nullopt, 60s).has_value());
  EXPECT_FALSE(hub.hand_over_output("x", std::nullopt, 60s).has_value());
  EXPECT_FALSE(hub.hand_over_subagent(tool_call()).has_value());
  EXPECT_EQ(a.closures(), 0);
}

TEST(RelayHub, AnswersReachTheirWaiters) {
  FakeSession a;
  BrowserRelayHub hub;
  Runner run;
  a.attach(hub);

  // A publish waiter shares the browser table: `complete` reaches it, scrubbed
  // but not reshaped.
  auto out = hub.hand_over_output("r.txt", std::nullopt, 60s);
  ASSERT_TRUE(out.has_value());
  auto out_req = a.pop(a.outputs);
  auto out_reply = run.spawn(dispatch_wait(std::move(*out)));
  hub.complete(out_req->request_id, val(R"({"ok":true,"path":"/secret","outputId":"o","extra":1})"));
  ASSERT_TRUE(ready(out_reply));
  EXPECT_EQ(*out_reply.get(), val(R"({"ok":true,"outputId":"o","extra":1})"));
  EXPECT_FALSE(out_req->is_live());

  // Browser answers are scrubbed; the done flag turns true.
  auto op = hub.hand_over_browser_op(click(), std::nullopt, 60s);
  auto op_req = a.pop(a.ops);
  auto op_reply = run.spawn(dispatch_wait(std::move(*op)));
  auto finished = run.spawn(op_req->finished());
  // The answer is scrubbed before delivery, and the request's done flag is set true.
  hub.complete(op_req->request_id, val(R"({"ok":true,"cookies":["c"],"snapshot":"s"})"));
  ASSERT_TRUE(ready(op_reply));
  EXPECT_EQ(*op_reply.get(), val(R"({"ok":true,"snapshot":"s"})"));
  ASSERT_TRUE(ready(finished));
  EXPECT_TRUE(finished.get());
  EXPECT_TRUE(op_req->done.value());
  EXPECT_FALSE(op_req->is_live());
  // Answered before the call: true at once, however far the deadline.
  auto again = run.spawn(op_req->finished());
  ASSERT_TRUE(ready(again));
  EXPECT_TRUE(again.get());

  // Subagent answers pass unchanged and only through their own table.
  auto sub = hub.hand_over_subagent(tool_call());
  auto sub_req = a.pop(a.tools);
  EXPECT_EQ(sub_req->tool_call_id, "call-1");
  EXPECT_EQ(sub_req->agent_name, "writer");
  EXPECT_EQ(sub_req->task, "write it");
  // Subagent requests carry a deadline more than 590 s ahead, far longer than the 60 s given to
  // the others.
  EXPECT_GT(sub_req->deadline, Clock::now() + 590s);
  auto sub_reply = run.spawn(dispatch_wait(std::move(*sub)));
  // Neither the browser nor the output table holds this id, so both calls are ignored and the
  // waiter stays pending.
  hub.complete(sub_req->request_id, val(R"({"ok":true})"));
  hub.complete_output(sub_req->request_id, val(R"({"ok":true})"));
  EXPECT_FALSE(ready(sub_reply, 50ms));
  EXPECT_TRUE(sub_req->is_live());
  // complete_subagent delivers the answer as given, with no scrubbing: path survives.
  hub.complete_subagent(sub_req->request_id, val(R"({"ok":false,"error":"tool_call_conflict","path":"kept"})"));
  ASSERT_TRUE(ready(sub_reply));
  EXPECT_EQ(*sub_reply.get(), val(R"({"ok":false,"error":"tool_call_conflict","path":"kept"})"));
  // A second answer for the same id goes nowhere.
  hub.complete_subagent(sub_req->request_id, val(R"({"ok":true})"));
}

TEST(RelayHub, OutputAnswersAreFlat) {
  FakeSession a;
  BrowserRelayHub hub;
  Runner run;
  a.attach(hub);
  // complete_output builds a new object. When ok is exactly false, only error is kept, replaced by
  // "output_unavailable" unless it is a string (the empty string counts). Otherwise ok becomes
  // true and only outputId, relativePath, mimeType, sizeBytes and sha256 are copied, whatever
  // their type. A non-object answer becomes the unavailable failure. The expected texts list keys
  // in sorted order, as to_text writes them.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":false})", R"({"error":"output_unavailable","ok":false})"},
      {R"({"ok":false,"error":""})", R"({"error":"","ok":false})"},
      {R"({"ok":false,"error":"lease_required","outputId":"o"})", R"({"error":"lease_required","ok":false})"},
      {R"({"ok":false,"error":7})", R"({"error":"output_unavailable","ok":false})"},
      {R"({"ok":true,"outputId":"o","extra":1})", R"({"ok":true,"outputId":"o"})"},
      {R"({"ok":"no","relativePath":"r"})", R"({"ok":true,"relativePath":"r"})"},
      {R"({"ok":null})", R"({"ok":true})"},
      {R"({})", R"({"ok":true})"},
      {R"({"outputId":1,"relativePath":null,"mimeType":["m"],"sizeBytes":"9","sha256":{"x":1},"path":"/p"})",
       R"({"mimeType":["m"],"ok":true,"outputId":1,"relativePath":null,"sha256":{"x":1},"sizeBytes":"9"})"},
      {R"([{"ok":true}])", R"({"error":"output_unavailable","ok":false})"},
      {R"("ok")", R"({"error":"output_unavailable","ok":false})"},
  };
  for (const auto& [answer, delivered] : cases) {
    auto g = hub.hand_over_output("r", std::nullopt, 60s);
    ASSERT_TRUE(g.has_value());
    auto req = a.pop(a.outputs);
    // The answer is stored before anyone waits, and the later wait returns it at once.
    hub.complete_output(req->request_id, val(answer));
    auto reply = run.spawn(dispatch_wait(std::move(*g)));
    ASSERT_TRUE(ready(reply)) << answer;
    auto r = reply.get();
    ASSERT_TRUE(r.has_value()) << answer;
    EXPECT_EQ(*json::to_text(*r), delivered) << answer;
  }
}

TEST(RelayHub, DeadlinesAndReleasedGuards) {
  FakeSession a;
  BrowserRelayHub hub;
  Runner run;
  a.attach(hub);

  // The deadline comes first: finished is false, the dispatcher times out,
  // and a later answer no longer counts for finished.
  auto g = hub.hand_over_browser_op(click(), std::nullopt, 150ms);
  ASSERT_TRUE(g.has_value());
  auto req = a.pop(a.ops);
  auto finished = run.spawn(req->finished());
  // wait_on leaves the guard with the test, so the entry survives the timeout.
  auto reply = run.spawn(wait_on(*g));
  EXPECT_FALSE(ready(finished, 50ms));
  ASSERT_TRUE(ready(finished));
  EXPECT_FALSE(finished.get());
  EXPECT_GE(Clock::now(), req->deadline);
  EXPECT_FALSE(req->is_live());
  ASSERT_TRUE(ready(reply));
  EXPECT_EQ(reply.get().error(), ReplyFailure::Timeout);
  // The guard is still held: the entry is there, the answer is delivered.
  hub.complete(req->request_id, val(R"({"ok":true})"));
  EXPECT_TRUE(req->done.value());
  EXPECT_TRUE(req->done.writer_gone());

  // Releasing a guard removes the entry: the request is no longer live, and
  // its answer is dropped.
  auto g2 = hub.hand_over_browser_op(click(), std::nullopt, 60s);
  auto req2 = a.pop(a.ops);
  EXPECT_TRUE(req2->is_live());
  auto finished2 = run.spawn(req2->finished());
  // Resetting the optional destroys the guard, which removes the entry. The request stops being
  // live, finished resolves false, and a later answer leaves done false.
  g2.reset();
  EXPECT_FALSE(req2->is_live());
  EXPECT_TRUE(req2->done.writer_gone());
  ASSERT_TRUE(ready(finished2));
  EXPECT_FALSE(finished2.get());
  hub.complete(req2->request_id, val(R"({"ok":true})"));
  EXPECT_FALSE(req2->done.value());
}

TEST(RelayHub, ABrokenHubBehavesDetached) {
  FakeSession a, b;
  BrowserRelayHub hub;
  // The push throws on every call.
  a.id = hub.attach(make_relay_sender<BrowserOpRequest>(
      [](BrowserOpRequest) -> bool { throw std::runtime_error("push failed"); }, [&a] { ++a.closed[0]; }));
  // A throwing push is reported as a failed hand-over and the hub closes that sender.
  EXPECT_FALSE(hub.hand_over_browser_op(click(), std::nullopt, 60s).has_value());
  EXPECT_EQ(a.closed[0].load(), 1);  // the broken state was let go
  // The hub still hands out a fresh id, but it keeps nothing: B's sender is closed at once and
  // hand-overs keep failing.
  const AttachmentId id = hub.attach(b.sender(b.ops, 0));
  EXPECT_FALSE(id == a.id);
  EXPECT_EQ(b.closed[0].load(), 1);  // registered nothing: its sender is dropped
  EXPECT_FALSE(hub.hand_over_browser_op(click(), std::nullopt, 60s).has_value());
  // Detaching in this state must not throw.
  hub.detach(id);
}

TEST(RelayHub, ClosuresRunOnceWhenTheHubGoes) {
  FakeSession a;
  {
    // Destroying the hub closes every registered channel, and each exactly once.
    BrowserRelayHub hub;
    a.attach(hub);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.closed[i].load(), 1) << i;
}

// Thousands of waiting dispatchers, answered from other threads while
// sessions attach and detach: every wait ends exactly once, every request
// leaves the hub, every channel closes once.
TEST(RelayHub, StressAnswersAttachesAndDetaches) {
  // Every request goes to whichever session is current at that moment. The deadlines (60 s, or
  // longer for subagents) exceed the test's own waits, so a reply ends only as answered, Closed or
  // refused. The sum check below fails if any reply times out.
  constexpr int kRequests = 4000;
  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<FakeSession>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(std::make_unique<FakeSession>());
  std::mutex seen_mutex;
  std::vector<std::shared_ptr<DoneReader>> seen;
  std::atomic<int> answered{0}, closed{0}, refused{0}, ended{0}, finished_wrong{0};
  {
    BrowserRelayHub hub;
    Runner run(4);
    std::atomic<int> current{-1};
    std::atomic<bool> stop{false};

    // i % 3 spreads the requests evenly over the output, browser and subagent channels. A failed
    // hand-over counts as refused and still counts as ended.
    auto dispatcher = [&](int i) -> Awaitable<void> {
      std::optional<detail::PendingGuard> guard;
      if (i % 3 == 0) {
        if (auto g = hub.hand_over_output("f", std::nullopt, 60s)) guard.emplace(std::move(*g));
      } else if (i % 3 == 1) {
        if (auto g = hub.hand_over_browser_op(click(), std::nullopt, 60s)) guard.emplace(std::move(*g));
      } else {
        if (auto g = hub.hand_over_subagent(tool_call())) guard.emplace(std::move(*g));
      }
      if (!guard) {
        ++refused;
        ++ended;
        co_return;
      }
      auto r = co_await guard->wait();
      if (r.has_value())
        ++answered;
      else if (r.error() == ReplyFailure::Closed)
        ++closed;
      ++ended;
    };

    // Sessions take over one after another; the old one then detaches.
    std::thread churn([&] {
      // The new session attaches before the old one detaches, so that detach is always of a stale
      // id. Each session must still see each channel close once, from the next attach.
      for (int s = 0; s < kSessions; ++s) {
        sessions[s]->attach(hub);
        const int old = current.exchange(s);
        std::this_thread::sleep_for(2ms);
        if (old >= 0) hub.detach(sessions[old]->id);
      }
    });
    // Answerers drain every session's inboxes and answer what they find.
    auto answerer = [&](unsigned seed) {
      std::mt19937 rng(seed);
      while (!stop) {
        bool any = false;
        for (auto& s : sessions) {
          if (auto r = s->pop(s->ops)) {
            any = true;
            {
              std::lock_guard lock(seen_mutex);
              seen.push_back(std::make_shared<DoneReader>(r->done));
            }
            if (rng() % 4 == 0) {
              // Like a session that waits for the desktop's answer: true
              // exactly when the answer was delivered.
              auto f = run.spawn(r->finished());
              hub.complete(r->request_id, val(R"({"ok":true})"));
              if (f.get() != r->done.value()) ++finished_wrong;
            } else {
              hub.complete(r->request_id, val(R"({"ok":true})"));
            }
          }
          if (auto r = s->pop(s->outputs)) {
            any = true;
            std::lock_guard lock(seen_mutex);
            seen.push_back(std::make_shared<DoneReader>(r->done));
            hub.complete_output(r->request_id, val(R"({"ok":true})"));
          }
          if (auto r = s->pop(s->tools)) {
            any = true;
            std::lock_guard lock(seen_mutex);
            seen.push_back(std::make_shared<DoneReader>(r->done));
            hub.complete_subagent(r->request_id, val(R"({"ok":true})"));
          }
        }
        if (!any) std::this_thread::yield();
      }
    };
    std::thread answer1(answerer, 1), answer2(answerer, 2);

    std::vector<std::future<void>> waits;
    waits.reserve(kRequests);
    // The 1 ms pause every 100 spawns spreads the requests across the whole period of attach and
    // detach churn.
    for (int i = 0; i < kRequests; ++i) {
      waits.push_back(run.spawn(dispatcher(i)));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
    churn.join();
    // The last session answers what reaches it; a detach ends whatever is
    // still pending after that.
    const auto give_up = Clock::now() + 10s;
    while (ended < kRequests && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    hub.detach(sessions[kSessions - 1]->id);
    for (auto& w : waits) {
      // The loop stops at the first hang, so a failure costs one 30 s wait instead of one per
      // remaining dispatcher.
      if (!ready(w, 30s)) {
        ADD_FAILURE() << "a dispatcher never ended";
        break;
      }
      w.get();
    }
    // The answerers stop only after every dispatcher has ended. Leaving the block destroys the
    // Runner before the hub, while the sessions outlive both.
    stop = true;
    answer1.join();
    answer2.join();
  }
  EXPECT_EQ(ended.load(), kRequests);
  EXPECT_EQ(answered.load() + closed.load() + refused.load(), kRequests);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(finished_wrong.load(), 0);
  // No request is left in the hub.
  for (const auto& d : seen) EXPECT_TRUE(d->writer_gone());
  // Each session was replaced or detached exactly once, so every one of its channels must show
  // exactly one close.
  for (const auto& s : sessions)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->closed[i].load(), 1);
}

// The child runtime of a saved subagent: its text rules, its progress policy,
// its loop against a scripted runtime and a test clock, and one run against
// the pinned test runtime.
#include "session_subagent_runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"
#include "recovery.hpp"
#include "zark/ids.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ze = zark::events;
using adapter::Awaitable;
using adapter::RuntimeNotice;
using adapter::RuntimeScope;
using zark::commands::ApprovalDecision;
using namespace session;
using namespace std::chrono_literals;

// ------------------------------------------------------------ text rules

TEST(SubagentText, BoundedTextDropsControlsAndNeverCutsACharacter) {
  // Each row feeds `text` and a byte `limit` to bounded_subagent_text and expects `want` back;
  // `name` only labels a failing row.
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Limits count output bytes after controls are dropped, so "ab" plus a two-byte character needs
  // 4 bytes: with limit 3 the character is left out whole, with limit 4 it fits exactly. The
  // three-byte U+FFFD that replaces a bad sequence is itself counted against the limit.
  const Case cases[] = {
      {"tab, LF and CR stay", "a\tb\nc\rd", 100, "a\tb\nc\rd"},
      {"C0, DEL and C1 go", std::string("a\x01" "b\x7f" "c\xc2\x85" "d\x1b", 10), 100, "abcd"},
      {"NUL goes", std::string("x\0y", 3), 100, "xy"},
      {"cut before a two-byte character", "ab\xc3\xa9", 3, "ab"},
      {"a character that fits", "ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"four-byte character", "\xf0\x9f\x98\x80z", 3, ""},
      {"reading stops at the first that does not fit", "abc\xe2\x82\xac" "d", 4, "abc"},
      {"controls do not count", "\x01\x02\x03" "abc", 3, "abc"},
      {"empty", "", 5, ""},
      {"a stray byte reads as U+FFFD", "a\xff" "b", 100, "a\xef\xbf\xbd" "b"},
      {"a cut-short character is one U+FFFD", "a\xe2\x82" "b", 100, "a\xef\xbf\xbd" "b"},
      {"an overlong NUL is no NUL", "a\xc0\x80" "b", 100, "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
  };
  // The row's name is streamed after the check, so a failure report names the row that broke.
  for (const Case& c : cases) EXPECT_EQ(bounded_subagent_text(c.text, c.limit), c.want) << c.name;

  // A 20,000-byte message with control characters: its first 16,384 bytes
  // without them, ending on a whole character.
  std::string big;
  while (big.size() < 20'000) big += "\xc3\xa9" "abcdefg\x01";
  // Each 10-byte block is a two-byte character, seven letters and one control, and 20,000 is
  // exactly 2,000 blocks, so the input itself ends on a whole block.
  big.resize(20'000);
  // Dropping one control per block leaves 18,000 bytes, more than the limit, so the cut and not
  // the input decides the length.
  const std::string out = bounded_subagent_text(big, kSubagentFinalTextLimit);
  EXPECT_LE(out.size(), kSubagentFinalTextLimit);
  // The lower bound leaves up to two bytes of slack, room for one two-byte character that would
  // straddle the limit and so be left out whole.
  EXPECT_GE(out.size(), kSubagentFinalTextLimit - 2);
  EXPECT_EQ(out.find('\x01'), std::string::npos);
  std::string clean;
  // `clean` is the same blocks without their controls; matching its prefix shows that the output
  // is the input in order, with only controls removed before the cut.
  for (std::size_t i = 0; i + 10 <= big.size(); i += 10) clean += "\xc3\xa9" "abcdefg";
  EXPECT_EQ(clean.compare(0, out.size(), out), 0);
  // The byte checked is the lead byte of the two-byte character that opens each block; ending on
  // it would leave half a character.
  EXPECT_NE(static_cast<unsigned char>(out.back()), 0xC3);  // never ends inside "é"
}

TEST(SubagentText, ValidChildRuntimeId) {
  const std::pair<std::string, bool> cases[] = {
      {"thread-1", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"  \t ", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x9f", false},
      {"caf\xc3\xa9", true},
  };
  // The id is streamed on failure; the rows show 128 bytes pass and 129 fail, and that empty,
  // blank, C0, DEL and C1 ids are refused while non-ASCII letters are kept.
  for (const auto& [text, want] : cases) EXPECT_EQ(valid_child_runtime_id(text), want) << text;
}

TEST(SubagentText, InputTextAndChildFolder) {
  // The input joins role and task under fixed "Role:" and "Task:" headings, with a blank line
  // between the two parts.
  EXPECT_EQ(subagent_input_text("writer", "do it"), "Role:\nwriter\n\nTask:\ndo it");
  // The child folder is <data>/runtime/subagents/<session>/<child>.
  EXPECT_EQ(subagent_child_folder("/d", "s1", "c1"), fs::path("/d/runtime/subagents/s1/c1"));
  // A parent id of "..", a child id with a slash, or an empty id each give a result that tests
  // false, so no id can leave or collapse the subagents folder.
  EXPECT_FALSE(subagent_child_folder("/d", "..", "c1"));
  EXPECT_FALSE(subagent_child_folder("/d", "s1", "a/b"));
  EXPECT_FALSE(subagent_child_folder("/d", "s1", ""));
  // child_now is compared with a plain count, so it must return a number of whole seconds above
  // this floor.
  EXPECT_GT(Session::child_now(), 1'700'000'000u);
}

// ------------------------------------------------------------ progress

TEST(SubagentProgressPolicy, ThrottlesByGrowthAndTime) {
  // Only differences from t0 matter; every time below is t0 plus an offset.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  SubagentProgress p(t0);
  // 255 bytes of growth inside the first second are one short of the 256-byte step, so nothing is
  // sent.
  EXPECT_FALSE(p.on_delta(std::string(255, 'a'), t0 + 100ms));
  EXPECT_FALSE(p.on_delta("", t0 + 999ms));
  // Growth reaches 256 bytes at 999 ms, so a progress goes out before a full second has passed.
  auto sent = p.on_delta("b", t0 + 999ms);  // 256 bytes of growth
  ASSERT_TRUE(sent);
  // The progress carries only the first 160 of the 256 bytes held, so a progress is shorter than
  // the live text.
  EXPECT_EQ(*sent, std::string(160, 'a'));
  // 255 new bytes at 1998 ms are under the step and only 999 ms after the last send, so nothing
  // goes out.
  EXPECT_FALSE(p.on_delta(std::string(255, 'c'), t0 + 1998ms));
  // At 1999 ms a full second has passed since the send at 999 ms, so even an empty delta sends the
  // 255 pending bytes.
  EXPECT_TRUE(p.on_delta("", t0 + 1999ms));  // a whole second since the last one
  EXPECT_EQ(p.count(), 2);
  // The live text keeps the beginning of the answer.
  for (int i = 0; i < 40; ++i) p.on_delta(std::string(300, 'z'), t0 + 3s);
  // Forty 300-byte deltas push the text far past the cap, and the live text stops at exactly
  // kSubagentLiveTextLimit bytes.
  EXPECT_EQ(p.live_text().size(), kSubagentLiveTextLimit);
  // The first 256 bytes are still the earliest deltas, so the cap drops the newest text rather
  // than the oldest.
  EXPECT_EQ(p.live_text().substr(0, 256), std::string(255, 'a') + "b");
  // Deltas never set the final text; only completed messages do.
  EXPECT_FALSE(p.final_text());
}

TEST(SubagentProgressPolicy, AtMost64AndCompletedMessagesStillSetTheFinalText) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  SubagentProgress p(t0);
  int sent = 0;
  // Every completed message with text asks to send until the cap is reached.
  for (int i = 0; i < 70; ++i)
    if (p.on_completed("message " + std::to_string(i))) ++sent;
  // Only 64 of the 70 messages send a progress.
  EXPECT_EQ(sent, 64);
  EXPECT_EQ(p.count(), 64);
  // The final text keeps following completed messages after the cap, so it is the 70th message.
  EXPECT_EQ(p.final_text(), "message 69");
  // Past the cap even 1000 bytes and ten seconds send nothing.
  EXPECT_FALSE(p.on_delta(std::string(1000, 'x'), t0 + 10s));
  // A blank message leaves the earlier final text in place.
  EXPECT_FALSE(p.on_completed(" \n\t "));
  // A message of controls alone is blank once controls are dropped, so it sends nothing and keeps
  // the earlier final text.
  EXPECT_FALSE(p.on_completed("\x01\x02"));
  EXPECT_EQ(p.final_text(), "message 69");
}

// ------------------------------------------------------------ the loop

constexpr std::string_view kThread = "child-thread";
// kThread and kTurn are the child's thread and turn; kScope pairs them and is the scope scripted
// notices carry by default.
constexpr std::string_view kTurn = "child-turn";
const RuntimeScope kScope{std::string(kThread), std::string(kTurn)};
// kNow is the wall-clock second the test clock reports; forwarded expiries are checked as kNow +
// 600.
constexpr std::int64_t kNow = 1'800'000'000;

// A runtime that hands out scripted notices, then either ends its output or
// stays silent until its tree is killed; it records every call.
class ScriptedRuntime final : public SubagentRuntimeCalls {
 public:
  // State shared by the runtime object and its notice source, held through a shared_ptr so the
  // source's coroutine keeps it alive; `mutex` guards `script` and `killed`.
  struct Shared {
    std::mutex mutex;
    std::deque<RuntimeNotice> script;
    bool end_after_script = false;
    bool killed = false;
    std::shared_ptr<asio::steady_timer> idle;
  };
  ScriptedRuntime(asio::io_context& io, std::vector<RuntimeNotice> script, bool end_after_script)
      : shared_(std::make_shared<Shared>()) {
    shared_->script.assign(script.begin(), script.end());
    shared_->end_after_script = end_after_script;
    // The idle timer is set to the largest time point, so it never fires on its own; only the
    // cancel in kill_tree wakes a waiting `next`.
    shared_->idle = std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
  }
  // The returned function captures the shared state by value, and each call yields one scripted
  // notice or the end of output.
  std::function<Awaitable<std::optional<RuntimeNotice>>()> notice_source() override {
    auto shared = shared_;
    return [shared] { return next(shared); };
  }
  Awaitable<bool> turn_interrupt(std::string thread_id, std::string turn_id) override {
    record("interrupt " + thread_id + " " + turn_id);
    co_return true;
  }
  Awaitable<bool> answer_question(std::string id, std::map<std::string, std::vector<std::string>> selected,
                                  std::map<std::string, std::string>) override {
    // The record holds the request id and the number of selected entries, which the question tests
    // compare.
    record("answer " + id + " " + std::to_string(selected.size()));
    // `answer_ok` lets a test make the runtime refuse an answer.
    co_return answer_ok;
  }
  Awaitable<bool> reject_question(std::string id) override {
    record("reject " + id);
    co_return true;
  }
  Awaitable<bool> approval_resolve(std::string id, ApprovalDecision decision) override {
    // The wire name of the decision goes into the record, for example "resolve appr-1 allow_once".
    record("resolve " + id + " " + std::string(zark::json::wire_name(decision)));
    co_return true;
  }
  // Killing marks the tree as gone and cancels the idle timer, so a pending `next` wakes and
  // reports the end of output.
  Awaitable<void> kill_tree() override {
    record("kill");
    std::lock_guard lock(shared_->mutex);
    shared_->killed = true;
    shared_->idle->cancel();
    co_return;
  }
  // A copy is returned under the lock, so the caller never reads the list while a call is being
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool answer_ok = true;

 private:
  // Scripted notices come first, in order; once the script is empty the output ends at once if
  // end_after_script or killed is set, else the source waits on the idle timer.
  static Awaitable<std::optional<RuntimeNotice>> next(std::shared_ptr<Shared> shared) {
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->script.empty()) {
        RuntimeNotice n = std::move(shared->script.front());
        shared->script.pop_front();
        co_return n;
      }
      // The lock is held only in this block, so kill_tree can take it while `next` waits below.
      if (shared->end_after_script || shared->killed) co_return std::nullopt;
    }
    boost::system::error_code ec;
    // The cancel error lands in `ec` instead of throwing, so a wake by kill_tree also ends the
    // output with nullopt.
    co_await shared->idle->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    // Calls are recorded in arrival order, which the tests compare exactly.
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  // `calls_` has its own mutex, apart from the shared notice state.
  std::vector<std::string> calls_;
};

class TestClock final : public SubagentClock {
 public:
  // The steady clock is pinned at its epoch, so progress timing in the loop never moves by itself.
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::time_point{}; }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::time_point{std::chrono::seconds(kNow)};
  }
  // The decision timer runs out at once when `expire` is set, else never.
  void arm(std::chrono::seconds limit, std::function<void()> fire) override {
    // The armed limit is kept for inspection; with `expire` set, `fire` runs synchronously inside
    // arm, before any reply can come.
    armed = limit;
    if (expire) fire();
  }
  void disarm() override {}
  bool expire = false;
  std::optional<std::chrono::seconds> armed;
};

// What the session side does with one interaction.
using OnInteraction = std::function<void(SubagentChildEvent::Interaction&, oneshot::Sender<oneshot::Signal>& stop)>;

// Events the sink saw, grouped by kind and kept in order.
struct Recorded {
  std::vector<std::string> progress;
  std::vector<ze::ChildInteractionRequested> interactions;
  std::vector<SubagentChildEvent::FileChanges> file_changes;
};

// The result of one loop run: the outcome, the events, and the calls the runtime saw.
struct LoopRun {
  SubagentOutcome outcome;
  Recorded events;
  std::vector<std::string> calls;
};

LoopRun run_loop(std::vector<RuntimeNotice> script, OnInteraction on_interaction = {}, bool end_after_script = false,
                 bool timer_expires = false, bool stop_at_once = false, bool answer_ok = true) {
  // Optional flags: end the output after the script, expire the decision timer at once, stop
  // before the loop starts, and let the runtime accept answers.
  fake_runtime::IoPool pool;
  ScriptedRuntime runtime(pool.io, std::move(script), end_after_script);
  runtime.answer_ok = answer_ok;
  TestClock clock;
  clock.expire = timer_expires;
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  // Sending before the loop starts makes the stop already pending when the first notice is read.
  if (stop_at_once) stop_tx.send(oneshot::Signal{});
  auto recorded = std::make_shared<Recorded>();
  // The sink reaches the stop sender through a pointer to this local, so an interaction handler
  // can stop the run while a request is open.
  auto stop_ptr = &stop_tx;
  ChildEventSender sink([recorded, on_interaction, stop_ptr](const std::string& child_id, SubagentChildEvent e) {
    // Every event must carry the child id given in `ids`.
    EXPECT_EQ(child_id, "child-1");
    if (auto* p = std::get_if<SubagentChildEvent::Progress>(&e.value)) recorded->progress.push_back(p->text);
    if (auto* f = std::get_if<SubagentChildEvent::FileChanges>(&e.value)) recorded->file_changes.push_back(*f);
    if (auto* i = std::get_if<SubagentChildEvent::Interaction>(&e.value)) {
      recorded->interactions.push_back(i->request);
      if (on_interaction) on_interaction(*i, *stop_ptr);
    }
    // Returning true reports each event as delivered.
    return true;
  });
  // The ids are the child id, the child session, and the child's thread and turn.
  SubagentRunIds ids{"child-1", "child-session", std::string(kThread), std::string(kTurn)};
  LoopRun out;
  // The turn runs on a strand of the pool, and the value run_on returns is the outcome.
  out.outcome = pool.run_on(boost::asio::make_strand(pool.io), run_subagent_turn(ids, runtime, clock, sink, stop_rx));
  // The recorded events and calls are copied out after the run.
  out.events = *recorded;
  out.calls = runtime.calls();
  return out;
}

RuntimeNotice delta(std::string text) { return RuntimeNotice{RuntimeNotice::MessageDelta{std::move(text), kScope}}; }
RuntimeNotice completed(std::string text) {
  return RuntimeNotice{RuntimeNotice::MessageCompleted{std::move(text), kScope}};
}
// A turn completion for kTurn with status "completed".
RuntimeNotice turn_done() { return RuntimeNotice{RuntimeNotice::TurnCompleted{std::string(kTurn), "completed"}}; }

// Each question notice holds one question, "q1", with two options; the `id` parameter is the
// request id, separate from the question's own id.
RuntimeNotice question(std::string id, RuntimeScope scope = kScope) {
  zark::questions::UserQuestion q;
  q.id = "q1";
  q.header = "Pick";
  q.question = "Which one?";
  q.options = {{"A", "first", std::nullopt}, {"B", "second", std::nullopt}};
  return RuntimeNotice{RuntimeNotice::QuestionRequested{std::move(id), std::move(scope), {q}}};
}

// The default hash is 64 lowercase characters; the expiry is long past, and all four decisions are
// offered, including AllowTurn.
RuntimeNotice approval(std::string hash = std::string(64, 'a')) {
  adapter::ApprovalRequest a;
  a.request.approval_id = "appr-1";
  a.request.human_summary = "run a command";
  a.request.action_hash = std::move(hash);
  a.request.expires_at = "2000-01-01T00:00:00Z";
  a.request.allowed_decisions = {ApprovalDecision::AllowOnce, ApprovalDecision::AllowTurn, ApprovalDecision::Deny,
                                 ApprovalDecision::CancelTurn};
  a.scope = kScope;
  a.item_id = "item-7";
  return RuntimeNotice{a};
}

ze::SubagentStatus completed_status() { return ze::SubagentStatus::Completed; }

TEST(SubagentLoop, ProgressThrottleAndFinalText) {
  // 255 bytes within the second send nothing; one byte more sends one.
  auto r = run_loop({delta(std::string(255, 'a')), delta("b"), turn_done()});
  // 255 bytes and then one more reach the 256-byte step, so exactly one 160-byte progress is sent.
  EXPECT_EQ(r.outcome.status, completed_status());
  EXPECT_FALSE(r.outcome.error_code);
  EXPECT_FALSE(r.outcome.final_text);  // no completed message
  EXPECT_EQ(r.events.progress, std::vector<std::string>{std::string(160, 'a')});
  // Even a turn that completes normally ends with one kill and no interrupt.
  EXPECT_EQ(r.calls, std::vector<std::string>{"kill"});

  // The 64th progress is the last; later completed messages still count.
  std::vector<RuntimeNotice> many;
  // 66 completed messages, then a blank one, then the end of the turn.
  for (int i = 0; i < 66; ++i) many.push_back(completed("m" + std::to_string(i)));
  many.push_back(completed("   "));
  many.push_back(turn_done());
  r = run_loop(many);
  EXPECT_EQ(r.events.progress.size(), 64u);
  // The 64th progress is m63, because numbering starts at m0.
  EXPECT_EQ(r.events.progress.back(), "m63");
  // The blank message does not replace m65 as the final text.
  EXPECT_EQ(r.outcome.final_text, "m65");

  // A 20,000-byte completed message with control characters: its first
  // 16,384 bytes without them.
  std::string big, clean;
  // Each block is eight letters and one control; 20,000 bytes hold 2,222 whole blocks plus two
  // letters, leaving 17,778 bytes without controls, more than the limit.
  while (big.size() < 20'000) {
    big += "abcdefgh\x02";
    clean += "abcdefgh";
  }
  big.resize(20'000);
  r = run_loop({completed(big), turn_done()});
  ASSERT_TRUE(r.outcome.final_text);
  // The clean text is plain ASCII, so the final text is exactly its first kSubagentFinalTextLimit
  // bytes, with no character to straddle the cut.
  EXPECT_EQ(*r.outcome.final_text, clean.substr(0, kSubagentFinalTextLimit));
}

TEST(SubagentLoop, EndingsCarryTheFinalTextHeld) {
  // Output ended: failed, with what was said so far.
  auto r = run_loop({completed("partial")}, {}, /*end_after_script=*/true);
  // The output ended without a turn completion, so the run fails but keeps the text said so far.
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
  EXPECT_EQ(r.outcome.error_code, ze::SubagentErrorCode::Failed);
  EXPECT_EQ(r.outcome.final_text, "partial");

  // A turn failure after a completed message also fails the run and keeps that message as the
  // final text.
  r = run_loop({completed("said"), RuntimeNotice{RuntimeNotice::TurnFailed{std::string(kTurn), "x", "y"}}});
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
  EXPECT_EQ(r.outcome.final_text, "said");

  // Stop: interrupt, kill, cancelled.
  r = run_loop({completed("before stop")}, {}, false, false, /*stop_at_once=*/true);
  // A stop that is pending before any notice interrupts the child turn first and then kills the
  // tree.
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Cancelled);
  EXPECT_EQ(r.outcome.error_code, ze::SubagentErrorCode::Cancelled);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"interrupt child-thread child-turn", "kill"}));
}

TEST(SubagentLoop, FileChangesOnlyInTheChildsScope) {
  adapter::RuntimeFileChange change{"a.txt", "add", "+x", std::nullopt, std::nullopt, std::nullopt, "/w/a.txt"};
  // Builds the same file-change notice with only its scope varied.
  auto files = [&](std::optional<RuntimeScope> scope) {
    return RuntimeNotice{RuntimeNotice::FileChangesCompleted{
        {change}, std::move(scope), std::string("item-1"), std::vector<std::string>{"/w/a.txt"}}};
  };
  // Changes with no scope or with another turn's scope are dropped; only the one scoped exactly to
  // the child's thread and turn reaches the sink.
  auto r = run_loop({files(std::nullopt), files(RuntimeScope{"child-thread", "other-turn"}), files(kScope),
                     turn_done()});
  ASSERT_EQ(r.events.file_changes.size(), 1u);
  EXPECT_EQ(r.events.file_changes[0].changes, std::vector<adapter::RuntimeFileChange>{change});
  EXPECT_EQ(r.events.file_changes[0].item_id, "item-1");
  EXPECT_EQ(r.events.file_changes[0].paths, std::vector<std::string>{"/w/a.txt"});
}

// An acknowledgement channel whose value lands in `ack`.
oneshot::Sender<bool> ack_into(std::shared_ptr<std::optional<bool>> ack) {
  // The callback captures the receiver, so it stays alive until the acknowledgement arrives and is
  // written into `ack`.
  auto [tx, rx] = oneshot::channel<bool>();
  auto keep = std::make_shared<oneshot::Receiver<bool>>(std::move(rx));
  keep->on_ready([ack, keep] { *ack = keep->take(); });
  return std::move(tx);
}

// A decision for the interaction; `acks` gets the acknowledgement.
OnInteraction decide(ApprovalDecision d, std::shared_ptr<std::optional<bool>> acks) {
  // Replies to every interaction with decision `d` and routes the loop's acknowledgement into
  // `acks`.
  return [d, acks](SubagentChildEvent::Interaction& i, oneshot::Sender<oneshot::Signal>&) {
    i.reply.send(SubagentInteractionDecision{SubagentInteractionDecision::Decision{d, ack_into(acks)}});
  };
}

TEST(SubagentLoop, ApprovalIsForwardedWithoutStandingPermissions) {
  // The forwarded expiry is kNow plus 600 seconds, whatever expiry the notice carried.
  const std::string expiry = zark::ids::format_rfc3339(kNow + 600, 0);
  // allow_turn was not offered: false, no runtime call, failed.
  auto ack = std::make_shared<std::optional<bool>>();
  // AllowTurn is not among the decisions forwarded to the session, so choosing it is acknowledged
  // false, makes no resolve call, and fails the run.
  auto r = run_loop({approval(), turn_done()}, decide(ApprovalDecision::AllowTurn, ack));
  ASSERT_EQ(r.events.interactions.size(), 1u);
  const auto& req = r.events.interactions[0];
  EXPECT_EQ(req.kind, ze::ChildInteractionKind::Approval);
  EXPECT_EQ(req.child_id, "child-1");
  EXPECT_EQ(req.child_session_id, "child-session");
  EXPECT_EQ(req.child_thread_id, kThread);
  EXPECT_EQ(req.child_turn_id, kTurn);
  EXPECT_EQ(req.approval_id, "appr-1");
  EXPECT_EQ(req.action_hash, std::string(64, 'a'));
  // Approvals carry no request id; only questions do.
  EXPECT_FALSE(req.request_id);
  EXPECT_EQ(req.expires_at, expiry);
  // The forwarded decisions are the notice's list without AllowTurn, in the same order.
  const std::vector<ApprovalDecision> offered = {ApprovalDecision::AllowOnce, ApprovalDecision::Deny,
                                                 ApprovalDecision::CancelTurn};
  EXPECT_EQ(req.allowed_decisions, offered);
  // The nested payload carries the same decisions and expiry as the outer request.
  const auto& payload = std::get<ze::ApprovalRequested>(req.request.value);
  EXPECT_EQ(payload.allowed_decisions, offered);
  EXPECT_EQ(payload.expires_at, expiry);
  EXPECT_EQ(*ack, false);
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
  EXPECT_EQ(r.calls, std::vector<std::string>{"kill"});

  // allow_once: true, resolved, the run goes on to its end.
  *ack = std::nullopt;
  // AllowOnce is acknowledged true, resolved with the runtime, and the turn runs on to its
  // completed message.
  r = run_loop({approval(), completed("done"), turn_done()}, decide(ApprovalDecision::AllowOnce, ack));
  EXPECT_EQ(*ack, true);
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Completed);
  EXPECT_EQ(r.outcome.final_text, "done");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"resolve appr-1 allow_once", "kill"}));

  // An answer where a decision was asked: false, denied, failed.
  r = run_loop({approval(), turn_done()}, [ack](SubagentChildEvent::Interaction& i, auto&) {
    i.reply.send(SubagentInteractionDecision{SubagentInteractionDecision::Answers{{}, {}, ack_into(ack)}});
  });
  EXPECT_EQ(*ack, false);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"resolve appr-1 deny", "kill"}));
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
}

// Each case opens one approval after a completed message and checks how the wait ends.
TEST(SubagentLoop, ApprovalWaitOutcomes) {
  struct Case {
    const char* name;
    OnInteraction on_interaction;
    bool timer_expires;
    ze::SubagentStatus status;
    std::vector<std::string> calls;
  };
  // A stop while the approval is open denies it before interrupting and killing; a timer that
  // expires and a reply channel that is dropped each deny and fail without an interrupt.
  const Case cases[] = {
      {"stop while open",
       [](SubagentChildEvent::Interaction&, oneshot::Sender<oneshot::Signal>& stop) { stop.send(oneshot::Signal{}); },
       false, ze::SubagentStatus::Cancelled,
       {"resolve appr-1 deny", "interrupt child-thread child-turn", "kill"}},
      {"600 seconds without a decision", {}, true, ze::SubagentStatus::Failed, {"resolve appr-1 deny", "kill"}},
      {"reply channel dropped", [](SubagentChildEvent::Interaction& i, auto&) { auto dropped = std::move(i.reply); },
       false, ze::SubagentStatus::Failed, {"resolve appr-1 deny", "kill"}},
  };
  for (const Case& c : cases) {
    // The completed "kept" message comes first, so every ending can be checked for carrying the
    // text held.
    auto r = run_loop({completed("kept"), approval(), turn_done()}, c.on_interaction, false, c.timer_expires);
    EXPECT_EQ(r.events.interactions.size(), 1u) << c.name;
    EXPECT_EQ(r.outcome.status, c.status) << c.name;
    EXPECT_EQ(r.outcome.final_text, "kept") << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
  }
}

// A malformed request is refused with the runtime, never reaches the session, and fails the run.
TEST(SubagentLoop, BadRequestsAreRefusedAndFailTheRun) {
  struct Case {
    const char* name;
    RuntimeNotice notice;
    std::string call;
  };
  // Removing the scope from an otherwise valid approval makes the request unscoped.
  RuntimeNotice unscoped = approval();
  std::get<adapter::ApprovalRequest>(unscoped.value).scope.reset();
  // Question ids over 128 bytes, ids with controls and questions of another turn are rejected;
  // action hashes that are not 64 lowercase characters, and approvals without a scope, are denied.
  const Case cases[] = {
      {"129-byte question id", question(std::string(129, 'q')), "reject " + std::string(129, 'q')},
      {"question id with a control", question("q\x01"), "reject q\x01"},
      {"question of another turn", question("q-ok", RuntimeScope{"child-thread", "x"}), "reject q-ok"},
      {"upper-case action hash", approval("A" + std::string(63, 'a')), "resolve appr-1 deny"},
      {"short action hash", approval(std::string(63, 'a')), "resolve appr-1 deny"},
      {"approval without scope", unscoped, "resolve appr-1 deny"},
  };
  for (const Case& c : cases) {
    auto r = run_loop({completed("kept"), c.notice, turn_done()});
    EXPECT_TRUE(r.events.interactions.empty()) << c.name;
    EXPECT_EQ(r.calls, (std::vector<std::string>{c.call, "kill"})) << c.name;
    EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed) << c.name;
    EXPECT_EQ(r.outcome.final_text, "kept") << c.name;
  }
}

TEST(SubagentLoop, QuestionWaitOutcomes) {
  // Forwarded with its hash, text and expiry; answered, the run goes on.
  auto ack = std::make_shared<std::optional<bool>>();
  // The answer selects "A" for "q1", so the runtime's record shows one selected entry.
  auto answer = [ack](SubagentChildEvent::Interaction& i, auto&) {
    i.reply.send(
        SubagentInteractionDecision{SubagentInteractionDecision::Answers{{{"q1", {"A"}}}, {}, ack_into(ack)}});
  };
  auto r = run_loop({question("ask-1"), turn_done()}, answer);
  ASSERT_EQ(r.events.interactions.size(), 1u);
  const auto& req = r.events.interactions[0];
  EXPECT_EQ(req.kind, ze::ChildInteractionKind::Question);
  EXPECT_EQ(req.request_id, "ask-1");
  EXPECT_EQ(req.text, "Which one?");
  // Questions get the same 600-second expiry as approvals.
  EXPECT_EQ(req.expires_at, zark::ids::format_rfc3339(kNow + 600, 0));
  // Questions offer no decisions.
  EXPECT_TRUE(req.allowed_decisions.empty());
  ASSERT_TRUE(req.request_hash);
  const auto& q = std::get<zark::questions::QuestionRequested>(req.request.value);
  EXPECT_EQ(q.question_hash, *req.request_hash);
  std::string list;
  zark::json::Writer w(list);
  zark::questions::write_question_list(w, q.questions);
  // The request hash is the SHA-256 hex of a compact JSON array: child session, thread, turn,
  // request id, then the question list as write_question_list writes it.
  const std::string hashed = R"(["child-session","child-thread","child-turn","ask-1",)" + list + "]";
  EXPECT_EQ(*req.request_hash, recovery::sha256_hex(hashed));
  EXPECT_EQ(*ack, true);
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Completed);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"answer ask-1 1", "kill"}));

  // The runtime refuses the answer: false, failed.
  *ack = std::nullopt;
  // The runtime refuses the answer, so the acknowledgement is false and the run fails.
  r = run_loop({question("ask-1"), turn_done()}, answer, false, false, false, /*answer_ok=*/false);
  EXPECT_EQ(*ack, false);
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);

  // Stop while the question is open: reject, interrupt, kill, cancelled.
  r = run_loop({question("ask-2"), turn_done()},
               [](SubagentChildEvent::Interaction&, oneshot::Sender<oneshot::Signal>& stop) {
                 stop.send(oneshot::Signal{});
               });
  // A stop while the question is open rejects it, then interrupts the turn and kills the tree.
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Cancelled);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"reject ask-2", "interrupt child-thread child-turn", "kill"}));

  // 600 seconds without a decision: reject, failed.
  r = run_loop({question("ask-3"), turn_done()}, {}, false, /*timer_expires=*/true);
  // An expired decision timer rejects the question and fails the run without an interrupt.
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"reject ask-3", "kill"}));

  // The reply channel dropped unanswered: reject, failed.
  r = run_loop({question("ask-4"), turn_done()},
               [](SubagentChildEvent::Interaction& i, auto&) { auto dropped = std::move(i.reply); });
  // Moving the reply into a local that dies at the end of the handler drops the channel
  // unanswered.
  EXPECT_EQ(r.outcome.status, ze::SubagentStatus::Failed);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"reject ask-4", "kill"}));

  // A decision where answers were asked: reject, false, failed.
  *ack = std::nullopt;
  // A decision sent for a question is acknowledged false and the question is rejected.
  r = run_loop({question("ask-5"), turn_done()}, decide(ApprovalDecision::AllowOnce, ack));
  EXPECT_EQ(*ack, false);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"reject ask-5", "kill"}));
}

// ------------------------------------------------------------ the pinned test runtime

using test_support::read_file;

using test_support::endpoint_port;

using test_support::loopback_accepts;

// Processes whose executable is the fake runtime and whose runtime home is `home`.
std::vector<int> fake_processes(const fs::path& home) {
  // A process counts when its environment holds this exact entry, so processes of other children
  // or tests are ignored.
  const std::string want = "CODEX_HOME=" + home.string();
  std::vector<int> out;
  std::error_code ec;
  // Scan errors end the loop quietly; a process that exits mid-scan only fails its own symlink or
  // read and is skipped.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename();
    // Only numeric entries under /proc are processes.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    // The executable link must resolve to the same file as the fake runtime binary.
    if (link_ec || !fs::equivalent(exe, FAKE_PINNED_RUNTIME, link_ec)) continue;
    std::string env_text = read_file(entry.path() / "environ");
    std::istringstream vars(env_text);
    // The environment file is a NUL-separated list of NAME=value entries.
    for (std::string var; std::getline(vars, var, '\0');)
      if (var == want) out.push_back(std::stoi(name));
  }
  return out;
}

struct PinnedChild {
  PinnedChild() : data(fs::canonical(dir.path)) {
    // The manifest's linux-x64 digest is replaced with the fake binary's digest, and the same
    // digest is passed as the compiled one below.
    digest = *adapter::sha256_file_hex(FAKE_PINNED_RUNTIME);
    manifest = nlohmann::json::parse(std::string(adapter::embedded_runtime_manifest()));
    manifest["platforms"]["linux-x64"]["binarySha256"] = digest;
  }
  SubagentRunInputs inputs(std::string task, ChildEventSender events, oneshot::Receiver<oneshot::Signal> stop) {
    SubagentRunInputs in;
    in.ctx.data_dir = data;
    in.events = std::move(events);
    in.stop = std::move(stop);
    in.parent_session_id = "parent-session";
    in.child_id = "child-1";
    in.child_session_id = "child-session";
    // The role holds a tab, a control that the text rules keep.
    in.role = "You write\ttests.";
    in.task = std::move(task);
    return in;
  }
  SubagentStartOptions options() {
    SubagentStartOptions o;
    adapter::PinSearch search;
    // The pin search is pointed straight at the fake binary.
    search.override_value = FAKE_PINNED_RUNTIME;
    o.pin_search = search;
    o.spawn_options.manifest = &manifest;
    o.spawn_options.compiled_sha256 = digest;
    // The environment lookup answers only MIRKEL_FORCE_LOCAL_PREVIEW, with "1"; every other name
    // reads as unset.
    o.spawn_options.choice.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MIRKEL_FORCE_LOCAL_PREVIEW") return "1";
      return std::nullopt;
    };
    // The provider config lookup returns nothing for every name.
    o.spawn_options.config =
        local_provider::ProviderConfigInputs{[](std::string_view) { return std::optional<std::string>(); },
                                             std::nullopt};
    return o;
  }
  // The child folder for parent-session and child-1, plus its codex-home.
  fs::path home() const { return data / "runtime" / "subagents" / "parent-session" / "child-1" / "codex-home"; }

  test_support::TempDir dir;
  fs::path data;
  std::string digest;
  nlohmann::json manifest;
};

TEST(SubagentPinnedRuntime, CompletedTurnReportsTheRuntimesText) {
  PinnedChild child;
  fake_runtime::IoPool pool;
  // The task begins with "echo-input" and holds a newline, quotes and a non-ASCII character, so
  // the echoed text shows how the input travelled.
  const std::string task = "echo-input\nwith \"quotes\" and caf\xc3\xa9";
  auto events = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // Events may come from pool threads, so the sink appends under a mutex.
  ChildEventSender sink([events, mutex](const std::string&, SubagentChildEvent e) {
    std::lock_guard lock(*mutex);
    if (auto* p = std::get_if<SubagentChildEvent::Progress>(&e.value)) events->push_back(p->text);
    return true;
  });
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  SubagentRunInputs in = child.inputs(task, sink, std::move(stop_rx));
  auto out = pool.run_on(boost::asio::make_strand(pool.io), run_subagent_runtime(pool.io, in, child.options()));
  EXPECT_EQ(out.status, ze::SubagentStatus::Completed);
  EXPECT_FALSE(out.error_code);
  // The input arrived byte for byte, and came back as the final text.
  EXPECT_EQ(out.final_text, subagent_input_text("You write\ttests.", task));
  EXPECT_FALSE(events->empty());
  // Its configuration is in the child's own home.
  EXPECT_NE(endpoint_port(child.home()), 0);
  // A workspace folder is created for the parent session.
  EXPECT_TRUE(fs::is_directory(child.data / "runtime" / "workspace" / "parent-session"));
  // By the time the outcome returns, no process of the fake runtime remains for this home.
  EXPECT_TRUE(fake_processes(child.home()).empty());
}

TEST(SubagentPinnedRuntime, StopLeavesNoProcessAndClosesTheEndpoint) {
  PinnedChild child;
  fake_runtime::IoPool pool;
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  SubagentRunInputs in = child.inputs("hold", {}, std::move(stop_rx));
  // Spawning with use_future lets the test thread poll and stop the run while the pool runs it.
  auto done = asio::co_spawn(pool.io, run_subagent_runtime(pool.io, in, child.options()), asio::use_future);
  // Wait for the child's runtime to be up, then stop it.
  std::uint16_t port = 0;
  // Polls every 10 ms, at most 500 times (about 5 seconds), until both the port and a process are
  // seen.
  for (int i = 0; i < 500 && (port == 0 || fake_processes(child.home()).empty()); ++i) {
    std::this_thread::sleep_for(10ms);
    port = endpoint_port(child.home());
  }
  ASSERT_NE(port, 0);
  ASSERT_FALSE(fake_processes(child.home()).empty());
  EXPECT_TRUE(loopback_accepts(port));
  stop_tx.send(oneshot::Signal{});
  // The stopped run must finish within 10 seconds.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const SubagentOutcome out = done.get();
  EXPECT_EQ(out.status, ze::SubagentStatus::Cancelled);
  EXPECT_EQ(out.error_code, ze::SubagentErrorCode::Cancelled);
  EXPECT_TRUE(fake_processes(child.home()).empty());
  // The endpoint's acceptor is closed on its own strand, just after the stop.
  EXPECT_TRUE(test_support::wait_until([&] { return !loopback_accepts(port); }));
}

TEST(SubagentPinnedRuntime, TaskSendsOneFinalAndStartFailuresFail) {
  PinnedChild child;
  fake_runtime::IoPool pool;
  // Finals are collected under a mutex, and the condition variable wakes the test thread when one
  // arrives.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SubagentChildEvent::Final> finals;
  };
  auto seen = std::make_shared<Seen>();
  ChildEventSender sink([seen](const std::string& id, SubagentChildEvent e) {
    EXPECT_EQ(id, "child-1");
    if (auto* f = std::get_if<SubagentChildEvent::Final>(&e.value)) {
      std::lock_guard lock(seen->mutex);
      seen->finals.push_back(*f);
      seen->cv.notify_all();
    }
    return true;
  });
  // No runtime at the override: failed at once, no text.
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  SubagentStartOptions options = child.options();
  // The override names a path inside the data folder that does not exist, so no runtime can start.
  options.pin_search->override_value = (child.data / "missing").string();
  // The task is started and not awaited; its result arrives only as a Final event through the
  // sink.
  start_subagent_task(pool.io, child.inputs("anything", sink, std::move(stop_rx)), std::move(options));
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return !seen->finals.empty(); }));
  // A start failure sends exactly one final.
  ASSERT_EQ(seen->finals.size(), 1u);
  EXPECT_EQ(seen->finals[0].status, ze::SubagentStatus::Failed);
  EXPECT_EQ(seen->finals[0].error_code, ze::SubagentErrorCode::Failed);
  EXPECT_FALSE(seen->finals[0].final_text);
}

// ------------------------------------------------------------ through the host

using nlohmann::json;

json next_frame(test_support::FramedClient& c) {
  // A missing frame is counted as a test failure and yields null JSON.
  auto body = c.read_frame();
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

// The response to one command; events before it are dropped.
json call(test_support::FramedClient& c, std::string_view type, const json& payload, std::string_view sid,
          std::string_view extra = "") {
  // The static counter makes correlation ids unique across every call in the process.
  static int counter = 0;
  const std::string id = "m" + std::to_string(++counter);
  EXPECT_TRUE(c.send_frame(test_support::command_body(type, id, payload.dump(), sid, extra)));
  for (int i = 0; i < 50; ++i) {
    json r = next_frame(c);
    // Events and other responses are skipped; up to 50 frames are read, and a read failure returns
    // null.
    if (r.is_null() || (r["kind"] == "response" && r["correlationId"] == id)) return r;
  }
  return json();
}


// A cloud host whose sessions run the mock runtime: the child of a
// "subagent.start" still runs the pinned runtime, in its own home, and
// "subagent.stop" takes its whole tree down.
TEST(SubagentThroughHost, ChildRunsThePinnedRuntimeUnderForceMockAndStops) {
  // The session id used for every command, and as the parent session in the child's folder.
  constexpr std::string_view kSid = "0191e4a2-7c3b-7d2e-9f10-0000000000c1";
  // The broker argument is passed to the host as it stands.
  const std::string broker = "[9,\"" + std::string(64, 'b') + "\",\"broker-model\"]";
  // The host's runtime variable points at the fake binary while force_mock and cloud are set.
  test_support::HostProcess host({std::string("MIRKEL_CODEX_APP_SERVER=") + FAKE_PINNED_RUNTIME}, {}, {},
                                 /*force_mock=*/true, /*cloud=*/true, MIRKEL_FAKE_PIN_HOST_EXE, broker);
  ASSERT_TRUE(host.ready());
  test_support::FramedClient c(host.socket());
  const json hello = call(c, "client.hello",
                          json::parse(R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux",)"
                                      R"("requestedProfile":"local","nonce":"n"})"),
                          kSid);
  // On failure the host is stopped and its error output printed.
  ASSERT_FALSE(hello.is_null()) << host.stop().err;
  ASSERT_EQ(hello["payload"]["sessionId"], kSid) << hello.dump();
  const json thread = call(c, "thread.create", json::object(), kSid);
  const std::string tid = thread["payload"].value("threadId", "");
  ASSERT_FALSE(tid.empty()) << thread.dump();
  // The turn declares a saved subagent "writer", which the subagent.start below names.
  const json turn = call(c, "turn.create",
                         {{"threadId", tid},
                          {"input", "please ask @writer"},
                          {"savedSubagents", json::array({{{"name", "writer"}, {"role", "You write."}}})}},
                         kSid);
  const std::string turn_id = turn["payload"].value("turnId", "");
  ASSERT_FALSE(turn_id.empty()) << turn.dump();

  // The thread and turn ids are added to the command body of each subagent command.
  const std::string scope = R"(,"threadId":")" + tid + R"(","turnId":")" + turn_id + "\"";
  const json started = call(c, "subagent.start",
                            {{"childId", "child-a"},
                             {"toolCallId", "call-1"},
                             {"agentName", "writer"},
                             {"role", "You write."},
                             {"task", "hold until stopped"}},
                            kSid, scope);
  ASSERT_FALSE(started.is_null()) << host.stop().err;
  ASSERT_EQ(started["type"], "subagent.start") << started.dump();
  EXPECT_EQ(started["payload"]["child"]["childId"], "child-a");

  // The child's home sits under the host's data folder, keyed by session id and child id.
  const fs::path home = host.data_dir() / "runtime" / "subagents" / kSid / "child-a" / "codex-home";
  // The child's runtime starts as a host does, and is waited for as long.
  ASSERT_TRUE(test_support::wait_until([&] { return endpoint_port(home) != 0 && !fake_processes(home).empty(); },
                                       test_support::kHostWait));
  const std::uint16_t port = endpoint_port(home);
  EXPECT_TRUE(loopback_accepts(port));

  // The stop is accepted; the processes of the child's tree and its endpoint then go away.
  const json stopped = call(c, "subagent.stop", {{"childId", "child-a"}}, kSid, scope);
  EXPECT_EQ(stopped["payload"]["accepted"], true) << stopped.dump();
  EXPECT_TRUE(test_support::wait_until([&] { return fake_processes(home).empty(); }));
  EXPECT_TRUE(test_support::wait_until([&] { return !loopback_accepts(port); }));
}

}  // namespace

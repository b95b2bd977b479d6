// What a running child reports to its session, in a session of this process:
// progress and its bound, the end of a child with its transcript entry, kept
// history and answered tool calls, stale reports, dropped interactions, and
// file changes that count against the parent turn.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session_rig.hpp"

namespace ze = zark::events;
namespace zc = zark::commands;

namespace session {

// The subagent state of a session, for these tests only.
struct SubagentEventTestAccess {
  // emplace replaces any child that is already running, so each call leaves exactly one active
  // child.
  static void activate(Session& s, ActiveSubagent child) { s.active_subagent_.emplace(std::move(child)); }
  static ActiveSubagent* active(Session& s) { return s.active_subagent_ ? &*s.active_subagent_ : nullptr; }
  // Held interactions are keyed by strings such as "child-a:approval:1". Tests read and fill this
  // map directly.
  static std::map<std::string, PendingSubagentInteraction>& pending(Session& s) {
    return s.pending_child_interactions_;
  }
  static browser_relay::BrowserRelayHub& relay(Session& s) { return *s.ctx_.relay; }
  // Stores a completed child as history. Its creation and update times are both `updated_at`, the
  // age that the eviction test orders by.
  static void retain(Session& s, const std::string& child_id, std::uint64_t updated_at) {
    ze::SubagentLifecycle lifecycle;
    lifecycle.child_id = child_id;
    lifecycle.agent_name = "writer";
    lifecycle.status = ze::SubagentStatus::Completed;
    lifecycle.created_at = updated_at;
    lifecycle.updated_at = updated_at;
    // Every retained entry gets the same parent ids and a 64-character hash; only the child id and
    // the time vary.
    s.retain_subagent_history(child_id, "thread", "turn", "call-" + child_id, std::string(64, 'a'), lifecycle, {});
  }
  // From now on every write to the client fails.
  static void break_writer(Session& s) {
    // A fresh pair replaces the rig's socket, so the rig's client receives nothing after this
    // point.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::close(pair[1]);
    // The peer end was closed at once, so every later write by the session finds no reader and
    // fails; the tests see this as SessionError::Io.
    s.writer_ = make_local_writer(s.io_, pair[0]);
  }
};

}  // namespace session

namespace {

using nlohmann::json;
using session::SubagentChildEvent;
using session_rig::Rig;
using Access = session::SubagentEventTestAccess;
using namespace std::chrono_literals;

// The task text used for every child here. Its hash is set on the child, and the same text goes
// into the relay requests.
constexpr std::string_view kTask = "write the notes";

// Holds the receiving end of the stop channel. A sent stop leaves it ready with a value; a dropped
// one leaves it ready with none.
struct Child {
  session::ActiveSubagent state;
  oneshot::Receiver<oneshot::Signal> stop;
};

// A running child of the parent turn `turn_id`, with its task as the first
// transcript message.
Child make_child(const std::string& child_id, const std::string& turn_id) {
  auto [stop_tx, stop_rx] = oneshot::channel<oneshot::Signal>();
  session::ActiveSubagent a;
  a.child_id = child_id;
  a.child_session_id = "child-session-" + child_id;
  a.parent_thread_id = std::string(session_rig::kThread);
  a.parent_turn_id = turn_id;
  a.tool_call_id = "call-" + child_id;
  a.task_hash = session::subagent_task_hash(kTask);
  a.lifecycle.child_id = child_id;
  a.lifecycle.agent_name = "writer";
  // Starts Queued, with both times at 1, so the move to Running and a fresh update time can be
  // seen.
  a.lifecycle.status = ze::SubagentStatus::Queued;
  a.lifecycle.created_at = 1;
  a.lifecycle.updated_at = 1;
  // The task is message 0, with role "user", so a final answer is added at the next sequence
  // number.
  a.transcript.push_back(zc::SubagentTranscriptMessage{0, "user", std::string(kTask), "2024-01-01T00:00:00Z"});
  a.stop_signal.emplace(std::move(stop_tx));
  return Child{std::move(a), std::move(stop_rx)};
}

SubagentChildEvent progress(std::string text) { return SubagentChildEvent{SubagentChildEvent::Progress{std::move(text)}}; }

SubagentChildEvent final_report(std::optional<std::string> text, ze::SubagentStatus status,
                                std::optional<ze::SubagentErrorCode> code = std::nullopt) {
  // The error code is passed before the status, in the order of the Final fields.
  return SubagentChildEvent{SubagentChildEvent::Final{std::move(text), code, status}};
}

session::SessionResult<> report(Rig& rig, const std::string& child_id, SubagentChildEvent event) {
  // Runs on the session's strand, as the connection loop hands events on.
  return rig.run(rig.session().handle_subagent_event(child_id, std::move(event)));
}

std::vector<std::string> types_of(const std::vector<json>& frames) {
  std::vector<std::string> out;
  // Collects each frame's "type" in arrival order.
  for (const auto& f : frames) out.push_back(f["type"]);
  return out;
}

std::size_t journalled(const Rig& rig, const std::string& turn, std::string_view type) {
  std::size_t n = 0;
  // Counts the journal entries of the given type under one turn.
  for (const auto& e : rig.journal(turn)) n += e.event_type == type;
  return n;
}

// A tool call of the relay that waits on the child.
browser_relay::PendingSubagentRequest wait_on_child(Rig& rig, std::chrono::milliseconds limit = 5s) {
  // A request for the agent "writer" with the same task. `limit` is how long it waits before it
  // fails with Timeout.
  auto guard = Access::relay(rig.session())
                   .hand_over_subagent(subagent_mcp::ControlRequest{"writer", "call-x", std::string(kTask)}, limit);
  // A refusal by the relay ends the test process.
  if (!guard) std::abort();
  return std::move(*guard);
}

// An interaction of `child_id` held for the client, with the receiving end
// of its reply channel.
oneshot::Receiver<session::SubagentInteractionDecision> hold_interaction(Rig& rig, const std::string& child_id,
                                                                         const std::string& key) {
  auto [tx, rx] = oneshot::channel<session::SubagentInteractionDecision>();
  session::PendingSubagentInteraction pending;
  pending.request.child_id = child_id;
  pending.reply = std::move(tx);
  // Inserted straight into the session's map, without going through an event, so the tests control
  // the key and the owning child.
  Access::pending(rig.session()).emplace(key, std::move(pending));
  // Closing the sender without an answer leaves this end ready with no value.
  return std::move(rx);
}

// ----------------------------------------------------------------- progress

TEST(SubagentEvents, ProgressIsShownSixtyFourTimesAndFollowedAfter) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Access::activate(rig.session(), make_child("child-a", turn).state);

  // 65 reports, each of which must succeed, including the ones past the bound.
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(report(rig, "child-a", progress("step " + std::to_string(i))));

  const auto frames = rig.drain();
  // Only 64 frames: after 64 updates a child's progress is no longer sent to the client.
  ASSERT_EQ(frames.size(), 64u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json& f = frames[i];
    ASSERT_EQ(f["type"], "subagent.updated") << i;
    EXPECT_EQ(f["threadId"], session_rig::kThread);
    EXPECT_EQ(f["turnId"], turn);
    // A fresh turn's journal starts at 1, and each frame carries the sequence it was journalled
    // under.
    EXPECT_EQ(f["sequence"], i + 1) << "journalled under the parent turn first";
    EXPECT_EQ(f["payload"]["childId"], "child-a");
    EXPECT_EQ(f["payload"]["status"], "running");
    EXPECT_EQ(f["payload"]["progress"], "step " + std::to_string(i + 1));
  }
  // The unsent 65th report is not journalled either.
  EXPECT_EQ(journalled(rig, turn, "subagent.updated"), 64u);

  // The 65th changed the lifecycle without an event.
  const auto* child = Access::active(rig.session());
  ASSERT_NE(child, nullptr);
  // Counts the updates actually sent, which stops at the bound.
  EXPECT_EQ(child->updates_sent, 64);
  EXPECT_EQ(child->lifecycle.progress, "step 65");
  EXPECT_EQ(child->lifecycle.status, ze::SubagentStatus::Running);
  // The update time was renewed at report time, so it is no longer the 1 the child began with.
  EXPECT_GE(child->lifecycle.updated_at, session::Session::child_now() - 5);
}

// ---------------------------------------------------------------- the end

TEST(SubagentEvents, FinalReportOutcomes) {
  using S = ze::SubagentStatus;
  using E = ze::SubagentErrorCode;
  // What waiting tool calls receive when the child completes: its text, or null when it has none.
  const json completed_answer_text = {{"childId", "child-a"}, {"ok", true}, {"status", "completed"}, {"text", "done"}};
  const json completed_answer_null = {{"childId", "child-a"}, {"ok", true}, {"status", "completed"}, {"text", nullptr}};
  // Every ending other than completion gets this answer, with no text or status.
  const json failed_answer = {{"error", "subagent_failed"}, {"ok", false}};
  struct Case {
    const char* name;
    std::optional<std::string> text;
    S status;
    std::optional<E> code;
    // The child's transcript is padded up to this count before it reports.
    std::size_t transcript_before;  // messages the child already holds
    // When false, the child's parent turn id is absent from the store, so its transcript entry
    // cannot be journalled and the completion becomes a failure.
    bool parent_journalled;         // false: every journal write of the child fails
    S want_status;
    std::optional<E> want_code;
    std::optional<std::string> want_text;
    json want_answer;
  };
  // Control characters are removed; text that is empty after trimming white space counts as none.
  // A transcript of 100 messages leaves no room for the answer, so the child fails with E::Failed,
  // while 99 + 1 = 100 still fits.
  const Case cases[] = {
      {"completed with a text", "done", S::Completed, {}, 1, true, S::Completed, {}, "done", completed_answer_text},
      {"control characters dropped from the text", "\x01" "do\x7fne\x1b", S::Completed, {}, 1, true, S::Completed, {},
       "done", completed_answer_text},
      {"completed without a text", {}, S::Completed, {}, 1, true, S::Completed, {}, {}, completed_answer_null},
      {"white space only", " \t\n\r ", S::Completed, {}, 1, true, S::Completed, {}, {}, completed_answer_null},
      {"control characters only", "\x01\x02\x7f", S::Completed, {}, 1, true, S::Completed, {}, {},
       completed_answer_null},
      {"transcript already full", "done", S::Completed, {}, 100, true, S::Failed, E::Failed, {}, failed_answer},
      {"transcript one short of full", "done", S::Completed, {}, 99, true, S::Completed, {}, "done",
       completed_answer_text},
      {"text not journalled", "done", S::Completed, {}, 1, false, S::Failed, E::Failed, {}, failed_answer},
      {"failed", "why", S::Failed, E::Failed, 1, true, S::Failed, E::Failed, "why", failed_answer},
      {"cancelled keeps its code", {}, S::Cancelled, E::Cancelled, 1, true, S::Cancelled, E::Cancelled, {},
       failed_answer},
      {"interrupted", {}, S::Interrupted, {}, 1, true, S::Interrupted, {}, {}, failed_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string live = rig.start_turn();
    // A turn id that is not in the store makes the child's journal writes fail.
    const std::string turn = c.parent_journalled ? live : std::string("turn-not-in-the-journal");
    Child child = make_child("child-a", turn);
    for (std::size_t i = child.state.transcript.size(); i < c.transcript_before; ++i)
      child.state.transcript.push_back(zc::SubagentTranscriptMessage{i, "user", "m", ""});
    // Two tool calls wait on the same child, to show that each gets the same answer.
    auto first = wait_on_child(rig);
    auto second = wait_on_child(rig);
    child.state.waiting_request_ids = {first.request_id(), second.request_id()};
    Access::activate(rig.session(), std::move(child.state));

    // Even the outcomes that become failures are handled without a session error.
    ASSERT_TRUE(report(rig, "child-a", final_report(c.text, c.status, c.code)));

    const auto frames = rig.drain();
    // The ending produces exactly one frame and no other.
    ASSERT_EQ(types_of(frames), std::vector<std::string>{"subagent.finished"});
    const json& payload = frames[0]["payload"];
    EXPECT_EQ(frames[0]["turnId"], turn);
    EXPECT_EQ(payload["status"], std::string(zark::json::wire_name(c.want_status)));
    // errorCode appears only when there is a code; a completed child and an interrupted one carry
    // none.
    EXPECT_EQ(payload.contains("errorCode"), c.want_code.has_value());
    if (c.want_code) {
      EXPECT_EQ(payload["errorCode"], std::string(zark::json::wire_name(*c.want_code)));
    }
    // finalText is left out altogether when there is no text, rather than sent as null.
    EXPECT_EQ(payload.contains("finalText"), c.want_text.has_value());
    if (c.want_text) {
      EXPECT_EQ(payload["finalText"], *c.want_text);
    }

    // The child is kept as history, with the final text recorded in its
    // transcript exactly when it is the child's final text.
    EXPECT_EQ(Access::active(rig.session()), nullptr);
    const auto& histories = rig.session().subagent_histories();
    ASSERT_TRUE(histories.contains("child-a"));
    const session::SubagentHistory& h = histories.at("child-a");
    // The history records the parent session, which the child's state did not hold.
    EXPECT_EQ(h.parent_session_id, rig.session().session_id());
    EXPECT_EQ(h.parent_turn_id, turn);
    EXPECT_EQ(h.tool_call_id, "call-child-a");
    EXPECT_EQ(h.lifecycle.final_text, c.want_text);
    EXPECT_EQ(h.lifecycle.status, c.want_status);
    // The answer adds one message, so the 99-message case grows to 100.
    const std::size_t want_size = c.transcript_before + (c.want_text ? 1 : 0);
    ASSERT_EQ(h.transcript.size(), want_size);
    if (c.want_text) {
      EXPECT_EQ(h.transcript.back().role, "assistant");
      // The answer takes the next sequence number, which equals the earlier message count.
      EXPECT_EQ(h.transcript.back().sequence, c.transcript_before);
      EXPECT_EQ(h.transcript.back().text, *c.want_text);
    }
    // The transcript event is journalled only when a text was kept; in the unjournalled case
    // nothing is written.
    EXPECT_EQ(journalled(rig, live, "subagent.transcript"), c.want_text && c.parent_journalled ? 1u : 0u);

    // Every waiting tool call gets the same answer.
    for (auto* guard : {&first, &second}) {
      // The waiters were already answered, so waiting returns at once.
      auto answer = rig.run(guard->wait());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(json(*answer), c.want_answer);
    }
  }
}

TEST(SubagentEvents, FinishedChildLeavesNothingRunning) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Child child = make_child("child-a", turn);
  Access::activate(rig.session(), std::move(child.state));
  auto mine = hold_interaction(rig, "child-a", "child-a:approval:1");
  auto also_mine = hold_interaction(rig, "child-a", "child-a:question:2");
  // Held for another child, so finishing child-a must leave it open.
  auto other = hold_interaction(rig, "child-b", "child-b:approval:1");

  // The final report must close all of child-a's own interactions.
  ASSERT_TRUE(report(rig, "child-a", final_report("done", ze::SubagentStatus::Completed)));

  // The child's interactions closed unanswered; another child's stays.
  EXPECT_TRUE(mine.ready());
  // Ready with no value means the reply channel closed without an answer.
  EXPECT_FALSE(mine.take().has_value());
  EXPECT_TRUE(also_mine.ready());
  EXPECT_FALSE(other.ready());
  // Only the other child's interaction is left in the map.
  EXPECT_EQ(Access::pending(rig.session()).size(), 1u);
  EXPECT_TRUE(Access::pending(rig.session()).contains("child-b:approval:1"));
  // Its stop signal went away unsent.
  EXPECT_TRUE(child.stop.ready());
  // The stop channel was dropped without a send, unlike at the end of a parent turn, where a stop
  // is sent.
  EXPECT_FALSE(child.stop.take().has_value());

  // Later reports of the ended child are stale.
  ASSERT_TRUE(report(rig, "child-a", progress("late")));
  // Reports from a child that is no longer active succeed and change nothing.
  ASSERT_TRUE(report(rig, "child-a", final_report("again", ze::SubagentStatus::Failed)));
  // The only frame is the one finished event from the first report.
  EXPECT_EQ(types_of(rig.drain()), std::vector<std::string>{"subagent.finished"});
  // The second final report did not overwrite the text that was kept.
  EXPECT_EQ(rig.session().subagent_histories().at("child-a").lifecycle.final_text, "done");
}

TEST(SubagentEvents, FailedFinishedEventAnswersNoWaiterAndKeepsTheChild) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Child child = make_child("child-a", turn);
  // A short limit, so the waiter that gets no answer fails quickly.
  auto waiter = wait_on_child(rig, 300ms);
  child.state.waiting_request_ids = {waiter.request_id()};
  Access::activate(rig.session(), std::move(child.state));
  auto interaction = hold_interaction(rig, "child-a", "child-a:approval:1");
  // The subagent.finished frame cannot be sent after this point.
  Access::break_writer(rig.session());

  auto handled = report(rig, "child-a", final_report("done", ze::SubagentStatus::Completed));
  ASSERT_FALSE(handled.has_value());
  // The failed write surfaces as an Io error from the handler.
  EXPECT_EQ(handled.error(), session::SessionError::Io);

  const auto* active = Access::active(rig.session());
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(active->stop_signal.has_value());
  // The waiting ids were cleared, yet the waiter below receives no answer and times out.
  EXPECT_TRUE(active->waiting_request_ids.empty());
  // The child is not moved to history; it stays active with its stop signal.
  EXPECT_TRUE(rig.session().subagent_histories().empty());
  EXPECT_FALSE(interaction.ready());
  EXPECT_FALSE(child.stop.ready());
  auto answer = rig.run(waiter.wait());
  ASSERT_FALSE(answer.has_value());
  // Unanswered, the waiter runs out its 300 ms and fails with Timeout.
  EXPECT_EQ(answer.error(), browser_relay::ReplyFailure::Timeout);
}

// However the runtime ends the parent turn, its running child is told to
// stop, as an interrupted turn's is; its end comes in after and is shown
// under the ended turn.
TEST(SubagentEvents, TheRuntimesEndOfTheParentTurnStopsTheChild) {
  using N = adapter::RuntimeNotice;
  // Runs once for a completed parent turn and once for a failed one.
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    Rig rig;
    const std::string turn = rig.start_turn();
    Child child = make_child("child-a", turn);
    Access::activate(rig.session(), std::move(child.state));
    // The failed ending names the runtime turn under which the child's parent turn is live.
    N ending = failed ? N{N::TurnFailed{std::string(session_rig::kRuntimeTurn), "boom", "turn failed"}}
                      : session_rig::turn_completed("completed");
    ASSERT_TRUE(rig.notice(std::move(ending)));
    ASSERT_TRUE(child.stop.ready());
    // A value means the stop was sent, not merely dropped.
    EXPECT_TRUE(child.stop.take().has_value());
    // The child stays active until it reports its own end.
    ASSERT_NE(Access::active(rig.session()), nullptr);

    ASSERT_TRUE(report(rig, "child-a",
                       final_report(std::nullopt, ze::SubagentStatus::Cancelled, ze::SubagentErrorCode::Cancelled)));
    const auto frames = rig.drain();
    ASSERT_FALSE(frames.empty());
    // The finished frame is sent under the parent turn even though that turn has ended.
    EXPECT_EQ(frames.back()["type"], "subagent.finished");
    EXPECT_EQ(frames.back()["turnId"], turn);
    EXPECT_EQ(frames.back()["payload"]["status"], "cancelled");
    // Journalled under the ended turn, exactly once.
    EXPECT_EQ(journalled(rig, turn, "subagent.finished"), 1u);
    EXPECT_EQ(Access::active(rig.session()), nullptr);
  }

  // A child of another turn is not this turn's to stop.
  Rig rig;
  rig.start_turn();
  // The child's parent turn is not the live one.
  Child child = make_child("child-b", "an-earlier-turn");
  Access::activate(rig.session(), std::move(child.state));
  ASSERT_TRUE(rig.notice(session_rig::turn_completed("completed")));
  // Ending the live turn leaves this child's stop channel untouched.
  EXPECT_FALSE(child.stop.ready());
}

// The deleted thread's turns are gone from the journal: its child is stopped
// and forgotten at once, its waiting tool calls fail, its open interactions
// close, and whatever it still reports is dropped.
TEST(SubagentEvents, DeletingTheParentThreadStopsAndForgetsTheChild) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Child child = make_child("child-a", turn);
  auto waiter = wait_on_child(rig);
  child.state.waiting_request_ids = {waiter.request_id()};
  Access::activate(rig.session(), std::move(child.state));
  auto interaction = hold_interaction(rig, "child-a", "child-a:approval:1");

  // A command envelope for the rig's session id, "session-0001", as set in the Rig.
  auto h = zark::EnvelopeHeader::make(zark::MessageKind::Command, "thread.delete", "session-0001");
  zc::CommandPayload del{zc::ThreadDelete{std::string(session_rig::kThread)}};
  ASSERT_TRUE(rig.run(rig.session().on_command(h, std::move(del))));
  // The child is told to stop, not merely dropped.
  ASSERT_TRUE(child.stop.ready());
  EXPECT_TRUE(child.stop.take().has_value());
  // Deleting the thread forgets the child without waiting for its final report.
  EXPECT_EQ(Access::active(rig.session()), nullptr);
  EXPECT_TRUE(interaction.ready());
  EXPECT_FALSE(interaction.take().has_value());
  auto answer = rig.run(waiter.wait());
  ASSERT_TRUE(answer.has_value());
  // The waiting tool call gets the failure answer, not a timeout.
  EXPECT_EQ(json(*answer), json({{"error", "subagent_failed"}, {"ok", false}}));

  ASSERT_TRUE(report(rig, "child-a", progress("late")));
  ASSERT_TRUE(report(rig, "child-a",
                     final_report(std::nullopt, ze::SubagentStatus::Cancelled, ze::SubagentErrorCode::Cancelled)));
  // The only frame is the answer to the delete command; nothing says the child finished.
  EXPECT_EQ(types_of(rig.drain()), std::vector<std::string>{"thread.delete"});
  // A forgotten child leaves no history behind.
  EXPECT_TRUE(rig.session().subagent_histories().empty());
}

TEST(SubagentEvents, ReportsOfAnotherChildOrNoneAreDropped) {
  Rig rig;
  const std::string turn = rig.start_turn();
  // Nothing runs.
  ASSERT_TRUE(report(rig, "child-a", progress("p")));
  // With no child running, even a final report succeeds and leaves no history.
  ASSERT_TRUE(report(rig, "child-a", final_report("done", ze::SubagentStatus::Completed)));
  EXPECT_TRUE(rig.session().subagent_histories().empty());

  // Another child runs.
  Access::activate(rig.session(), make_child("child-b", turn).state);
  ASSERT_TRUE(report(rig, "child-a", progress("p")));
  ASSERT_TRUE(report(rig, "child-a", final_report("done", ze::SubagentStatus::Completed)));
  // Reports naming another child produce no frame.
  EXPECT_TRUE(rig.drain().empty());
  const auto* active = Access::active(rig.session());
  ASSERT_NE(active, nullptr);
  // The running child is untouched: still Queued, with no updates sent.
  EXPECT_EQ(active->lifecycle.status, ze::SubagentStatus::Queued);
  EXPECT_EQ(active->updates_sent, 0);
  EXPECT_TRUE(rig.session().subagent_histories().empty());
}

TEST(SubagentEvents, InteractionRequestsAreRefusedByClosingTheirChannel) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Access::activate(rig.session(), make_child("child-a", turn).state);
  auto [tx, rx] = oneshot::channel<session::SubagentInteractionDecision>();
  SubagentChildEvent::Interaction interaction;
  interaction.request.child_id = "child-a";
  interaction.request.child_session_id = "child-session-child-a";
  interaction.reply = std::move(tx);
  // An interaction request from the child is refused, not held for the client.
  ASSERT_TRUE(report(rig, "child-a", SubagentChildEvent{std::move(interaction)}));
  // The reply channel closed without an answer.
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.take().has_value());
  EXPECT_TRUE(rig.drain().empty());
  // Nothing was added to the held interactions.
  EXPECT_TRUE(Access::pending(rig.session()).empty());
}

// ---------------------------------------------------------------- history

TEST(SubagentEvents, SixtyFifthHistoryEvictsTheOldest) {
  struct Case {
    const char* name;
    // The ids run from "kept-100" to "kept-163", each paired with its update time.
    std::vector<std::pair<std::string, std::uint64_t>> kept;  // 64 children and their times
    std::string evicted;
  };
  auto sixty_four = [](std::uint64_t time) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (int i = 0; i < 64; ++i) out.emplace_back("kept-" + std::to_string(100 + i), time);
    return out;
  };
  // Everyone is at 500 except kept[50], "kept-150", at 400, so it is the oldest and is evicted,
  // though it does not have the smallest id.
  Case distinct{"the oldest time, not the smallest id", sixty_four(500), "kept-150"};
  distinct.kept[50].second = 400;
  // Three entries tie at 400. In string order "kept-1" sorts before "kept-10" (a prefix comes
  // first), and "kept-10" before "kept-2", so "kept-1" is evicted.
  Case tie{"equal times: the smaller id, a prefix first", sixty_four(500), "kept-1"};
  tie.kept[0] = {"kept-10", 400};
  tie.kept[1] = {"kept-1", 400};
  tie.kept[2] = {"kept-2", 400};

  for (const Case& c : {distinct, tie}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string turn = rig.start_turn();
    // Retaining directly builds up exactly the 64 entries the history can hold.
    for (const auto& [id, time] : c.kept) Access::retain(rig.session(), id, time);
    ASSERT_EQ(rig.session().subagent_histories().size(), 64u);
    Access::activate(rig.session(), make_child("child-new", turn).state);
    // Keeping the new child as history makes a 65th entry, which forces one eviction.
    ASSERT_TRUE(report(rig, "child-new", final_report("done", ze::SubagentStatus::Completed)));
    const auto& histories = rig.session().subagent_histories();
    // The history stays at 64: one entry in, one out.
    EXPECT_EQ(histories.size(), 64u);
    EXPECT_TRUE(histories.contains("child-new"));
    EXPECT_FALSE(histories.contains(c.evicted));
    for (const auto& [id, time] : c.kept) {
      if (id != c.evicted) {
        EXPECT_TRUE(histories.contains(id)) << id;
      }
    }
  }
}

// ------------------------------------------------------------ file changes

adapter::RuntimeFileChange change(const Rig& rig, const std::string& name) {
  adapter::RuntimeFileChange c;
  c.display_name = name;
  c.change_kind = "update";
  c.diff = "+x\n";
  // An absolute path under the live turn's task folder, which the rig uses as the turn's working
  // directory.
  c.path = (rig.task_folder() / name).string();
  return c;
}

SubagentChildEvent files(std::vector<adapter::RuntimeFileChange> changes, std::optional<std::string> item = {}) {
  // The item id ties the changes to a runtime activity; the third field is always left empty here.
  return SubagentChildEvent{SubagentChildEvent::FileChanges{std::move(changes), std::move(item), std::nullopt}};
}

TEST(SubagentEvents, FileChangesCountOnlyInTheChildsParentTurn) {
  struct Case {
    const char* name;
    // The id named in the report; any id other than "child-a" is a report from a child that is not
    // running.
    std::string child_id;      // reported id; the running child is "child-a"
    bool parent_is_live;       // else the child runs under another turn
    // How many changes the live turn must hold afterwards.
    std::size_t want_recorded;
  };
  const Case cases[] = {
      {"the child's parent turn is live", "child-a", true, 2},
      {"another turn is live", "child-a", false, 0},
      {"another child's report", "child-b", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string turn = rig.start_turn();
    { std::ofstream(rig.task_folder() / "a.md") << "alpha\n"; }
    { std::ofstream(rig.task_folder() / "b.md") << "beta\n"; }
    // The running child's parent turn is either the live turn or one that is not live.
    Access::activate(rig.session(), make_child("child-a", c.parent_is_live ? turn : "turn-earlier").state);
    ASSERT_TRUE(report(rig, c.child_id, files({change(rig, "a.md"), change(rig, "b.md")})));
    // The live turn's list, which collects the parent's changes and its child's changes alike.
    const auto& held = rig.live_turn()->file_changes;
    ASSERT_EQ(held.size(), c.want_recorded);
    if (c.want_recorded > 0) {
      // Content is read from disk when the report is handled, and the output path is relative to
      // the task folder.
      EXPECT_EQ(held[0].content_text, "alpha\n");
      EXPECT_EQ(held[0].output_path, "a.md");
      EXPECT_EQ(held[1].content_text, "beta\n");
    }
    // There is no item id and no activity, so no frame is sent.
    EXPECT_TRUE(rig.drain().empty());
  }

  // Without a live turn nothing is recorded either.
  Rig rig;
  const std::string turn = rig.start_turn();
  Access::activate(rig.session(), make_child("child-a", turn).state);
  // The live turn is ended, so the changes have no turn to count against.
  rig.session().end_live_turn_for_test();
  ASSERT_TRUE(report(rig, "child-a", files({change(rig, "a.md")}, "edit-1")));
  // Even with an item id, nothing is sent without a live turn.
  EXPECT_TRUE(rig.drain().empty());
}

TEST(SubagentEvents, FileChangesShareTheParentTurnsBudgetAndActivity) {
  Rig rig;
  const std::string turn = rig.start_turn();
  Access::activate(rig.session(), make_child("child-a", turn).state);
  // The parent's own runtime already filled 15 of the turn's 16 slots and
  // all but 10 bytes of its snapshot budget.
  auto& held = rig.live_turn()->file_changes;
  for (int i = 0; i < 15; ++i) {
    ze::CompletedFileChange done;
    done.display_name = "parent-" + std::to_string(i);
    done.change_kind = "update";
    held.push_back(done);
  }
  // The first held change takes all of the snapshot budget but 10 bytes.
  held[0].content_text = std::string(session::kMaxTurnSnapshotBytes - 10, 'p');
  // Eleven bytes: a snapshot in a fresh turn, one byte over what is left here.
  { std::ofstream(rig.task_folder() / "a.md") << "0123456789a"; }
  // The parent runtime opened the activity that the child's changes end.
  ASSERT_TRUE(rig.notice(session_rig::activity("edit-1", "files", "running")));

  // Two changes arrive for one slot; only one finds room, and it is kept without a snapshot.
  ASSERT_TRUE(report(rig, "child-a", files({change(rig, "a.md"), change(rig, "a.md")}, "edit-1")));
  // The list stops at the turn's 16 slots.
  ASSERT_EQ(held.size(), 16u);
  EXPECT_EQ(held[15].display_name, "a.md");
  // Eleven bytes do not fit in the 10 that remain, so no content is stored.
  EXPECT_EQ(held[15].content_text, std::nullopt);
  // With no snapshot, there is no output path either.
  EXPECT_EQ(held[15].output_path, std::nullopt);

  const auto frames = rig.drain();
  // The first frame is the parent's running activity; the second is the same activity, completed
  // by the child's changes.
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.activity", "task.activity"}));
  EXPECT_EQ(frames[1]["payload"]["kind"], "files");
  EXPECT_EQ(frames[1]["payload"]["state"], "completed");
  // The completion is sent under the parent turn.
  EXPECT_EQ(frames[1]["turnId"], turn);
}

// A parent turn without a working directory works in the session's own
// workspace folder: the child's changes are read from there and nowhere else.
TEST(SubagentEvents, FileChangesOfATurnWithoutFolderAreReadFromTheSessionWorkspace) {
  Rig rig;
  const std::string turn = rig.start_turn();
  // The session's workspace folder lies below the data directory, under runtime/workspace and then
  // the session id.
  const std::filesystem::path workspace =
      rig.data_dir() / "runtime" / "workspace" / std::string(rig.session().session_id());
  std::filesystem::create_directories(workspace);
  auto* live = rig.live_turn();
  // With no working directory set, the grant root decides which folder the child's changes are
  // read from.
  live->cwd.reset();
  live->grant_root = result_snapshot::grant_root_identity(workspace);
  Access::activate(rig.session(), make_child("child-a", turn).state);
  { std::ofstream(workspace / "notes.md") << "from the workspace\n"; }
  { std::ofstream(rig.task_folder() / "other.md") << "elsewhere\n"; }

  adapter::RuntimeFileChange inside = change(rig, "notes.md");
  // This path lies inside the workspace, so its content is read.
  inside.path = (workspace / "notes.md").string();
  // Left under the task folder, which is outside the workspace.
  adapter::RuntimeFileChange outside = change(rig, "other.md");
  // A runtime item id longer than a short string's inline room.
  const std::string item = "child-runtime-item-with-a-long-identifier-0001";
  // Opens the activity that the child's changes close, under the long item id.
  ASSERT_TRUE(rig.notice(session_rig::activity(item, "files", "running")));
  ASSERT_TRUE(report(rig, "child-a", files({inside, outside}, item)));

  const auto& held = live->file_changes;
  // Both changes are recorded, but only the one inside the workspace gets content.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].content_text, "from the workspace\n");
  EXPECT_EQ(held[0].output_path, "notes.md");
  // The change outside the grant root is recorded without content and without an output path.
  EXPECT_EQ(held[1].content_text, std::nullopt);
  EXPECT_EQ(held[1].output_path, std::nullopt);
  const auto frames = rig.drain();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"task.activity", "task.activity"}));
  EXPECT_EQ(frames[1]["payload"]["kind"], "files");
  // The long item id still finds its activity and completes it.
  EXPECT_EQ(frames[1]["payload"]["state"], "completed");
}

}  // namespace

// ------------------------------------------------------------- end to end

// The desktop mode of the process, for one test.
class CloudDesktop {
 public:
  // Overwrites any existing value for the duration of one test.
  CloudDesktop() { ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1); }
  // Unsets the variable rather than restoring an earlier value.
  ~CloudDesktop() { ::unsetenv("MIRKEL_DESKTOP_CLOUD"); }
  CloudDesktop(const CloudDesktop&) = delete;
  CloudDesktop& operator=(const CloudDesktop&) = delete;
};

// A tool call queues a child; the child's task cannot start a runtime here
// and reports its end through the session's inbox, as the connection loop
// would hand it on; the waiting call is answered after "subagent.finished".
TEST(SubagentEvents, QueuedChildEndsThroughTheInbox) {
  CloudDesktop desktop;
  Rig rig;
  // Set directly on the session rather than through a handshake.
  session::SessionTestAccess::set_protocol_version(rig.session(), "1.1");
  rig.start_turn();
  // The input names "@writer", matching the one saved subagent, so a tool call for it can start a
  // child.
  rig.live_turn()->input = "ask @writer";
  rig.live_turn()->saved_subagents = {zc::SavedSubagent{"writer", "You write."}};
  auto waiter = wait_on_child(rig);

  // Takes the session's next input on its strand. Any error ends the process, since every later
  // step depends on this input.
  auto next = [&] {
    auto input = rig.run(rig.session().next_input());
    if (!input) std::abort();
    return std::move(*input);
  };
  auto tool = next();
  // The first input is the relay's tool call, handed over by wait_on_child.
  ASSERT_TRUE(std::holds_alternative<session::Input::SubagentTool>(tool.value));
  ASSERT_TRUE(rig.run(rig.session().handle_subagent_request(
      std::move(std::get<session::Input::SubagentTool>(tool.value).request))));
  // Handling the tool call left the queued child active.
  ASSERT_NE(Access::active(rig.session()), nullptr);

  // The child could not start a runtime, so its final report arrives as the session's next input.
  auto ended = next();
  auto* report_in = std::get_if<session::Input::SubagentEvent>(&ended.value);
  ASSERT_NE(report_in, nullptr);
  ASSERT_TRUE(std::holds_alternative<SubagentChildEvent::Final>(report_in->event.value));
  // The id is copied before being moved into the handler, so the checks below can use it.
  const std::string child_id = report_in->child_id;
  ASSERT_TRUE(rig.run(rig.session().handle_subagent_event(std::move(report_in->child_id),
                                                          std::move(report_in->event))));

  const auto frames = rig.drain();
  // The client sees the start and then the end, and no other frames.
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"subagent.started", "subagent.finished"}));
  EXPECT_EQ(frames[1]["payload"]["childId"], child_id);
  // Failing to start the runtime ends the child as failed.
  EXPECT_EQ(frames[1]["payload"]["status"], "failed");
  EXPECT_EQ(Access::active(rig.session()), nullptr);
  EXPECT_TRUE(rig.session().subagent_histories().contains(child_id));
  auto answer = rig.run(waiter.wait());
  ASSERT_TRUE(answer.has_value());
  // The waiting tool call is answered with the failure, after the finished frame.
  EXPECT_EQ(json(*answer), json({{"error", "subagent_failed"}, {"ok", false}}));
}

// Child interactions in process: a session with a live turn and a running
// child (set by hand), whose child task the test plays through the reply and
// acknowledgement channels.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "change_history.hpp"
#include "recovery.hpp"
#include "session_rig.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
namespace zc = zark::commands;
namespace ze = zark::events;
namespace zq = zark::questions;

namespace session {

// The session's child state; tests only.
struct ChildInteractionTestAccess {
  // Installs a running child by hand, so the session treats `kChild` as its active subagent; every
  // request and answer below is checked against this child's ids and its parent thread and turn.
  static void set_active_child(Session& s, ActiveSubagent child) { s.active_subagent_.emplace(std::move(child)); }
  // Pending interactions are keyed by `child_interaction_key`, for example "child-1:approval:a16".
  // Tests read, erase and insert entries here directly to set up or inspect state.
  static std::map<std::string, PendingSubagentInteraction>& pending(Session& s) { return s.pending_child_interactions_; }
  // Replaces the steady clock the session reads when it checks a pending interaction's deadline. A
  // clock set past the deadline makes the next answer count as expired without any real waiting.
  static void set_clock(Session& s, std::function<std::chrono::steady_clock::time_point()> clock) {
    s.child_interaction_clock_ = std::move(clock);
  }
  // The longest time an answer waits for the child's acknowledgement before it is reported as not
  // applied. Short limits keep the silent-child case fast.
  static void set_ack_limit(Session& s, std::chrono::milliseconds limit) { s.child_ack_limit_ = limit; }
  // From now on every write to the client fails.
  static void break_writer(Session& s) {
    // Makes a connected pair and closes the peer end, so every later write on `pair[0]` fails. If
    // the pair cannot be made, the test cannot go on, so the process aborts.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::close(pair[1]);
    // The session's writer is replaced by one on the broken end. Every later frame send then
    // fails, and this is what drives the requested-event failure path.
    s.writer_ = make_local_writer(s.io_, pair[0]);
  }
  // `child_id` is the id of the child that reports the event. It can differ from the child named
  // inside the interaction, and a differing reporter gets the request dropped.
  static Awaitable<SessionResult<>> requested(Session& s, std::string child_id,
                                              SubagentChildEvent::Interaction interaction) {
    return s.handle_child_interaction_requested(std::move(child_id), std::move(interaction));
  }
};

}  // namespace session

namespace {

using namespace std::chrono_literals;
using session::ChildInteractionTestAccess;
using session::SubagentInteractionDecision;
using session_rig::Rig;
using zc::ApprovalDecision;
using Access = ChildInteractionTestAccess;

// These ids match both the active child set up by `Desk` and the scope that `from_child` stamps on
// each request. The thread and turn ids are the child's own runtime ids, not the parent's.
constexpr std::string_view kChild = "child-1";
constexpr std::string_view kChildSession = "child-session-1";
constexpr std::string_view kChildThread = "child-rt-thread";
constexpr std::string_view kChildTurn = "child-rt-turn";

// Now plus `ahead`, to the nanosecond.
std::string expiry_in(std::chrono::seconds ahead) {
  // Adds `ahead` to the current UTC time since the epoch, then splits it into whole seconds plus a
  // nanosecond remainder (0 to 999999999) for the formatter. A negative `ahead` such as -1s gives
  // a time in the past.
  const auto at = std::chrono::system_clock::now().time_since_epoch() + ahead;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs);
  return zark::ids::format_rfc3339(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

// Hex SHA-256 of `text`. Tests hash "ls:" or "q:" plus the id, so each request gets its own hash
// and the expected hash can be rebuilt.
std::string hash_of(std::string_view text) { return recovery::sha256_hex(text); }

// A request of the test's child, of one kind, without its body.
ze::ChildInteractionRequested from_child(ze::ChildInteractionKind kind) {
  // Fills only the child scope and the kind. The id, hash, expiry and body are left for `approval`
  // or `question` to set.
  ze::ChildInteractionRequested r;
  r.child_id = kChild;
  r.child_session_id = kChildSession;
  r.child_thread_id = kChildThread;
  r.child_turn_id = kChildTurn;
  r.kind = kind;
  return r;
}

// Builds an approval whose id, action hash, expiry and offered decisions appear both in the body
// and in the envelope, and the two copies agree. The drop test changes one copy to show the
// session compares them. The default expiry is 300 s ahead, well inside the accepted window.
ze::ChildInteractionRequested approval(std::string id, std::vector<ApprovalDecision> offered,
                                       std::string expires = expiry_in(300s)) {
  ze::ApprovalRequested body;
  body.approval_id = id;
  body.category = ze::ApprovalCategory::Command;
  body.human_summary = "Run ls";
  body.structured_action.value = ze::StructuredAction::Command{{"ls"}, "task"};
  // The hash depends on the id, so "a1" and "a2" get different action hashes.
  body.action_hash = hash_of("ls:" + id);
  body.expires_at = expires;
  body.allowed_decisions = offered;
  ze::ChildInteractionRequested r = from_child(ze::ChildInteractionKind::Approval);
  r.approval_id = id;
  r.action_hash = body.action_hash;
  r.expires_at = expires;
  r.allowed_decisions = offered;
  r.request.value = std::move(body);
  return r;
}

// One question with two options, answered by at most one label, as the two-labels refusal case
// shows.
std::vector<zq::UserQuestion> colour_questions() {
  zq::UserQuestion q;
  q.id = "colour";
  q.header = "Colour";
  q.question = "Which colour?";
  q.options = {{"Red", "warm", std::nullopt}, {"Blue", "cold", std::nullopt}};
  return {q};
}

// Mirrors the request id, question hash, questions, text and expiry between the body and the
// envelope, the same way `approval` does for approvals.
ze::ChildInteractionRequested question(std::string id, std::string expires = expiry_in(300s)) {
  zq::QuestionRequested body{id, hash_of("q:" + id), colour_questions(), expires, "Which colour?"};
  ze::ChildInteractionRequested r = from_child(ze::ChildInteractionKind::Question);
  r.request_id = id;
  r.request_hash = body.question_hash;
  r.questions = body.questions;
  r.text = body.text;
  r.expires_at = expires;
  r.request.value = std::move(body);
  return r;
}

// The answer that names the interaction exactly.
zc::ChildInteractionRespond answer_to(const json& requested) {
  // The scope is copied from the frame the client was shown, not from the original request, so
  // answers prove what the client saw. No decision or answers are set here; callers add them.
  const json& p = requested["payload"];
  zc::ChildInteractionRespond a;
  a.child_id = p["childId"];
  a.child_session_id = p["childSessionId"];
  a.child_thread_id = p["childThreadId"];
  a.child_turn_id = p["childTurnId"];
  // Any kind string other than "approval" is treated as a question.
  if (p["kind"] == "approval") {
    a.kind = ze::ChildInteractionKind::Approval;
    a.approval_id = p["approvalId"];
    a.action_hash = p["actionHash"];
  } else {
    a.kind = ze::ChildInteractionKind::Question;
    a.request_id = p["requestId"];
    a.request_hash = p["requestHash"];
  }
  return a;
}

// The child task's end of one interaction: it takes the decision when it
// comes and acknowledges as told.
class ChildEnd {
 public:
  // True and False send that acknowledgement value. Silent keeps the acknowledgement sender open
  // and never sends, so the session waits out its limit. Closed neither sends nor keeps a sender
  // of its own.
  enum class Ack { True, False, Silent, Closed };
  // The callback captures `this`, so a `ChildEnd` must stay at one address for as long as its
  // channel can fire. That is why copying is deleted, which also removes the implicit move.
  ChildEnd(oneshot::Receiver<SubagentInteractionDecision> rx, Ack ack) : rx_(std::move(rx)), ack_(ack) {
    rx_.on_ready([this] {
      // An empty result means the sender was dropped without a decision. In that case nothing is
      // recorded and no acknowledgement is touched.
      auto got = rx_.take();
      std::lock_guard lock(mutex_);
      if (!got) return;
      oneshot::Sender<bool>* ack = nullptr;
      // Each decision alternative carries its own acknowledgement sender. `ack` points into
      // `*got`, so it is used before `got` is moved into `got_`.
      if (auto* a = std::get_if<SubagentInteractionDecision::Answers>(&got->value)) ack = &a->ack;
      if (auto* d = std::get_if<SubagentInteractionDecision::Decision>(&got->value)) ack = &d->ack;
      if (ack_ == Ack::True) ack->send(true);
      if (ack_ == Ack::False) ack->send(false);
      // Moving the sender into `held_` keeps the acknowledgement channel open, unanswered, until
      // this `ChildEnd` is destroyed.
      if (ack_ == Ack::Silent) held_ = std::move(*ack);
      got_ = std::move(got);
    });
  }
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  // Returns the recorded decision, moved out under the lock because the callback may write it
  // concurrently. It is empty while no decision has arrived.
  std::optional<SubagentInteractionDecision> got() {
    std::lock_guard lock(mutex_);
    return std::move(got_);
  }

 private:
  oneshot::Receiver<SubagentInteractionDecision> rx_;
  Ack ack_;
  // Guards `got_` between the reply callback and `got()`.
  std::mutex mutex_;
  std::optional<SubagentInteractionDecision> got_;
  // Only used by `Ack::Silent`.
  oneshot::Sender<bool> held_;
};

// True when the channel closed without a decision (the request was dropped).
bool dropped(oneshot::Receiver<SubagentInteractionDecision>& rx) {
  // Waits up to 2 s for the channel to settle. A channel still open after that, or one that
  // delivered a real decision, does not count as dropped.
  if (!test_support::wait_until([&] { return rx.ready(); }, 2s)) return false;
  return !rx.take().has_value();
}

std::vector<std::string> types_of(const std::vector<json>& frames) {
  std::vector<std::string> out;
  // A frame without a "type" contributes an empty string, so the comparison fails visibly instead
  // of throwing.
  for (const json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// The human-readable error text of an error frame, or empty when the payload has none.
std::string message_of(const json& frame) { return frame["payload"].value("safeMessage", ""); }

// A session whose live turn runs the child `kChild`.
struct Desk {
  Rig rig;
  std::string turn_id;

  // Starts a live turn and sets protocol "1.1", which child questions need. It then records the
  // child as launched from this thread and turn, which is the scope that requests and scoped
  // answers are checked against.
  Desk() {
    turn_id = rig.start_turn();
    session::SessionTestAccess::set_protocol_version(rig.session(), "1.1");
    session::ActiveSubagent child;
    child.child_id = kChild;
    child.child_session_id = kChildSession;
    child.parent_thread_id = session_rig::kThread;
    child.parent_turn_id = turn_id;
    Access::set_active_child(rig.session(), std::move(child));
  }
  std::map<std::string, session::PendingSubagentInteraction>& pending() { return Access::pending(rig.session()); }

  // The child reports the request; the child's end of its reply channel.
  oneshot::Receiver<SubagentInteractionDecision> offer(ze::ChildInteractionRequested r,
                                                       std::optional<std::vector<recovery_guard::FileTarget>> targets = {},
                                                       std::string child = std::string(kChild)) {
    // The sender goes into the interaction and the receiver comes back to the test. "item-7" is
    // the child's runtime item id, which later shows up in the recovery record's metadata.
    auto [tx, rx] = oneshot::channel<SubagentInteractionDecision>();
    session::SubagentChildEvent::Interaction interaction{std::move(r), std::move(targets), "item-7", std::move(tx)};
    // The handler succeeds even when it drops a request, so this expectation holds for refused
    // requests too. Callers then check the returned receiver with `dropped`.
    EXPECT_TRUE(rig.run(Access::requested(rig.session(), std::move(child), std::move(interaction))));
    return std::move(rx);
  }
  // Offers and returns the one "child.interaction.requested" frame.
  std::pair<oneshot::Receiver<SubagentInteractionDecision>, json> show(
      ze::ChildInteractionRequested r, std::optional<std::vector<recovery_guard::FileTarget>> targets = {}) {
    // Expects exactly one frame. If none arrived, a null json is returned after the expectation
    // has already failed.
    auto rx = offer(std::move(r), std::move(targets));
    auto frames = rig.drain();
    EXPECT_EQ(types_of(frames), std::vector<std::string>{"child.interaction.requested"});
    return {std::move(rx), frames.empty() ? json() : frames[0]};
  }
  // Sends the answer under the live turn's scope (or none) and returns the frames.
  std::vector<json> respond(const zc::ChildInteractionRespond& answer, bool scoped = true) {
    // The header carries the command type and a session id. With `scoped`, it also carries the
    // rig's thread and the live turn; an unscoped answer is refused as a scope change.
    auto header = zark::EnvelopeHeader::make(zark::MessageKind::Command, "child.interaction.respond", "session-0001");
    if (scoped) {
      header.thread_id = std::string(session_rig::kThread);
      header.turn_id = turn_id;
    }
    // Runs the command to completion, then collects every frame it produced, whether errors or
    // resolution events.
    EXPECT_TRUE(rig.run(rig.session().on_command(header, zc::CommandPayload{answer})));
    return rig.drain();
  }
};

// ------------------------------------------------------------- pure parts

TEST(ChildInteractionDeadline, WithinTenMinutesOfNow) {
  // Fixed clocks make the expected deadline exact: it is `steady` plus the gap between the parsed
  // time and `utc`. The window accepts only times after now, up to and including 600 s. For
  // example, +01:00 at 23:18:20 is 22:18:20Z, which is 300 s ahead. 2023 is not a leap year, so
  // Feb 29 is refused.
  const auto utc = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto steady = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> ahead;
  };
  // 1'700'000'000 is 2023-11-14T22:13:20Z.
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", std::nullopt},  // now
      {"2023-11-14T22:13:19Z", std::nullopt},  // past
      {"2023-11-14T22:13:20.000000001Z", 1ns},
      {"2023-11-14T22:23:20Z", 600s},
      {"2023-11-14T22:23:20.000000001Z", std::nullopt},
      {"2023-11-14T22:23:21Z", std::nullopt},
      {"2023-11-14t22:18:20z", 300s},
      {"2023-11-14T23:18:20+01:00", 300s},
      {"2023-11-14T21:18:20-01:00", 300s},
      {"2023-11-14T22:18:20.5Z", 300'500ms},
      {"2023-11-14 22:18:20Z", std::nullopt},
      {"2023-11-14T22:18:20", std::nullopt},
      {"2023-11-14T22:18:20Zjunk", std::nullopt},
      {"2023-02-29T22:18:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Returns no value for any text outside the window or outside the accepted date-time form.
    auto got = session::child_interaction_deadline(c.text, utc, steady);
    if (!c.ahead) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      // The gap is compared to the nanosecond, so "22:18:20.5Z" must give exactly 300 500 ms.
      EXPECT_EQ(*got - steady, *c.ahead) << c.text;
    }
  }
}

TEST(ChildInteractionKey, NamesChildKindAndId) {
  // The kind is part of the key, so an approval and a question with the same id from one child
  // never collide.
  EXPECT_EQ(session::child_interaction_key("c", ze::ChildInteractionKind::Approval, "a1"), "c:approval:a1");
  EXPECT_EQ(session::child_interaction_key("c", ze::ChildInteractionKind::Question, "a1"), "c:question:a1");
}

// ---------------------------------------------------------------- requests

TEST(ChildInteractions, RequestsThatFailACheckAreDroppedUnseen) {
  // Each case breaks one rule on an otherwise valid request. `reporter` is the child id passed to
  // the handler, and `as_question` picks a question base instead of an approval base.
  struct Case {
    const char* name;
    std::function<void(ze::ChildInteractionRequested&)> change;
    bool as_question = false;
    std::string reporter = std::string(kChild);
  };
  // Only used by approval cases; `std::get` would throw on a question body.
  auto body_of = [](ze::ChildInteractionRequested& r) -> ze::ApprovalRequested& {
    return std::get<ze::ApprovalRequested>(r.request.value);
  };
  const std::vector<Case> cases = {
      {"another child reports it", [](auto&) {}, false, "child-2"},
      {"another child session", [](auto& r) { r.child_session_id = "other"; }},
      {"approval id differs", [](auto& r) { r.approval_id = "other"; }},
      {"approval id missing", [](auto& r) { r.approval_id.reset(); }},
      {"action hash differs", [](auto& r) { r.action_hash = std::string(64, 'a'); }},
      {"upper-case action hash",
       [&](auto& r) {
         // Both copies are upper-cased, so they still agree; the request is refused because of the
         // letter case alone.
         for (auto& c : body_of(r).action_hash) c = static_cast<char>(std::toupper(c));
         r.action_hash = body_of(r).action_hash;
       }},
      {"request id on an approval", [](auto& r) { r.request_id = "a1"; }},
      {"expiry differs from the body", [](auto& r) { r.expires_at = expiry_in(200s); }},
      {"expiry in the past",
       [&](auto& r) {
         // The body and the envelope are both moved to the past, so the expiry is refused for
         // being past, not for differing.
         r.expires_at = expiry_in(-1s);
         body_of(r).expires_at = *r.expires_at;
       }},
      {"expiry 601 s ahead",
       [&](auto& r) {
         // 601 s is one second beyond the 600 s window that the deadline test allows.
         r.expires_at = expiry_in(601s);
         body_of(r).expires_at = *r.expires_at;
       }},
      {"approval id too long",
       [&](auto& r) {
         // Both copies carry the same 129-character id, so the length alone causes the refusal.
         body_of(r).approval_id = std::string(129, 'a');
         r.approval_id = body_of(r).approval_id;
       }},
      {"control character in the child turn id", [](auto& r) { r.child_turn_id = "turn\x01"; }},
      {"blank child thread id", [](auto& r) { r.child_thread_id = "  "; }},
      {"kind approval with a question body", [](auto& r) { r.kind = ze::ChildInteractionKind::Approval; }, true},
      {"question text differs", [](auto& r) { r.text = "Other?"; }, true},
      {"question list differs", [](auto& r) { r.questions[0].header = "Other"; }, true},
      {"question hash not hexadecimal",
       [](auto& r) {
         std::get<zq::QuestionRequested>(r.request.value).question_hash = std::string(64, 'g');
         r.request_hash = std::string(64, 'g');
       },
       true},
      {"action hash on a question", [](auto& r) { r.action_hash = std::string(64, 'a'); }, true},
  };
  // One desk serves every case. Each refused request leaves nothing pending, so cases reuse the
  // same ids without interfering.
  Desk desk;
  for (const Case& c : cases) {
    auto r = c.as_question ? question("q1") : approval("a1", {ApprovalDecision::AllowOnce, ApprovalDecision::Deny});
    c.change(r);
    auto [tx, rx] = oneshot::channel<SubagentInteractionDecision>();
    // No file targets and no runtime item id; the refusal must come from the request checks alone.
    session::SubagentChildEvent::Interaction interaction{std::move(r), std::nullopt, std::nullopt, std::move(tx)};
    EXPECT_TRUE(desk.rig.run(Access::requested(desk.rig.session(), c.reporter, std::move(interaction)))) << c.name;
    // A dropped request closes its reply channel, sends the client nothing and leaves nothing
    // pending.
    EXPECT_TRUE(dropped(rx)) << c.name;
    EXPECT_TRUE(desk.rig.drain().empty()) << c.name;
    EXPECT_TRUE(desk.pending().empty()) << c.name;
  }
}

TEST(ChildInteractions, QuestionsNeedProtocolOneOneAndTheParentTurnLive) {
  Desk desk;
  // Under "1.0" a question is dropped. The version is then restored so that the second check fails
  // only because the turn has ended.
  session::SessionTestAccess::set_protocol_version(desk.rig.session(), "1.0");
  auto rx = desk.offer(question("q1"));
  EXPECT_TRUE(dropped(rx));
  session::SessionTestAccess::set_protocol_version(desk.rig.session(), "1.1");

  // With no live parent turn, even an approval is dropped.
  desk.rig.session().end_live_turn_for_test();
  auto rx2 = desk.offer(approval("a1", {ApprovalDecision::AllowOnce}));
  EXPECT_TRUE(dropped(rx2));
  EXPECT_TRUE(desk.pending().empty());
  EXPECT_TRUE(desk.rig.drain().empty());
}

TEST(ChildInteractions, AtMostSixteenPendingAndOnePerKey) {
  Desk desk;
  std::vector<oneshot::Receiver<SubagentInteractionDecision>> open;
  // Fills the session with 16 approvals, "a0" to "a15". Each one sends one frame.
  for (int i = 0; i < 16; ++i) open.push_back(desk.offer(approval("a" + std::to_string(i), {ApprovalDecision::Deny})));
  EXPECT_EQ(desk.rig.drain().size(), 16u);
  ASSERT_EQ(desk.pending().size(), 16u);

  // The seventeenth is dropped and never enters the map.
  auto seventeenth = desk.offer(approval("a16", {ApprovalDecision::Deny}));
  EXPECT_TRUE(dropped(seventeenth));
  EXPECT_FALSE(desk.pending().contains("child-1:approval:a16"));

  // A repeat of a pending key is dropped and the first stays waiting.
  desk.pending().erase("child-1:approval:a0");
  auto first = desk.offer(approval("a0", {ApprovalDecision::Deny}));
  // "a1" is still pending, so the repeat is dropped while the original "a1" receiver stays
  // unsettled.
  auto repeat = desk.offer(approval("a1", {ApprovalDecision::Deny}));
  EXPECT_TRUE(dropped(repeat));
  EXPECT_FALSE(open[1].ready());
  EXPECT_FALSE(first.ready());
  // Only the new "a0" produced a frame.
  EXPECT_EQ(desk.rig.drain().size(), 1u);
  EXPECT_EQ(desk.pending().size(), 16u);
}

TEST(ChildInteractions, ApprovalIsShownWithoutStandingDecisions) {
  Desk desk;
  // The child offered four decisions, but the client sees only allow_once and deny. The turn and
  // session decisions are stripped from both the envelope and the nested request.
  auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::AllowOnce, ApprovalDecision::AllowTurn,
                                               ApprovalDecision::AllowSession, ApprovalDecision::Deny}));
  const json& p = shown["payload"];
  EXPECT_EQ(shown["threadId"], session_rig::kThread);
  EXPECT_EQ(shown["turnId"], desk.turn_id);
  EXPECT_EQ(p["allowedDecisions"], json({"allow_once", "deny"}));
  EXPECT_EQ(p["request"]["allowedDecisions"], json({"allow_once", "deny"}));
  EXPECT_EQ(p["actionHash"], hash_of("ls:a1"));
  EXPECT_EQ(p["childId"], kChild);

  // Journalled under the parent turn with the frame's sequence.
  auto journal = desk.rig.journal(desk.turn_id);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].event_type, "child.interaction.requested");
  EXPECT_EQ(json::parse(journal[0].payload), p);

  // A standing decision is refused even though the child once offered it.
  zc::ChildInteractionRespond a = answer_to(shown);
  // AllowTurn was offered by the child but stripped from what was shown, so it is refused and the
  // interaction stays pending.
  a.decision = ApprovalDecision::AllowTurn;
  auto frames = desk.respond(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child approval response does not match");
  EXPECT_EQ(desk.pending().size(), 1u);
}

// ----------------------------------------------------------------- answers

TEST(ChildInteractions, RefusedAnswersLeaveTheInteractionPending) {
  Desk desk;
  auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::AllowOnce, ApprovalDecision::Deny}));
  // A valid answer; each case copies it and breaks one field.
  const zc::ChildInteractionRespond good = [&] {
    auto a = answer_to(shown);
    a.decision = ApprovalDecision::AllowOnce;
    return a;
  }();
  struct Case {
    const char* name;
    std::function<void(zc::ChildInteractionRespond&)> change;
    bool scoped;
    const char* message;
  };
  // The messages fall into groups. A missing id means incomplete scope. A key that finds no entry
  // means unavailable; the key uses child, kind and id, so a question kind with the approval's id
  // finds nothing. A mismatch in scope, hash or answer form means a scope or request change. Then
  // come a missing decision, and a decision that was never offered.
  const std::vector<Case> cases = {
      {"no approval id", [](auto& a) { a.approval_id.reset(); }, true, "child interaction scope is incomplete"},
      {"unknown approval id", [](auto& a) { a.approval_id = "a9"; }, true, "child interaction is unavailable"},
      {"other child", [](auto& a) { a.child_id = "child-2"; }, true, "child interaction is unavailable"},
      {"question kind for an approval id",
       [](auto& a) {
         a.kind = ze::ChildInteractionKind::Question;
         a.request_id = a.approval_id;
       },
       true, "child interaction is unavailable"},
      {"no turn in the header", [](auto&) {}, false, "child interaction scope or request changed"},
      {"other child session", [](auto& a) { a.child_session_id = "other"; }, true,
       "child interaction scope or request changed"},
      {"other child turn", [](auto& a) { a.child_turn_id = "other"; }, true,
       "child interaction scope or request changed"},
      {"stale action hash", [](auto& a) { a.action_hash = hash_of("ls:a1:old"); }, true,
       "child interaction scope or request changed"},
      {"selected options on an approval", [](auto& a) { a.selected_options["colour"] = {"Red"}; }, true,
       "child interaction scope or request changed"},
      {"request hash on an approval", [](auto& a) { a.request_hash = std::string(64, 'a'); }, true,
       "child interaction scope or request changed"},
      {"no decision", [](auto& a) { a.decision.reset(); }, true, "child approval decision is missing"},
      {"decision not offered", [](auto& a) { a.decision = ApprovalDecision::CancelTurn; }, true,
       "child approval response does not match"},
      {"policy scope", [](auto& a) { a.decision = ApprovalDecision::AllowPolicyScope; }, true,
       "child approval response does not match"},
  };
  // The same pending interaction takes every refused answer. It must stay pending, and its reply
  // channel must stay unsettled, so nothing reaches the child.
  for (const Case& c : cases) {
    auto a = good;
    c.change(a);
    auto frames = desk.respond(a, c.scoped);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0]["type"], "error") << c.name;
    EXPECT_EQ(frames[0]["payload"]["code"], "INVALID_ENVELOPE") << c.name;
    EXPECT_EQ(frames[0]["payload"]["category"], "validation") << c.name;
    EXPECT_EQ(message_of(frames[0]), c.message) << c.name;
    EXPECT_EQ(desk.pending().size(), 1u) << c.name;
    EXPECT_FALSE(rx.ready()) << c.name;
  }

  // A "1.0" session cannot answer either.
  session::SessionTestAccess::set_protocol_version(desk.rig.session(), "1.0");
  auto frames = desk.respond(good);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child interaction scope or request changed");
  session::SessionTestAccess::set_protocol_version(desk.rig.session(), "1.1");

  // The good answer still goes through.
  ChildEnd child(std::move(rx), ChildEnd::Ack::True);
  frames = desk.respond(good);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));
}

TEST(ChildInteractions, ExpiredBeforeAnythingElseAndThenGone) {
  Desk desk;
  auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::AllowOnce, ApprovalDecision::Deny}));
  const auto now = std::chrono::steady_clock::now();
  // The clock jumps 301 s past the time of the show, beyond the 300 s expiry, so the deadline
  // check fails.
  Access::set_clock(desk.rig.session(), [now] { return now + 301s; });
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::AllowOnce;
  // Expiry is checked before scope: although the session id is wrong, the answer is reported as
  // expired.
  a.child_session_id = "wrong";  // the scope is wrong as well
  auto frames = desk.respond(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child interaction expired");
  // Expiry removes the entry and closes the child's reply channel.
  EXPECT_TRUE(desk.pending().empty());
  EXPECT_TRUE(dropped(rx));

  // Once removed, the same interaction can only be reported as unavailable.
  frames = desk.respond(answer_to(shown));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child interaction is unavailable");
}

TEST(ChildInteractions, ApprovedDecisionReachesTheChildBeforeResolvedAndResponse) {
  Desk desk;
  auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::AllowOnce, ApprovalDecision::Deny}));
  // Acknowledges true as soon as the decision arrives. `respond` only returns the resolved and
  // response frames after that acknowledgement.
  ChildEnd child(std::move(rx), ChildEnd::Ack::True);
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::Deny;
  auto frames = desk.respond(a);
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));
  // The response to the client's command carries only the acceptance flag.
  EXPECT_EQ(frames[1]["payload"], json({{"accepted", true}}));
  EXPECT_EQ(frames[0]["turnId"], desk.turn_id);
  // The resolved event is sent under the parent turn and echoes the child's scope, the id, the
  // action hash and the chosen decision.
  EXPECT_EQ(frames[0]["payload"], json({{"childId", kChild},
                                        {"childSessionId", kChildSession},
                                        {"childThreadId", kChildThread},
                                        {"childTurnId", kChildTurn},
                                        {"kind", "approval"},
                                        {"approvalId", "a1"},
                                        {"actionHash", hash_of("ls:a1")},
                                        {"decision", "deny"}}));
  auto got = child.got();
  ASSERT_TRUE(got);
  auto* d = std::get_if<SubagentInteractionDecision::Decision>(&got->value);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->decision, ApprovalDecision::Deny);
  EXPECT_TRUE(desk.pending().empty());
  auto journal = desk.rig.journal(desk.turn_id);
  // The journal holds two entries: the request and then its resolution. The command response is
  // not journalled.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].event_type, "child.interaction.resolved");
}

TEST(ChildInteractions, QuestionAnswerIsNormalisedAndCanBeCorrected) {
  Desk desk;
  auto [rx, shown] = desk.show(question("q1"));
  EXPECT_EQ(shown["payload"]["kind"], "question");
  // Questions carry no decision list.
  EXPECT_FALSE(shown["payload"].contains("allowedDecisions"));
  // Set up before the refused answers; none of them reaches the child, because the only decision
  // it records is the later Blue answer.
  ChildEnd child(std::move(rx), ChildEnd::Ack::True);

  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> selected;
    std::map<std::string, std::string> custom;
  };
  // Each refused answer names a label, a count or a question id that the single question does not
  // allow.
  const std::vector<Case> refused = {
      {"label not offered", {{"colour", {"Green"}}}, {}},
      {"two labels on a single choice", {{"colour", {"Red", "Blue"}}}, {}},
      {"unknown question", {{"size", {"Red"}}}, {}},
  };
  for (const Case& c : refused) {
    auto a = answer_to(shown);
    a.selected_options = c.selected;
    a.custom_text = c.custom;
    auto frames = desk.respond(a);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(message_of(frames[0]), "invalid child question answer") << c.name;
    EXPECT_EQ(desk.pending().size(), 1u) << c.name;
  }
  // A decision on a question names another request form.
  auto a = answer_to(shown);
  // A question answered with an approval decision has the wrong form, so it is refused as a scope
  // change rather than as an invalid answer.
  a.decision = ApprovalDecision::Deny;
  auto frames = desk.respond(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child interaction scope or request changed");

  a = answer_to(shown);
  a.selected_options = {{"colour", {"Blue"}}};
  // Custom text that is empty after trimming is dropped, both from the resolved event and from the
  // child's answers.
  a.custom_text = {{"colour", "   "}};  // blank after trimming: not passed on
  frames = desk.respond(a);
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));
  EXPECT_EQ(frames[0]["payload"]["selectedOptions"], json({{"colour", {"Blue"}}}));
  EXPECT_FALSE(frames[0]["payload"].contains("customText"));
  EXPECT_EQ(frames[0]["payload"]["requestId"], "q1");
  auto got = child.got();
  ASSERT_TRUE(got);
  auto* answers = std::get_if<SubagentInteractionDecision::Answers>(&got->value);
  ASSERT_NE(answers, nullptr);
  EXPECT_EQ(answers->answers, (std::map<std::string, std::vector<std::string>>{{"colour", {"Blue"}}}));
  EXPECT_TRUE(answers->custom_texts.empty());
}

TEST(ChildInteractions, AnswerNotAppliedByTheChild) {
  struct Case {
    const char* name;
    ChildEnd::Ack ack;
  };
  // Each case leaves the decision delivered but not confirmed. Silent never acknowledges, False
  // refuses, and Closed sends no acknowledgement.
  const std::vector<Case> cases = {
      {"no acknowledgement in time", ChildEnd::Ack::Silent},
      {"acknowledged false", ChildEnd::Ack::False},
      {"acknowledgement channel closed", ChildEnd::Ack::Closed},
  };
  for (const Case& c : cases) {
    // A fresh desk for each case, with a 200 ms acknowledgement limit so the silent case ends
    // quickly.
    Desk desk;
    Access::set_ack_limit(desk.rig.session(), 200ms);
    auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::AllowOnce}));
    ChildEnd child(std::move(rx), c.ack);
    auto a = answer_to(shown);
    a.decision = ApprovalDecision::AllowOnce;
    const auto started = std::chrono::steady_clock::now();
    auto frames = desk.respond(a);
    const auto waited = std::chrono::steady_clock::now() - started;
    // A single error frame: no resolved event is sent when the child does not confirm.
    ASSERT_EQ(types_of(frames), std::vector<std::string>{"error"}) << c.name;
    EXPECT_EQ(frames[0]["payload"]["code"], "CHILD_INTERACTION_NOT_APPLIED") << c.name;
    EXPECT_EQ(frames[0]["payload"]["category"], "runtime") << c.name;
    EXPECT_EQ(frames[0]["payload"]["retryable"], false) << c.name;
    EXPECT_EQ(message_of(frames[0]), "child runtime did not apply the interaction") << c.name;
    if (c.ack == ChildEnd::Ack::Silent) {
      // The silent child makes `respond` wait out the full limit.
      EXPECT_GE(waited, 200ms) << c.name;
    }
    // The decision did reach the child even though it was not applied.
    EXPECT_TRUE(child.got()) << c.name;
    // Sent once: it cannot be answered again.
    EXPECT_TRUE(desk.pending().empty()) << c.name;
    // Only the request is journalled; there is no resolved entry.
    EXPECT_EQ(desk.rig.journal(desk.turn_id).size(), 1u) << c.name;
  }
}

TEST(ChildInteractions, ChildNoLongerWaiting) {
  Desk desk;
  auto [rx, shown] = desk.show(approval("a1", {ApprovalDecision::Deny}));
  { auto gone = std::move(rx); }
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::Deny;
  auto frames = desk.respond(a);
  ASSERT_EQ(frames.size(), 1u);
  // The answer is refused, and the entry is removed rather than kept for a retry.
  EXPECT_EQ(message_of(frames[0]), "child runtime is no longer waiting");
  EXPECT_TRUE(desk.pending().empty());
}

// ------------------------------------------------------------- file writes

ze::ChildInteractionRequested file_approval() {
  // Offers four decisions, including the standing AllowTurn, on a file write to "a.txt" of kind
  // "update".
  auto r = approval("w1", {ApprovalDecision::AllowOnce, ApprovalDecision::AllowTurn, ApprovalDecision::Deny,
                           ApprovalDecision::CancelTurn});
  auto& body = std::get<ze::ApprovalRequested>(r.request.value);
  body.category = ze::ApprovalCategory::FileWrite;
  body.structured_action.value = ze::StructuredAction::FileWrite{"a.txt", std::nullopt, std::nullopt, std::nullopt,
                                                                 std::string("update")};
  return r;
}

std::vector<recovery_guard::FileTarget> targets_of(const fs::path& file) {
  // One target: the real path, the display name, the change kind and the planned content "two\n".
  // The guard checks the file against this plan.
  return {recovery_guard::FileTarget{file.string(), "a.txt", "update",
                                     recovery_guard::PostimagePlan{recovery_guard::PostimagePlan::Content{"two\n"}}}};
}

TEST(ChildInteractions, FileWriteThatFailsTheGuardOffersOnlyRefusal) {
  Desk desk;
  const fs::path file = desk.rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  fs::create_hard_link(file, desk.rig.task_folder() / "b.txt");
  auto [rx, shown] = desk.show(file_approval(), targets_of(file));
  const json& p = shown["payload"];
  // The blocked hash is the SHA-256 of the child's hash followed by ":recovery:Unavailable", so it
  // differs from what the child sent.
  const std::string blocked = recovery::sha256_hex(hash_of("ls:w1") + ":recovery:Unavailable");
  // With the guard failing, only refusing decisions remain. The summary is replaced by the guard's
  // user text, and the new hash replaces the old one in both places.
  EXPECT_EQ(p["allowedDecisions"], json({"deny", "cancel_turn"}));
  EXPECT_EQ(p["request"]["allowedDecisions"], json({"deny", "cancel_turn"}));
  EXPECT_EQ(p["request"]["humanSummary"], recovery_guard::user_text(recovery_guard::GuardError::Unavailable));
  EXPECT_EQ(p["actionHash"], blocked);
  EXPECT_EQ(p["request"]["actionHash"], blocked);

  ChildEnd child(std::move(rx), ChildEnd::Ack::True);
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::AllowOnce;
  // AllowOnce was offered by the child but removed by the guard, so it is refused. CancelTurn is
  // still accepted.
  auto frames = desk.respond(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(message_of(frames[0]), "child approval response does not match");
  a.decision = ApprovalDecision::CancelTurn;
  frames = desk.respond(a);
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));
}

TEST(ChildInteractions, FileWriteAllowedOnceIsAuthorizedForTheChildsItem) {
  Desk desk;
  const fs::path file = desk.rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  auto [rx, shown] = desk.show(file_approval(), targets_of(file));
  const json& p = shown["payload"];
  // The guard passes, so allow_once comes back. allow_turn is still stripped as a standing
  // decision.
  EXPECT_EQ(p["allowedDecisions"], json({"allow_once", "deny", "cancel_turn"}));
  // The only pending entry holds the prepared file changes and the stored request.
  auto& entry = desk.pending().begin()->second;
  const auto* prepared = std::get_if<recovery_guard::PreparedFileChanges>(&entry.prepared);
  ASSERT_NE(prepared, nullptr);
  ASSERT_TRUE(prepared->targets[0].snapshot_id);
  // The snapshot taken for the target is shown to the client as the action's recovery id.
  EXPECT_EQ(p["request"]["structuredAction"]["recoveryId"], *prepared->targets[0].snapshot_id);
  const auto& body = std::get<ze::ApprovalRequested>(entry.request.request.value);
  // The shown hash binds the child's hash, the stored structured action and the prepared changes'
  // commitment together.
  EXPECT_EQ(p["actionHash"], ze::action_binding_hash(hash_of("ls:w1"), body.structured_action, prepared->commitment()));

  ChildEnd child(std::move(rx), ChildEnd::Ack::True);
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::AllowOnce;
  auto frames = desk.respond(a);
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));
  // Allowing the write creates exactly one recovery record, Authorized under the parent turn.
  auto records = desk.rig.store().list_recovery_changes();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].state, secure_store::RecoveryState::Authorized);
  EXPECT_EQ((*records)[0].turn_id, desk.turn_id);
  // The record's metadata decodes to change data that carries the child's runtime item id from
  // `offer`.
  auto data = change_history::ChangeData::decode(std::string_view(
      reinterpret_cast<const char*>((*records)[0].metadata.data()), (*records)[0].metadata.size()));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->runtime_item_id, "item-7");
}

// The child's report of its finished edit confirms the write the client
// allowed, when it names the same runtime item and exactly the same files.
TEST(ChildInteractions, ChildsFileReportConfirmsTheAllowedWrite) {
  // `item` and `same_paths` describe the child's finished-edit report. Only "item-7" with the
  // allowed file's path confirms the record; every other case leaves it Authorized.
  struct Case {
    const char* name;
    std::optional<std::string> item;
    bool same_paths;
    secure_store::RecoveryState want;
  };
  const Case cases[] = {
      {"same item and files", "item-7", true, secure_store::RecoveryState::Confirmed},
      {"another item", "item-8", true, secure_store::RecoveryState::Authorized},
      {"no item", std::nullopt, true, secure_store::RecoveryState::Authorized},
      {"other files", "item-7", false, secure_store::RecoveryState::Authorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const fs::path file = desk.rig.task_folder() / "a.txt";
    { std::ofstream(file) << "one\n"; }
    auto [rx, shown] = desk.show(file_approval(), targets_of(file));
    ChildEnd child(std::move(rx), ChildEnd::Ack::True);
    auto a = answer_to(shown);
    a.decision = ApprovalDecision::AllowOnce;
    ASSERT_EQ(types_of(desk.respond(a)),
              (std::vector<std::string>{"child.interaction.resolved", "child.interaction.respond"}));

    { std::ofstream(file, std::ios::trunc) << "two\n"; }
    adapter::RuntimeFileChange done;
    done.display_name = "a.txt";
    done.change_kind = "update";
    done.diff = "-one\n+two\n";
    done.path = file.string();
    // "other files" reports the path of "b.txt" instead of the allowed file.
    std::vector<std::string> paths = {c.same_paths ? file.string() : (desk.rig.task_folder() / "b.txt").string()};
    session::SubagentChildEvent report{session::SubagentChildEvent::FileChanges{{done}, c.item, std::move(paths)}};
    ASSERT_TRUE(desk.rig.run(desk.rig.session().handle_subagent_event(std::string(kChild), std::move(report))));

    auto records = desk.rig.store().list_recovery_changes();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    // Whatever the report, there is still one record; only its state differs.
    EXPECT_EQ((*records)[0].state, c.want);
    // The live turn records the child's file change in every case.
    ASSERT_EQ(desk.rig.live_turn()->file_changes.size(), 1u);
    EXPECT_EQ(desk.rig.live_turn()->file_changes[0].content_text, "two\n");
  }
}

TEST(ChildInteractions, FileChangedWhileWaitingDeniesTheChild) {
  // The file is changed after it is shown, so allowing it is turned into a deny. This runs once
  // with a child that acknowledges and once with one that refuses.
  for (ChildEnd::Ack ack : {ChildEnd::Ack::True, ChildEnd::Ack::False}) {
    Desk desk;
    const fs::path file = desk.rig.task_folder() / "a.txt";
    { std::ofstream(file) << "one\n"; }
    auto [rx, shown] = desk.show(file_approval(), targets_of(file));
    { std::ofstream(file, std::ios::app) << "more\n"; }
    ChildEnd child(std::move(rx), ack);
    auto a = answer_to(shown);
    a.decision = ApprovalDecision::AllowOnce;
    auto frames = desk.respond(a);
    const std::string changed(recovery_guard::user_text(recovery_guard::GuardError::Changed));
    std::vector<std::string> want = {"error"};
    // A resolved event with decision deny is sent only when the child acknowledges; the error
    // frame comes in both cases.
    if (ack == ChildEnd::Ack::True) want.insert(want.begin(), "child.interaction.resolved");
    ASSERT_EQ(types_of(frames), want);
    if (ack == ChildEnd::Ack::True) {
      EXPECT_EQ(frames[0]["payload"]["decision"], "deny");
    }
    EXPECT_EQ(frames.back()["payload"]["code"], "FILE_RECOVERY_UNAVAILABLE");
    EXPECT_EQ(frames.back()["payload"]["category"], "storage");
    EXPECT_EQ(message_of(frames.back()), changed);
    auto got = child.got();
    ASSERT_TRUE(got);
    auto* d = std::get_if<SubagentInteractionDecision::Decision>(&got->value);
    ASSERT_NE(d, nullptr);
    // The child receives Deny, not the AllowOnce the client chose.
    EXPECT_EQ(d->decision, ApprovalDecision::Deny);
    EXPECT_TRUE(desk.pending().empty());
    auto records = desk.rig.store().list_recovery_changes();
    ASSERT_TRUE(records);
    // No recovery record is kept for the refused write.
    EXPECT_TRUE(records->empty());
  }

  // A child that no longer waits hears nothing; the refusal comes at once.
  Desk desk;
  const fs::path file = desk.rig.task_folder() / "a.txt";
  { std::ofstream(file) << "one\n"; }
  auto [rx, shown] = desk.show(file_approval(), targets_of(file));
  { std::ofstream(file, std::ios::app) << "more\n"; }
  { auto gone = std::move(rx); }
  auto a = answer_to(shown);
  a.decision = ApprovalDecision::AllowOnce;
  auto frames = desk.respond(a);
  // No resolved event is sent, only the file error, and nothing is journalled beyond the request.
  ASSERT_EQ(types_of(frames), std::vector<std::string>{"error"});
  EXPECT_EQ(frames[0]["payload"]["code"], "FILE_RECOVERY_UNAVAILABLE");
  EXPECT_TRUE(desk.pending().empty());
  EXPECT_EQ(desk.rig.journal(desk.turn_id).size(), 1u);
}

TEST(ChildInteractions, FailedRequestedEventDropsEveryInteractionOfTheChild) {
  Desk desk;
  // A pending question of `kChild`, whose frame was sent before the writer breaks.
  auto first = desk.offer(question("q1"));
  ASSERT_EQ(desk.rig.drain().size(), 1u);
  auto [other_tx, other_rx] = oneshot::channel<SubagentInteractionDecision>();
  // A hand-made entry for another child, with only its child id and reply channel set.
  session::PendingSubagentInteraction other;
  other.request.child_id = "child-2";
  other.reply = std::move(other_tx);
  desk.pending().emplace("child-2:approval:x", std::move(other));
  // From now on the next requested frame cannot be written.
  Access::break_writer(desk.rig.session());

  auto [tx, rx] = oneshot::channel<SubagentInteractionDecision>();
  session::SubagentChildEvent::Interaction interaction{approval("a1", {ApprovalDecision::Deny}), std::nullopt,
                                                       std::nullopt, std::move(tx)};
  auto handled = desk.rig.run(Access::requested(desk.rig.session(), std::string(kChild), std::move(interaction)));
  // The failed write surfaces as a handler error, unlike the checks that drop a request and still
  // succeed.
  ASSERT_FALSE(handled.has_value());
  EXPECT_TRUE(dropped(rx));
  // The earlier question of the same child is dropped along with the new request.
  EXPECT_TRUE(dropped(first));
  // The other child's entry is left pending and its channel stays open.
  EXPECT_FALSE(other_rx.ready());
  ASSERT_EQ(desk.pending().size(), 1u);
  EXPECT_TRUE(desk.pending().contains("child-2:approval:x"));
}

}  // namespace

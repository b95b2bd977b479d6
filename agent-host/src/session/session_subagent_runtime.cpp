// A saved subagent's child runtime: start, main loop, forwarded
// interactions and the one final report.
#include "session_subagent_runtime.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async_util.hpp"
#include "crash.hpp"
#include "recovery.hpp"
#include "strand_spawn.hpp"
#include "zark/ids.hpp"
#include "zark/json.hpp"
#include "zark/questions.hpp"
#include "zark/unicode.hpp"

namespace session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ze = zark::events;
using zark::commands::ApprovalDecision;
using adapter::Awaitable;
using adapter::RuntimeNotice;

// ------------------------------------------------------------ text rules

namespace {

// Counts C0 controls (below 0x20), DEL (0x7F) and the C1 range (0x80–0x9F). A tab (0x09) or
// newline therefore makes any checked id invalid.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Ill-formed text counts as control: it is not text at all.
bool has_control(std::string_view s) {
  return !zark::unicode::all_scalars(s, [](char32_t c) { return !is_control(c); });
}

// Exactly 64 characters, all digits or 'a' to 'f'. An uppercase 'A' or a 63-character string
// fails. The approval path uses this for the action hash.
bool lower_sha256(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The size is counted in bytes before any other test. A 50-character id made of three-byte
// characters is 150 bytes and fails. Blankness is judged after trimming, so an id of spaces fails.
bool valid_child_runtime_id(std::string_view text) {
  return text.size() <= 128 && !zark::unicode::trim(text).empty() && !has_control(text);
}

// Deltas are appended to the text kept so far, so every progress message carries the whole reply,
// not only the new piece.
std::optional<std::string> SubagentProgress::on_delta(std::string_view delta,
                                                      std::chrono::steady_clock::time_point now) {
  live_text_.append(delta);
  // Only when the kept text passes 8192 bytes is it reduced by `bounded_subagent_text`.
  if (live_text_.size() > kSubagentLiveTextLimit)
    live_text_ = bounded_subagent_text(live_text_, kSubagentLiveTextLimit);
  // The text keeps growing after the cap of 64 sends is reached; only the sending stops.
  if (count_ >= kMaxSubagentProgress) return std::nullopt;
  // Saturates at zero. If bounding shrank the text below the length last sent, only the one-second
  // rule can make a send due.
  const std::size_t growth = live_text_.size() > last_sent_length_ ? live_text_.size() - last_sent_length_ : 0;
  // Example: last sent at 100 bytes. At 300 bytes the growth is 200, so nothing is sent unless a
  // second has passed. At 356 bytes the growth is 256 > 255, so a send is due. The first send can
  // come after one second even for a tiny delta, because the last-sent time starts at the turn's
  // start.
  const bool due = growth > kProgressGrowthBytes || now - last_sent_time_ >= std::chrono::seconds(1);
  if (!due) return std::nullopt;
  ++count_;
  last_sent_length_ = live_text_.size();
  last_sent_time_ = now;
  // Returns a clip of the whole kept text, made by `crash::clip_summary`, not the text itself.
  return crash::clip_summary(live_text_);
}

// A completed message replaces the final text only when it is not blank after bounding to 16384
// bytes. A blank one leaves an earlier final text in place. The final text is kept even after the
// send cap is reached. Deltas and completions share the same count of 64.
std::optional<std::string> SubagentProgress::on_completed(std::string_view text) {
  std::string bounded = bounded_subagent_text(text, kSubagentFinalTextLimit);
  if (zark::unicode::trim(bounded).empty()) return std::nullopt;
  final_text_ = std::move(bounded);
  if (count_ >= kMaxSubagentProgress) return std::nullopt;
  ++count_;
  return crash::clip_summary(*final_text_);
}

// Example: child id "a/b", "..", "" or one containing NUL gives none. Valid ids "s1" and "c1" give
// `<data>/runtime/subagents/s1/c1`.
std::optional<fs::path> subagent_child_folder(const fs::path& data_dir, std::string_view parent_session_id,
                                              std::string_view child_id) {
  const auto plain = [](std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
  };
  if (!plain(parent_session_id) || !plain(child_id)) return std::nullopt;
  return data_dir / "runtime" / "subagents" / parent_session_id / child_id;
}

std::string subagent_input_text(std::string_view role, std::string_view task) {
  std::string out = "Role:\n";
  out.append(role);
  out.append("\n\nTask:\n");
  out.append(task);
  return out;
}

// ------------------------------------------------------------ the real clock

namespace {

// The timer sits behind a shared pointer, and each pending wait's handler holds a copy (`keep`).
// The timer therefore outlives the clock while a wait is pending. Cancelling it in the destructor
// makes that wait finish with an error, so `fire` is not called.
class RealClock final : public SubagentClock {
 public:
  explicit RealClock(asio::io_context& io) : timer_(std::make_shared<asio::steady_timer>(io)) {}
  ~RealClock() override { timer_->cancel(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  void arm(std::chrono::seconds limit, std::function<void()> fire) override {
    // `expires_after` cancels any wait still pending. The earlier `fire` then sees an error and is
    // skipped, which is how only one timer is ever live.
    timer_->expires_after(limit);
    timer_->async_wait([fire = std::move(fire), keep = timer_](boost::system::error_code ec) {
      // A cancelled wait gets `operation_aborted`, so a disarm or re-arm never runs `fire`.
      if (!ec) fire();
    });
  }
  void disarm() override { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::unique_ptr<SubagentClock> real_subagent_clock(asio::io_context& io) { return std::make_unique<RealClock>(io); }

// ------------------------------------------------------------ the loop

namespace {

// What wakes the run: its stop, a runtime notice, or the decision or timer
// of the interaction numbered `serial`.
struct Wake {
  struct Stop {};
  struct Notice {
    // None marks the end of the runtime's notices. The pump pushes it before stopping.
    std::optional<RuntimeNotice> notice;
  };
  struct Decision {
    // Matches the `serial` of the `wait_decision` call that armed it. Waits from earlier
    // interactions carry smaller numbers.
    std::uint64_t serial = 0;
  };
  struct Timeout {
    std::uint64_t serial = 0;
  };
  std::variant<Stop, Notice, Decision, Timeout> value;
};
using Mailbox = async_util::UnboundedQueue<Wake>;

using NoticeSource = std::function<Awaitable<std::optional<RuntimeNotice>>()>;

// Reads the runtime's notices into the mailbox until they end or the run
// closed the mailbox.
asio::awaitable<void> pump_notices(NoticeSource source, std::shared_ptr<Mailbox> mailbox) {
  // The end-of-stream none is pushed like any notice. Unless a `TurnCompleted` came first, the
  // loop sees it and ends the run as failed.
  for (;;) {
    std::optional<RuntimeNotice> notice = co_await source();
    const bool ended = !notice.has_value();
    // `push` fails once the run has discarded the mailbox, which stops the pump without reading
    // further.
    if (!mailbox->push(Wake{Wake::Notice{std::move(notice)}})) co_return;
    if (ended) co_return;
  }
}

std::string expiry_text(SubagentClock& clock) {
  // Example: system time 1,000 s after the epoch gives a stamp for 1,600 s, ten minutes ahead.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return zark::ids::format_rfc3339(secs + kChildInteractionExpirySeconds, 0);
}

// Lowercase hex SHA-256 of [child session, thread, turn, question id, questions].
std::optional<std::string> question_request_hash(const SubagentRunIds& ids, const std::string& question_id,
                                                 const std::vector<zark::questions::UserQuestion>& questions) {
  // The ids are written in a fixed order inside one JSON array, so the same question set in the
  // same child turn always hashes alike.
  std::string text;
  zark::json::Writer w(text);
  w.begin_array();
  w.string(ids.child_session_id);
  w.string(ids.thread_id);
  w.string(ids.turn_id);
  w.string(question_id);
  zark::questions::write_question_list(w, questions);
  w.end_array();
  // A writer failure gives none. `forward_question` then rejects the question and fails the run.
  if (!w.ok()) return std::nullopt;
  return recovery::sha256_hex(text);
}

// Holds one child turn's state. The mailbox is fed by the notice pump, the stop callback, and the
// timer and decision callbacks of each wait. Notices that arrive during a decision wait go to
// `held_`, and the main loop replays them first, in arrival order.
class Run {
 public:
  Run(SubagentRunIds ids, SubagentRuntimeCalls& runtime, SubagentClock& clock, ChildEventSender events,
      std::shared_ptr<Mailbox> mailbox)
      : ids_(std::move(ids)),
        rt_(runtime),
        clock_(clock),
        events_(std::move(events)),
        mailbox_(std::move(mailbox)),
        progress_(clock.steady_now()) {}

  Awaitable<SubagentOutcome> main_loop() {
    for (;;) {
      Wake wake;
      // Held notices are drained before the mailbox is read again, so no later notice overtakes
      // them.
      if (!held_.empty()) {
        wake.value = Wake::Notice{std::move(held_.front())};
        held_.pop_front();
      } else {
        auto next = co_await mailbox_->receive();
        // A mailbox that gives nothing more has been closed; the run ends as failed.
        if (!next) co_return co_await end(ze::SubagentStatus::Failed);
        wake = std::move(*next);
      }
      if (std::holds_alternative<Wake::Stop>(wake.value)) {
        // The interrupt's result is ignored; the run ends as cancelled either way.
        co_await rt_.turn_interrupt(ids_.thread_id, ids_.turn_id);
        co_return co_await end(ze::SubagentStatus::Cancelled);
      }
      auto* n = std::get_if<Wake::Notice>(&wake.value);
      if (n == nullptr) continue;  // a late decision or timer of an earlier interaction
      // The runtime's output ended without a completed or failed turn.
      if (!n->notice) co_return co_await end(ze::SubagentStatus::Failed);
      auto step = co_await handle(std::move(*n->notice));
      if (step) co_return co_await end(*step);
    }
  }

 private:
  // None: go on with the loop; otherwise the run ends with that status.
  using Step = std::optional<ze::SubagentStatus>;

  // Deltas and completed messages only feed the progress policy. Notice kinds not named here are
  // ignored and the loop goes on.
  Awaitable<Step> handle(RuntimeNotice notice) {
    const adapter::RuntimeScope own{ids_.thread_id, ids_.turn_id};
    if (auto* d = notice.get<RuntimeNotice::MessageDelta>()) {
      if (auto text = progress_.on_delta(d->text, clock_.steady_now())) send_progress(std::move(*text));
      co_return std::nullopt;
    }
    if (auto* c = notice.get<RuntimeNotice::MessageCompleted>()) {
      if (auto text = progress_.on_completed(c->text)) send_progress(std::move(*text));
      co_return std::nullopt;
    }
    if (auto* f = notice.get<RuntimeNotice::FileChangesCompleted>()) {
      // Only changes scoped to exactly this child's thread and turn are forwarded. Unscoped
      // changes and changes of another scope are dropped.
      if (f->scope && *f->scope == own)
        send(SubagentChildEvent{SubagentChildEvent::FileChanges{std::move(f->changes), std::move(f->item_id),
                                                                 std::move(f->target_paths)}});
      co_return std::nullopt;
    }
    if (notice.is<RuntimeNotice::TurnCompleted>()) co_return ze::SubagentStatus::Completed;
    if (notice.is<RuntimeNotice::TurnFailed>()) co_return ze::SubagentStatus::Failed;
    if (auto* q = notice.get<RuntimeNotice::QuestionRequested>()) co_return co_await forward_question(std::move(*q));
    if (auto* a = notice.get<RuntimeNotice::ApprovalRequested>()) co_return co_await forward_approval(std::move(*a));
    co_return std::nullopt;
  }

  Awaitable<Step> forward_question(RuntimeNotice::QuestionRequested q) {
    const adapter::RuntimeScope own{ids_.thread_id, ids_.turn_id};
    const std::string& id = q.question_id;
    // Any one failed test rejects the question and fails the whole run, not just this question.
    const bool accepted = q.scope == own && zark::questions::valid_questions(q.questions) && !id.empty() &&
                          id.size() <= 128 && !has_control(id);
    std::optional<std::string> hash;
    if (accepted) hash = question_request_hash(ids_, id, q.questions);
    if (!hash) {
      co_await rt_.reject_question(id);
      co_return ze::SubagentStatus::Failed;
    }
    const std::string expires = expiry_text(clock_);
    std::string text;
    // Example: questions "A?" and "B?" give the text "A?\n\nB?".
    for (const auto& question : q.questions) {
      if (!text.empty()) text += "\n\n";
      text += question.question;
    }

    zark::questions::QuestionRequested request{id, *hash, q.questions, expires, text};
    ze::ChildInteractionRequested r;
    fill_ids(r, ze::ChildInteractionKind::Question);
    r.request.value = std::move(request);
    r.request_id = id;
    r.request_hash = *hash;
    r.questions = std::move(q.questions);
    r.text = std::move(text);
    r.expires_at = expires;

    // The reply end travels to the session inside the event; the decisions end stays with this
    // run.
    auto [reply, decisions] = oneshot::channel<SubagentInteractionDecision>();
    // A failed send means the session no longer takes child events; the question is rejected and
    // the run fails.
    if (!send(SubagentChildEvent{SubagentChildEvent::Interaction{std::move(r), std::nullopt, std::nullopt,
                                                                 std::move(reply)}})) {
      co_await rt_.reject_question(id);
      co_return ze::SubagentStatus::Failed;
    }
    auto got = co_await wait_decision(decisions);
    if (std::holds_alternative<Wake::Stop>(got)) {
      // The question is rejected before the turn is interrupted.
      co_await rt_.reject_question(id);
      co_await rt_.turn_interrupt(ids_.thread_id, ids_.turn_id);
      co_return ze::SubagentStatus::Cancelled;
    }
    auto* decided = std::get_if<SubagentInteractionDecision>(&got);
    if (decided == nullptr) {  // timer, or the channel closed unanswered
      co_await rt_.reject_question(id);
      co_return ze::SubagentStatus::Failed;
    }
    // An approval decision sent to a question is the wrong kind. The question is rejected, the
    // sender is told no, and the run fails.
    if (auto* wrong = std::get_if<SubagentInteractionDecision::Decision>(&decided->value)) {
      co_await rt_.reject_question(id);
      wrong->ack.send(false);
      co_return ze::SubagentStatus::Failed;
    }
    auto& answers = std::get<SubagentInteractionDecision::Answers>(decided->value);
    const bool ok = co_await rt_.answer_question(id, std::move(answers.answers), std::move(answers.custom_texts));
    // The acknowledgement tells the session whether the runtime took the answers. Only success
    // lets the loop go on.
    answers.ack.send(ok);
    if (ok) co_return std::nullopt;
    co_return ze::SubagentStatus::Failed;
  }

  Awaitable<Step> forward_approval(RuntimeNotice::ApprovalRequested a) {
    const adapter::RuntimeScope own{ids_.thread_id, ids_.turn_id};
    ze::ApprovalRequested payload = std::move(a.request);
    const std::string id = payload.approval_id;
    // Unlike a question, the scope here is optional and must be present and equal.
    const bool accepted = a.scope && *a.scope == own && !id.empty() && id.size() <= 128 &&
                          lower_sha256(payload.action_hash);
    if (!accepted) {
      co_await rt_.approval_resolve(id, ApprovalDecision::Deny);
      co_return ze::SubagentStatus::Failed;
    }
    // A child's approval never becomes a standing permission.
    std::erase_if(payload.allowed_decisions, [](ApprovalDecision d) {
      return d == ApprovalDecision::AllowTurn || d == ApprovalDecision::AllowSession ||
             d == ApprovalDecision::AllowPolicyScope;
    });
    payload.expires_at = expiry_text(clock_);
    // Copied before the payload is moved into the request, since the membership check needs it
    // afterwards.
    const std::vector<ApprovalDecision> offered = payload.allowed_decisions;

    ze::ChildInteractionRequested r;
    fill_ids(r, ze::ChildInteractionKind::Approval);
    r.approval_id = id;
    r.action_hash = payload.action_hash;
    r.expires_at = payload.expires_at;
    r.allowed_decisions = offered;
    r.request.value = std::move(payload);

    auto [reply, decisions] = oneshot::channel<SubagentInteractionDecision>();
    // Approvals carry the runtime's recovery targets and item id to the session; questions send
    // none.
    if (!send(SubagentChildEvent{SubagentChildEvent::Interaction{std::move(r), std::move(a.recovery_targets),
                                                                 std::move(a.item_id), std::move(reply)}})) {
      co_await rt_.approval_resolve(id, ApprovalDecision::Deny);
      co_return ze::SubagentStatus::Failed;
    }
    auto got = co_await wait_decision(decisions);
    if (std::holds_alternative<Wake::Stop>(got)) {
      co_await rt_.approval_resolve(id, ApprovalDecision::Deny);
      co_await rt_.turn_interrupt(ids_.thread_id, ids_.turn_id);
      co_return ze::SubagentStatus::Cancelled;
    }
    auto* decided = std::get_if<SubagentInteractionDecision>(&got);
    if (decided == nullptr) {
      co_await rt_.approval_resolve(id, ApprovalDecision::Deny);
      co_return ze::SubagentStatus::Failed;
    }
    // Answers sent to an approval are the wrong kind. The sender is told no first, then the
    // approval is denied.
    if (auto* wrong = std::get_if<SubagentInteractionDecision::Answers>(&decided->value)) {
      wrong->ack.send(false);
      co_await rt_.approval_resolve(id, ApprovalDecision::Deny);
      co_return ze::SubagentStatus::Failed;
    }
    auto& decision = std::get<SubagentInteractionDecision::Decision>(decided->value);
    bool ok = false;
    // A decision outside the offered list is never passed to the runtime. `ok` stays false, the
    // sender is told no, and the run fails.
    if (std::find(offered.begin(), offered.end(), decision.decision) != offered.end())
      ok = co_await rt_.approval_resolve(id, decision.decision);
    decision.ack.send(ok);
    if (ok) co_return std::nullopt;
    co_return ze::SubagentStatus::Failed;
  }

  // The stop, the decision, or none for the timer or a channel closed
  // unanswered. Notices that arrive meanwhile are held for the loop.
  using Waited = std::variant<std::monostate, Wake::Stop, SubagentInteractionDecision>;
  // Each wait takes a new serial, so a timeout or decision wake left over from an earlier wait is
  // skipped here and in the main loop. Both callbacks hold only a weak pointer and push nothing
  // once the run has dropped the mailbox.
  Awaitable<Waited> wait_decision(oneshot::Receiver<SubagentInteractionDecision>& decisions) {
    const std::uint64_t serial = ++serial_;
    std::weak_ptr<Mailbox> weak = mailbox_;
    clock_.arm(kSubagentDecisionLimit, [weak, serial] {
      if (auto mb = weak.lock()) mb->push(Wake{Wake::Timeout{serial}});
    });
    decisions.on_ready([weak, serial] {
      if (auto mb = weak.lock()) mb->push(Wake{Wake::Decision{serial}});
    });
    for (;;) {
      auto next = co_await mailbox_->receive();
      // A closed mailbox is treated like the timer: the caller rejects or denies and fails.
      if (!next) break;
      if (auto* n = std::get_if<Wake::Notice>(&next->value)) {
        // The end-of-stream marker is held too. The main loop meets it after this decision and
        // ends the run as failed.
        held_.push_back(std::move(n->notice));
        continue;
      }
      if (std::holds_alternative<Wake::Stop>(next->value)) {
        clock_.disarm();
        co_return Waited{Wake::Stop{}};
      }
      if (auto* t = std::get_if<Wake::Timeout>(&next->value)) {
        if (t->serial == serial) break;
        continue;
      }
      // By elimination this is a decision wake; only the one of this wait counts.
      if (std::get<Wake::Decision>(next->value).serial != serial) continue;
      clock_.disarm();
      auto decision = decisions.take();
      // A ready channel with no value was closed unanswered.
      if (!decision) co_return Waited{};
      co_return Waited{std::move(*decision)};
    }
    clock_.disarm();
    co_return Waited{};
  }

  // Only the ids and kind shared by both interaction kinds are filled; each caller adds its own
  // fields.
  void fill_ids(ze::ChildInteractionRequested& r, ze::ChildInteractionKind kind) const {
    r.child_id = ids_.child_id;
    r.child_session_id = ids_.child_session_id;
    r.child_thread_id = ids_.thread_id;
    r.child_turn_id = ids_.turn_id;
    r.kind = kind;
  }

  void send_progress(std::string text) { send(SubagentChildEvent{SubagentChildEvent::Progress{std::move(text)}}); }
  // False when the session no longer takes the child's events. Progress and file-change sends
  // ignore this; interaction sends act on it.
  bool send(SubagentChildEvent event) { return events_.send(ids_.child_id, std::move(event)); }

  Awaitable<SubagentOutcome> end(ze::SubagentStatus status) {
    // Discarding the mailbox before killing the tree makes later pushes fail. The pump and any
    // late callback then stop instead of queueing.
    clock_.disarm();
    mailbox_->discard();
    co_await rt_.kill_tree();
    SubagentOutcome out;
    out.status = status;
    // Completed carries no error code.
    if (status == ze::SubagentStatus::Failed) out.error_code = ze::SubagentErrorCode::Failed;
    if (status == ze::SubagentStatus::Cancelled) out.error_code = ze::SubagentErrorCode::Cancelled;
    // The last non-blank completed message is reported even when the run failed or was cancelled.
    out.final_text = progress_.final_text();
    co_return out;
  }

  SubagentRunIds ids_;
  SubagentRuntimeCalls& rt_;
  SubagentClock& clock_;
  ChildEventSender events_;
  std::shared_ptr<Mailbox> mailbox_;
  SubagentProgress progress_;
  // Optional because the end-of-stream marker is held like any notice.
  std::deque<std::optional<RuntimeNotice>> held_;
  std::uint64_t serial_ = 0;
};

}  // namespace

Awaitable<SubagentOutcome> run_subagent_turn(SubagentRunIds ids, SubagentRuntimeCalls& runtime, SubagentClock& clock,
                                             const ChildEventSender& events, oneshot::Receiver<oneshot::Signal>& stop) {
  auto ex = co_await asio::this_coro::executor;
  // The mailbox lives on this coroutine's executor. The pump and the callbacks reach it only
  // through the shared or weak pointers.
  auto mailbox = std::make_shared<Mailbox>(ex);
  async_util::spawn_on(ex, pump_notices(runtime.notice_source(), mailbox), asio::detached);
  std::weak_ptr<Mailbox> weak = mailbox;
  // A stop that fires after the run ended finds the mailbox gone and pushes nothing.
  stop.on_ready([weak] {
    if (auto mb = weak.lock()) mb->push(Wake{Wake::Stop{}});
  });
  Run run(std::move(ids), runtime, clock, events, mailbox);
  co_return co_await run.main_loop();
}

// ------------------------------------------------------------ start

namespace {

// Turns the adapter's results into plain success flags: a result holding a value counts as done.
class AdapterCalls final : public SubagentRuntimeCalls {
 public:
  explicit AdapterCalls(adapter::AppServerAdapter& rt) : rt_(rt) {}
  NoticeSource notice_source() override {
    // The stream is kept behind a shared pointer captured by the returned function, so it outlives
    // this call.
    auto stream = std::make_shared<adapter::AppServerAdapter::NoticeStream>(rt_.notice_stream());
    return [stream] { return stream->next(); };
  }
  Awaitable<bool> turn_interrupt(std::string thread_id, std::string turn_id) override {
    auto r = co_await rt_.turn_interrupt(std::move(thread_id), std::move(turn_id));
    co_return r.has_value();
  }
  Awaitable<bool> answer_question(std::string question_id, std::map<std::string, std::vector<std::string>> selected,
                                  std::map<std::string, std::string> custom_texts) override {
    // Plain answers are always passed empty; every answer goes as selected options plus custom
    // texts.
    std::map<std::string, std::string> plain_answers;
    auto r = co_await rt_.answer_question(std::move(question_id), std::move(plain_answers), std::move(selected),
                                          std::move(custom_texts));
    co_return r.has_value();
  }
  Awaitable<bool> reject_question(std::string question_id) override {
    auto r = co_await rt_.reject_question(std::move(question_id));
    co_return r.has_value();
  }
  Awaitable<bool> approval_resolve(std::string approval_id, ApprovalDecision decision) override {
    auto r = co_await rt_.approval_resolve(std::move(approval_id), decision);
    co_return r.has_value();
  }
  Awaitable<void> kill_tree() override { return rt_.kill_tree(); }

 private:
  adapter::AppServerAdapter& rt_;
};

// A failed outcome with no final text, used for every start-up failure before the loop runs.
SubagentOutcome start_failed() {
  SubagentOutcome out;
  out.status = ze::SubagentStatus::Failed;
  out.error_code = ze::SubagentErrorCode::Failed;
  return out;
}

}  // namespace

Awaitable<SubagentOutcome> run_subagent_runtime(asio::io_context& io, SubagentRunInputs& inputs,
                                                SubagentStartOptions options) {
  std::unique_ptr<SubagentClock> clock = std::move(options.clock);
  // Without a clock from the options, the real one on `io` is used.
  if (!clock) clock = real_subagent_clock(io);
  // Its folders are handed to the child by the held folder's path, so only
  // while that path still reaches the data directory the host holds; and
  // the child is stopped once it no longer does.
  const auto runtime_dir = inputs.ctx.runtime_data_dir();
  if (!runtime_dir) co_return start_failed();
  const fs::path& data_dir = *runtime_dir;
  if (auto guard = runtime_folder_guard(inputs.ctx)) options.spawn_options.guard = std::move(guard);
  // Ids that are not plain path components fail the start before anything is spawned.
  auto folder = subagent_child_folder(data_dir, inputs.parent_session_id, inputs.child_id);
  if (!folder) co_return start_failed();
  const fs::path home = *folder / "codex-home";
  std::optional<fs::path> workdir;
  // The given working directory wins; otherwise the parent session's workspace is used, and a
  // missing one fails the start.
  if (inputs.cwd)
    workdir = fs::path(*inputs.cwd);
  else
    workdir = adapter::runtime_workspace_dir(data_dir, inputs.parent_session_id);
  if (!workdir) co_return start_failed();

  // The child always runs the pinned runtime, also on a host that runs the
  // mock one for its sessions.
  const adapter::PinSearch search = options.pin_search ? *options.pin_search : adapter::PinSearch::from_process();
  auto exe = adapter::find_pinned_app_server(search);
  if (!exe) co_return start_failed();
  auto spawned = co_await adapter::AppServerAdapter::spawn_pinned(io, *exe, home, *workdir,
                                                                  std::move(options.spawn_options));
  // A failed spawn has nothing to kill, so it returns at once.
  if (!spawned) co_return start_failed();
  adapter::AppServerAdapter runtime = std::move(*spawned);

  // No saved subagents: a child never starts children of its own.
  std::optional<std::string> no_browser_token;
  std::vector<zark::commands::SavedSubagent> no_subagents;
  auto thread = co_await runtime.thread_start_for_task_with_subagents(inputs.cwd, inputs.sandbox_mode,
                                                                       std::move(no_browser_token),
                                                                       std::move(no_subagents));
  // Once spawned, every later failure kills the process tree before reporting.
  if (!thread) {
    co_await runtime.kill_tree();
    co_return start_failed();
  }
  std::string input_text = subagent_input_text(inputs.role, inputs.task);
  std::vector<zark::json::Value> no_items;
  auto turn = co_await runtime.turn_start(*thread, std::move(input_text), std::move(no_items), inputs.cwd,
                                          inputs.sandbox_mode);
  if (!turn) {
    co_await runtime.kill_tree();
    co_return start_failed();
  }

  // `calls` refers to `runtime`, and the run uses `clock`. All three live in this frame until the
  // loop returns.
  AdapterCalls calls(runtime);
  SubagentRunIds ids{inputs.child_id, inputs.child_session_id, *thread, *turn};
  co_return co_await run_subagent_turn(std::move(ids), calls, *clock, inputs.events, inputs.stop);
}

namespace {

asio::awaitable<void> subagent_task(asio::io_context& io, SubagentRunInputs inputs, SubagentStartOptions options) {
  // `inputs` is owned by this coroutine's frame, so the events sender and the stop receiver the
  // run borrows by reference stay alive for the whole run.
  SubagentOutcome out = co_await run_subagent_runtime(io, inputs, std::move(options));
  // The send's result is ignored. The outcome's text, error code and status become the one `Final`
  // event.
  inputs.events.send(inputs.child_id, SubagentChildEvent{SubagentChildEvent::Final{std::move(out.final_text),
                                                                                   out.error_code, out.status}});
}

}  // namespace

void start_subagent_task(asio::io_context& io, SubagentRunInputs inputs, SubagentStartOptions options) {
  // The child's loop, its notice pump and its waits share a strand of their own.
  async_util::spawn_on_new_strand(io, subagent_task(io, std::move(inputs), std::move(options)), asio::detached);
}

}  // namespace session

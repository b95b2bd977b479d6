// Questions that the runtime puts to the user during a turn, as the session
// keeps them: accepted or refused, shown, answered, closed and expired. Every
// question event is journalled under its turn before it is sent.
#include <chrono>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "policy_engine/policy.hpp"
#include "recovery.hpp"
#include "session.hpp"
#include "zark/json.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;
namespace zq = zark::questions;

namespace session {

namespace {

// Set on a reply once its submitted event is journalled and sent, before the runtime has taken the
// answer; the record keeps this status if the runtime never confirms.
constexpr std::string_view kSubmitted = "submitted";
constexpr std::string_view kAnswered = "answered";

// Every refused reply goes back to its sender through write_error as an invalid-envelope error;
// the turn and the record are left as they were.
zark::ZarkError reply_refused(std::string message) { return zark::ZarkError::invalid_envelope(std::move(message)); }

// Sent only after the runtime failed to take an answer and the turn's questions were closed and
// the turn stopped.
zark::ZarkError reply_unconfirmed() {
  return zark::ZarkError::make("QUESTION_REPLY_UNCONFIRMED", zark::ErrorCategory::Runtime, false,
                               "The answer could not be confirmed. The task has stopped.");
}

// Real time plus the question's lifetime, as RFC 3339 UTC.
std::string expiry_text() {
  // If the real-time clock cannot be read, the text is time 0 with no lifetime added. Otherwise,
  // with a lifetime of 600 s, tv_sec 1000 gives second 1600 with the same nanoseconds.
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return zark::ids::format_rfc3339(0, 0);
  return zark::ids::format_rfc3339(static_cast<std::int64_t>(ts.tv_sec) + kQuestionLifetime.count(),
                                   static_cast<std::uint32_t>(ts.tv_nsec));
}

// Questions are separated by a blank line, so "A" and "B" give "A\n\nB"; an empty list gives an
// empty string.
std::string joined_question_texts(const std::vector<zq::UserQuestion>& questions) {
  std::string text;
  for (const auto& q : questions) {
    if (!text.empty()) text += "\n\n";
    text += q.question;
  }
  return text;
}

// Output follows the order of `questions`, not the map. Questions without an answer are skipped,
// and answers under ids not in the list never appear. For example, headers "Size" and "Color" with
// only the second answered "red" give "Color: red".
template <class Answers, class Render>
std::string summary_of(const std::vector<zq::UserQuestion>& questions, const Answers& answers, Render render) {
  std::string out;
  for (const auto& q : questions) {
    auto it = answers.find(q.id);
    if (it == answers.end()) continue;
    if (!out.empty()) out += "\n\n";
    out += q.header;
    out += ": ";
    out += render(it->second);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ pure parts

zq::QuestionRequested project_legacy_request(zq::QuestionRequested request) {
  // Takes the request by value, so only the copy loses option values, multi-select and custom
  // input; the caller's request keeps them.
  for (auto& q : request.questions) {
    for (auto& option : q.options) option.value.reset();
    q.multi_select.reset();
    q.custom_input.reset();
  }
  return request;
}

// The hash binds the question list to its thread, turn and request id, so a reply must echo the
// hash of exactly this request. A writer failure yields none, which callers turn into an Encode
// error.
std::optional<std::string> question_hash(std::string_view thread_id, std::string_view turn_id,
                                         std::string_view request_id, const std::vector<zq::UserQuestion>& questions) {
  std::string bytes;
  zark::json::Writer w(bytes);
  w.begin_array();
  w.string(thread_id);
  w.string(turn_id);
  w.string(request_id);
  zq::write_question_list(w, questions);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return recovery::sha256_hex(bytes);
}

// Covers all three answer forms of the raw reply, not the normalized one. A repeated reply is
// matched against it to tell the same answer from a different one.
std::optional<std::string> answer_hash(const zq::QuestionReply& reply) {
  std::string bytes;
  zark::json::Writer w(bytes);
  w.begin_array();
  zark::json::write_value(w, reply.answers);
  zark::json::write_value(w, reply.selected_options);
  zark::json::write_value(w, reply.custom_text);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return recovery::sha256_hex(bytes);
}

// A reply with no plain answers also counts as rich, so an entirely empty reply goes through rich
// normalization and is refused on 1.0.
bool is_rich_reply(const zq::QuestionReply& reply) {
  return !reply.selected_options.empty() || !reply.custom_text.empty() || reply.answers.empty();
}

std::string answer_summary(const std::vector<zq::UserQuestion>& questions,
                           const std::map<std::string, std::string>& answers) {
  return summary_of(questions, answers, [](const std::string& answer) { return answer; });
}

std::string answer_summary(const std::vector<zq::UserQuestion>& questions,
                           const std::map<std::string, zq::NormalizedQuestionAnswer>& answers) {
  // Selected labels come first, then non-empty custom text, all joined by ", ": ["A", "B"] plus
  // "other" gives "A, B, other".
  return summary_of(questions, answers, [](const zq::NormalizedQuestionAnswer& answer) {
    std::string text;
    for (const auto& label : answer.selected_options) {
      if (!text.empty()) text += ", ";
      text += label;
    }
    if (answer.custom_text && !answer.custom_text->empty()) {
      if (!text.empty()) text += ", ";
      text += *answer.custom_text;
    }
    return text;
  });
}

// ------------------------------------------------------------- session

Awaitable<SessionResult<>> Session::request_user_questions(std::string request_id,
                                                           std::vector<zq::UserQuestion> questions) {
  // The count covers only the live turn's records, but a waiting question of any turn blocks a new
  // one.
  std::size_t of_turn = 0;
  bool any_waiting = false;
  if (live_turn_) {
    for (const auto& [id, record] : pending_questions_) {
      if (record.turn_id == live_turn_->turn_id) ++of_turn;
      any_waiting = any_waiting || record.waiting();
    }
  }
  // Refused when there is no live turn, the turn has reached kMaxQuestionsPerTurn questions, or
  // another question still waits.
  if (!live_turn_ || of_turn >= kMaxQuestionsPerTurn || any_waiting) {
    // The runtime hears no; the client sees nothing and the turn goes on.
    if (runtime_) {
      // The runtime's result is ignored; the refusal itself is always reported as success to the
      // caller.
      auto refused = co_await runtime_->reject_question(std::move(request_id));
      (void)refused;
    }
    co_return SessionResult<>{};
  }

  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  // Pruning starts only at kQuestionPruneAt and keeps the live turn's records and any waiting
  // ones, so the map can stay above that size.
  if (pending_questions_.size() >= kQuestionPruneAt) {
    std::erase_if(pending_questions_,
                  [&](const auto& entry) { return entry.second.turn_id != turn_id && !entry.second.waiting(); });
  }

  // Uses the request id before it is copied into the record; `questions` is moved only after
  // hashing and text joining.
  auto hash = question_hash(thread_id, turn_id, request_id, questions);
  if (!hash) co_return SessionError::Encode;
  PendingQuestion record;
  record.request.request_id = request_id;
  record.request.question_hash = std::move(*hash);
  record.request.text = joined_question_texts(questions);
  record.request.questions = std::move(questions);
  // The client gets a wall-clock expiry, while the session checks its own deadline against
  // question_clock_.
  record.request.expires_at = expiry_text();
  record.thread_id = thread_id;
  record.turn_id = turn_id;
  record.deadline = question_clock_() + kQuestionLifetime;
  // The event copies the request before the record is moved into the map.
  ze::EventPayload event{record.request};
  // A record already stored under this request id is replaced, status included.
  pending_questions_.insert_or_assign(request_id, std::move(record));

  // When the event cannot be shown, its error is returned after the turn is stopped.
  auto shown = co_await emit_question(thread_id, turn_id, zark::ids::new_message_id(), std::move(event));
  if (!shown) {
    // A question the client never saw must not hold the turn: it is closed
    // as interrupted with the turn, and the session ends.
    auto stopped = co_await stop_live_turn(thread_id, turn_id);
    (void)stopped;
    co_return shown;
  }
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::emit_question(std::string thread_id, std::string turn_id, std::string message_id,
                                                  ze::EventPayload payload) {
  // The header's type is the payload's own type name.
  auto h = new_header(zark::MessageKind::Event, std::string(payload.type_name()));
  h.message_id = std::move(message_id);
  h.thread_id = std::move(thread_id);
  h.turn_id = turn_id;
  h.policy_version = ctx_.policy->digest;

  // The journal holds the full form; unlike other events, a question that
  // cannot be journalled is not sent, so replayed history never lacks it.
  auto json = zark::json::to_text(payload);
  if (!json) co_return SessionError::Encode;
  // The journal is written before the frame is encoded, and the journal's sequence number becomes
  // the header's sequence.
  auto seq = ctx_.store->append_event(turn_id, h.message_id, h.type, *json);
  if (!seq) co_return SessionError::Store;
  h.sequence = static_cast<std::uint64_t>(*seq);

  // Only the sent copy is projected for 1.0 clients; the journal already holds the full request.
  if (protocol_version_ == "1.0") {
    if (auto* requested = std::get_if<ze::EventPayload::QuestionRequested>(&payload.value))
      payload = ze::EventPayload{project_legacy_request(*requested)};
  }
  auto frame = zark::ids::encode_event(h, payload);
  if (!frame) co_return SessionError::Encode;
  // The result of writing the frame is the method's result.
  co_return co_await write_frame(std::move(*frame));
}

Awaitable<SessionResult<>> Session::close_user_questions(std::string reason) {
  // Without a live turn nothing is closed, even records of earlier turns that were never closed.
  if (!live_turn_) co_return SessionResult<>{};
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  std::vector<zq::QuestionStatus> closing;
  for (auto& [id, record] : pending_questions_) {
    // Already closed and answered records are skipped; submitted but unconfirmed ones are closed
    // too.
    if (record.turn_id != turn_id || record.closed) continue;
    if (record.status && record.status->status == kAnswered) continue;
    // Records are marked while collecting and the events are sent afterwards; the first failed
    // send ends the method with its error.
    record.closed = true;
    closing.push_back(zq::QuestionStatus{record.request.request_id, record.request.question_hash, reason, "", ""});
  }
  for (auto& status : closing) {
    ze::EventPayload event{ze::EventPayload::QuestionClosed{std::move(status)}};
    auto sent = co_await emit_question(thread_id, turn_id, zark::ids::new_message_id(), std::move(event));
    if (!sent) co_return sent;
  }
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::expire_user_questions() {
  // Only the first overdue waiting record is needed, since closing covers all of the live turn's
  // questions.
  const auto now = question_clock_();
  const PendingQuestion* expired = nullptr;
  for (const auto& [id, record] : pending_questions_) {
    // A deadline equal to now already counts as expired.
    if (record.waiting() && record.deadline <= now) {
      expired = &record;
      break;
    }
  }
  if (expired == nullptr) co_return SessionResult<>{};
  const std::string thread_id = expired->thread_id;
  const std::string turn_id = expired->turn_id;
  auto closed = co_await close_user_questions("expired");
  if (!closed) co_return closed;
  auto stopped = co_await stop_live_turn(thread_id, turn_id);
  // The stop result carries a different type, so only its error is passed on.
  if (!stopped) co_return stopped.error();
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::handle_question_reply(const zark::EnvelopeHeader& header,
                                                          const zq::QuestionReply& reply) {
  // The lookup uses the request id alone; thread, turn and hash are checked next.
  auto found = pending_questions_.find(reply.request_id);
  if (found == pending_questions_.end()) {
    const zark::ZarkError err = reply_refused("question unavailable");
    co_return co_await write_error(header, err);
  }
  const std::string thread_id = found->second.thread_id;
  const std::string turn_id = found->second.turn_id;
  // The envelope must carry a thread and turn matching the reply body, and both must match the
  // record, with the hash sent for this request.
  const bool envelope_matches = header.thread_id && header.turn_id && *header.thread_id == reply.thread_id &&
                                *header.turn_id == reply.turn_id;
  if (!envelope_matches || reply.thread_id != thread_id || reply.turn_id != turn_id ||
      reply.question_hash != found->second.request.question_hash) {
    const zark::ZarkError err = reply_refused("question does not match this task");
    co_return co_await write_error(header, err);
  }
  const bool rich = is_rich_reply(reply);
  // Rich answers are refused on protocol 1.0 before any normalization.
  if (rich && protocol_version_ == "1.0") {
    const zark::ZarkError err = reply_refused("rich question reply requires ZARK 1.1");
    co_return co_await write_error(header, err);
  }
  std::string summary;
  const auto& questions = found->second.request.questions;
  if (rich) {
    // Normalization validates the reply against the stored questions, and its result, not the raw
    // reply, feeds the summary.
    auto normalized = zq::normalize_rich_answers(questions, reply.selected_options, reply.custom_text);
    if (!normalized) {
      const zark::ZarkError err = reply_refused("invalid question answer");
      co_return co_await write_error(header, err);
    }
    summary = answer_summary(questions, *normalized);
  } else {
    auto normalized = zq::normalize_answers(questions, reply.answers);
    if (!normalized) {
      const zark::ZarkError err = reply_refused("answer each question");
      co_return co_await write_error(header, err);
    }
    summary = answer_summary(questions, *normalized);
  }
  // The hash comes from the raw reply, as stored for comparing repeats.
  auto hash = answer_hash(reply);
  if (!hash) co_return SessionError::Encode;

  // A status means the question was submitted before. A different hash, or a status still
  // "submitted", is refused; an identical answered reply gets the stored response again.
  if (found->second.status) {
    if (found->second.answer_hash != *hash || found->second.status->status != kAnswered) {
      const zark::ZarkError err = reply_refused("question already submitted");
      co_return co_await write_error(header, err);
    }
    // The same answer again: the stored outcome, with nothing sent onwards.
    zc::ResponsePayload response{zc::ResponsePayload::QuestionReply{*found->second.status}};
    co_return co_await respond(header, std::move(response));
  }
  // The reply's turn must be the live one, not just any turn of the record.
  const bool turn_live = live_turn_ && live_turn_->thread_id == reply.thread_id && live_turn_->turn_id == reply.turn_id;
  if (found->second.closed || found->second.deadline <= question_clock_() || !turn_live) {
    const zark::ZarkError err = reply_refused("question no longer waiting");
    co_return co_await write_error(header, err);
  }

  // One message id is shared by the submitted event and the status, and stays in the answered
  // status.
  const std::string message_id = zark::ids::new_message_id();
  zq::QuestionStatus status{reply.request_id, reply.question_hash, std::string(kSubmitted), message_id,
                            std::move(summary)};
  {
    ze::EventPayload event{ze::EventPayload::QuestionSubmitted{status}};
    // If the submitted event fails, the method returns before any status is stored, so the record
    // is left unsubmitted.
    auto sent = co_await emit_question(thread_id, turn_id, message_id, std::move(event));
    if (!sent) co_return sent;
  }
  // Records leave the map only through acceptance, thread deletion and
  // session close, none of which runs while this command is handled.
  found->second.answer_hash = *hash;
  // From here a repeat of this reply is refused until the status becomes answered.
  found->second.status = status;

  // With no runtime the answer counts as unconfirmed.
  bool confirmed = false;
  if (runtime_) {
    auto taken = co_await runtime_->answer_question(reply.request_id, reply.answers, reply.selected_options,
                                                    reply.custom_text);
    confirmed = taken.has_value();
  }
  if (!confirmed) {
    // This question, still only submitted, is closed with the rest, the turn is stopped, and then
    // the sender gets the error.
    auto closed = co_await close_user_questions("unconfirmed");
    if (!closed) co_return closed;
    auto stopped = co_await stop_live_turn(thread_id, turn_id);
    if (!stopped) co_return stopped.error();
    const zark::ZarkError err = reply_unconfirmed();
    co_return co_await write_error(header, err);
  }

  // Only the status text changes; request id, hash, message id and summary stay.
  status.status = std::string(kAnswered);
  {
    ze::EventPayload event{ze::EventPayload::QuestionAnswered{status}};
    auto sent = co_await emit_question(thread_id, turn_id, zark::ids::new_message_id(), std::move(event));
    // On a failed answered event the record keeps its submitted status, because the assignment
    // below is not reached.
    if (!sent) {
      auto stopped = co_await stop_live_turn(thread_id, turn_id);
      (void)stopped;
      co_return sent;
    }
  }
  // Stored as answered, so an identical reply later gets this same response.
  found->second.status = status;
  zc::ResponsePayload response{zc::ResponsePayload::QuestionReply{status}};
  co_return co_await respond(header, std::move(response));
}

}  // namespace session

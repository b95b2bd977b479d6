// The thread commands of a session and the text rules they apply.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async_util.hpp"
#include "session.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

namespace {

using zark::unicode::Scalar;

// Returns the text up to the first line feed, without a carriage return just before it, or the
// whole text when there is no line feed. For example, "Hi\r\nthere" gives "Hi". The view points
// into the caller's storage.
std::string_view first_line(std::string_view text) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Covers C0 controls below 0x20 (tab, line feed and carriage return among them), DEL, and the C1
// range 0x80 to 0x9F. A caller that wants to keep tabs or newlines must exempt them itself, as
// sanitize_merged_text does.
bool is_c0_c1_or_del(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Turns each run of white space into one space between kept characters and drops it at either end.
// A space is written only before a following character, and only once something is already in the
// output. For example, "  a \t b  " gives "a b".
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const Scalar c = zark::unicode::decode(s, i);
    if (c.valid && zark::unicode::is_white_space(c.value)) {
      // Leading white space finds the output empty and sets nothing. Trailing white space leaves
      // the flag set when the loop ends, so nothing is written for it.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Copies the original bytes instead of re-encoding them, so an invalid sequence, which takes
      // this branch, passes through unchanged.
      out.append(s.substr(i, c.length));
    }
    // The loop moves on by the decoded length, so it relies on decode consuming at least one byte
    // on each call.
    i += c.length;
  }
  return out;
}

// The title and merged-text limits are used with prefix_chars, which cuts by Unicode scalars. The
// id limits are compared with byte sizes. Only the first kMergeWindow messages of a merge are
// looked at. kSearchLimit is both the default and the cap for search hits.
constexpr std::size_t kTitleChars = 72;
constexpr std::size_t kMergedTextLimit = 8000;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMinSyncIdBytes = 8;
constexpr std::size_t kMergeWindow = 40;
constexpr std::size_t kSearchLimit = 40;

// Every error built here is marked not retryable (the false argument). journal_not_saved calls
// make itself so that it can be marked retryable.
zark::ZarkError thread_error(std::string code, zark::ErrorCategory category, std::string message) {
  return zark::ZarkError::make(std::move(code), category, false, std::move(message));
}

zark::ZarkError pending_revert_error() {
  return thread_error("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime,
                      "This chat's history needs checking before another edit or reply. Its messages are still "
                      "readable and exportable.");
}

}  // namespace

// Handed to respond_within_frame as the error to send when the list response does not fit.
zark::ZarkError thread_list_too_large() {
  return thread_error("THREAD_LIST_TOO_LARGE", zark::ErrorCategory::Storage, "thread list exceeds the ZARK size limit");
}

zark::ZarkError journal_unreadable() {
  return thread_error("JOURNAL_UNREADABLE", zark::ErrorCategory::Storage, "the chat history could not be read");
}

zark::ZarkError journal_not_saved() {
  return zark::ZarkError::make("JOURNAL_WRITE_FAILED", zark::ErrorCategory::Storage, true,
                               "the chat history could not be saved");
}

zark::ZarkError journal_save_unconfirmed() {
  return thread_error("JOURNAL_WRITE_UNCONFIRMED", zark::ErrorCategory::Storage,
                      "saving the chat history could not be confirmed");
}

// Reduces the first line to a title: controls, '/' and '\' are removed, white space is collapsed,
// and the result is cut to 72 scalars without an ellipsis. It returns nullopt when nothing is
// left. The tab is removed before collapsing, so it joins words instead of becoming a space: "
// My/chat\tnotes\nmore" gives "Mychatnotes".
std::optional<std::string> sanitize_thread_title(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string_view line = first_line(text);
  std::string kept;
  for (std::size_t i = 0; i < line.size();) {
    const Scalar c = zark::unicode::decode(line, i);
    // Only valid scalars are tested. Invalid sequences are kept as they are.
    const bool drop = c.valid && (is_c0_c1_or_del(c.value) || c.value == U'/' || c.value == U'\\');
    if (!drop) kept.append(line.substr(i, c.length));
    i += c.length;
  }
  std::string title = collapse_white_space(kept);
  if (title.empty()) return std::nullopt;
  if (zark::unicode::scalar_count(title) > kTitleChars)
    title = std::string(zark::unicode::prefix_chars(title, kTitleChars));
  return title;
}

// Derives a chat's first title from a turn's input. Unlike sanitize_thread_title it keeps slashes
// and non-space controls, and it marks a cut. A 100-scalar first line becomes its first 69 scalars
// plus "...", 72 in all.
std::optional<std::string> thread_title_from_input(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string title = collapse_white_space(first_line(text));
  if (title.empty()) return std::nullopt;
  if (zark::unicode::scalar_count(title) > kTitleChars)
    title = std::string(zark::unicode::prefix_chars(title, kTitleChars - 3)) + "...";
  return title;
}

// Removes every control except tab and newline, so "a\r\nb" becomes "a\nb". It then trims the text
// and refuses anything that starts with '/' or '\' or with a drive letter followed by ':' and a
// slash. The empty string it returns for a refusal is the case the merge loop skips.
std::string sanitize_merged_text(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    const Scalar c = zark::unicode::decode(text, i);
    const bool drop = c.valid && c.value != U'\t' && c.value != U'\n' && is_c0_c1_or_del(c.value);
    if (!drop) kept.append(text.substr(i, c.length));
    i += c.length;
  }
  std::string out(zark::unicode::trim(kept));
  if (out.empty() || out[0] == '/' || out[0] == '\\') return {};
  const auto ascii_letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  // "C:/x" and "d:\y" are refused. "C:x" and a bare "C:" pass, because the third character must be
  // a slash.
  if (out.size() >= 3 && ascii_letter(out[0]) && out[1] == ':' && (out[2] == '/' || out[2] == '\\')) return {};
  if (out.size() > kMergedTextLimit) out = std::string(zark::unicode::prefix_chars(out, kMergedTextLimit));
  return out;
}

// Trims the text, then refuses it if it is empty, longer than 128 bytes, or contains '/', '\' or
// NUL. The explicit length 3 makes the NUL part of the set; a view built from the literal alone
// would stop before it.
std::optional<std::string> sanitize_message_id(std::string_view text) {
  const std::string_view id = zark::unicode::trim(text);
  if (id.empty() || id.size() > kMaxIdBytes) return std::nullopt;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// The same rules as a message id, with at least 8 bytes after trimming: "abc1234", at 7 bytes, is
// refused.
std::optional<std::string> sanitize_sync_id(std::string_view text) {
  auto id = sanitize_message_id(text);
  if (!id || id->size() < kMinSyncIdBytes) return std::nullopt;
  return id;
}

// Limits from 1 to 39 pass through. A limit of 0 and any limit of 40 or more become 40, so 10
// gives 10, 0 gives 40 and 500 gives 40.
std::size_t effective_search_limit(std::uint32_t limit) {
  if (limit >= 1 && limit < kSearchLimit) return limit;
  return kSearchLimit;
}

Awaitable<SessionResult<>> Session::handle_thread_create(const zark::EnvelopeHeader& header,
                                                         const zc::ThreadCreate& payload) {
  const std::string thread_id = zark::ids::new_message_id();
  std::optional<std::string_view> title;
  if (payload.title) title = *payload.title;
  // A chat is opened on the runtime; one whose folder has moved away is
  // not asked, and the chat is refused as with a runtime that does not start.
  auto available = co_await runtime_available();
  // A failed check returns its session error without writing a reply. When the runtime is
  // unavailable but has not moved, control falls through to the runtime check below.
  if (!available) co_return available.error();
  if (!*available && runtime_moved_) {
    const zark::ZarkError err = runtime_start_failed();
    co_return co_await write_error(header, err);
  }
  // Returned to the caller in place of an error reply.
  if (!runtime_) co_return SessionError::Runtime;
  auto started = co_await runtime_->thread_start_for_task_with_subagents(std::nullopt, adapter::HostSandboxMode::Default,
                                                                         std::nullopt, {});
  // A failed start whose runtime has lost its folder is answered like a moved runtime above. Any
  // other failure is returned as a session error.
  if (!started && runtime_ && runtime_->folder_lost()) {
    const zark::ZarkError err = runtime_start_failed();
    co_return co_await write_error(header, err);
  }
  if (!started) co_return SessionError::Runtime;
  // The chat is stored with its runtime thread in one write, once the
  // runtime has one: a chat refused anywhere on the way leaves no row.
  if (auto inserted = ctx_.store->insert_thread(thread_id, title, *started); !inserted)
    co_return co_await journal_failed(header, inserted.error());
  // The in-memory bindings change only after the row is stored, so a refused insert leaves them as
  // they were.
  runtime_threads_[thread_id] = *started;
  sandbox_modes_[thread_id] = adapter::HostSandboxMode::Default;

  zc::ResponsePayload response{zc::ResponsePayload::ThreadCreate{thread_id}};
  // The ThreadCreated event follows the reply and is skipped when the reply could not be written.
  auto r = co_await respond(header, std::move(response));
  if (!r) co_return r;
  ze::EventPayload created{ze::ThreadCreated{thread_id}};
  co_return co_await emit(std::move(created), thread_id, std::nullopt);
}

// A limit of 0 asks for no limit, as the search's does.
Awaitable<SessionResult<>> Session::handle_thread_list(const zark::EnvelopeHeader& header,
                                                       const zc::ThreadList& payload) {
  std::optional<std::uint32_t> limit;
  if (payload.limit && *payload.limit > 0) limit = payload.limit;
  auto records = ctx_.store->list_threads(limit);
  if (!records) co_return co_await journal_failed(header, records.error());
  zc::ResponsePayload::ThreadList list;
  list.threads.reserve(records->size());
  for (auto& t : *records) {
    list.threads.push_back(zc::ThreadSummary{std::move(t.id), std::move(t.created_at), std::move(t.updated_at),
                                             std::move(t.title)});
  }
  zc::ResponsePayload response{std::move(list)};
  const zark::ZarkError too_large = thread_list_too_large();
  // respond_within_frame is given the error to send in place of a list too large for one frame.
  co_return co_await respond_within_frame(header, std::move(response), too_large);
}

Awaitable<SessionResult<>> Session::handle_thread_rename(const zark::EnvelopeHeader& header,
                                                         const zc::ThreadRename& payload) {
  // The title is checked before the store is read, so an empty title is refused even for an
  // unknown chat.
  auto title = sanitize_thread_title(payload.title);
  if (!title) {
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("chat title is empty");
    co_return co_await write_error(header, err);
  }
  // A failure of the outer result is a store failure. The inner bool tells whether the chat
  // exists.
  auto exists = ctx_.store->thread_exists(payload.thread_id);
  if (!exists) co_return co_await journal_failed(header, exists.error());
  if (!*exists) {
    const zark::ZarkError err =
        thread_error("THREAD_NOT_FOUND", zark::ErrorCategory::Storage, "chat was not found on this computer");
    co_return co_await write_error(header, err);
  }
  if (auto renamed = ctx_.store->set_thread_title(payload.thread_id, *title); !renamed)
    co_return co_await journal_failed(header, renamed.error());
  // The reply echoes the sanitized title, which can differ from the one sent.
  zc::ResponsePayload response{zc::ResponsePayload::ThreadRename{payload.thread_id, *title}};
  co_return co_await respond(header, std::move(response));
}


Awaitable<SessionResult<>> Session::handle_thread_delete(const zark::EnvelopeHeader& header,
                                                         const zc::ThreadDelete& payload) {
  const std::string& thread_id = payload.thread_id;
  // The gate is keyed by the data directory and the chat id. The held local keeps it locked until
  // the handler returns, so a revert or turn on the same chat cannot run alongside.
  auto gate = revert_gate(executor(), ctx_.data_dir, thread_id);
  auto held = co_await gate->lock();

  auto pending = ctx_.store->pending_revert(thread_id);
  if (!pending) co_return co_await journal_failed(header, pending.error());
  if (*pending) {
    const zark::ZarkError err = pending_revert_error();
    co_return co_await write_error(header, err);
  }
  // The store lists recovery changes for every chat, so they are filtered here. Any retained
  // change for this chat blocks the delete.
  auto changes = ctx_.store->list_recovery_changes();
  if (!changes) co_return co_await journal_failed(header, changes.error());
  for (const auto& change : *changes) {
    if (change.thread_id == thread_id && change.retained) {
      const zark::ZarkError err =
          thread_error("RECOVERY_SAVED", zark::ErrorCategory::Policy,
                       "Open this chat's file history and clear its saved recovery copies before deleting the chat.");
      co_return co_await write_error(header, err);
    }
  }

  // The journal forgets the chat first, in one transaction: a delete it
  // refuses leaves the chat, its live turn and its runtime thread as they
  // were. Nothing else runs on this session in between, so the live turn
  // adds nothing to the journal before it is stopped.
  if (auto deleted = ctx_.store->delete_thread(thread_id); !deleted)
    co_return co_await journal_failed(header, deleted.error());
  co_await stop_live_turn_of_deleted_thread(thread_id);
  drop_subagent_of_deleted_thread(thread_id);
  // These per-chat caches are cleared only after the journal has let go of the chat, so a refused
  // delete leaves them intact.
  runtime_threads_.erase(thread_id);
  project_folders_.erase(thread_id);
  thread_cwds_.erase(thread_id);
  sandbox_modes_.erase(thread_id);
  // Removes every pending question that belongs to the deleted chat, whatever its key.
  std::erase_if(pending_questions_, [&](const auto& entry) { return entry.second.thread_id == thread_id; });
  zc::ResponsePayload response{zc::ResponsePayload::ThreadDelete{thread_id, true}};
  co_return co_await respond(header, std::move(response));
}

// Imports a chat and its messages under a sync id. The chat id must be a valid sync id, and the
// revert gate is held with pending reverts refused as in delete. An unusable title is dropped
// instead of refused. Each message that passes its checks is encoded in the same body shape a
// turn's user message uses.
Awaitable<SessionResult<>> Session::handle_thread_merge(const zark::EnvelopeHeader& header,
                                                        const zc::ThreadMerge& payload) {
  auto sanitized = sanitize_sync_id(payload.thread_id);
  if (!sanitized) {
    // The same message is used for every rejection, whether the id is too short or contains a
    // slash.
    const zark::ZarkError err = zark::ZarkError::invalid_envelope("chat id is empty");
    co_return co_await write_error(header, err);
  }
  const std::string thread_id = std::move(*sanitized);
  auto gate = revert_gate(executor(), ctx_.data_dir, thread_id);
  auto held = co_await gate->lock();

  auto pending = ctx_.store->pending_revert(thread_id);
  if (!pending) co_return co_await journal_failed(header, pending.error());
  if (*pending) {
    const zark::ZarkError err = pending_revert_error();
    co_return co_await write_error(header, err);
  }

  std::optional<std::string> title;
  // A title that sanitizes to nothing becomes nullopt, and the merge goes on without one.
  if (payload.title) title = sanitize_thread_title(*payload.title);
  std::vector<secure_store::ImportedMessage> messages;
  // The window bounds the messages inspected, not those imported: skipped messages still use
  // slots. With 50 messages whose first 5 are bad, at most 35 are imported.
  const std::size_t window = std::min(payload.messages.size(), kMergeWindow);
  for (std::size_t i = 0; i < window; ++i) {
    const zc::ThreadMessage& m = payload.messages[i];
    auto message_id = sanitize_sync_id(m.id);
    if (!message_id) continue;
    const std::string_view role = zark::unicode::trim(m.role);
    std::string_view event_type;
    // The role is trimmed and must match exactly in lowercase. A user message is stored as
    // "journal.user_message", the type handle_turn_create writes, and an assistant message as
    // "message.completed".
    if (role == "user") {
      event_type = "journal.user_message";
    } else if (role == "assistant") {
      event_type = "message.completed";
    } else {
      continue;
    }
    std::string text = sanitize_merged_text(m.text);
    if (text.empty()) continue;

    std::string body;
    zark::json::Writer w(body);
    w.begin_object();
    w.field("planOnly", m.plan_only);
    w.field("text", text);
    w.end_object();
    // Parsed frames hold valid UTF-8 and cuts fall between characters.
    if (!w.ok()) continue;
    // Each message gets a fresh local id and keeps its sanitized sync id and created_at as sent.
    messages.push_back({zark::ids::new_message_id(), std::move(*message_id), std::string(event_type), std::move(body),
                        m.created_at});
  }
  // The chat and every message go in together or not at all: a merge
  // answered as failed keeps none of them.
  std::optional<std::string_view> t;
  if (title) t = *title;
  auto merged = ctx_.store->merge_journal_messages(thread_id, t, messages);
  if (!merged) co_return co_await journal_failed(header, merged.error());
  const bool created = merged->created;
  const std::uint32_t imported = merged->imported;

  // The event is sent only when the store reports a new chat, and before the reply. A failed emit
  // returns without a reply.
  if (created) {
    ze::EventPayload event{ze::ThreadCreated{thread_id}};
    auto r = co_await emit(std::move(event), thread_id, std::nullopt);
    if (!r) co_return r;
  }
  zc::ResponsePayload response{zc::ResponsePayload::ThreadMerge{thread_id, created, imported}};
  co_return co_await respond(header, std::move(response));
}

Awaitable<SessionResult<>> Session::handle_thread_search(const zark::EnvelopeHeader& header,
                                                         const zc::ThreadSearch& payload) {
  const std::size_t limit = effective_search_limit(payload.limit);
  // A query that clip_search_query rejects is answered with an empty result, and the store is not
  // read.
  auto query = secure_store::clip_search_query(payload.query);
  if (!query) {
    zc::ResponsePayload response{zc::ResponsePayload::ThreadSearch{}};
    co_return co_await respond(header, std::move(response));
  }
  auto hits = ctx_.store->search_messages(*query, limit);
  if (!hits) co_return co_await journal_failed(header, hits.error());
  zc::ResponsePayload::ThreadSearch result;
  // The reply echoes the clipped query, which is the one actually searched.
  result.query = *query;
  result.hits.reserve(hits->size());
  for (auto& h : *hits) {
    result.hits.push_back(
        zc::ThreadSearchHit{std::move(h.thread_id), std::move(h.title), std::move(h.message_id), std::move(h.snippet)});
  }
  zc::ResponsePayload response{std::move(result)};
  co_return co_await respond(header, std::move(response));
}

}  // namespace session

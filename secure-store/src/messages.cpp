// The conversation view of the journal: messages projected from a thread's
// events, messages copied into a thread, and the search over threads with
// its query cleaning and snippets.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "store_impl.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace secure_store {

namespace {

using detail::Connection;

// ------------------------------------------------------------ characters

constexpr char32_t kEllipsis = U'\u2026';

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Calls `f(c)` for each scalar value; an ill-formed byte reads as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(s, i);
    f(c.value);
    i += c.length;
  }
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_char(s, [&](char32_t c) { out.push_back(c); });
  return out;
}

// The full Unicode lower-case mapping (root locale, so no language rules;
// one character may become several).
icu::UnicodeString lower(icu::UnicodeString text) {
  text.toLower(icu::Locale::getRoot());
  return text;
}

std::u32string lower_chars(std::u32string_view chars) {
  const auto us = lower(icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()),
                                                      static_cast<int32_t>(chars.size())));
  std::u32string out;
  out.reserve(static_cast<std::size_t>(us.length()));
  for (int32_t i = 0; i < us.length(); i = us.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(us.char32At(i)));
  return out;
}

std::string lower_utf8(std::string_view text) {
  std::string out;
  lower(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))))
      .toUTF8String(out);
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The length of the longest prefix of `s` of at most `limit` bytes that ends
// between two characters.
std::size_t whole_char_prefix(std::string_view s, std::size_t limit) {
  return zark::unicode::prefix_bytes(s, limit).size();
}

// ------------------------------------------------------------ projection

constexpr std::size_t kStreamLimit = 65536;
// Line feed, line feed, U+2026: marks leftover text that did not all fit.
constexpr std::string_view kCutSuffix = "\n\n\xE2\x80\xA6";

// What the projection reads of one payload; every member is absent when the
// bytes are not a JSON object.
struct PayloadFields {
  std::optional<std::string> text;
  std::optional<std::string> request_id;
  bool plan_only = false;
};

PayloadFields read_payload(std::string_view payload) {
  PayloadFields out;
  auto doc = zark::json::parse(payload);
  if (!doc || !doc->is_object()) return out;
  auto take_string = [&](std::string_view name, std::optional<std::string>& into) {
    const zark::json::Node* n = doc->find(name);
    if (n != nullptr && n->is_string()) into = n->text();
  };
  take_string("text", out.text);
  take_string("requestId", out.request_id);
  const zark::json::Node* plan = doc->find("planOnly");
  out.plan_only = plan != nullptr && plan->kind == zark::json::Kind::Bool && plan->boolean();
  return out;
}

// The streamed text of the turn being walked.
struct Stream {
  std::string buffer;
  bool cut = false;
  std::string remembered_at;
  std::uint64_t partial_count = 0;

  void clear() {
    buffer.clear();
    cut = false;
    remembered_at.clear();
  }

  void append(std::string_view text, const std::string& created_at) {
    const std::size_t take = whole_char_prefix(text, kStreamLimit - buffer.size());
    buffer.append(text.substr(0, take));
    if (take < text.size()) cut = true;
    remembered_at = created_at;
  }

  // Leftover text of a finished turn becomes one partial assistant message.
  void flush(const std::string& turn_id, std::vector<JournalMessage>& out) {
    if (buffer.empty()) return;
    if (cut && !buffer.ends_with(kCutSuffix)) {
      buffer.resize(whole_char_prefix(buffer, kStreamLimit - kCutSuffix.size()));
      buffer.append(kCutSuffix);
    }
    out.push_back(JournalMessage{turn_id + ":partial-" + std::to_string(partial_count), "assistant",
                                 std::move(buffer), std::move(remembered_at), std::nullopt, turn_id, true, false});
    clear();
    ++partial_count;
  }
};

std::vector<JournalMessage> project(detail::ThreadEvents& thread) {
  std::vector<JournalMessage> out;
  Stream stream;
  const std::string* current = nullptr;
  bool current_finished = false;
  for (std::size_t i = 0; i < thread.events.size(); ++i) {
    EventRecord& e = thread.events[i];
    if (current == nullptr || e.turn_id != *current) {
      if (current != nullptr && current_finished) stream.flush(*current, out);
      // Nothing streamed in one turn, not even the mark that its text was
      // cut, carries over into the next.
      stream.clear();
      current = &e.turn_id;
      current_finished = thread.turn_finished[i];
      stream.partial_count = 0;
    }

    const std::string& type = e.event_type;
    const bool user = type == "journal.user_message" || type == "task.question.submitted";
    const bool completed = type == "message.completed";
    const bool question = type == "task.question.requested";
    if (type == "message.delta") {
      auto fields = read_payload(e.payload);
      if (fields.text) stream.append(*fields.text, e.created_at);
    } else if (user || completed || question) {
      auto fields = read_payload(e.payload);
      if (fields.text) {
        out.push_back(JournalMessage{std::move(e.message_id), user ? "user" : "assistant", std::move(*fields.text),
                                     std::move(e.created_at),
                                     question ? std::move(fields.request_id) : std::nullopt, e.turn_id, false,
                                     user && fields.plan_only});
      }
      if (completed) stream.buffer.clear();
    }
  }
  if (current != nullptr && current_finished) stream.flush(*current, out);
  return out;
}

// ------------------------------------------------------------ snippets

constexpr std::size_t kSnippetWindow = 140;
constexpr std::size_t kMaxThreadsSearched = 1000;
constexpr std::size_t kMaxHits = 40;

// The snippet of `text` around the lower-cased, trimmed, non-empty query.
std::optional<std::string> snippet_for(std::string_view text, std::u32string_view query) {
  // White space runs become single spaces, none at either end.
  std::u32string normal;
  normal.reserve(text.size());
  bool gap = false;
  for_each_char(text, [&](char32_t c) {
    if (zark::unicode::is_white_space(c)) {
      gap = true;
      return;
    }
    if (gap && !normal.empty()) normal.push_back(U' ');
    gap = false;
    normal.push_back(c);
  });
  if (normal.empty() || query.empty()) return std::nullopt;

  // Positions in the lower-cased text are positions in the text only while
  // every character maps to exactly one.
  const std::u32string lowered = lower_chars(normal);
  if (lowered.size() != normal.size() || query.size() > lowered.size()) return std::nullopt;
  const std::size_t at = lowered.find(query);
  if (at == std::u32string::npos) return std::nullopt;

  const std::size_t n = normal.size();
  const std::size_t lead = query.size() <= kSnippetWindow ? (kSnippetWindow - query.size()) / 2 : 0;
  std::size_t start = at > lead ? at - lead : 0;
  const std::size_t end = std::min(start + kSnippetWindow, n);
  if (end - start < kSnippetWindow) start = end > kSnippetWindow ? end - kSnippetWindow : 0;

  std::u32string snippet;
  snippet.reserve(end - start + 2);
  if (start > 0) snippet.push_back(kEllipsis);
  snippet.append(normal, start, end - start);
  if (start + kSnippetWindow < n) snippet.push_back(kEllipsis);
  std::string out = to_utf8(snippet);
  if (looks_path_like(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> clip_search_query(std::string_view query) {
  try {
    std::string kept;
    kept.reserve(query.size());
    for_each_char(query, [&](char32_t c) {
      if (!is_control(c)) append_utf8(kept, c);
    });
    const std::string_view rest = zark::unicode::trim(kept);
    const std::size_t length = zark::unicode::scalar_count(rest);
    if (length < 2 || length > 120 || looks_path_like(rest)) return std::nullopt;
    return std::string(rest);
  } catch (...) {
    return std::nullopt;
  }
}

bool looks_path_like(std::string_view text) {
  text = zark::unicode::trim(text);
  if (text.empty()) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return true;
  constexpr std::string_view kScheme = "file:";
  auto it = std::search(text.begin(), text.end(), kScheme.begin(), kScheme.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return it != text.end();
}

std::optional<std::string> snippet_around(std::string_view text, std::string_view query) {
  try {
    query = zark::unicode::trim(query);
    if (query.empty()) return std::nullopt;
    return snippet_for(text, lower_chars(to_chars(query)));
  } catch (...) {
    return std::nullopt;
  }
}

StoreResult<std::vector<JournalMessage>> SecureStore::messages_for_thread(std::string_view thread_id) const {
  auto thread = impl_->locked([&](Connection& c) { return detail::thread_events(*impl_, c, thread_id); });
  if (!thread) return thread.error();
  try {
    return project(*thread);
  } catch (...) {
    return StoreError::Database;
  }
}

StoreResult<bool> SecureStore::message_exists(std::string_view thread_id, std::string_view message_id) const {
  if (thread_id.empty() || message_id.empty()) return false;
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto st = c.prepare(
        "SELECT COUNT(*) FROM events JOIN turns ON turns.id = events.turn_id\n"
        "WHERE turns.thread_id = ?1 AND events.message_id = ?2");
    if (!st) return st.error();
    st->bind_text(1, thread_id);
    st->bind_text(2, message_id);
    auto count = st->single_int64();
    if (!count) return count.error();
    return *count > 0;
  });
}

StoreResult<bool> SecureStore::import_journal_message(std::string_view thread_id, std::string_view turn_id,
                                                      std::string_view message_id, std::string_view event_type,
                                                      std::string_view payload, std::string_view created_at) const {
  if (turn_id.empty() || thread_id.empty() || message_id.empty()) return false;
  auto exists = message_exists(thread_id, message_id);
  if (!exists) return exists.error();
  if (*exists) return false;
  std::string at;
  try {
    at = std::string(zark::unicode::trim(created_at));
    if (at.empty()) at = now_rfc3339();
  } catch (...) {
    return StoreError::Database;
  }
  auto sealed = impl_->seal(as_bytes(payload));
  if (!sealed) return sealed.error();
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    {
      auto st = c.prepare(
          "INSERT INTO turns (id, thread_id, created_at, status, upstream_id_enc) "
          "VALUES (?1, ?2, ?3, 'completed', NULL)");
      if (!st) return st.error();
      st->bind_text(1, turn_id);
      st->bind_text(2, thread_id);
      st->bind_text(3, at);
      if (auto r = st->run(); !r) return r.error();
    }
    {
      auto st = c.prepare(
          "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at)\n"
          "VALUES (?1, 1, ?2, ?3, ?4, ?5)");
      if (!st) return st.error();
      st->bind_text(1, turn_id);
      st->bind_text(2, message_id);
      st->bind_text(3, event_type);
      st->bind_blob(4, *sealed);
      st->bind_text(5, at);
      if (auto r = st->run(); !r) return r.error();
    }
    if (auto r = tx->commit(); !r) return r.error();
    return true;
  });
}

StoreResult<std::vector<SearchHit>> SecureStore::search_messages(std::string_view query, std::size_t limit) const {
  auto cleaned = clip_search_query(query);
  if (!cleaned) return std::vector<SearchHit>();
  limit = std::clamp<std::size_t>(limit, 1, kMaxHits);
  // The whole search runs on the reader: appends go on meanwhile, and each
  // thread is read as it was last committed.
  return impl_->reading([&](Connection& r) -> StoreResult<std::vector<SearchHit>> {
    const std::string lowered = lower_utf8(*cleaned);
    const std::u32string lowered_chars = to_chars(lowered);

    auto threads = detail::list_threads(*impl_, r);
    if (!threads) return threads.error();
    std::vector<SearchHit> hits;
    const std::size_t examined = std::min(threads->size(), kMaxThreadsSearched);
    for (std::size_t i = 0; i < examined && hits.size() < limit; ++i) {
      auto& thread = (*threads)[i];
      // Titles are matched as written, without collapsing white space.
      const bool title_matches = thread.title && lower_utf8(*thread.title).find(lowered) != std::string::npos;
      auto events = detail::thread_events(*impl_, r, thread.id);
      if (!events) return events.error();
      std::vector<JournalMessage> messages = project(*events);
      SearchHit hit{std::move(thread.id), std::move(thread.title), {}, {}};
      bool message_matches = false;
      for (auto& m : messages) {
        if ((m.role != "user" && m.role != "assistant") || looks_path_like(m.text)) continue;
        if (auto snippet = snippet_for(m.text, lowered_chars)) {
          hit.message_id = std::move(m.id);
          hit.snippet = std::move(*snippet);
          message_matches = true;
          break;
        }
      }
      if (title_matches || message_matches) hits.push_back(std::move(hit));
    }
    return hits;
  });
}

}  // namespace secure_store

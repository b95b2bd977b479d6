// The conversation view of the journal: messages projected from a thread's
// events, messages copied into a thread, and the search over threads with
// its query cleaning and snippets.
//
// A search goes through every event of up to a thousand threads, so it does
// only what its result needs: rows are read in place, payloads are opened
// into one buffer, each payload is first looked through in one pass over its
// bytes for the query in a looser form that every match also has (escapes
// decoded, white space collapsed, characters folded one by one), the exact
// rule is applied only to a text that passes, and a snippet is built only
// for a match.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "folded_search.hpp"
#include "store_impl.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace secure_store {

namespace {

using detail::Connection;

// ------------------------------------------------------------ characters

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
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

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The length of the longest prefix of `s` of at most `limit` bytes that ends
// between two characters.
std::size_t whole_char_prefix(std::string_view s, std::size_t limit) {
  return zark::unicode::prefix_bytes(s, limit).size();
}

// Texts are looked through sixteen bytes at a time (SSE2 on x86-64, NEON
// on ARM): a comparison gives 0xFF in each byte where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

// The `n` bytes at `p`, at most sixteen, the rest zeros.
Bytes16 load16(const char* p, std::size_t n = 16) {
  Bytes16 v{};
  std::memcpy(&v, p, n);
  return v;
}

bool any(Mask16 m) {
  std::uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Calls `f(at, v)` for each sixteen bytes of `s` (`at` their first), the
// last ones padded with zeros, until `f` returns true; returns whether it
// did.
template <class F>
bool any_block(std::string_view s, F&& f) {
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16)
    if (f(i, load16(s.data() + i))) return true;
  return i < s.size() && f(i, load16(s.data() + i, s.size() - i));
}

bool is_ascii(std::string_view s) {
  return !any_block(s, [](std::size_t, Bytes16 v) { return any(v >= 0x80); });
}

// The White_Space characters below U+0080.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters in well-formed UTF-8: every byte that does not continue one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The bytes of the first `chars` characters of well-formed UTF-8.
std::size_t char_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 0) break;
    --chars;
  }
  return i;
}

// The full Unicode lower-case mapping of a whole well-formed text, in the
// root locale, so no language's rules: a character may become several, and
// a capital sigma becomes final or not by the letters around it, which is
// why the text goes through whole. Plain ASCII needs none of that. `out` is
// replaced; false when ICU fails. Given `edits`, they record which bytes of
// the text each piece of `out` came from.
bool lower_into(std::string_view text, std::string& out, icu::Edits* edits = nullptr) {
  out.clear();
  if (edits == nullptr && is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), ascii_lower);
    return true;
  }
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode error = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, edits,
                            error);
  return U_SUCCESS(error);
}

// Whether the text holds "/", "\" or "file:" in any letter case. White space
// holds none of them, so this is also whether the text is path-like once
// trimmed.
bool has_path_mark(std::string_view s) {
  auto at = [&](std::size_t k) {
    if (s[k] == '/' || s[k] == '\\') return true;
    if (s[k] != ':' || k < 4) return false;
    return ascii_lower(s[k - 4]) == 'f' && ascii_lower(s[k - 3]) == 'i' && ascii_lower(s[k - 2]) == 'l' &&
           ascii_lower(s[k - 1]) == 'e';
  };
  return any_block(s, [&](std::size_t i, Bytes16 v) {
    if (!any((v == '/') | (v == '\\') | (v == ':'))) return false;
    for (std::size_t k = i; k < i + 16 && k < s.size(); ++k)
      if (at(k)) return true;
    return false;
  });
}

// `text` with every run of white space as one space and none at either end,
// each ill-formed sequence as U+FFFD; returns its length in characters.
std::size_t normalise_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::string_view piece;
    if (b < 0x80) {
      if (is_ascii_space(b)) {
        gap = true;
        ++i;
        continue;
      }
      piece = text.substr(i, 1);
    } else {
      const zark::unicode::Scalar c = zark::unicode::decode(text, i);
      length = c.length;
      if (c.valid && zark::unicode::is_white_space(c.value)) {
        gap = true;
        i += length;
        continue;
      }
      piece = c.valid ? text.substr(i, length) : kReplacement;
    }
    if (gap && !out.empty()) {
      out.push_back(' ');
      ++chars;
    }
    gap = false;
    out.append(piece);
    ++chars;
    i += length;
  }
  return chars;
}

// ------------------------------------------------------------ finding

constexpr std::size_t kSnippetWindow = 140;
constexpr std::size_t kMaxThreadsSearched = 1000;
constexpr std::size_t kMaxHits = 40;

// A trimmed query, lower-cased once, looked for in texts as the snippet
// rules see them: white space collapsed, lower-cased, compared character by
// character. Each text is first looked through in its folded form, which
// every match also has; only a text that passes is lower-cased. Holds the
// room its Unicode road reuses from text to text.
class Finder {
 public:
  // `query`: trimmed and not empty; ill-formed bytes read as U+FFFD.
  explicit Finder(std::string_view query) : query_(lowered(query)), exact_(query_) {
    chars_ = char_count(query_);
    ascii_ = is_ascii(query_);
    findable_ = !query_.empty() && single_spaces_only(query_);
    if (findable_) folded_.emplace(query_);
  }

  // Whether `text` holds the lower-cased query byte for byte.
  bool in_lowered(std::string_view text) const { return exact_.find(text) != std::string_view::npos; }

  // False only when no text read out of the JSON `payload` can match. One
  // pass: most messages are looked at here only.
  bool may_match_within(std::string_view payload) { return findable_ && folded_->in_json(payload); }

  // The snippet of `text` around the first match, or none.
  std::optional<std::string> snippet(std::string_view text) {
    // A collapsed text holds no white space but single spaces between other
    // characters, so a query with any other can match none.
    if (!findable_ || !folded_->in_text(text)) return std::nullopt;
    return is_ascii(text) ? ascii_snippet(text) : unicode_snippet(text);
  }

 private:
  static std::string lowered(std::string_view query) {
    std::string out;
    if (!lower_into(zark::unicode::to_utf8_lossy(query), out)) out.clear();
    return out;
  }

  static bool single_spaces_only(std::string_view s) {
    bool after_space = true;  // none may lead
    for (std::size_t i = 0; i < s.size();) {
      const zark::unicode::Scalar c = zark::unicode::decode(s, i);
      const bool space = zark::unicode::is_white_space(c.value);
      if (space && (c.value != U' ' || after_space)) return false;
      after_space = space;
      i += c.length;
    }
    return !after_space;
  }

  // Plain ASCII keeps its length when lower-cased, so positions in the
  // lower-cased collapsed text are positions in the collapsed text.
  std::optional<std::string> ascii_snippet(std::string_view text) {
    if (!ascii_) return std::nullopt;
    normal_.clear();
    lowered_.clear();
    bool gap = false;
    for (char c : text) {
      if (is_ascii_space(static_cast<unsigned char>(c))) {
        gap = true;
        continue;
      }
      if (gap && !normal_.empty()) {
        normal_.push_back(' ');
        lowered_.push_back(' ');
      }
      gap = false;
      normal_.push_back(c);
      lowered_.push_back(ascii_lower(c));
    }
    const std::size_t at = exact_.find(lowered_);
    if (at == std::string_view::npos) return std::nullopt;
    return window(normal_, normal_.size(), at, chars_);
  }

  std::optional<std::string> unicode_snippet(std::string_view text) {
    const std::size_t n = normalise_into(text, normal_);
    if (n == 0 || !lower_into(normal_, lowered_)) return std::nullopt;
    const std::size_t lowered_chars = char_count(lowered_);
    if (chars_ > lowered_chars) return std::nullopt;
    const std::size_t at = exact_.find(lowered_);
    if (at == std::string::npos) return std::nullopt;
    // No character lowers to none, so where the text lowers to as many
    // characters as it has, each lowers to one and positions agree.
    if (lowered_chars == n) return window(normal_, n, char_count(std::string_view(lowered_).substr(0, at)), chars_);
    // Otherwise some lower to several (a capital I with a dot above to an i
    // and a dot): the match is taken back through the lowering to the
    // characters of the text it came from, whole ones, and the window set
    // around those.
    std::string again;
    edits_.reset();
    if (!lower_into(normal_, again, &edits_) || again != lowered_) return std::nullopt;
    UErrorCode error = U_ZERO_ERROR;
    icu::Edits::Iterator it = edits_.getFineIterator();
    if (!it.findDestinationIndex(static_cast<int32_t>(at), error) || U_FAILURE(error)) return std::nullopt;
    // A match may start inside what one character lowered to: it starts at
    // that character.
    const auto from = static_cast<std::size_t>(
        it.hasChange() ? it.sourceIndex() : it.sourceIndex() + (static_cast<int32_t>(at) - it.destinationIndex()));
    // And it ends after the character its last piece came from.
    const int32_t to = edits_.getFineIterator().sourceIndexFromDestinationIndex(
        static_cast<int32_t>(at + query_.size()), error);
    if (U_FAILURE(error) || to < 0 || static_cast<std::size_t>(to) <= from || static_cast<std::size_t>(to) > normal_.size())
      return std::nullopt;
    const std::string_view normal = normal_;
    return window(normal, n, char_count(normal.substr(0, from)), char_count(normal.substr(from, to - from)));
  }

  // The snippet of the collapsed text `normal` (`n` characters) around the
  // match of `matched` characters at character `match`.
  std::optional<std::string> window(std::string_view normal, std::size_t n, std::size_t match,
                                    std::size_t matched) const {
    const std::size_t lead = matched <= kSnippetWindow ? (kSnippetWindow - matched) / 2 : 0;
    std::size_t start = match > lead ? match - lead : 0;
    const std::size_t end = std::min(start + kSnippetWindow, n);
    if (end - start < kSnippetWindow) start = end > kSnippetWindow ? end - kSnippetWindow : 0;
    const std::size_t from = char_bytes(normal, start);
    const std::size_t length = char_bytes(normal.substr(from), end - start);
    std::string out;
    out.reserve(length + 2 * kEllipsis.size());
    if (start > 0) out.append(kEllipsis);
    out.append(normal.substr(from, length));
    if (start + kSnippetWindow < n) out.append(kEllipsis);
    if (has_path_mark(out)) return std::nullopt;
    return out;
  }

  std::string query_;
  detail::BytePattern exact_;
  std::size_t chars_ = 0;
  bool ascii_ = false;
  bool findable_ = false;
  std::optional<detail::FoldedSearch> folded_;
  std::string normal_;
  std::string lowered_;
  icu::Edits edits_;
};

// ------------------------------------------------------------ projection

constexpr std::size_t kStreamLimit = 65536;
// Line feed, line feed, U+2026: marks leftover text that did not all fit.
constexpr std::string_view kCutSuffix = "\n\n\xE2\x80\xA6";

// The event types the projection reads; every other type is skipped.
enum class EventKind : std::uint8_t { Other, Delta, UserMessage, QuestionSubmitted, Completed, QuestionRequested };

EventKind kind_of(std::string_view type) {
  if (type == "message.delta") return EventKind::Delta;
  if (type == "message.completed") return EventKind::Completed;
  if (type == "journal.user_message") return EventKind::UserMessage;
  if (type == "task.question.submitted") return EventKind::QuestionSubmitted;
  if (type == "task.question.requested") return EventKind::QuestionRequested;
  return EventKind::Other;
}

// One message as the walk hands it over; every view is valid for that call
// only.
struct ProjectedMessage {
  std::string_view id;  // empty for a partial message, whose id is made by `id_text`
  bool user = false;
  std::string_view text;
  std::string_view created_at;
  std::optional<std::string_view> request_id;
  std::string_view turn_id;
  bool partial = false;
  std::uint64_t partial_index = 0;
  bool plan_only = false;

  std::string id_text() const {
    if (!partial) return std::string(id);
    return std::string(turn_id) + ":partial-" + std::to_string(partial_index);
  }

  JournalMessage record() const {
    return JournalMessage{id_text(),
                          user ? "user" : "assistant",
                          std::string(text),
                          std::string(created_at),
                          request_id ? std::optional<std::string>(*request_id) : std::nullopt,
                          std::string(turn_id),
                          partial,
                          plan_only};
  }
};

// A string member of a JSON object, or none.
std::optional<std::string_view> string_member(const zark::json::Node* object, std::string_view name) {
  if (object == nullptr) return std::nullopt;
  const zark::json::Node* n = object->find(name);
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->text();
}

// The walk that turns a thread's events, in journal order, into its
// messages, handing each to `emit(const ProjectedMessage&)` as it is made;
// an `emit` that returns true ends the walk there. Kept from thread to
// thread by a search, so its buffers keep their room.
//
// Streamed text is read only once it is needed: most of it is replaced by
// its turn's completed message. A delta's payload is kept as it came until
// the turn ends finished, or until a completed message comes after more
// streamed bytes than the buffer holds (the mark that text was cut outlives
// that message); the payloads kept stay within twice the buffer's bounds.
// Given a key, the walk takes each delta's payload still sealed (its tag
// already checked by the caller) and opens it only then.
class Projection {
 public:
  explicit Projection(const detail::Key* sealed_deltas = nullptr) : key_(sealed_deltas) {}

  // Ready for another thread.
  void reset() {
    in_turn_ = false;
    partial_count_ = 0;
    clear_stream();
  }

  // One event; true when `emit` ended the walk. Events of types it skips
  // need not be given: the turns they stand in change nothing.
  template <class Emit>
  StoreResult<bool> event(std::string_view turn_id, bool turn_finished, std::string_view message_id, EventKind kind,
                          std::string_view payload, std::string_view created_at, Emit&& emit) {
    auto entered = turn(turn_id, turn_finished, emit);
    if (!entered || *entered) return entered;
    return message(kind, message_id, payload, created_at, emit);
  }

  // Makes `turn_id` the current turn unless it is; true when `emit` ended
  // the walk on the last turn's leftover text.
  template <class Emit>
  StoreResult<bool> turn(std::string_view turn_id, bool turn_finished, Emit&& emit) {
    if (in_turn_ && turn_id == turn_) return false;
    if (in_turn_ && finished_) {
      auto flushed = flush(emit);
      if (!flushed || *flushed) return flushed;
    }
    // Nothing streamed in one turn, not even the mark that its text was cut,
    // carries over into the next.
    clear_stream();
    turn_.assign(turn_id);
    in_turn_ = true;
    finished_ = turn_finished;
    partial_count_ = 0;
    return false;
  }

  // An event of the current turn; as `event`. A message's id is read only
  // when it is emitted.
  template <class Emit>
  StoreResult<bool> message(EventKind kind, std::string_view message_id, std::string_view payload,
                            std::string_view created_at, Emit&& emit) {
    if (kind == EventKind::Other) return false;
    if (kind == EventKind::Delta) {
      if (auto r = defer(payload, created_at); !r) return r.error();
      return false;
    }
    auto doc = zark::json::parse(payload);
    const zark::json::Node* object = doc && doc->is_object() ? &*doc : nullptr;
    const std::optional<std::string_view> text = string_member(object, "text");
    bool stop = false;
    if (text) {
      ProjectedMessage m;
      m.id = message_id;
      m.user = kind == EventKind::UserMessage || kind == EventKind::QuestionSubmitted;
      m.text = *text;
      m.created_at = created_at;
      if (kind == EventKind::QuestionRequested) m.request_id = string_member(object, "requestId");
      m.turn_id = turn_;
      if (m.user && object != nullptr) {
        const zark::json::Node* plan = object->find("planOnly");
        m.plan_only = plan != nullptr && plan->kind == zark::json::Kind::Bool && plan->boolean();
      }
      stop = emit(static_cast<const ProjectedMessage&>(m));
    }
    if (kind == EventKind::Completed)
      if (auto r = completed(); !r) return r.error();
    return stop;
  }

  // As `message` for a message event whose message the caller knows it
  // would pass over: only what the event does to the stream is done, and
  // its payload is not read.
  StoreResult<void> passed_over(EventKind kind) {
    if (kind == EventKind::Completed) return completed();
    return {};
  }

  // After the last event; true when `emit` ended the walk.
  template <class Emit>
  StoreResult<bool> finish(Emit&& emit) {
    if (!in_turn_ || !finished_) return false;
    return flush(emit);
  }

 private:
  void clear_stream() {
    buffer_.clear();
    cut_ = false;
    remembered_at_.clear();
    clear_deferred();
  }

  void clear_deferred() {
    deferred_.clear();
    deferred_at_.clear();
    deferred_text_bound_ = 0;
  }

  StoreResult<void> defer(std::string_view payload, std::string_view created_at) {
    deferred_at_.push_back(Deferred{deferred_.size(), payload.size(), created_at.size()});
    deferred_.append(payload);
    deferred_.append(created_at);
    // A text is never longer than its payload, which is a sealed value's
    // length less the nonce and the tag.
    deferred_text_bound_ += key_ == nullptr ? payload.size() : payload.size() - kSealOverhead;
    if (deferred_text_bound_ > 2 * kStreamLimit) return read_deferred();
    return {};
  }

  // The streamed text kept unread goes into the buffer, as each delta would
  // have when it came.
  StoreResult<void> read_deferred() {
    for (const Deferred& d : deferred_at_) {
      std::string_view payload = std::string_view(deferred_).substr(d.at, d.payload_bytes);
      if (key_ != nullptr) {
        auto opened = detail::open_into(*key_, as_bytes(payload), opened_);
        if (!opened) return opened.error();
        payload = *opened;
      }
      auto doc = zark::json::parse(payload);
      const std::optional<std::string_view> text = string_member(doc && doc->is_object() ? &*doc : nullptr, "text");
      if (text) append(*text, std::string_view(deferred_).substr(d.at + d.payload_bytes, d.time_bytes));
    }
    clear_deferred();
    return {};
  }

  // A completed message empties the buffer. Streamed text unread that fits
  // in whole leaves no mark of a cut and needs no reading.
  StoreResult<void> completed() {
    if (buffer_.size() + deferred_text_bound_ > kStreamLimit)
      if (auto r = read_deferred(); !r) return r;
    buffer_.clear();
    clear_deferred();
    return {};
  }

  void append(std::string_view text, std::string_view created_at) {
    const std::size_t take = whole_char_prefix(text, kStreamLimit - buffer_.size());
    buffer_.append(text.substr(0, take));
    if (take < text.size()) cut_ = true;
    remembered_at_.assign(created_at);
  }

  // Leftover text of a finished turn becomes one partial assistant message.
  template <class Emit>
  StoreResult<bool> flush(Emit&& emit) {
    if (auto r = read_deferred(); !r) return r.error();
    if (buffer_.empty()) return false;
    if (cut_ && !buffer_.ends_with(kCutSuffix)) {
      buffer_.resize(whole_char_prefix(buffer_, kStreamLimit - kCutSuffix.size()));
      buffer_.append(kCutSuffix);
    }
    ProjectedMessage m;
    m.text = buffer_;
    m.created_at = remembered_at_;
    m.turn_id = turn_;
    m.partial = true;
    m.partial_index = partial_count_;
    const bool stop = emit(static_cast<const ProjectedMessage&>(m));
    clear_stream();
    ++partial_count_;
    return stop;
  }

  const detail::Key* key_;
  std::string turn_;
  bool in_turn_ = false;
  bool finished_ = false;
  std::string buffer_;
  bool cut_ = false;
  std::string remembered_at_;
  std::uint64_t partial_count_ = 0;
  // Deltas not read yet: their payloads and times back to back in
  // `deferred_`, and where each lies.
  struct Deferred {
    std::size_t at;
    std::size_t payload_bytes;
    std::size_t time_bytes;
  };
  std::string deferred_;
  std::vector<Deferred> deferred_at_;
  std::size_t deferred_text_bound_ = 0;
  std::string opened_;
};

// ------------------------------------------------------------ search

// Whether the lower-cased title holds the lower-cased query as written, its
// white space as it stands.
bool title_matches(const std::optional<std::string>& title, const Finder& finder, std::string& scratch) {
  if (!title || !lower_into(*title, scratch)) return false;
  return finder.in_lowered(scratch);
}

// One thread's part of a search: its events walked until its first message
// with a snippet. Every value is checked to open, those past the match and
// those the projection skips too, so that a damaged value fails the search
// wherever it lies in the thread; only what may be needed is opened.
class ThreadSearch {
 public:
  ThreadSearch(const SecureStore::Impl& impl, detail::ThreadWalk& walk, Finder& finder)
      : impl_(impl), walk_(walk), finder_(finder), projection_(&impl.key) {}

  // The first matching message's id and snippet, or none.
  StoreResult<std::optional<std::pair<std::string, std::string>>> run(std::string_view thread_id) {
    std::optional<std::pair<std::string, std::string>> found;
    StoreResult<void> failed{};
    auto emit = [&](const ProjectedMessage& m) {
      // Every projected message is the user's or the assistant's.
      if (has_path_mark(m.text)) return false;
      auto snippet = finder_.snippet(m.text);
      if (!snippet) return false;
      // Only a partial message has its id made; another's is read now.
      StoreResult<std::string> id = m.partial ? StoreResult<std::string>(m.id_text()) : walk_.message_id();
      if (!id) {
        failed = id.error();
      } else {
        found.emplace(std::move(*id), std::move(*snippet));
      }
      return true;
    };
    auto begin = [&] {
      projection_.reset();
      found.reset();
    };
    auto turn = [&](std::string_view turn_id, bool turn_finished) -> StoreResult<void> {
      if (found) return {};
      auto r = projection_.turn(turn_id, turn_finished, emit);
      if (!r) return r.error();
      return failed;
    };
    auto row = [&]() -> StoreResult<void> {
      const EventKind kind = kind_of(walk_.type());
      const ByteView sealed = walk_.payload();
      StoreResult<bool> r = false;
      if (found || kind == EventKind::Other || kind == EventKind::Delta) {
        if (!detail::opens(impl_.key, sealed)) return StoreError::Decrypt;
        // Streamed text is kept sealed: most of it is never read.
        if (!found && kind == EventKind::Delta) r = projection_.message(kind, {}, as_text(sealed), {}, emit);
      } else {
        auto payload = detail::open_into(impl_.key, sealed, room_);
        if (!payload) return payload.error();
        // A message that cannot match is passed over unread.
        if (finder_.may_match_within(*payload)) {
          r = projection_.message(kind, {}, *payload, {}, emit);
        } else if (auto passed = projection_.passed_over(kind); !passed) {
          return passed.error();
        }
      }
      if (!r) return r.error();
      return failed;
    };
    if (auto walked = walk_.run(thread_id, begin, turn, row); !walked) return walked.error();
    if (!found)
      if (auto r = projection_.finish(emit); !r) return r.error();
    if (!failed) return failed.error();
    return found;
  }

 private:
  static std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  const SecureStore::Impl& impl_;
  detail::ThreadWalk& walk_;
  Finder& finder_;
  // The search needs no times: only what it returns comes from here.
  Projection projection_;
  std::string room_;
};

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

bool looks_path_like(std::string_view text) { return has_path_mark(text); }

std::optional<std::string> snippet_around(std::string_view text, std::string_view query) {
  try {
    query = zark::unicode::trim(query);
    if (query.empty()) return std::nullopt;
    return Finder(query).snippet(text);
  } catch (...) {
    return std::nullopt;
  }
}

StoreResult<std::vector<JournalMessage>> SecureStore::messages_for_thread(std::string_view thread_id) const {
  auto thread = impl_->locked([&](Connection& c) { return detail::thread_events(*impl_, c, thread_id); });
  if (!thread) return thread.error();
  try {
    std::vector<JournalMessage> out;
    auto keep = [&](const ProjectedMessage& m) {
      out.push_back(m.record());
      return false;
    };
    Projection projection;
    for (std::size_t i = 0; i < thread->events.size(); ++i) {
      const EventRecord& e = thread->events[i];
      auto r = projection.event(e.turn_id, thread->turn_finished[i], e.message_id, kind_of(e.event_type), e.payload,
                                e.created_at, keep);
      if (!r) return r.error();
    }
    if (auto r = projection.finish(keep); !r) return r.error();
    return out;
  } catch (...) {
    return StoreError::Database;
  }
}

namespace {

StoreResult<bool> has_message(Connection& c, std::string_view thread_id, std::string_view message_id) {
  auto st = c.prepare(
      "SELECT COUNT(*) FROM events JOIN turns ON turns.id = events.turn_id\n"
      "WHERE turns.thread_id = ?1 AND events.message_id = ?2");
  if (!st) return st.error();
  st->bind_text(1, thread_id);
  st->bind_text(2, message_id);
  auto count = st->single_int64();
  if (!count) return count.error();
  return *count > 0;
}

}  // namespace

StoreResult<bool> SecureStore::message_exists(std::string_view thread_id, std::string_view message_id) const {
  if (thread_id.empty() || message_id.empty()) return false;
  return impl_->locked([&](Connection& c) { return has_message(c, thread_id, message_id); });
}

namespace {

// A message to import: its time as stored and its sealed payload, made
// before the store's lock is taken.
struct SealedImport {
  std::string_view turn_id, message_id, event_type;
  std::string at;
  Bytes payload;
};

StoreResult<SealedImport> seal_import(const SecureStore::Impl& impl, std::string_view turn_id,
                                      std::string_view message_id, std::string_view event_type,
                                      std::string_view payload, std::string_view created_at) {
  SealedImport out{turn_id, message_id, event_type, {}, {}};
  try {
    out.at = std::string(zark::unicode::trim(created_at));
    if (out.at.empty()) out.at = now_rfc3339();
  } catch (...) {
    return StoreError::Database;
  }
  auto sealed = impl.seal(as_bytes(payload));
  if (!sealed) return sealed.error();
  out.payload = std::move(*sealed);
  return out;
}

// Imports the message unless the thread has it already; inside the
// caller's transaction. Whether it was imported.
StoreResult<bool> import_in(Connection& c, std::string_view thread_id, const SealedImport& m) {
  auto has = has_message(c, thread_id, m.message_id);
  if (!has) return has.error();
  if (*has) return false;
  if (auto r = detail::insert_turn_with_first_event(c, detail::NewTurn::Completed, m.turn_id, thread_id, m.at,
                                                    m.message_id, m.event_type, m.payload);
      !r)
    return r.error();
  return true;
}

}  // namespace

StoreResult<bool> SecureStore::import_journal_message(std::string_view thread_id, std::string_view turn_id,
                                                      std::string_view message_id, std::string_view event_type,
                                                      std::string_view payload, std::string_view created_at) const {
  if (turn_id.empty() || thread_id.empty() || message_id.empty()) return false;
  auto sealed = seal_import(*impl_, turn_id, message_id, event_type, payload, created_at);
  if (!sealed) return sealed.error();
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    auto imported = import_in(c, thread_id, *sealed);
    if (!imported) return imported.error();
    if (!*imported) return false;
    if (auto r = tx->commit(); !r) return r.error();
    return true;
  });
}

StoreResult<MergeOutcome> SecureStore::merge_journal_messages(std::string_view thread_id,
                                                              std::optional<std::string_view> title,
                                                              const std::vector<ImportedMessage>& messages) const {
  if (thread_id.empty()) return StoreError::InvalidInput;
  auto title_enc = impl_->seal_optional(title);
  if (!title_enc) return title_enc.error();
  std::vector<SealedImport> sealed;
  sealed.reserve(messages.size());
  for (const ImportedMessage& m : messages) {
    if (m.turn_id.empty() || m.message_id.empty()) continue;
    auto one = seal_import(*impl_, m.turn_id, m.message_id, m.event_type, m.payload, m.created_at);
    if (!one) return one.error();
    sealed.push_back(std::move(*one));
  }
  return impl_->locked([&](Connection& c) -> StoreResult<MergeOutcome> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    MergeOutcome out;
    auto exists = c.prepare("SELECT COUNT(*) FROM threads WHERE id = ?1");
    if (!exists) return exists.error();
    exists->bind_text(1, thread_id);
    auto count = exists->single_int64();
    if (!count) return count.error();
    // A title already stored wins.
    const char* sql = *count > 0 ? "UPDATE threads SET title_enc = ?2 WHERE id = ?1 AND title_enc IS NULL"
                                 : "INSERT INTO threads (id, created_at, title_enc) VALUES (?1, ?3, ?2)";
    if (*count > 0 && !*title_enc) sql = nullptr;
    if (sql != nullptr) {
      auto st = c.prepare(sql);
      if (!st) return st.error();
      const std::string now = *count > 0 ? std::string() : now_rfc3339();
      st->bind_text(1, thread_id);
      st->bind_optional_blob(2, *title_enc);
      if (*count == 0) st->bind_text(3, now);
      if (auto r = st->run(); !r) return r.error();
    }
    out.created = *count == 0;
    for (const SealedImport& m : sealed) {
      auto imported = import_in(c, thread_id, m);
      if (!imported) return imported.error();
      if (*imported && out.imported < UINT32_MAX) ++out.imported;
    }
    if (auto r = tx->commit(); !r) return r.error();
    return out;
  });
}

StoreResult<std::vector<SearchHit>> SecureStore::search_messages(std::string_view query, std::size_t limit) const {
  auto cleaned = clip_search_query(query);
  if (!cleaned) return std::vector<SearchHit>();
  limit = std::clamp<std::size_t>(limit, 1, kMaxHits);
  // The whole search runs on the reader: appends go on meanwhile, and each
  // thread is read as it was last committed.
  return impl_->reading([&](Connection& r) -> StoreResult<std::vector<SearchHit>> {
    Finder finder(*cleaned);
    auto threads = detail::list_threads(*impl_, r);
    if (!threads) return threads.error();
    auto walk = detail::ThreadWalk::prepare(r);
    if (!walk) return walk.error();
    ThreadSearch search(*impl_, *walk, finder);
    std::string title_scratch;
    std::vector<SearchHit> hits;
    const std::size_t examined = std::min(threads->size(), kMaxThreadsSearched);
    for (std::size_t i = 0; i < examined && hits.size() < limit; ++i) {
      auto& thread = (*threads)[i];
      // Titles are matched as written, without collapsing white space.
      const bool title_match = title_matches(thread.title, finder, title_scratch);
      auto found = search.run(thread.id);
      if (!found) return found.error();
      if (!title_match && !*found) continue;
      SearchHit hit{std::move(thread.id), std::move(thread.title), {}, {}};
      if (*found) {
        hit.message_id = std::move((*found)->first);
        hit.snippet = std::move((*found)->second);
      }
      hits.push_back(std::move(hit));
    }
    return hits;
  });
}

}  // namespace secure_store

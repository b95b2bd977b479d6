// A journal after years of use: 1,000 chats of 10 turns of 20 events each
// (200,000 events; one streamed delta is one event), built through the store.
// Reading one chat, listing the chats and a search that finds nothing are
// measured through the store and through a running host over its socket,
// and an append is timed while searches run. The references in the same
// run: the store's own figure for the host's, an append on an idle store for
// the one during a search, and for the search one pass that reads every
// event's sealed payload and opens it with the same store and key, the least
// any search must do. The search and its reference are measured again on a
// journal of the same size where every event is a whole message, on
// journals of other kinds of text (answers with code, short CJK and
// accented-Latin messages, long CJK answers, and long runs of one letter
// searched for a run of it and a word), on journals of long answers as
// their readers write them (prose, indented code, French, CJK, Greek,
// Polish, one word a line), each searched for a phrase of its own script
// that it does not hold, on journals of short replies of one syllable
// repeated, searched for a longer run of it, and the heap a search holds above idle is set
// beside what one chat's events take.
//
// The journals live on tmpfs (/dev/shm, or $MIRKEL_BENCH_DIR), so that their
// commits take seconds rather than an fsync each; the reads run from memory
// either way.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "framed.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace zc = zark::commands;
using namespace std::chrono_literals;

constexpr int kChats = 1000;
constexpr int kTurns = 10;
constexpr int kDeltas = 16;  // with the user message, start, answer and end: 20 events a turn
constexpr const char* kKeyHex = "4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d";
constexpr const char* kMissing = "zebra quantum";
// A query that nearly matches everywhere in a run of its letter.
const std::string kRunQuery = std::string(60, 'z') + " word";

secure_store::MasterKey bench_key() { return std::move(*secure_store::MasterKey::from_hex(kKeyHex)); }

std::string text_payload(const std::string& text) {
  std::string out;
  zark::json::Writer w(out);
  w.begin_object();
  w.field("text", text);
  w.end_object();
  return out;
}

fs::path bench_root() {
  if (const char* dir = std::getenv("MIRKEL_BENCH_DIR"); dir && *dir) return dir;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// How the answers of a turn were journalled.
enum class Shape {
  // The user's message, the turn's start, 16 streamed pieces, the whole
  // answer and the turn's end.
  Streamed,
  // The user's message, 18 answers of one piece each and the whole answer:
  // every event is a message.
  WholeMessages,
  // Every event a message as in `WholeMessages`, of other kinds of text:
  // ASCII with a line break or a quotation mark every few words, as answers
  // with code are (the JSON holds them as escapes),
  AsciiEscaped,
  // short CJK messages,
  ShortCjk,
  // short messages in accented Latin,
  ShortLatin,
  // 800 answers of 100 KB of CJK, each after a short question,
  LongCjk,
  // and 600 answers of 100,000 "z", each after a short question, searched
  // for `kRunQuery`.
  LetterRun,
  // Answers of about 100 KB after a short question of the same kind, each
  // journal searched for a phrase its reader could type (`missing_query`):
  // English prose with two spaces between words,
  ProseTwoSpaces,
  // the same with two spaces only after a sentence,
  ProseSentenceSpaces,
  // indented code, its line breaks escaped in the JSON,
  IndentedCode,
  // French prose, and short French messages as in `WholeMessages`,
  FrenchProse,
  FrenchShort,
  // CJK of common words and characters, long and short,
  CommonCjk,
  CommonCjkShort,
  // the same with every character written as an escape of its code,
  EscapedCjk,
  // Greek, Polish, and Latin letters whose folded form is longer in UTF-8,
  Greek,
  Polish,
  LongerFolded,
  // one English word a line,
  WordPerLine,
  // one run of 中, searched for a longer run of it and another character,
  CjkRun,
  // and short replies as in `WholeMessages`: laughs of 20 to 31 "ha",
  // searched for a laugh of 32, and 4 to 11 "ok", searched for 14.
  ShortLaughs,
  ShortOks,
};
constexpr std::size_t kShapeCount = static_cast<std::size_t>(Shape::ShortOks) + 1;

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Streamed: return "streamed";
    case Shape::WholeMessages: return "whole messages";
    case Shape::AsciiEscaped: return "ASCII with escapes";
    case Shape::ShortCjk: return "short CJK";
    case Shape::ShortLatin: return "short accented Latin";
    case Shape::LongCjk: return "long CJK";
    case Shape::LetterRun: return "runs of one letter";
    case Shape::ProseTwoSpaces: return "prose, two spaces between words";
    case Shape::ProseSentenceSpaces: return "prose, two spaces after sentences";
    case Shape::IndentedCode: return "indented code";
    case Shape::FrenchProse: return "French prose";
    case Shape::FrenchShort: return "short French";
    case Shape::CommonCjk: return "common CJK";
    case Shape::CommonCjkShort: return "short common CJK";
    case Shape::EscapedCjk: return "escaped CJK";
    case Shape::Greek: return "Greek";
    case Shape::Polish: return "Polish";
    case Shape::LongerFolded: return "letters folded longer";
    case Shape::WordPerLine: return "one word a line";
    case Shape::CjkRun: return "a run of one ideograph";
    case Shape::ShortLaughs: return "short laughs";
    case Shape::ShortOks: return "short oks";
  }
  return "?";
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (; n > 0; --n) out += piece;
  return out;
}

// The query that finds nothing in a journal of that shape.
std::string missing_query(Shape shape) {
  switch (shape) {
    case Shape::LetterRun: return kRunQuery;
    case Shape::ProseTwoSpaces:
    case Shape::ProseSentenceSpaces:
    case Shape::WordPerLine: return "the zebra quantum";
    case Shape::IndentedCode: return "return quantum_zebra(";
    case Shape::FrenchProse:
    case Shape::FrenchShort: return "tr\u00e8s zebra";
    case Shape::CommonCjk:
    case Shape::CommonCjkShort:
    case Shape::EscapedCjk: return "\u6211\u4eec\u7684\u91cf\u5b50\u6591\u9a6c";  // 我们的量子斑马
    case Shape::Greek: return "\u03b7 \u03ba\u03b2\u03b1\u03bd\u03c4\u03b9\u03ba\u03ae \u03b6\u03ad\u03b2\u03c1\u03b1";
    case Shape::Polish: return "\u017c\u00f3\u0142ta zebra kwantowa";
    case Shape::LongerFolded: return "\u2c66\u2c65n \u2c65\u2c66\u2c65\u2c66 \u023a\u023a";
    case Shape::CjkRun: {
      std::string out;
      for (int i = 0; i < 60; ++i) out += "\u4e2d";
      return out + "\u6587";
    }
    case Shape::ShortLaughs: return repeat("ha", 32);
    case Shape::ShortOks: return repeat("ok", 14);
    default: return kMissing;
  }
}

// Texts of the other shapes, the same in every run.
class TextMaker {
 public:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // A few words of code and prose, a line break or a quotation mark every
  // few words.
  std::string ascii_escaped(std::size_t words) {
    static const char* const kWords[] = {"the",   "build", "fails", "when",  "config", "std::string", "return",
                                         "value", "int",   "x",     "=",     "42;",    "if",          "(ok)",
                                         "call",  "make",  "test",  "print", "error",  "{",           "}"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += below(4) == 0 ? (below(2) == 0 ? "\n" : "\" ") : " ";
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

  // Ideographs with a comma or a full stop now and then.
  std::string cjk(std::size_t chars) {
    std::string out;
    out.reserve(chars * 3);
    for (std::size_t i = 0; i < chars; ++i) {
      const std::size_t r = below(24);
      append_utf8(out, r == 0 ? 0x3002 : r == 1 ? 0xFF0C : static_cast<char32_t>(0x4E00 + below(0x5000)));
    }
    return out;
  }

  // Words of French and German with their accents.
  std::string latin(std::size_t words) {
    static const char* const kWords[] = {"caf\u00e9",      "d\u00e9j\u00e0", "\u00e9l\u00e8ve", "na\u00efve",
                                         "\u00fcber",      "Stra\u00dfe",     "gr\u00f6\u00dfer", "\u00c9t\u00e9",
                                         "fa\u00e7ade",    "M\u00e4dchen",    "r\u00e9sum\u00e9", "o\u00f9",
                                         "tr\u00e8s",      "f\u00fcr",        "le",               "und"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

  // Words from `words` up to about `bytes`, in sentences of 6 to 20 words
  // that end in a full stop: `gap` between words, `after` after a sentence.
  std::string sentences(const std::vector<std::string>& words, std::size_t bytes, std::string_view gap,
                        std::string_view after) {
    std::string out;
    while (out.size() < bytes) {
      if (!out.empty()) out += after;
      for (std::size_t n = 6 + below(15); n > 0; --n) {
        out += words[below(words.size())];
        out += n > 1 ? gap : ".";
      }
    }
    return out;
  }

  std::string english(std::size_t bytes, std::string_view gap, std::string_view after) {
    return sentences(kEnglish, bytes, gap, after);
  }

  // Lines of C++ indented by their depth, about `bytes` of them.
  std::string code(std::size_t bytes) {
    static const char* const kLines[] = {
        "if (count > limit) {", "return value;", "auto it = items.find(key);",
        "for (std::size_t i = 0; i < n; ++i) {", "std::string name = row.text(0);", "total += price * quantity;",
        "log(\"done\");", "const int width = 80;", "// keep the order stable", "} else {",
        "throw std::runtime_error(\"bad input\");", "co_await timer.async_wait(use_awaitable);",
        "out.push_back(std::move(item));", "return std::nullopt;", "switch (kind) {", "case Kind::Text: break;"};
    std::string out;
    int depth = 0;
    while (out.size() < bytes) {
      const std::string line = kLines[below(std::size(kLines))];
      if (line.front() == '}' && depth > 0) --depth;
      out.append(4 * static_cast<std::size_t>(depth), ' ');
      out += line;
      out += '\n';
      if (line.back() == '{' && depth < 6) ++depth;
      if (depth > 0 && below(5) == 0) {
        --depth;
        out.append(4 * static_cast<std::size_t>(depth), ' ');
        out += "}\n";
      }
    }
    return out;
  }

  std::string french(std::size_t bytes) { return sentences(kFrench, bytes, " ", " "); }

  // Common CJK words and characters, with a comma or a full stop now and then.
  std::string common_cjk(std::size_t bytes) {
    static const char* const kMarks[] = {"\u3002", "\uff0c"};
    std::string out;
    while (out.size() < bytes) {
      out += kCommonCjk[below(kCommonCjk.size())];
      if (below(8) == 0) out += kMarks[below(2)];
    }
    return out;
  }

  std::string greek(std::size_t bytes) { return sentences(kGreek, bytes, " ", " "); }
  std::string polish(std::size_t bytes) { return sentences(kPolish, bytes, " ", " "); }
  std::string longer_folded(std::size_t bytes) { return sentences(kLongerFolded, bytes, " ", " "); }

  std::string word_lines(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += kEnglish[below(kEnglish.size())];
      out += '\n';
    }
    return out;
  }

  // A payload whose text has every character beyond ASCII written as an
  // escape, as writers that keep to ASCII do.
  static std::string escaped_payload(std::string_view text) {
    std::string out = "{\"text\":\"";
    char buf[8];
    auto hex = [&](unsigned unit) {
      std::snprintf(buf, sizeof buf, "\\u%04x", unit);
      out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += n;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x10000) {
        hex(c);
      } else {
        hex(0xD800 + ((c - 0x10000) >> 10));
        hex(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    return out + "\"}";
  }

 private:
  inline static const std::vector<std::string> kEnglish = {
      "the",   "of",    "and",   "to",    "a",     "in",    "is",    "it",    "you",   "that",  "he",    "was",
      "for",   "on",    "are",   "with",  "as",    "I",     "his",   "they",  "be",    "at",    "one",   "have",
      "this",  "from",  "or",    "had",   "by",    "word",  "but",   "what",  "some",  "we",    "can",   "out",
      "other", "were",  "all",   "there", "when",  "up",    "use",   "your",  "how",   "said",  "an",    "each",
      "she",   "which", "do",    "their", "time",  "if",    "will",  "way",   "about", "many",  "then",  "them",
      "write", "would", "like",  "so",    "these", "her",   "long",  "make",  "thing", "see",   "him",   "two",
      "has",   "look",  "more",  "day",   "could", "go",    "come",  "did",   "number", "sound", "no",   "most",
      "people", "my",   "over",  "know",  "water", "than",  "call",  "first", "who",   "may",   "down",  "side",
      "been",  "now",   "find",  "The",   "When",  "It"};
  inline static const std::vector<std::string> kFrench = {
      "le",      "la",       "les",           "de",      "des",      "et",         "est",     "un",
      "une",     "tr\u00e8s", "\u00e9t\u00e9", "\u00e0",  "o\u00f9",  "d\u00e9j\u00e0", "\u00e9l\u00e8ve", "fran\u00e7ais",
      "gar\u00e7on", "m\u00e8re", "fr\u00e8re", "\u00eatre", "avoir", "fen\u00eatre", "ch\u00e2teau", "na\u00efve",
      "No\u00ebl", "\u00e7a",  "c\u0153ur",     "voil\u00e0", "apr\u00e8s", "pendant", "nous", "vous",
      "ils",     "elle",     "avec",          "pour",    "dans",     "sur",        "pas",     "plus",
      "\u00c9t\u00e9", "\u00c0", "Il", "Elle"};
  inline static const std::vector<std::string> kCommonCjk = {
      "\u7684", "\u4e00", "\u662f", "\u4e0d", "\u4e86", "\u4eba", "\u6211", "\u5728", "\u6709", "\u4ed6",
      "\u8fd9", "\u4e2d", "\u5927", "\u6765", "\u4e0a", "\u56fd", "\u4e2a", "\u5230", "\u8bf4", "\u4eec",
      "\u4e3a", "\u5b50", "\u548c", "\u4f60", "\u5730", "\u51fa", "\u9053", "\u4e5f", "\u65f6", "\u5e74",
      "\u5f97", "\u5c31", "\u90a3", "\u8981", "\u4e0b", "\u4ee5", "\u751f", "\u4f1a", "\u81ea", "\u7740",
      "\u53bb", "\u4e4b", "\u8fc7", "\u5bb6", "\u5b66", "\u5bf9", "\u53ef", "\u5979", "\u91cc", "\u540e",
      "\u6211\u4eec", "\u4ed6\u4eec", "\u53ef\u4ee5", "\u6ca1\u6709", "\u4ec0\u4e48", "\u81ea\u5df1",
      "\u77e5\u9053", "\u65f6\u5019", "\u56e0\u4e3a", "\u6240\u4ee5", "\u6211\u4eec\u7684", "\u4e2d\u56fd"};
  inline static const std::vector<std::string> kGreek = {
      "\u03ba\u03b1\u03b9", "\u03c4\u03bf", "\u03b7", "\u03bf", "\u03c4\u03bf\u03c5", "\u03c4\u03b7\u03c2",
      "\u03bd\u03b1", "\u03bc\u03b5", "\u03b3\u03b9\u03b1", "\u03c3\u03b5", "\u03c0\u03bf\u03c5",
      "\u03b4\u03b5\u03bd", "\u03b5\u03af\u03bd\u03b1\u03b9", "\u03b1\u03c0\u03cc", "\u03c4\u03b1",
      "\u03c4\u03b7\u03bd", "\u03c4\u03c9\u03bd", "\u03b8\u03b1", "\u03c3\u03c4\u03bf", "\u03ad\u03bd\u03b1",
      "\u03b1\u03c5\u03c4\u03cc", "\u03cc\u03c4\u03b9", "\u03bc\u03b9\u03b1", "\u03c3\u03c4\u03b7\u03bd",
      "\u03cc\u03c4\u03b1\u03bd", "\u03c0\u03bf\u03bb\u03cd", "\u03bc\u03b1\u03c2", "\u03c4\u03bf\u03c5\u03c2",
      "\u0391\u03b8\u03ae\u03bd\u03b1", "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "\u03bb\u03cc\u03b3\u03bf\u03c2",
      "\u03a3\u0397\u039c\u0395\u03a1\u0391", "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2",
      "\u03ac\u03bd\u03b8\u03c1\u03c9\u03c0\u03bf\u03c2", "\u03c7\u03c1\u03cc\u03bd\u03b9\u03b1",
      "\u03b6\u03c9\u03ae", "\u03b7\u03bc\u03ad\u03c1\u03b1", "\u03bd\u03ad\u03bf\u03c2"};
  inline static const std::vector<std::string> kPolish = {
      "i", "w", "nie", "na", "si\u0119", "z", "do", "to", "\u017ce", "jest", "jak", "ale", "po", "co", "tak",
      "za", "od", "ju\u017c", "jego", "jej", "by\u0107", "mo\u017ce", "gdy", "r\u00f3wnie\u017c", "bardzo",
      "\u017ar\u00f3d\u0142o", "\u0142\u00f3d\u017a", "\u017c\u00f3\u0142w", "g\u0119\u015b", "\u015blad",
      "\u0107ma", "\u015awiat", "\u0141ukasz", "\u017baneta", "przez", "kt\u00f3ry", "mo\u017cna"};
  // Words with a and t with a stroke, whose capitals take two bytes and
  // their folded forms three.
  inline static const std::vector<std::string> kLongerFolded = {
      "\u023a\u2c66el", "\u2c65\u2c66a",  "\u023e\u2c65n", "s\u2c65\u2c66", "\u023ake\u2c66", "tu\u2c65",
      "\u2c66\u2c65n",  "ke\u023a",       "\u023e\u023eo", "no\u2c65",       "\u2c65\u2c66e",  "li\u023e",
      "sa",             "ti",             "lu",            "\u023a",          "\u2c66o",        "mu\u2c65"};

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::mt19937_64 rng_{0x5eed};
};

// A journal of one shape, built once for the whole run and removed at exit.
class Journal {
 public:
  // Each journal is built on first use only, so that a run of a few rows
  // builds only theirs.
  static Journal& get(Shape shape = Shape::Streamed) {
    static std::array<std::unique_ptr<Journal>, kShapeCount> built;
    auto& j = built[static_cast<std::size_t>(shape)];
    if (!j) j.reset(new Journal(shape));
    return *j;
  }
  const fs::path& dir() const { return dir_.path; }
  fs::path journal_file() const { return dir_.path / "data" / "journal.sqlite"; }
  secure_store::SecureStore& store() { return *store_; }
  // A chat from the middle of the list.
  const std::string& sample_chat() const { return sample_; }
  bool ok() const { return ok_; }

  // The store closes before its directory goes.
  ~Journal() { store_.reset(); }

 private:
  explicit Journal(Shape shape) : dir_("journal-bench", bench_root()) {
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    if (shape != Shape::Streamed && shape != Shape::WholeMessages) {
      build_texts(shape);
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    for (int c = 0; c < kChats; ++c) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%04d", c);
      if (!store_->insert_thread(chat, "Chat about topic " + std::to_string(c), "runtime-" + std::string(chat)))
        return;
      for (int t = 0; t < kTurns; ++t) {
        const std::string turn = std::string(chat) + "-turn-" + std::to_string(t);
        if (!store_->insert_turn(turn, chat, std::nullopt)) return;
        int n = 0;
        auto append = [&](const char* type, const std::string& payload) {
          return store_->append_event(turn, turn + "-m" + std::to_string(++n), type, payload).has_value();
        };
        std::string answer;
        if (!append("journal.user_message",
                    text_payload("How do I make step " + std::to_string(t) + " of task " + std::to_string(c) +
                                 " work with the build?")))
          return;
        if (shape == Shape::Streamed && !append("turn.started", "{}")) return;
        for (int d = 0; d < kDeltas + (shape == Shape::WholeMessages ? 2 : 0); ++d) {
          const std::string piece = "Part " + std::to_string(d) + " of the answer walks through the change. ";
          answer += piece;
          if (!append(shape == Shape::Streamed ? "message.delta" : "message.completed", text_payload(piece))) return;
        }
        if (!append("message.completed", text_payload(answer))) return;
        if (shape == Shape::Streamed && !append("turn.completed", "{}")) return;
        if (!store_->set_turn_status(turn, "completed")) return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Opened again, as a host starts on the journal it left: its write-ahead
    // log is folded into the file, as a long-used journal's mostly is.
    store_.reset();
    opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    std::fprintf(stderr, "journal (%s): %d chats, %d events, built in %.1f s under %s\n",
                 shape == Shape::Streamed ? "streamed" : "whole messages", kChats, kChats * kTurns * (kDeltas + 4),
                 seconds, dir_.path.c_str());
    char sample[32];
    std::snprintf(sample, sizeof sample, "chat-%04d", kChats / 2);
    sample_ = sample;
    ok_ = true;
  }

  // The journals of other texts are written in one transaction through a
  // connection of their own, each payload sealed by the store: a commit per
  // event would make their build the longest part of the run.
  void build_texts(Shape shape) {
    const auto began = std::chrono::steady_clock::now();
    // Long answers come one a turn after a short question; short messages
    // twenty a turn, as in `WholeMessages`.
    int chats = kChats;
    int turns = kTurns;
    int answers = kDeltas + 3;
    switch (shape) {
      case Shape::AsciiEscaped:
      case Shape::ShortCjk:
      case Shape::ShortLatin:
      case Shape::FrenchShort:
      case Shape::CommonCjkShort:
      case Shape::ShortLaughs:
      case Shape::ShortOks: break;
      case Shape::LongCjk: chats = 100, turns = 8, answers = 1; break;
      case Shape::LetterRun: chats = 60, answers = 1; break;
      default: chats = 60, turns = 2, answers = 1; break;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(journal_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* thread_st = nullptr;
    sqlite3_stmt* turn_st = nullptr;
    sqlite3_stmt* event_st = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO threads (id, created_at) VALUES (?1, ?2)", -1, &thread_st,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO turns (id, thread_id, created_at, status) VALUES (?1, ?2, ?3, "
                                 "'completed')",
                                 -1, &turn_st, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &event_st, nullptr) == SQLITE_OK;
    auto run = [&](sqlite3_stmt* st) {
      const bool done = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      return done;
    };
    TextMaker make;
    const std::string run_of_z(100000, 'z');
    std::string run_of_zhong;
    while (run_of_zhong.size() < 100000) run_of_zhong += "\u4e2d";
    std::size_t events = 0;
    // Every turn has a time of its own, as turns written a while apart do.
    int when = 0;
    char at[32];
    auto stamp = [&] {
      std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:%02dZ", when / 3600 % 24, when / 60 % 60, when % 60);
      ++when;
    };
    for (int c = 0; ok && c < chats; ++c) {
      char chat[32];
      std::snprintf(chat, sizeof chat, "chat-%04d", c);
      stamp();
      sqlite3_bind_text(thread_st, 1, chat, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(thread_st, 2, at, -1, SQLITE_TRANSIENT);
      ok = run(thread_st);
      for (int t = 0; ok && t < turns; ++t) {
        const std::string turn = std::string(chat) + "-turn-" + std::to_string(t);
        stamp();
        sqlite3_bind_text(turn_st, 1, turn.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn_st, 2, chat, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(turn_st, 3, at, -1, SQLITE_TRANSIENT);
        ok = run(turn_st);
        for (int n = 0; ok && n <= answers; ++n) {
          const bool question = n == 0;
          constexpr std::size_t kLong = 100 * 1024;
          std::string text;
          switch (shape) {
            case Shape::AsciiEscaped: text = make.ascii_escaped(question ? 12 : 40); break;
            case Shape::ShortCjk: text = make.cjk(question ? 12 : 10 + make.below(40)); break;
            case Shape::ShortLatin: text = make.latin(question ? 6 : 4 + make.below(16)); break;
            case Shape::LongCjk: text = question ? make.cjk(12) : make.cjk(kLong / 3); break;
            case Shape::LetterRun: text = question ? "What does this print?" : run_of_z; break;
            case Shape::ProseTwoSpaces: text = make.english(question ? 60 : kLong, "  ", "  "); break;
            case Shape::ProseSentenceSpaces: text = make.english(question ? 60 : kLong, " ", "  "); break;
            case Shape::IndentedCode: text = question ? make.english(60, " ", " ") : make.code(kLong); break;
            case Shape::FrenchProse: text = make.french(question ? 60 : kLong); break;
            case Shape::FrenchShort: text = make.french(question ? 30 : 20 + make.below(100)); break;
            case Shape::CommonCjk:
            case Shape::EscapedCjk: text = make.common_cjk(question ? 36 : kLong); break;
            case Shape::CommonCjkShort: text = make.common_cjk(question ? 36 : 30 + make.below(120)); break;
            case Shape::Greek: text = make.greek(question ? 60 : kLong); break;
            case Shape::Polish: text = make.polish(question ? 60 : kLong); break;
            case Shape::LongerFolded: text = make.longer_folded(question ? 60 : kLong); break;
            case Shape::WordPerLine: text = question ? make.english(60, " ", " ") : make.word_lines(kLong); break;
            case Shape::CjkRun: text = question ? make.common_cjk(36) : run_of_zhong; break;
            case Shape::ShortLaughs: text = repeat("ha", 20 + make.below(12)); break;
            case Shape::ShortOks: text = repeat("ok", 4 + make.below(8)); break;
            case Shape::Streamed:
            case Shape::WholeMessages: break;
          }
          const std::string payload =
              shape == Shape::EscapedCjk ? TextMaker::escaped_payload(text) : text_payload(text);
          auto sealed = store_->encrypt(secure_store::as_bytes(payload));
          if (!sealed) {
            ok = false;
            break;
          }
          const std::string id = turn + "-m" + std::to_string(n + 1);
          sqlite3_bind_text(event_st, 1, turn.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int(event_st, 2, n + 1);
          sqlite3_bind_text(event_st, 3, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(event_st, 4, n == 0 ? "journal.user_message" : "message.completed", -1, SQLITE_STATIC);
          sqlite3_bind_blob(event_st, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
          sqlite3_bind_text(event_st, 6, at, -1, SQLITE_TRANSIENT);
          ok = run(event_st);
          ++events;
        }
      }
    }
    sqlite3_finalize(thread_st);
    sqlite3_finalize(turn_st);
    sqlite3_finalize(event_st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    if (!ok) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    store_.reset();
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_.path / "data", bench_key());
    if (!opened) return;
    store_.emplace(std::move(*opened));
    std::fprintf(stderr, "journal (%s): %d chats, %zu events, built in %.1f s under %s\n", shape_name(shape), chats,
                 events, seconds, dir_.path.c_str());
    char sample[32];
    std::snprintf(sample, sizeof sample, "chat-%04d", chats / 2);
    sample_ = sample;
    ok_ = true;
  }

  bench_support::TempDir dir_;
  std::optional<secure_store::SecureStore> store_;
  std::string sample_;
  bool ok_ = false;
};

// The C++ heap in use, followed while `tracking` is set: enough to see what
// a search holds at its peak (SQLite's page cache is bounded on its own).
namespace heap {
std::atomic<bool> tracking{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void add(void* p) {
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t was = peak.load(std::memory_order_relaxed);
  while (now > was && !peak.compare_exchange_weak(was, now, std::memory_order_relaxed)) {
  }
}
void remove(void* p) { live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed); }
}  // namespace heap

// ------------------------------------------------------------ the store

void BM_StoreReadChat(benchmark::State& state) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  for (auto _ : state) {
    auto messages = j.store().messages_for_thread(j.sample_chat());
    if (!messages || messages->size() != 2 * kTurns) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(messages->data());
  }
}

void BM_StoreListChats(benchmark::State& state) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  for (auto _ : state) {
    auto threads = j.store().list_threads();
    if (!threads || threads->size() != kChats) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(threads->data());
  }
}

// The reference: every event's sealed payload read once, in the table's
// order, through a connection of its own, and opened by the store.
class Reference {
 public:
  explicit Reference(Journal& j) : j_(j) {
    if (sqlite3_open_v2(j.journal_file().c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK)
      sqlite3_prepare_v2(db_, "SELECT payload_enc FROM events", -1, &st_, nullptr);
  }
  ~Reference() {
    sqlite3_finalize(st_);
    sqlite3_close_v2(db_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // One pass; false when a payload did not open.
  bool pass() {
    if (st_ == nullptr) return false;
    std::size_t opened = 0;
    bool ok = true;
    while (ok && sqlite3_step(st_) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, 0));
      auto plain = j_.store().decrypt({p, static_cast<std::size_t>(sqlite3_column_bytes(st_, 0))});
      ok = plain.has_value();
      if (ok) opened += plain->size();
    }
    sqlite3_reset(st_);
    benchmark::DoNotOptimize(opened);
    return ok && opened > 0;
  }

 private:
  Journal& j_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// This thread's processor time: what the ratios are taken of, as other work
// on the machine stretches the wall-clock time of both sides unevenly.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_ReadAndOpenEvents(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  Reference reference(j);
  for (auto _ : state)
    if (!reference.pass()) return state.SkipWithError("a payload did not open");
}

// The search that finds nothing examines every chat. Each iteration also
// runs one reference pass, untimed, so that `x_reference`, the search's
// processor time over the reference's, comes from passes made side by side.
void BM_StoreSearchNoHit(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  Reference reference(j);
  const std::string query = missing_query(shape);
  double search_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    double began = thread_seconds();
    auto hits = j.store().search_messages(query, 40);
    search_seconds += thread_seconds() - began;
    if (!hits || !hits->empty()) return state.SkipWithError("search failed");
    state.PauseTiming();
    began = thread_seconds();
    const bool passed = reference.pass();
    reference_seconds += thread_seconds() - began;
    state.ResumeTiming();
    if (!passed) return state.SkipWithError("a payload did not open");
  }
  if (reference_seconds > 0) state.counters["x_reference"] = search_seconds / reference_seconds;
}

// The most heap one search holds above what was in use before it, beside
// what one chat's events take as records.
void BM_StoreSearchHeap(benchmark::State& state, Shape shape) {
  Journal& j = Journal::get(shape);
  if (!j.ok()) return state.SkipWithError("journal not built");
  auto events = j.store().events_for_thread(j.sample_chat());
  if (!events) return state.SkipWithError("read failed");
  std::size_t chat_bytes = 0;
  for (const auto& e : *events)
    chat_bytes += sizeof e + e.turn_id.capacity() + e.message_id.capacity() + e.event_type.capacity() +
                  e.payload.capacity() + e.created_at.capacity();
  std::int64_t most = 0;
  for (auto _ : state) {
    heap::live = 0;
    heap::peak = 0;
    heap::tracking = true;
    auto hits = j.store().search_messages(kMissing, 40);
    heap::tracking = false;
    if (!hits || !hits->empty()) return state.SkipWithError("search failed");
    most = std::max(most, heap::peak.load());
  }
  state.counters["peak_kib"] = static_cast<double>(most) / 1024;
  state.counters["chat_kib"] = static_cast<double>(chat_bytes) / 1024;
}

// Appends to a turn of a chat of its own (created on first use), each timed
// and spaced as streamed events come; with `searching`, a second thread
// searches all the while. Reports the longest append, the 99th percentile,
// the mean and how many took over 10 ms.
void appends(benchmark::State& state, bool searching) {
  Journal& j = Journal::get();
  if (!j.ok()) return state.SkipWithError("journal not built");
  static bool made = false;
  if (!made) {
    if (!j.store().insert_thread("appender", std::nullopt, std::nullopt) ||
        !j.store().insert_turn("appender-turn", "appender", std::nullopt))
      return state.SkipWithError("setup failed");
    made = true;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searcher;
  if (searching) {
    searcher = std::thread([&] {
      while (!stop.load()) {
        (void)j.store().search_messages(kMissing, 40);
        searches.fetch_add(1);
      }
    });
  }
  const std::string payload = text_payload("A short piece of streamed assistant text.");
  std::vector<double> waits;
  waits.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(2ms);
    const auto began = std::chrono::steady_clock::now();
    auto seq = j.store().append_event("appender-turn", "m", "message.delta", payload);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!seq) {
      state.SkipWithError("append failed");
      break;
    }
  }
  stop = true;
  if (searcher.joinable()) searcher.join();
  if (waits.empty()) return;
  double total = 0;
  for (double w : waits) total += w;
  std::sort(waits.begin(), waits.end());
  state.counters["longest_ms"] = waits.back();
  state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
  state.counters["mean_ms"] = total / static_cast<double>(waits.size());
  state.counters["over_10ms"] =
      static_cast<double>(waits.end() - std::upper_bound(waits.begin(), waits.end(), 10.0));
  if (searching) state.counters["searches"] = searches.load();
}

void BM_StoreAppendIdle(benchmark::State& state) { appends(state, false); }
void BM_StoreAppendDuringSearch(benchmark::State& state) { appends(state, true); }

// ------------------------------------------------------------ the host

// The built host on the bench's journal, with the mock runtime and the
// bench's key, stopped by its pid; one framed connection to it.
class Host {
 public:
  static Host& get() {
    static Host host;
    return host;
  }
  bool ok() const { return ok_; }

  // Sends one command and reads frames up to its response; the response's
  // payload text, or none when the host answered with an error or not at all.
  std::optional<std::string> call(zc::CommandPayload payload) {
    auto fut = asio::co_spawn(io_, exchange(*client_, std::move(payload), session_), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

 private:
  static framed::Awaitable<std::optional<std::string>> exchange(framed::FramedClient& client, zc::CommandPayload payload,
                                                                std::string& session) {
    auto sent = co_await client.send_command(std::move(payload), session);
    if (!sent) co_return std::nullopt;
    for (;;) {
      auto got = co_await client.recv();
      if (!got) co_return std::nullopt;
      auto* response = std::get_if<zark::ids::ParsedMessage::Response>(&got->value);
      if (response == nullptr || response->header.correlation_id != *sent) continue;
      if (response->header.type == "error") co_return std::nullopt;
      if (response->header.type == "client.hello") {
        auto doc = zark::json::parse(response->payload);
        if (doc && doc->is_object())
          if (const auto* sid = doc->find("sessionId"); sid && sid->is_string()) session = std::string(sid->text());
      }
      co_return std::move(response->payload);
    }
  }

  Host() {
    Journal& j = Journal::get();
    if (!j.ok()) return;
    process_.emplace(j.dir() / "host.sock", j.dir() / "data", kKeyHex);
    if (!process_->listening()) return;
    asio::local::stream_protocol::socket stream(io_);
    boost::system::error_code ec;
    stream.connect(asio::local::stream_protocol::endpoint(process_->socket().native()), ec);
    if (ec) return;
    client_.emplace(std::move(stream));
    zc::CommandPayload hello{zc::ClientHello{{"1.1"}, "0.1.0", "linux", "local", "bench-nonce"}};
    ok_ = call(std::move(hello)).has_value() && !session_.empty();
  }

  // Declared first, so that it is stopped after the connection has closed.
  std::optional<bench_support::Host> process_;
  asio::io_context io_;
  std::optional<framed::FramedClient> client_;
  std::string session_;
  bool ok_ = false;
};

template <class Make>
void host_calls(benchmark::State& state, Make make) {
  Host& host = Host::get();
  if (!host.ok()) return state.SkipWithError("host did not start");
  for (auto _ : state) {
    auto reply = host.call(make());
    if (!reply) return state.SkipWithError("command failed");
    benchmark::DoNotOptimize(reply->data());
  }
}

// A command the host answers without the journal (a search query too short
// to run): the cost of one exchange over the socket.
void BM_HostRoundTrip(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadSearch{"a", 40}}; });
}

void BM_HostReadChat(benchmark::State& state) {
  host_calls(state, [] {
    zc::ThreadRead read;
    read.thread_id = Journal::get().sample_chat();
    return zc::CommandPayload{std::move(read)};
  });
}

void BM_HostListChats(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadList{}}; });
}

void BM_HostSearchNoHit(benchmark::State& state) {
  host_calls(state, [] { return zc::CommandPayload{zc::ThreadSearch{kMissing, 40}}; });
}

}  // namespace

BENCHMARK(BM_StoreReadChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreListChats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_StoreSearchNoHit, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_StoreSearchNoHit, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
// Other kinds of text, each search beside its reference.
#define TEXT_ROWS(name, shape)                                                                                  \
  BENCHMARK_CAPTURE(BM_ReadAndOpenEvents, name, shape)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0); \
  BENCHMARK_CAPTURE(BM_StoreSearchNoHit, name, shape)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0)
TEXT_ROWS(ascii_escaped, Shape::AsciiEscaped);
TEXT_ROWS(short_cjk, Shape::ShortCjk);
TEXT_ROWS(short_latin, Shape::ShortLatin);
TEXT_ROWS(long_cjk, Shape::LongCjk);
TEXT_ROWS(letter_run, Shape::LetterRun);
// Long answers as their readers write them, each searched for a phrase of its
// own script.
TEXT_ROWS(prose_two_spaces, Shape::ProseTwoSpaces);
TEXT_ROWS(prose_sentence_spaces, Shape::ProseSentenceSpaces);
TEXT_ROWS(indented_code, Shape::IndentedCode);
TEXT_ROWS(french_prose, Shape::FrenchProse);
TEXT_ROWS(french_short, Shape::FrenchShort);
TEXT_ROWS(common_cjk, Shape::CommonCjk);
TEXT_ROWS(common_cjk_short, Shape::CommonCjkShort);
TEXT_ROWS(escaped_cjk, Shape::EscapedCjk);
TEXT_ROWS(greek, Shape::Greek);
TEXT_ROWS(polish, Shape::Polish);
TEXT_ROWS(longer_folded, Shape::LongerFolded);
TEXT_ROWS(word_per_line, Shape::WordPerLine);
TEXT_ROWS(cjk_run, Shape::CjkRun);
// Short replies of one syllable repeated, searched for a longer run of it.
TEXT_ROWS(short_laughs, Shape::ShortLaughs);
TEXT_ROWS(short_oks, Shape::ShortOks);
#undef TEXT_ROWS
BENCHMARK_CAPTURE(BM_StoreSearchHeap, streamed, Shape::Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_StoreSearchHeap, whole_messages, Shape::WholeMessages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StoreAppendIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_StoreAppendDuringSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostReadChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListChats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSearchNoHit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Every allocation of the process goes through these, so that a search's
// heap can be followed; outside a tracked search they only add a flag test.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (heap::tracking.load(std::memory_order_relaxed)) heap::add(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p != nullptr && heap::tracking.load(std::memory_order_relaxed)) heap::remove(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();

#include "zark/json.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zark/unicode.hpp"

namespace zark::json {

// What a value costs in a parsed document.
static_assert(sizeof(Node) == 24 && sizeof(Member) == 40);
static_assert(std::is_trivially_destructible_v<Node> && std::is_trivially_destructible_v<Member>);

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const Member& m : members())
    if (m.key == key) found = &m.value;
  return found;
}

namespace {

// Valid UTF-8 sequence length at p (Unicode Table 3-7), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  unsigned c0 = p[0];
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
  if (c0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (c0 >= 0xF1 && c0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}


// Whether a well-formed JSON number is below one in magnitude: its first
// significant digit stands right of the decimal point once the exponent is
// applied. A number no double holds is too small exactly when this is true.
bool below_one(const char* p, const char* last) {
  if (*p == '-') ++p;
  std::int64_t int_digits = 0;   // digits before the point
  std::int64_t leading_zeros = 0;  // zeros before the first significant digit
  bool significant = false;
  for (; p != last && *p >= '0' && *p <= '9'; ++p) {
    ++int_digits;
    if (!significant && *p == '0') ++leading_zeros;
    else significant = true;
  }
  if (p != last && *p == '.') {
    for (++p; p != last && *p >= '0' && *p <= '9'; ++p) {
      if (!significant && *p == '0') ++leading_zeros;
      else significant = true;
    }
  }
  std::int64_t exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = false;
    if (*p == '+' || *p == '-') minus = *p++ == '-';
    // Saturates far beyond any double's range, before it could overflow.
    for (; p != last; ++p) exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), std::int64_t{1} << 40);
    if (minus) exponent = -exponent;
  }
  // The value lies in [10^(m-1), 10^m) with m = int_digits - leading_zeros + exponent.
  return int_digits - leading_zeros + exponent <= 0;
}

std::string located(std::string_view message, std::uint32_t line, std::uint32_t column) {
  std::string out;
  out.reserve(message.size() + 32);
  out.append(message);
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

constexpr std::uint32_t kMaxLine = (1u << 24) - 1;
constexpr std::uint32_t kMaxColumn = (1u << 31) - 1;
constexpr std::size_t kCountBytes = sizeof(std::uint64_t);
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The high bit of every byte of `x` that is zero (exact for the lowest one,
// enough to tell whether there is any).
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any of eight bytes is a quote or a backslash.
inline bool quote_or_backslash_in(const char* p) {
  const std::uint64_t x = load8(p);
  return (zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'))) != 0;
}

// Whether any of eight bytes ends a run of plain string bytes: a quote, a
// backslash, a control character or a byte of a non-ASCII character.
inline bool special_in(const char* p) {
  const std::uint64_t x = load8(p);
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;
  return (zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | control | (x & kHighs)) != 0;
}

// What the first pass does at each byte: only these stop it.
enum PlanStop : std::uint8_t { kGoOn, kQuote, kOpen, kClose, kComma };
constexpr std::array<PlanStop, 256> kPlanStops = [] {
  std::array<PlanStop, 256> t{};
  t['"'] = kQuote;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  t[','] = kComma;
  return t;
}();

inline bool plain_string_byte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Strict reader in two passes. The first follows only the structure
// (brackets, commas, where texts end) to count the children of every
// container and the bytes that texts with escapes decode into; the second
// reads and checks everything and lays the tree out in one allocation of
// exactly that size, the children of each container side by side. A value
// costs one Node (or one Member in an object) whatever its kind; a text
// without escapes stays a view into the source.
//
// Recursion is bounded by kMaxDepth, so hostile nesting ends as an ordinary
// failure instead of a stack overflow.
class Parser {
 public:
  Parser(std::string_view s, OutOfRange out_of_range) : s_(s), out_of_range_(out_of_range) {}

  ReadResult<Document> run() {
    if (s_.size() > UINT32_MAX) return ReadError{"document too large"};
    plan();
    Document doc;
    doc.source_ = s_;
    if (const std::size_t total = node_bytes_ + text_bytes_; total != 0) {
      doc.storage_ = std::make_unique_for_overwrite<std::byte[]>(total);
      next_node_ = doc.storage_.get();
      nodes_end_ = next_node_ + node_bytes_;
      next_text_ = reinterpret_cast<char*>(nodes_end_);
      texts_end_ = next_text_ + text_bytes_;
    }
    skip_ws();
    if (!value(doc, 0)) return ReadError{std::move(error_)};
    skip_ws();
    if (i_ != s_.size()) {
      ++i_;
      return ReadError{here("trailing characters")};
    }
    return doc;
  }

 private:
  // ------------------------------------------------------------ first pass

  // Gives every container that the second pass can reach its child count, in
  // the order in which containers open. On a text that is not JSON a count
  // may come out too high (the second pass then fails inside that
  // container), never too low where the second pass gets to the end.
  //
  // What a text that is not JSON can make it plan is bounded as for one that
  // is: an object's member is planned only where the second pass would read
  // a key (a quote comes next), and a container never plans more children
  // than its bytes could hold before the second pass fails in them (a list's
  // child and its comma take two bytes, an object's member and its comma
  // five), so that a text of commas costs no more than a valid one.
  void plan() {
    struct Open {
      std::uint32_t index;
      bool object;
      const char* inside;  // the first byte after the opening bracket
    };
    Open open[kMaxDepth];
    std::size_t depth = 0;
    const char* p = s_.data();
    const char* const e = p + s_.size();
    auto next_visible = [&](const char* q) {
      while (q != e && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
      return q;
    };
    // `end`: the closing bracket, or where planning stopped.
    auto close = [&](const Open& o, const char* end) {
      const auto inside = static_cast<std::size_t>(end - o.inside);
      const std::size_t most = o.object ? inside / 5 + 1 : inside / 2 + 1;
      std::uint32_t& count = counts_[o.index];
      if (count > most) count = static_cast<std::uint32_t>(most);
      if (count != 0) node_bytes_ += kCountBytes + std::size_t{count} * (o.object ? sizeof(Member) : sizeof(Node));
    };
    for (;;) {
      while (p != e && kPlanStops[static_cast<unsigned char>(*p)] == kGoOn) ++p;
      if (p == e) break;
      const char c = *p++;
      switch (kPlanStops[static_cast<unsigned char>(c)]) {
        case kQuote: {
          const char* const start = p - 1;
          bool escapes = false;
          for (;;) {
            while (e - p >= 8 && !quote_or_backslash_in(p)) p += 8;
            if (p == e) break;
            if (*p == '"') {
              ++p;
              break;
            }
            if (*p == '\\') {
              escapes = true;
              p += e - p >= 2 ? 2 : 1;
            } else {
              ++p;
            }
          }
          // A decoded text is never longer than its escaped form.
          if (escapes) text_bytes_ += kLengthBytes + static_cast<std::size_t>(p - start);
          break;
        }
        case kOpen: {
          // The second pass refuses this one, so nothing after it is needed.
          if (depth == kMaxDepth) goto done;
          // A list's first child unless nothing but white space stands before
          // the closing bracket; an object's when a key follows.
          const char* q = next_visible(p);
          const bool first = c == '{' ? q != e && *q == '"' : q == e || *q != ']';
          open[depth++] = Open{static_cast<std::uint32_t>(counts_.size()), c == '{', p};
          counts_.push_back(first ? 1 : 0);
          break;
        }
        case kClose:
          if (depth == 0) goto done;  // the second pass fails here at the latest
          close(open[depth - 1], p - 1);
          --depth;
          // The second pass reads one value; whatever follows it is refused.
          if (depth == 0) goto done;
          break;
        case kComma:
          if (depth != 0) {
            const Open& o = open[depth - 1];
            if (!o.object) {
              ++counts_[o.index];
            } else if (const char* q = next_visible(p); q != e && *q == '"') {
              ++counts_[o.index];
            }
          }
          break;
        case kGoOn:
          break;
      }
    }
  done:
    while (depth != 0) {
      close(open[depth - 1], p);
      --depth;
    }
  }

  // ----------------------------------------------------------- second pass

  std::uint32_t column() const {
    return static_cast<std::uint32_t>(std::min<std::size_t>(i_ - line_start_, kMaxColumn));
  }
  std::string here(std::string_view message) const { return located(message, line_, column()); }
  bool fail(std::string_view message) {
    error_ = here(message);
    return false;
  }
  // Failure located at the byte just read.
  bool fail_next(std::string_view message) {
    if (i_ < s_.size()) ++i_;
    return fail(message);
  }
  // The two passes disagree about the layout. No text gets here; were one
  // to, it would be refused rather than written out of bounds.
  bool fail_layout() { return fail_next("expected value"); }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        if (line_ < kMaxLine) ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  void finish(Node& n, std::size_t begin) {
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(i_);
    n.line_ = line_;
    n.column_ = column();
  }

  // The next container's planned child count, and room for that many
  // children behind it; none when the plan has no room (see fail_layout).
  template <class T>
  bool children(T*& first, std::uint32_t& planned) {
    first = nullptr;
    if (next_count_ >= counts_.size()) return false;
    planned = counts_[next_count_++];
    if (planned == 0) return true;
    const std::size_t bytes = kCountBytes + std::size_t{planned} * sizeof(T);
    if (static_cast<std::size_t>(nodes_end_ - next_node_) < bytes) return false;
    first = reinterpret_cast<T*>(next_node_ + kCountBytes);
    next_node_ += bytes;
    set_count(first, 0);
    return true;
  }
  // The count of children read so far; never above the planned one.
  static void set_count(void* first, std::uint64_t count) {
    std::memcpy(static_cast<std::byte*>(first) - kCountBytes, &count, kCountBytes);
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_] != c) return fail_next("expected ident");
      ++i_;
    }
    return true;
  }

  bool value(Node& n, std::size_t depth) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    const std::size_t begin = i_;
    switch (s_[i_]) {
      case 'n':
        if (!literal("null")) return false;
        n.kind = Kind::Null;
        break;
      case 't':
        if (!literal("true")) return false;
        n.kind = Kind::Bool;
        n.v_.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        n.kind = Kind::Bool;
        n.v_.boolean = false;
        break;
      case '"': {
        ++i_;
        std::string_view text;
        bool decoded = false;
        if (!string(text, decoded)) return false;
        n.kind = Kind::String;
        n.v_.chars = text.data();
        n.decoded_ = decoded;
        break;
      }
      case '[':
        if (!array(n, depth + 1)) return false;
        break;
      case '{':
        if (!object(n, depth + 1)) return false;
        break;
      default:
        if (s_[i_] == '-' || digit(s_[i_])) {
          if (!number(n)) return false;
        } else {
          return fail_next("expected value");
        }
    }
    finish(n, begin);
    return true;
  }

  bool array(Node& n, std::size_t depth) {
    if (depth > kMaxDepth) return fail_next("recursion limit exceeded");
    ++i_;  // '['
    n.kind = Kind::Array;
    Node* items = nullptr;
    std::uint32_t planned = 0;
    if (!children(items, planned)) return fail_layout();
    n.v_.items = items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    std::uint32_t count = 0;
    for (;;) {
      skip_ws();
      if (count == planned) return fail_layout();
      Node* item = new (items + count) Node;
      set_count(items, ++count);
      if (!value(*item, depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return fail_next("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        return true;
      }
      return fail_next("expected `,` or `]`");
    }
  }

  bool object(Node& n, std::size_t depth) {
    if (depth > kMaxDepth) return fail_next("recursion limit exceeded");
    ++i_;  // '{'
    n.kind = Kind::Object;
    Member* members = nullptr;
    std::uint32_t planned = 0;
    if (!children(members, planned)) return fail_layout();
    n.v_.members = members;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::uint32_t count = 0;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') return fail_next("key must be a string");
      ++i_;
      if (count == planned) return fail_layout();
      Member* m = new (members + count) Member;
      set_count(members, ++count);
      bool decoded = false;
      if (!string(m->key, decoded)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') return fail_next("expected `:`");
      ++i_;
      skip_ws();
      if (!value(m->value, depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail_next("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        return true;
      }
      return fail_next("expected `,` or `}`");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const int d = hex_digit(s_[i_]);
      if (d < 0) return fail_next("invalid escape");
      ++i_;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  static std::size_t utf8_length(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

  static char* put_utf8(char* o, std::uint32_t cp) {
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
  }

  // Moves past plain bytes and valid UTF-8 sequences, up to a quote, a
  // backslash, a control character, invalid UTF-8 or the end.
  void skip_plain() {
    const char* const data = s_.data();
    const std::size_t n = s_.size();
    for (;;) {
      while (n - i_ >= 8 && !special_in(data + i_)) i_ += 8;
      while (i_ < n && plain_string_byte(static_cast<unsigned char>(data[i_]))) ++i_;
      if (i_ >= n || static_cast<unsigned char>(data[i_]) < 0x80) return;
      const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(data) + i_, n - i_);
      if (len == 0) return;
      i_ += len;
    }
  }

  // Whether `bytes` more fit in the planned room for decoded texts.
  bool room(const char* o, std::size_t bytes) const { return static_cast<std::size_t>(texts_end_ - o) >= bytes; }

  // Reads the rest of a string whose opening quote is consumed. A text
  // without escapes is a view into the source; one with escapes is decoded
  // into the planned storage, behind its length.
  bool string(std::string_view& out, bool& decoded) {
    const std::size_t start = i_;
    skip_plain();
    char* head = nullptr;
    char* o = nullptr;
    for (;;) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (head == nullptr) {
          out = s_.substr(start, i_ - 1 - start);
          decoded = false;
        } else {
          const auto len = static_cast<std::uint32_t>(o - (head + kLengthBytes));
          std::memcpy(head, &len, kLengthBytes);
          next_text_ = o;
          out = std::string_view(head + kLengthBytes, len);
          decoded = true;
        }
        return true;
      }
      if (c < 0x20) return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) return fail_next("invalid UTF-8");  // skip_plain stops only at a bad sequence
      // A backslash: the text is decoded from here on, after the run before it.
      if (head == nullptr) {
        head = next_text_;
        if (head == nullptr || !room(head, kLengthBytes + (i_ - start))) return fail_layout();
        o = head + kLengthBytes;
        std::memcpy(o, s_.data() + start, i_ - start);
        o += i_ - start;
      }
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      // An escape never decodes to more bytes than it takes in the text, so
      // the planned room holds it; the checks only keep that promise local.
      char simple = 0;
      switch (s_[i_++]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail("lone leading surrogate in hex escape");
            i_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (!room(o, utf8_length(cp))) return fail_layout();
          o = put_utf8(o, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
      if (simple != 0) {
        if (!room(o, 1)) return fail_layout();
        *o++ = simple;
      }
      const std::size_t run = i_;
      skip_plain();
      if (!room(o, i_ - run)) return fail_layout();
      std::memcpy(o, s_.data() + run, i_ - run);
      o += i_ - run;
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && digit(s_[i_])) ++i_;
    return i_ > start;
  }

  bool number(Node& n) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    // Up to 19 digits always fit in 64 bits; longer ones are read apart.
    std::uint64_t magnitude = 0;
    std::size_t count = 0;
    if (s_[i_] == '0') {
      ++i_;
      count = 1;
      if (i_ < s_.size() && digit(s_[i_])) return fail_next("invalid number");
    } else {
      for (; i_ < s_.size() && digit(s_[i_]); ++i_, ++count)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
      if (count == 0) return fail_next("invalid number");
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digits()) return fail_next("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail_next("invalid number");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      if (count > 19) {
        // Only a non-negative integer of 20 digits can still fit.
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (!negative && ec == std::errc() && p == last) {
          n.kind = Kind::Unsigned;
          n.v_.unsigned_ = v;
          return true;
        }
      } else if (!negative) {
        n.kind = Kind::Unsigned;
        n.v_.unsigned_ = magnitude;
        return true;
      } else if (magnitude == 0) {  // "-0" is still the integer zero
        n.kind = Kind::Unsigned;
        n.v_.unsigned_ = 0;
        return true;
      } else if (magnitude <= std::uint64_t{1} << 63) {
        n.kind = Kind::Negative;
        n.v_.negative = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (p != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
      return fail("invalid number");
    if (ec == std::errc::result_out_of_range) {
      // Only a magnitude past the largest double is refused; one below the
      // smallest is zero, as any reader of doubles takes it.
      if (below_one(first, last))
        d = negative ? -0.0 : 0.0;
      else if (out_of_range_ == OutOfRange::Keep)
        d = negative ? -HUGE_VAL : HUGE_VAL;
      else
        return fail("number out of range");
    }
    n.kind = Kind::Float;
    n.v_.floating = d;
    return true;
  }

  std::string_view s_;
  OutOfRange out_of_range_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;

  std::vector<std::uint32_t> counts_;  // children of each container, in the order they open
  std::size_t next_count_ = 0;
  std::size_t node_bytes_ = 0;
  std::size_t text_bytes_ = 0;
  std::byte* next_node_ = nullptr;
  std::byte* nodes_end_ = nullptr;
  char* next_text_ = nullptr;
  char* texts_end_ = nullptr;
};

void Node::copy_from(const Node& other) {
  kind = other.kind;
  line_ = other.line_;
  begin = other.begin;
  end = other.end;
  column_ = other.column_;
  decoded_ = other.decoded_;
  v_ = other.v_;
}

Document::Document(Document&& other) noexcept : storage_(std::move(other.storage_)), source_(other.source_) {
  copy_from(other);
  other.copy_from(Node{});
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    source_ = other.source_;
    copy_from(other);
    other.copy_from(Node{});
  }
  return *this;
}

ReadResult<Document> parse(std::string_view text, OutOfRange out_of_range) {
  // A document's memory is bounded by its length; running short of it is a
  // refusal like any other.
  try {
    return Parser(text, out_of_range).run();
  } catch (const std::bad_alloc&) {
    return ReadError{"out of memory"};
  }
}


// ------------------------------------------------------------------ reading

Status fail_at(const Node& at, std::string_view message) {
  return Status::failure(located(message, at.line(), at.column()));
}

std::string_view kind_name(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Negative:
    case Kind::Unsigned: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Status invalid_type(const Node& at, std::string_view expected) {
  std::string m = "invalid type: ";
  m += kind_name(at);
  m += ", expected ";
  m += expected;
  return fail_at(at, m);
}

Status invalid_value(const Node& at, std::string_view expected) {
  std::string m = "invalid value: ";
  m += kind_name(at);
  m += ", expected ";
  m += expected;
  return fail_at(at, m);
}

Status read_value(const Node& n, std::string& out) {
  if (!n.is_string()) return invalid_type(n, "a string");
  out = n.text();
  return {};
}

Status read_value(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean();
  return {};
}

Status read_value(const Node& n, std::uint32_t& out) {
  if (n.kind == Kind::Unsigned) {
    if (n.unsigned_() > UINT32_MAX) return invalid_value(n, "u32");
    out = static_cast<std::uint32_t>(n.unsigned_());
    return {};
  }
  if (n.kind == Kind::Negative) return invalid_value(n, "u32");
  return invalid_type(n, "u32");
}

Status read_value(const Node& n, std::uint64_t& out) {
  if (n.kind == Kind::Unsigned) {
    out = n.unsigned_();
    return {};
  }
  if (n.kind == Kind::Negative) return invalid_value(n, "u64");
  return invalid_type(n, "u64");
}

Status read_value(const Node& n, std::int64_t& out) {
  if (n.kind == Kind::Negative) {
    out = n.negative();
    return {};
  }
  if (n.kind == Kind::Unsigned) {
    if (n.unsigned_() > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(n, "i64");
    out = static_cast<std::int64_t>(n.unsigned_());
    return {};
  }
  return invalid_type(n, "i64");
}

Status read_value(const Node& n, Value& out) {
  out = to_value(n);
  return {};
}

std::string expected_variants(const std::string_view* names, std::size_t count) {
  if (count == 0) return "no variants";
  std::string out = count == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Status no_variant_matched(const Node& at, std::string_view union_name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += union_name;
  return fail_at(at, m);
}

Fields::~Fields() {
  for (std::size_t k = 0; k < std::min(size_, kInline); ++k) inline_[k].~Entry();
}

Fields& Fields::add(std::string_view key, Presence presence, Reader reader) {
  assert(size_ < 64);
  if (size_ < kInline)
    new (&inline_[size_]) Entry{key, {}, presence, std::move(reader)};
  else
    more_.push_back(Entry{key, {}, presence, std::move(reader)});
  ++size_;
  return *this;
}

Fields& Fields::alias(std::string_view key) {
  assert(size_ != 0);
  at(size_ - 1).alias = key;
  return *this;
}

constexpr std::size_t kEchoedKeyBytes = 128;

Status Fields::read(const Node& object) const {
  if (!object.is_object()) return invalid_type(object, "an object");
  std::uint64_t seen = 0;
  for (const Member& m : object.members()) {
    std::size_t idx = size_;
    for (std::size_t k = 0; k < size_; ++k) {
      const Entry& e = at(k);
      if (e.key == m.key || (!e.alias.empty() && e.alias == m.key)) {
        idx = k;
        break;
      }
    }
    if (idx == size_) {
      if (unknown_ == Unknown::Skip) continue;
      // The key is outside input: echo no more of it than any reply can carry.
      std::string msg = "unknown field `";
      unicode::append_cut(msg, m.key, kEchoedKeyBytes);
      msg += "`, ";
      if (size_ == 0) {
        msg += "there are no fields";
      } else {
        std::vector<std::string_view> names;
        names.reserve(size_);
        for (std::size_t k = 0; k < size_; ++k) names.push_back(at(k).key);
        msg += "expected " + expected_variants(names.data(), names.size());
      }
      return fail_at(m.value, msg);
    }
    std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) {
      std::string msg = "duplicate field `";
      msg += m.key;
      msg += '`';
      return fail_at(m.value, msg);
    }
    seen |= bit;
    if (auto s = at(idx).reader(m.value); !s) return s;
  }
  for (std::size_t k = 0; k < size_; ++k) {
    if (at(k).presence == Presence::Required && !(seen & (std::uint64_t{1} << k))) {
      return fail_at(object, "missing field `" + std::string(at(k).key) + "`");
    }
  }
  return {};
}

Value to_value(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return Value(nullptr);
    case Kind::Bool: return Value(n.boolean());
    case Kind::Negative: return Value(n.negative());
    case Kind::Unsigned: return Value(n.unsigned_());
    case Kind::Float: return Value(n.floating());
    case Kind::String: return Value(std::string(n.text()));
    case Kind::Array: {
      Value a = Value::array();
      const auto items = n.items();
      a.get_ref<Value::array_t&>().reserve(items.size());
      for (const Node& item : items) a.push_back(to_value(item));
      return a;
    }
    case Kind::Object: {
      Value o = Value::object();
      for (const Member& m : n.members()) o[std::string(m.key)] = to_value(m.value);  // last repeat wins
      return o;
    }
  }
  return Value(nullptr);
}

// ------------------------------------------------------------------ writing

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  string(k);
  out_.push_back(':');
  need_comma_ = false;
}

namespace {

// 0: copied as it is; 1: first byte of a non-ASCII sequence; otherwise the
// letter of its short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Writes the escaped text at `o`, which has room for six bytes per byte of
// `s`; the end of what was written. `ok` turns false when a byte that is not
// UTF-8 was left out.
char* escape_into(char* o, std::string_view s, bool& ok) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const char e = kEscape[c];
    if (e == 0) {
      *o++ = static_cast<char>(c);
      ++i;
    } else if (e == 1) {
      const std::size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) {
        ok = false;
        ++i;
        continue;
      }
      std::memcpy(o, p + i, len);
      o += len;
      i += len;
    } else if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      o[0] = '\\';
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = hex[c >> 4];
      o[5] = hex[c & 0xF];
      o += 6;
      ++i;
    } else {
      o[0] = '\\';
      o[1] = e;
      o += 2;
      ++i;
    }
  }
  return o;
}

}  // namespace

std::size_t escaped_length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < n) {
    const char e = kEscape[p[i]];
    if (e == 0) {
      ++length;
      ++i;
    } else if (e == 1) {
      const std::size_t len = utf8_sequence(p + i, n - i);
      length += len;
      i += len == 0 ? 1 : len;
    } else {
      length += e == 'u' ? 6 : 2;
      ++i;
    }
  }
  return length;
}

bool append_escaped(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.resize(start + s.size() * 6);
  bool ok = true;
  char* o = escape_into(out.data() + start, s, ok);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return ok;
}

void Writer::string(std::string_view s) {
  separate();
  // Worst case every byte becomes \u00xx; write through a pointer, then trim.
  const std::size_t start = out_.size();
  out_.resize(start + s.size() * 6 + 2);
  char* o = out_.data() + start;
  *o++ = '"';
  o = escape_into(o, s, ok_);
  *o++ = '"';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::unsigned_(std::uint64_t v) {
  separate();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
  need_comma_ = true;
}

void Writer::signed_(std::int64_t v) {
  separate();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: null(); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_integer: signed_(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: unsigned_(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: raw(v.dump()); return;  // NaN and infinities become null
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
      begin_array();
      for (const Value& item : v) value(item);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
    case Value::value_t::binary: ok_ = false; null(); return;
  }
}

void write_value(Writer& w, const Value& v) { w.value(v); }

void write_as_read(Writer& w, const Document& doc, const Node& n) {
  switch (n.kind) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(n.boolean()); return;
    case Kind::Negative:
    case Kind::Unsigned:
    case Kind::Float: w.raw(doc.source_text(n)); return;
    case Kind::String: w.string(n.text()); return;
    case Kind::Array:
      w.begin_array();
      for (const Node& item : n.items()) write_as_read(w, doc, item);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const Member& m : n.members()) {
        w.key(m.key);
        write_as_read(w, doc, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace zark::json

#include "folded_search.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zark/unicode.hpp"

namespace secure_store::detail {

namespace {

// Plain ASCII folded, with each White_Space character as a space: no other
// byte folds to one.
constexpr auto kAsciiFold = [] {
  std::array<unsigned char, 128> t{};
  for (unsigned b = 0; b < 128; ++b) {
    const bool space = b == ' ' || (b >= '\t' && b <= '\r');
    t[b] = static_cast<unsigned char>(space ? ' ' : b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  }
  return t;
}();

std::size_t utf8_into(char32_t c, unsigned char (&out)[U8_MAX_LENGTH]) {
  int32_t n = 0;
  U8_APPEND_UNSAFE(out, n, static_cast<UChar32>(c));
  return static_cast<std::size_t>(n);
}

// Texts are looked through sixteen bytes at a time (SSE2 on x86-64, NEON on
// ARM): a comparison gives 0xFF in each byte where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

// One bit for each byte of the mask, the first byte's lowest.
unsigned bits_of(Mask16 m) {
#if defined(__SSE2__)
  __m128i v;
  std::memcpy(&v, &m, sizeof v);
  return static_cast<unsigned>(_mm_movemask_epi8(v));
#else
  unsigned out = 0;
  for (int j = 0; j < 16; ++j) out |= (m[j] != 0 ? 1u : 0u) << j;
  return out;
#endif
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(std::string_view s, std::size_t at, std::uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// The character of the JSON escape at `i` (a backslash), `i` moved past
// it; false for an escape the JSON layer refuses.
bool unescape(std::string_view s, std::size_t& i, char32_t& c) {
  if (i + 1 >= s.size()) return false;
  switch (s[i + 1]) {
    case '"': c = U'"'; break;
    case '\\': c = U'\\'; break;
    case '/': c = U'/'; break;
    case 'b': c = U'\b'; break;
    case 'f': c = U'\f'; break;
    case 'n': c = U'\n'; break;
    case 'r': c = U'\r'; break;
    case 't': c = U'\t'; break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(s, i + 2, cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp < 0xD800 || cp > 0xDBFF) {
        c = cp;
        i += 6;
        return true;
      }
      std::uint32_t low = 0;
      if (i + 7 >= s.size() || s[i + 6] != '\\' || s[i + 7] != 'u' || !hex4(s, i + 8, low) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      c = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 12;
      return true;
    }
    default:
      return false;
  }
  i += 2;
  return true;
}

}  // namespace

char32_t fold_char(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

const std::vector<char32_t>& folded_from(char32_t folded) {
  // Made once, from the cased characters: only a letter with a case folds
  // into another character. (Changes_When_Casefolded would not do: it is
  // judged on the decomposed form, and a character whose decomposition is
  // already folded is left out of it.)
  static const auto table = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> out;
    UErrorCode error = U_ZERO_ERROR;
    const USet* changes = u_getBinaryPropertySet(UCHAR_CASED, &error);
    if (U_FAILURE(error)) return out;
    const int32_t ranges = uset_getRangeCount(changes);
    for (int32_t r = 0; r < ranges; ++r) {
      UChar32 first = 0;
      UChar32 last = 0;
      if (uset_getItem(changes, r, &first, &last, nullptr, 0, &error) != 0 || U_FAILURE(error)) continue;
      for (UChar32 c = first; c <= last; ++c) {
        const char32_t f = fold_char(static_cast<char32_t>(c));
        if (f != static_cast<char32_t>(c)) out[f].push_back(static_cast<char32_t>(c));
      }
    }
    return out;
  }();
  static const std::vector<char32_t> none;
  const auto it = table.find(folded);
  return it == table.end() ? none : it->second;
}

namespace {

// The characters whose full lower case (no language's tailoring, out of
// context) is more than one character, worked out once from ICU over the
// cased characters and those that change when lower-cased, in order; and
// the most characters their folded lower case takes per byte of theirs and
// bytes per byte, which bound what the fold of a text can hold.
struct LongerLowers {
  std::vector<LongerLower> entries;
  std::vector<char32_t> parts;  // every character of their folded lower cases
  std::size_t chars_per_byte = 1;
  std::size_t bytes_per_byte = 3;  // an ill-formed byte becomes U+FFFD
};

const LongerLowers& longer_lowers() {
  static const LongerLowers table = [] {
    LongerLowers t;
    std::vector<char32_t> from;
    for (UProperty property : {UCHAR_CASED, UCHAR_CHANGES_WHEN_LOWERCASED}) {
      UErrorCode error = U_ZERO_ERROR;
      const USet* set = u_getBinaryPropertySet(property, &error);
      if (U_FAILURE(error)) continue;
      const int32_t ranges = uset_getRangeCount(set);
      for (int32_t r = 0; r < ranges; ++r) {
        UChar32 first = 0;
        UChar32 last = 0;
        if (uset_getItem(set, r, &first, &last, nullptr, 0, &error) != 0 || U_FAILURE(error)) continue;
        for (UChar32 c = first; c <= last; ++c) from.push_back(static_cast<char32_t>(c));
      }
    }
    std::sort(from.begin(), from.end());
    from.erase(std::unique(from.begin(), from.end()), from.end());
    for (char32_t c : from) {
      UChar in[2];
      int32_t in_length = 0;
      U16_APPEND_UNSAFE(in, in_length, static_cast<UChar32>(c));
      UChar out[16];
      UErrorCode error = U_ZERO_ERROR;
      const int32_t out_length = u_strToLower(out, 16, in, in_length, "", &error);
      if (U_FAILURE(error) || u_countChar32(out, out_length) < 2) continue;
      LongerLower e{c, 0, {}};
      std::size_t bytes = 0;
      for (int32_t k = 0; k < out_length;) {
        UChar32 l = 0;
        U16_NEXT(out, k, out_length, l);
        if (e.length == std::size(e.folded)) break;
        e.folded[e.length++] = fold_char(static_cast<char32_t>(l));
        bytes += static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(e.folded[e.length - 1])));
      }
      const auto own = static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(c)));
      t.chars_per_byte = std::max(t.chars_per_byte, (e.length + own - 1) / own);
      t.bytes_per_byte = std::max(t.bytes_per_byte, (bytes + own - 1) / own);
      t.parts.insert(t.parts.end(), e.folded, e.folded + e.length);
      t.entries.push_back(e);
    }
    std::sort(t.parts.begin(), t.parts.end());
    t.parts.erase(std::unique(t.parts.begin(), t.parts.end()), t.parts.end());
    return t;
  }();
  return table;
}

}  // namespace

const LongerLower* longer_lower(char32_t c) {
  const auto& entries = longer_lowers().entries;
  if (entries.empty() || c < entries.front().c || c > entries.back().c) return nullptr;
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), c, [](const LongerLower& e, char32_t v) { return e.c < v; });
  return it != entries.end() && it->c == c ? &*it : nullptr;
}

bool in_longer_lower(char32_t folded) {
  const auto& parts = longer_lowers().parts;
  return std::binary_search(parts.begin(), parts.end(), folded);
}

namespace {

// What the fold makes of the characters of two and three bytes, worked out
// once from ICU: each one's fold for those of two (0 for white space,
// `kLonger` for one whose lower case is several), and for those of three,
// which runs of 64 fold to themselves, lower to one character and hold no
// white space, whose bytes are then kept as they are.
constexpr char32_t kLonger = 0xFFFFFFFF;

struct FoldTables {
  std::array<char32_t, 0x800 - 0x80> two{};
  std::bitset<0x10000 / 64> same;
};

const FoldTables& fold_tables() {
  static const FoldTables tables = [] {
    FoldTables t;
    for (char32_t c = 0x80; c < 0x800; ++c)
      t.two[c - 0x80] = zark::unicode::is_white_space(c) ? 0 : longer_lower(c) != nullptr ? kLonger : fold_char(c);
    for (char32_t run = 0x800 / 64; run < 0x10000 / 64; ++run) {
      bool same = true;
      for (char32_t c = run * 64; c < (run + 1) * 64 && same; ++c)
        same = fold_char(c) == c && !zark::unicode::is_white_space(c) && longer_lower(c) == nullptr;
      t.same[run] = same;
    }
    return t;
  }();
  return tables;
}

// Writes the fold of a character that is not white space at `o`, as the
// characters of its lower case where that is several; returns the bytes.
std::size_t fold_into(char32_t c, unsigned char* o) {
  if (const LongerLower* l = longer_lower(c)) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < l->length; ++k)
      n += utf8_into(l->folded[k], *reinterpret_cast<unsigned char(*)[U8_MAX_LENGTH]>(o + n));
    return n;
  }
  return utf8_into(fold_char(c), *reinterpret_cast<unsigned char(*)[U8_MAX_LENGTH]>(o));
}

}  // namespace

BytePattern::BytePattern(std::string pattern) : pattern_(std::move(pattern)), border_(pattern_.size() + 1, 0) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = border_[k];
    if (pattern_[i] == pattern_[k]) ++k;
    border_[i + 1] = static_cast<std::uint32_t>(k);
  }
}

std::size_t BytePattern::find_from(std::string_view text, std::size_t from) const {
  const std::size_t m = pattern_.size();
  std::size_t state = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    if (state == m) return i + 1 - m;
  }
  return std::string_view::npos;
}

std::size_t BytePattern::find(std::string_view text) const {
  const std::size_t m = pattern_.size();
  const std::size_t n = text.size();
  if (m == 0) return 0;
  if (n < m) return std::string_view::npos;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* q = reinterpret_cast<const unsigned char*>(pattern_.data());
  if (m == 1) {
    const void* at = std::memchr(p, q[0], n);
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const unsigned char*>(at) - p);
  }
  const std::size_t last = n - m;  // the last place a match can start
  std::size_t compared = 0;
  std::size_t i = 0;
  for (; i + 16 <= last + 1; i += 16) {
    Bytes16 first;
    Bytes16 end;
    std::memcpy(&first, p + i, 16);
    std::memcpy(&end, p + i + m - 1, 16);
    for (unsigned bits = bits_of((first == q[0]) & (end == q[m - 1])); bits != 0; bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
      if (std::memcmp(p + at + 1, q + 1, m - 2) == 0) return at;
      compared += m;
      if (compared > 2 * i + 16 * m) return find_from(text, at + 1);
    }
  }
  return find_from(text, i);
}

// ------------------------------------------------------------ the first look
//
// A match of the folded query is a run of the text's characters, each folding
// to the query's character at its place, with a run of white space where the
// query has a space. The first look finds where the characters of one short
// stretch of the query (an anchor) can stand, by the bytes each way of writing
// them has at fixed distances, sixteen places at a time; only there does it
// read the text, one character at a time, forwards and backwards, and only as
// far as it agrees with the query. Which anchor is cheapest depends on the
// text: each is counted on samples of the texts looked through, and the one
// met least is used.

namespace {

bool is_space_char(char32_t c) { return c < 0x80 ? kAsciiFold[c] == ' ' : zark::unicode::is_white_space(c); }

Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

Bytes16 splat(unsigned char b) {
  Bytes16 v;
  std::memset(&v, b, 16);
  return v;
}

// One unit of the text as the fold reads it: a character folded, white space,
// a quotation mark of the JSON document, or an escape the JSON layer refuses.
enum class Kind : std::uint8_t { Char, Space, Quote, Bad };
struct Unit {
  Kind kind;
  char32_t c;
  std::size_t edge;  // where the next unit begins, in the direction read
  // A character read as several: its folded lower case (`c` is not used).
  const LongerLower* longer = nullptr;
};

Unit classify(char32_t c, std::size_t edge) {
  if (is_space_char(c)) return {Kind::Space, U' ', edge};
  if (const LongerLower* l = longer_lower(c)) return {Kind::Char, 0, edge, l};
  return {Kind::Char, fold_char(c), edge};
}

// Past this many backslashes in a row, where an escape starts is not worked
// out: the place counts as a possible match.
constexpr std::size_t kBackslashRun = 64;

// Whether the backslash at `k` starts an escape: the backslashes of a run
// pair up from its first, so the last one starts an escape when the run is
// odd. -1 when the run is too long to tell.
int starts_escape(const unsigned char* p, std::size_t k) {
  std::size_t run = 1;
  while (run <= k && p[k - run] == '\\') {
    if (++run > kBackslashRun) return -1;
  }
  return static_cast<int>(run % 2);
}

// The bytes of the escape that starts at `k`.
std::size_t escape_length(std::string_view s, std::size_t k) {
  if (k + 1 >= s.size() || s[k + 1] != 'u') return 2;
  std::uint32_t cp = 0;
  if (hex4(s, k + 2, cp) && cp >= 0xD800 && cp <= 0xDBFF && k + 7 < s.size() && s[k + 6] == '\\' && s[k + 7] == 'u')
    return 12;
  return 6;
}

// Whether byte `i` of a JSON document lies inside an escape, where no
// character of the text starts.
bool inside_escape(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t k = i; k-- > 0 && i - k < 12;) {
    if (p[k] != '\\') continue;
    // A backslash that starts no escape is the second of an escaped one,
    // which ends before `i`; one that cannot be told counts as outside.
    if (starts_escape(p, k) != 1) return false;
    return k + escape_length(s, k) > i;
  }
  return false;
}

// The unit that starts at byte `i` (< the size).
template <bool Json>
Unit next_unit(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    if (Json && b == '"') return {Kind::Quote, 0, i + 1};
    if (Json && b == '\\') {
      char32_t c = 0;
      std::size_t k = i;
      if (!unescape(s, k, c)) return {Kind::Bad, 0, i + 1};
      return classify(c, k);
    }
    const unsigned char f = kAsciiFold[b];
    return {f == ' ' ? Kind::Space : Kind::Char, f, i + 1};
  }
  const zark::unicode::Scalar d = zark::unicode::decode(s, i);
  return classify(d.value, i + d.length);  // U+FFFD when ill-formed
}

// The unit that ends at byte `i` (> 0). Read backwards, an ill-formed
// sequence may split otherwise than forwards, but only ever into U+FFFD,
// which no anchored query holds.
template <bool Json>
Unit prev_unit(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if constexpr (Json) {
    if (i >= 2 && p[i - 2] == '\\') {
      const int starts = starts_escape(p, i - 2);
      if (starts < 0) return {Kind::Bad, 0, i};
      if (starts == 1) {
        char32_t c = 0;
        std::size_t k = i - 2;
        if (p[i - 1] == 'u' || !unescape(s, k, c)) return {Kind::Bad, 0, i};
        return classify(c, i - 2);
      }
    }
    if (i >= 6 && p[i - 6] == '\\' && p[i - 5] == 'u') {
      const int starts = starts_escape(p, i - 6);
      if (starts < 0) return {Kind::Bad, 0, i};
      if (starts == 1) {
        std::uint32_t cp = 0;
        if (!hex4(s, i - 4, cp) || (cp >= 0xD800 && cp <= 0xDBFF)) return {Kind::Bad, 0, i};
        if (cp < 0xDC00 || cp > 0xDFFF) return classify(cp, i - 6);
        // The second half of a pair: the first stands just before it.
        char32_t c = 0;
        std::size_t k = i - 12;
        if (i < 12 || p[k] != '\\' || starts_escape(p, k) != 1 || !unescape(s, k, c) || k != i)
          return {Kind::Bad, 0, i};
        return classify(c, i - 12);
      }
    }
    if (p[i - 1] == '"') return {Kind::Quote, 0, i - 1};
    if (p[i - 1] == '\\') return {Kind::Bad, 0, i};  // an escape that runs on past `i`
  }
  if (p[i - 1] < 0x80) {
    const unsigned char f = kAsciiFold[p[i - 1]];
    return {f == ' ' ? Kind::Space : Kind::Char, f, i - 1};
  }
  const zark::unicode::Scalar d = zark::unicode::decode_before(s, i);
  return classify(d.value, i - d.length);
}

// One way of writing a character or a stretch of them, or several ways of
// the same length at once: the bits of each byte that they share (`masks`)
// and those bits (`bytes`); and where each character ends.
struct Form {
  std::string bytes;
  std::string masks;
  std::vector<std::size_t> ends;
};

Form form_of(std::string bytes) {
  Form f;
  f.masks.assign(bytes.size(), '\xFF');
  f.ends.push_back(bytes.size());
  f.bytes = std::move(bytes);
  return f;
}

Form form_of(char32_t c) {
  unsigned char buf[U8_MAX_LENGTH];
  const std::size_t n = utf8_into(c, buf);
  return form_of(std::string(reinterpret_cast<const char*>(buf), n));
}

// Every character whose fold is `c`, `c` first.
std::vector<char32_t> variants_of(char32_t c) {
  std::vector<char32_t> out{c};
  for (char32_t v : folded_from(c))
    if (v != c) out.push_back(v);
  return out;
}

// How `c`, or a character that folds to it, stands in the bytes as itself:
// those of a length as one form, which keeps the bits they share (a
// letter's two cases differ in one bit or few). In JSON a quotation mark or
// a backslash never stands as itself.
std::vector<Form> plain_forms(char32_t c, bool json) {
  std::vector<Form> out;
  for (char32_t v : variants_of(c)) {
    if (json && (v == U'"' || v == U'\\')) continue;
    Form f = form_of(v);
    auto same = std::find_if(out.begin(), out.end(), [&](const Form& g) { return g.bytes.size() == f.bytes.size(); });
    if (same == out.end()) {
      out.push_back(std::move(f));
      continue;
    }
    for (std::size_t k = 0; k < f.bytes.size(); ++k) {
      same->masks[k] = static_cast<char>(same->masks[k] & ~(same->bytes[k] ^ f.bytes[k]));
      same->bytes[k] = static_cast<char>(same->bytes[k] & same->masks[k]);
    }
  }
  return out;
}

Form joined(const Form& a, const Form& b) {
  Form out = a;
  out.bytes += b.bytes;
  out.masks += b.masks;
  for (std::size_t e : b.ends) out.ends.push_back(a.bytes.size() + e);
  return out;
}

// A \u escape of the character, or of both halves of its pair; the letters
// of the code may be capitals.
Form escape_form(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unit = [](std::uint32_t u) {
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
    return out;
  };
  Form f = form_of(c < 0x10000 ? unit(c)
                               : unit(0xD800 + ((c - 0x10000) >> 10)) + unit(0xDC00 + ((c - 0x10000) & 0x3FF)));
  for (std::size_t k = 0; k < f.bytes.size(); ++k)
    if (f.bytes[k] >= 'A' && f.bytes[k] <= 'F') f.masks[k] = '\xDF';
  return f;
}

int bits_set(char mask) { return __builtin_popcount(static_cast<unsigned char>(mask)); }

// The furthest byte a probe tests, from where its form starts: a pair of
// characters of four bytes, or a \u escape of a pair of halves.
constexpr std::size_t kMostReach = 12;

}  // namespace

struct FoldedSearch::Probe {
  struct Test {
    Bytes16 value;
    Bytes16 mask;
    std::size_t offset;
  };
  std::array<Test, 4> tests{};
  std::size_t count = 0;

  void add(const Form& f, std::size_t offset) {
    tests[count++] = {splat(static_cast<unsigned char>(f.bytes[offset])),
                      splat(static_cast<unsigned char>(f.masks[offset])), offset};
  }
  std::size_t reach() const {
    std::size_t out = 0;
    for (std::size_t k = 0; k < count; ++k) out = std::max(out, tests[k].offset + 1);
    return out;
  }
  // Whether each test needs a byte beyond ASCII: none stands in plain ASCII.
  bool beyond_ascii() const {
    for (std::size_t k = 0; k < count; ++k)
      if ((tests[k].value[0] & tests[k].mask[0] & 0x80) != 0) return true;
    return false;
  }
  // Where, among the sixteen places from `p`, the form may start.
  Mask16 at(const unsigned char* p) const {
    auto test = [&](const Test& t) { return (load16(p + t.offset) & t.mask) == t.value; };
    Mask16 m = test(tests[0]);
    for (std::size_t k = 1; k < count; ++k) m &= test(tests[k]);
    return m;
  }

  // Tests of a form as it stands in the bytes, two at most: the last byte of
  // each character, then the bytes that continue one, then the rest; lead
  // bytes, shared by a whole script, tell least, as do bytes whose forms
  // share few bits. Two bytes at a fixed distance already tell much; a
  // rarer anchor is found by sampling.
  static Probe plain(const Form& f) {
    std::vector<std::pair<int, std::size_t>> order;
    for (std::size_t k = 0; k < f.bytes.size(); ++k) {
      const bool last = std::find(f.ends.begin(), f.ends.end(), k + 1) != f.ends.end();
      const bool continues = (static_cast<unsigned char>(f.bytes[k]) & 0xC0) == 0x80;
      const int rank = (last ? 0 : continues ? 1 : 2) + (bits_set(f.masks[k]) < 6 ? 3 : 0);
      order.emplace_back(rank, k);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Probe out;
    for (std::size_t k = 0; k < order.size() && out.count < 2; ++k) out.add(f, order[k].second);
    return out;
  }

  // Tests of the given bytes of a form.
  static Probe of(const Form& f, std::initializer_list<std::size_t> offsets) {
    Probe out;
    for (std::size_t offset : offsets) out.add(f, offset);
    return out;
  }
};

struct FoldedSearch::Anchor {
  std::size_t first = 0;   // its first character's place in the query
  std::size_t length = 0;  // characters
  std::vector<Probe> plain[2];  // as written in plain text, in JSON
  // Whether every plain form tests for a byte beyond ASCII (among its first
  // eight): then none stands where the text is plain ASCII.
  bool beyond_ascii[2] = {};
  // As JSON escapes: of two bytes, and \u escapes, whose backslash and "u"
  // are looked for once for all.
  std::vector<Probe> short_escapes;
  std::vector<Probe> unicode_escapes;
  std::size_t reach[2] = {1, 1};
  double tests[2] = {};  // comparisons of sixteen places

  // Calls `f(i)` for each place in [from, to) where the anchor may start,
  // until it returns true.
  template <bool Json, class F>
  void each(std::string_view s, std::size_t from, std::size_t to, F&& f) const {
    // The usual anchors, up to four forms of up to two tests, with their
    // tests held close.
    switch (layout[Json]) {
      case Layout::OneTest: return run<Json, 1, 1>(s, from, to, f);
      case Layout::OneForm: return run<Json, 1, 2>(s, from, to, f);
      case Layout::TwoForms: return run<Json, 2, 2>(s, from, to, f);
      case Layout::ThreeForms: return run<Json, 3, 2>(s, from, to, f);
      case Layout::FourForms: return run<Json, 4, 2>(s, from, to, f);
      case Layout::Any: break;
    }
    run<Json, 0, 0>(s, from, to, f);
  }

  enum class Layout : std::uint8_t { OneTest, OneForm, TwoForms, ThreeForms, FourForms, Any };
  Layout layout[2] = {Layout::Any, Layout::Any};

  void lay_out(int json) {
    std::size_t tests_each = 0;
    for (const Probe& probe : plain[json]) tests_each = std::max(tests_each, probe.count);
    const std::size_t forms = plain[json].size();
    layout[json] = tests_each == 1 && forms == 1 && plain[json][0].tests[0].offset == 0 ? Layout::OneTest
                   : forms >= 1 && forms <= 4    ? static_cast<Layout>(forms)
                                                 : Layout::Any;
  }

 private:
  // `Forms` plain forms of `Tests` tests each (a form of fewer repeats its
  // last), or any forms when 0.
  template <bool Json, std::size_t Forms, std::size_t Tests, class F>
  void run(std::string_view s, std::size_t from, std::size_t to, F& f) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const bool gated = beyond_ascii[Json];
    // The forms' tests, held in registers.
    Bytes16 value[Forms + 1][Tests + 1] = {};
    Bytes16 mask[Forms + 1][Tests + 1] = {};
    std::size_t offset[Forms + 1][Tests + 1] = {};
    for (std::size_t j = 0; j < Forms; ++j) {
      const Probe& probe = plain[Json][j];
      for (std::size_t k = 0; k < Tests; ++k) {
        const Probe::Test& t = probe.tests[std::min(k, probe.count - 1)];
        value[j][k] = t.value;
        mask[j][k] = t.mask;
        offset[j][k] = t.offset;
      }
    }
    auto plain_at = [&](const unsigned char* q) __attribute__((always_inline)) {
      Mask16 m{};
      if constexpr (Forms == 1 && Tests == 1) {
        // A character of one byte, tested where it stands.
        m = (load16(q) & mask[0][0]) == value[0][0];
      } else if constexpr (Forms > 0) {
#pragma GCC unroll 4
        for (std::size_t j = 0; j < Forms; ++j) {
          Mask16 form = (load16(q + offset[j][0]) & mask[j][0]) == value[j][0];
          if constexpr (Tests > 1) form &= (load16(q + offset[j][1]) & mask[j][1]) == value[j][1];
          m |= form;
        }
      } else {
        for (const Probe& probe : plain[Json]) m |= probe.at(q);
      }
      return m;
    };
    // Whether a byte beyond ASCII stands among the bytes the plain forms'
    // tests read for the `k` places from `q`.
    auto beyond = [&](const unsigned char* q, std::size_t k) __attribute__((always_inline)) {
      Bytes16 v = load16(q + k - 16) | load16(q + k - 8);
      for (std::size_t j = 0; j + 16 < k; j += 16) v |= load16(q + j);
      return bits_of(v >= 0x80) != 0;
    };
    // Where among sixteen places from `q` an escape starts that may write
    // the anchor: where a backslash stands, or, where only a \u escape may,
    // where "\u" does, so that the line breaks of code and lists cost no
    // second look.
    const bool short_too = !short_escapes.empty();
    auto escape_starts = [&](const unsigned char* q) __attribute__((always_inline)) {
      const Mask16 backslash = load16(q) == '\\';
      return short_too ? backslash : backslash & (load16(q + 1) == 'u');
    };
    // The places among sixteen from `q` where an escape may write the
    // anchor, `starts` where one may start.
    auto escaped_at = [&](const unsigned char* q, Mask16 starts) {
      Mask16 m{};
      for (const Probe& probe : short_escapes) m |= probe.at(q);
      const Mask16 u = short_too ? starts & (load16(q + 1) == 'u') : starts;
      if (bits_of(u) != 0)
        for (const Probe& probe : unicode_escapes) m |= u & probe.at(q);
      return m;
    };
    // Blocks of sixteen places from `q` (at most four), the first `count`
    // places of which are wanted; true when `f` ended the walk.
    auto blocks = [&](const unsigned char* q, std::size_t at, std::size_t blocks_of, std::size_t count)
                      __attribute__((always_inline)) {
      Mask16 found[4];
      Mask16 escapes[4];
      Mask16 any{};
      const bool plain_here = !gated || beyond(q, 16 * blocks_of);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < blocks_of; ++k) {
        found[k] = plain_here ? plain_at(q + 16 * k) : Mask16{};
        if constexpr (Json) escapes[k] = escape_starts(q + 16 * k);
        any |= found[k] | (Json ? escapes[k] : Mask16{});
      }
      if (bits_of(any) == 0) return false;
      for (std::size_t k = 0; k < blocks_of; ++k) {
        Mask16 m = found[k];
        if (Json && bits_of(escapes[k]) != 0) m |= escaped_at(q + 16 * k, escapes[k]);
        unsigned bits = bits_of(m);
        if (count < 16 * (k + 1)) bits &= (1u << (count - 16 * k)) - 1;
        for (; bits != 0; bits &= bits - 1)
          if (f(at + 16 * k + static_cast<std::size_t>(__builtin_ctz(bits)))) return true;
        if (count <= 16 * (k + 1)) break;
      }
      return false;
    };
    // The tests read past a place: a block is looked at in the text while
    // all it reads lies there, the last ones in a copy of the text's last
    // bytes padded with zeros.
    const std::size_t reads = std::max<std::size_t>(reach[Json], 9) + 15;
    std::size_t base = from;
    for (; to - base >= 64 && base + 48 + reads <= n; base += 64)
      if (blocks(p + base, base, 4, 64)) return;
    for (; base < to && base + reads <= n; base += 16)
      if (blocks(p + base, base, 1, std::min<std::size_t>(16, to - base))) return;
    if (base >= to) return;
    alignas(16) unsigned char tail[64] = {};
    // What is left is shorter than `reads`, so its copy starts in the first
    // 32 bytes; a block from there reads as far as a block of the text.
    static_assert(sizeof tail >= 32 + 15 + std::max<std::size_t>(kMostReach, 9));
    const std::size_t start = n >= 32 ? n - 32 : 0;
    if (n >= 32) {
      std::memcpy(tail, p + start, 32);
    } else {
      std::memcpy(tail, p, n);
    }
    for (std::size_t k = base; k < to; k += 16)
      if (blocks(tail + (k - start), k, 1, std::min<std::size_t>(16, to - k))) return;
  }
};

namespace {

// Anchors with more ways of being written than this are not used.
constexpr std::size_t kMostForms = 16;
// Anchors counted on samples.
constexpr std::size_t kMostAnchors = 32;
// A round of sampling takes this much text, at most this much of one text;
// the next round starts once looking through the texts has cost this many
// times what the round did.
constexpr std::size_t kSampleRound = 4096;
constexpr std::size_t kSampleWindow = 1024;
constexpr std::size_t kSampleGap = 256;
// What a candidate costs to check: in bytes read, beside the bytes its check
// walks, and in comparisons of sixteen places, to set anchors side by side.
constexpr std::size_t kCandidateCost = 16;
constexpr double kCandidateTests = 40;

}  // namespace

FoldedSearch::FoldedSearch(std::string_view lowered) : pattern_([&] {
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(lowered, i);
    unsigned char buf[U8_MAX_LENGTH];
    out.append(reinterpret_cast<const char*>(buf), utf8_into(fold_char(c.value), buf));
    i += c.length;
  }
  return out;
}()) {
  for (std::size_t i = 0; i < pattern_.bytes().size();) {
    const zark::unicode::Scalar c = zark::unicode::decode(pattern_.bytes(), i);
    query_.push_back(is_space_char(c.value) ? U' ' : c.value);
    i += c.length;
  }
  // Any ill-formed byte reads as U+FFFD, and backwards it may read as
  // several: such a query is looked for in the whole folded text.
  if (query_.find(U'\uFFFD') != std::u32string::npos) return;

  auto make = [&](std::size_t first, std::size_t length) {
    Anchor a;
    a.first = first;
    a.length = length;
    for (int json = 0; json < 2; ++json) {
      std::vector<Form> forms = plain_forms(query_[first], json != 0);
      for (std::size_t k = 1; k < length; ++k) {
        std::vector<Form> longer;
        for (const Form& f : forms)
          for (const Form& g : plain_forms(query_[first + k], json != 0)) longer.push_back(joined(f, g));
        forms = std::move(longer);
      }
      if (forms.size() > kMostForms) return;
      a.beyond_ascii[json] = true;
      for (const Form& f : forms) {
        a.plain[json].push_back(Probe::plain(f));
        a.beyond_ascii[json] &= a.plain[json].back().beyond_ascii();
        a.reach[json] = std::max(a.reach[json], a.plain[json].back().reach());
        a.tests[json] += static_cast<double>(a.plain[json].back().count);
      }
      // ASCII is told by the eight bytes past the places too.
      if (a.beyond_ascii[json]) a.reach[json] = std::max<std::size_t>(a.reach[json], 9);
      a.lay_out(json);
    }
    for (std::size_t k = 0; k < length; ++k) {
      for (char32_t v : variants_of(query_[first + k])) {
        if (v == U'"' || v == U'\\' || v == U'/' || v == U'\b')
          a.short_escapes.push_back(Probe::of(form_of(std::string{'\\', v == U'\b' ? 'b' : static_cast<char>(v)}), {0, 1}));
        // The last digits of the code (of both halves of a pair).
        const Form f = escape_form(v);
        a.unicode_escapes.push_back(v < 0x10000 ? Probe::of(f, {3, 4, 5}) : Probe::of(f, {5, 10, 11}));
      }
    }
    // Escapes are looked for only where a backslash is.
    for (const auto* probes : {&a.short_escapes, &a.unicode_escapes}) {
      for (const Probe& probe : *probes) {
        a.reach[1] = std::max(a.reach[1], probe.reach());
        a.tests[1] += static_cast<double>(probe.count) / 4;
      }
    }
    anchors_.push_back(std::move(a));
  };
  // Single characters and pairs of them next to each other, each once: a
  // rare letter alone costs least to look for, a pair where every letter is
  // common.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  for (const std::size_t length : {std::size_t{1}, std::size_t{2}}) {
    for (std::size_t j = 0; j + length <= query_.size(); ++j) {
      // A stretch is looked for where its characters stand as themselves;
      // one that a character read as several may write (the i of a capital
      // I with a dot) is left to the others, or to the whole fold.
      bool spaced = false;
      for (std::size_t k = j; k < j + length; ++k) spaced |= query_[k] == U' ' || in_longer_lower(query_[k]);
      bool seen = false;
      for (const auto& [other, other_length] : stretches)
        seen |= other_length == length && query_.compare(other, length, query_, j, length) == 0;
      if (!spaced && !seen) stretches.emplace_back(j, length);
    }
  }
  // Spread over the query where there are many.
  const std::size_t step = (stretches.size() + kMostAnchors - 1) / kMostAnchors;
  for (std::size_t k = 0; k < stretches.size(); k += std::max<std::size_t>(step, 1))
    make(stretches[k].first, stretches[k].second);
  for (Choice& c : choice_) {
    c.hits.assign(anchors_.size(), 0);
    c.bytes.assign(anchors_.size(), 0);
  }
  for (int json = 0; json < 2; ++json) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < anchors_.size(); ++k)
      if (anchors_[k].tests[json] < anchors_[best].tests[json]) best = k;
    choice_[json].current = best;
  }
}

FoldedSearch::~FoldedSearch() = default;

// Whether a match can stand with the query's character `index` at byte `at`:
// the text is read from there forwards and backwards, one unit at a time, as
// far as it agrees with the query.
template <bool Json>
FoldedSearch::Verdict FoldedSearch::verify(std::string_view s, std::size_t at, std::size_t index) {
  std::size_t pos = at;
  Verdict out = walk<Json, true>(s, pos, index);
  walked_ += pos - at + kCandidateCost;
  if (out != Verdict::Yes) return out;
  pos = at;
  out = walk<Json, false>(s, pos, index);
  walked_ += at - pos;
  return out;
}

// Reads the text from `pos` on (`Forwards`) against the query's characters
// from `index` on, or back from it against those before `index`; `pos` ends
// where the reading did.
template <bool Json, bool Forwards>
FoldedSearch::Verdict FoldedSearch::walk(std::string_view s, std::size_t& pos, std::size_t index) const {
  const std::size_t end = Forwards ? s.size() : 0;
  const std::size_t count = Forwards ? query_.size() - index : index;
  auto step = [&](std::size_t from) { return Forwards ? next_unit<Json>(s, from) : prev_unit<Json>(s, from); };
  auto wanted = [&](std::size_t j) { return query_[Forwards ? index + j : index - 1 - j]; };
  for (std::size_t j = 0; j < count; ++j) {
    const char32_t want = wanted(j);
    if (pos == end) return Verdict::No;
    Unit u = step(pos);
    if (u.kind == Kind::Bad) return Verdict::Unsure;
    if (want != U' ') {
      if (u.kind != Kind::Char) return Verdict::No;
      if (u.longer == nullptr) {
        if (u.c != want) return Verdict::No;
      } else {
        // Each of the characters it lowers to, in the order read; a match
        // may end (or, read backwards, begin) among them.
        const std::size_t n = u.longer->length;
        for (std::size_t k = 0; k < n; ++k, ++j) {
          if (j == count) return Verdict::Yes;
          if (u.longer->folded[Forwards ? k : n - 1 - k] != wanted(j)) return Verdict::No;
        }
        --j;
      }
      pos = u.edge;
      continue;
    }
    // A space of the query is a run of white space in the text.
    if (u.kind != Kind::Space) return Verdict::No;
    while (u.kind == Kind::Space && (pos = u.edge) != end) u = step(pos);
  }
  return Verdict::Yes;
}

// Counts every anchor on a window of the text, in rounds of a few kilobytes
// a few hundred kilobytes apart.
template <bool Json>
void FoldedSearch::sample(std::string_view s) {
  Choice& c = choice_[Json];
  if (c.sampled == 0) {
    // A new round: what was counted long ago counts for less.
    for (double& h : c.hits) h /= 2;
    for (double& b : c.bytes) b /= 2;
  }
  const std::size_t w = std::min(s.size(), kSampleWindow);
  const std::size_t from = (s.size() - w) / 2;
  for (std::size_t k = 0; k < anchors_.size(); ++k) {
    std::size_t hits = 0;
    anchors_[k].each<Json>(s, from, from + w, [&](std::size_t) {
      ++hits;
      return false;
    });
    c.hits[k] += static_cast<double>(hits);
    c.bytes[k] += static_cast<double>(w);
  }
  c.sampled += w;
  if (c.sampled >= kSampleRound) {
    c.sampled = 0;
    c.until_sample = kSampleGap * kSampleRound * anchors_.size();
  }
  choose<Json>();
}

// The anchor that costs least: its comparisons, and the candidates it meets,
// each a few bytes' reading.
template <bool Json>
void FoldedSearch::choose() {
  Choice& c = choice_[Json];
  c.bytes[c.current] += static_cast<double>(c.unseen);
  c.unseen = 0;
  auto cost = [&](std::size_t k) {
    return anchors_[k].tests[Json] / 16 + kCandidateTests * (c.hits[k] + 0.5) / (c.bytes[k] + 64);
  };
  for (std::size_t k = 0; k < anchors_.size(); ++k)
    if (cost(k) < cost(c.current)) c.current = k;
}

template <bool Json>
bool FoldedSearch::scan(std::string_view s) {
  if (query_.empty()) return true;
  // No byte reads as more characters than this: a text too short to hold
  // the query is not looked through.
  if (s.size() * longer_lowers().chars_per_byte < query_.size()) return false;
  if (anchors_.empty()) return fold_and_find<Json>(s);
  Choice& choice = choice_[Json];
  if (choice.until_sample > s.size()) {
    choice.until_sample -= s.size();
  } else if (anchors_.size() > 1) {
    choice.until_sample = 0;
    sample<Json>(s);
  }
  const Anchor& a = anchors_[choice.current];
  walked_ = 0;
  // Checking candidates stops once it has cost about a read of the text, or
  // an eighth of a long one and a little more: folding the text whole then
  // costs a few looks at each byte.
  const std::size_t budget = std::min(s.size(), s.size() / 8 + 512);
  std::size_t candidates = 0;
  Verdict found = Verdict::No;
  bool too_many = false;
  a.each<Json>(s, 0, s.size(), [&](std::size_t i) {
    ++candidates;
    if (Json && inside_escape(s, i)) return false;
    if (Json && s[i] == '\\') {
      // An escape may write any character of the anchor.
      for (std::size_t k = a.first; k < a.first + a.length && found == Verdict::No; ++k) found = verify<Json>(s, i, k);
    } else {
      found = verify<Json>(s, i, a.first);
    }
    too_many = walked_ > budget;
    return found != Verdict::No || too_many;
  });
  // Only a candidate makes the anchor in use cost more than it did.
  choice.unseen += s.size();
  if (candidates > 0 && anchors_.size() > 1) {
    choice.hits[choice.current] += static_cast<double>(candidates);
    choose<Json>();
  }
  if (found != Verdict::No) return true;
  // Candidates too many to check one by one: the text is folded whole, which
  // costs a few looks at each byte however repetitive it is.
  if (too_many) return fold_and_find<Json>(s);
  return false;
}

// The folded form of the text, into `room_`: each White_Space run as one
// space, each other character folded, and in JSON escapes decoded and each
// quotation mark of the document as 0xFF, which no pattern holds. False when
// the JSON holds an escape its layer refuses.
template <bool Json>
bool FoldedSearch::fold(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // No byte becomes more than three (an ill-formed one becomes U+FFFD), or
  // than a character read as several makes of each of its bytes.
  const std::size_t need = longer_lowers().bytes_per_byte * n + 16;
  if (room_size_ < need) {
    room_size_ = std::max(need, 2 * room_size_);
    room_ = std::make_unique_for_overwrite<unsigned char[]>(room_size_);
  }
  unsigned char* const begin = room_.get();
  unsigned char* o = begin;
  const FoldTables& tables = fold_tables();
  bool gap = false;  // the last character was white space
  while (i < n) {
    if (i + 16 <= n) {
      // The plain ASCII bytes of the next sixteen at once, while no white
      // space among them is dropped; all sixteen are written, the room has
      // space for them.
      Bytes16 v;
      std::memcpy(&v, p + i, 16);
      Mask16 special = v >= 0x80;
      if constexpr (Json) special |= (v == '\\') | (v == '"');
      const unsigned specials = bits_of(special);
      const unsigned plain = specials == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(specials));
      if (plain > 0) {
        const Mask16 space = (v == ' ') | ((v >= '\t') & (v <= '\r'));
        const unsigned spaces = bits_of(space) & ((1u << plain) - 1);
        if ((spaces & ((spaces << 1) | (gap ? 1u : 0u))) == 0) {
          const Mask16 upper = (v >= 'A') & (v <= 'Z');
          v |= reinterpret_cast<const Bytes16&>(upper) & 0x20;
          v = (v & ~reinterpret_cast<const Bytes16&>(space)) | (reinterpret_cast<const Bytes16&>(space) & ' ');
          std::memcpy(o, &v, 16);
          o += plain;
          gap = ((spaces >> (plain - 1)) & 1u) != 0;
          i += plain;
          continue;
        }
      }
    }
    const unsigned char b = p[i];
    char32_t c = 0;
    if (b < 0x80 && !(Json && (b == '\\' || b == '"'))) {
      ++i;
      const unsigned char f = kAsciiFold[b];
      if (f == ' ' && gap) continue;
      gap = f == ' ';
      *o++ = f;
      continue;
    }
    if (Json && b == '"') {
      ++i;
      gap = false;
      *o++ = 0xFF;
      continue;
    }
    if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      const char32_t f = tables.two[c - 0x80];
      i += 2;
      if (f == 0) {
        if (!gap) *o++ = ' ';
        gap = true;
      } else if (f == kLonger) {
        gap = false;
        o += fold_into(c, o);
      } else {
        gap = false;
        o += utf8_into(f, *reinterpret_cast<unsigned char(*)[U8_MAX_LENGTH]>(o));
      }
      continue;
    }
    if (b >= 0xE0 && b < 0xF0 && i + 2 < n && (p[i + 2] & 0xC0) == 0x80 &&
        p[i + 1] >= (b == 0xE0 ? 0xA0 : 0x80) && p[i + 1] <= (b == 0xED ? 0x9F : 0xBF) &&
        tables.same[((b & 0x0Fu) << 6) | (p[i + 1] & 0x3Fu)]) {
      std::memcpy(o, p + i, 3);
      o += 3;
      i += 3;
      gap = false;
      continue;
    }
    if (Json && b == '\\') {
      if (!unescape(s, i, c)) return false;
    } else {
      const zark::unicode::Scalar d = zark::unicode::decode(s, i);
      i += d.length;
      c = d.value;  // U+FFFD when ill-formed, which is not white space
    }
    if (c < 0x80 ? kAsciiFold[c] == ' ' : zark::unicode::is_white_space(c)) {
      if (gap) continue;
      gap = true;
      *o++ = ' ';
      continue;
    }
    gap = false;
    o += fold_into(c, o);
  }
  folded_size_ = static_cast<std::size_t>(o - begin);
  return true;
}

template <bool Json>
bool FoldedSearch::fold_and_find(std::string_view s) {
  if (!fold<Json>(s)) return true;
  return pattern_.find(std::string_view(reinterpret_cast<const char*>(room_.get()), folded_size_)) !=
         std::string_view::npos;
}

bool FoldedSearch::in_text(std::string_view text) { return scan<false>(text); }

bool FoldedSearch::in_json(std::string_view payload) { return scan<true>(payload); }

}  // namespace secure_store::detail

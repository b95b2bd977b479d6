#include "folded_search.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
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
  if (pattern_.bytes().empty()) return;
  const char32_t first = zark::unicode::decode(pattern_.bytes(), 0).value;
  if (first == 0xFFFD) {
    // Any ill-formed byte reads as U+FFFD.
    any_lead_ = true;
    return;
  }
  std::vector<unsigned char> starts;
  auto add = [&](char32_t c) {
    unsigned char buf[U8_MAX_LENGTH];
    utf8_into(c, buf);
    if (std::find(starts.begin(), starts.end(), buf[0]) == starts.end()) starts.push_back(buf[0]);
  };
  add(first);
  for (char32_t c : folded_from(first)) add(c);
  if (starts.size() > std::size(starts_)) {
    any_lead_ = true;
    starts.erase(std::remove_if(starts.begin(), starts.end(), [](unsigned char b) { return b >= 0x80; }),
                 starts.end());
  }
  start_count_ = starts.size();
  std::copy(starts.begin(), starts.end(), starts_);
  for (std::size_t j = 0; j < 4; ++j) std::memset(starts16_[j], starts_[j < start_count_ ? j : 0], 16);
}

// The first byte at or after `i` where a match may start, or the end. In
// JSON, an escape of one letter whose character cannot start a match is
// passed over with its letter.
template <bool Json>
std::size_t FoldedSearch::next_candidate(std::string_view s, std::size_t i) const {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto first = static_cast<unsigned char>(pattern_.bytes()[0]);
  // Up to four start bytes are compared at once; more, one by one.
  const bool few = start_count_ <= 4;
  const bool two = start_count_ <= 2;  // a letter's two cases, most often
  Bytes16 want[4];
  std::memcpy(want, starts16_, sizeof want);
  auto mask = [&](Bytes16 v) {
    Mask16 m;
    if (two) {
      m = (v == want[0]) | (v == want[1]);
    } else if (few) {
      m = (v == want[0]) | (v == want[1]) | (v == want[2]) | (v == want[3]);
    } else {
      m = Mask16{};
      for (std::size_t j = 0; j < start_count_; ++j) m |= v == starts_[j];
    }
    if (any_lead_) m |= v >= 0x80;
    if constexpr (Json) m |= v == '\\';
    return m;
  };
  auto candidates = [&](Bytes16 v) { return bits_of(mask(v)); };
  int quiet = 0;  // blocks in a row without a place to start
  while (i < n) {
    // Most texts hold no place to start: where none came for a while, they
    // are passed over 64 bytes at a time.
    for (; few && quiet >= 2 && i + 128 <= n; i += 64) {
      Bytes16 v[4];
      std::memcpy(v, p + i, 64);
      if (bits_of(mask(v[0]) | mask(v[1]) | mask(v[2]) | mask(v[3])) != 0) {
        quiet = 0;
        break;
      }
    }
    const std::size_t k = std::min<std::size_t>(16, n - i);
    unsigned bits;
    if (k == 16) {
      Bytes16 v;
      std::memcpy(&v, p + i, 16);
      bits = candidates(v);
      if (bits == 0) {
        ++quiet;
        i += 16;
        continue;
      }
      quiet = 0;
    } else if (n >= 16) {
      // The last sixteen bytes, of which those before `i` were looked at.
      Bytes16 v;
      std::memcpy(&v, p + n - 16, 16);
      bits = candidates(v) >> (16 - k);
    } else {
      Bytes16 v{};
      std::memcpy(&v, p + i, k);
      bits = candidates(v) & ((1u << k) - 1);
    }
    while (bits != 0) {
      const auto off = static_cast<std::size_t>(__builtin_ctz(bits));
      const std::size_t at = i + off;
      if (!Json || p[at] != '\\' || at + 1 == n) return at;
      unsigned char c = 0;
      switch (p[at + 1]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': case 'n': case 'r': case 't': c = ' '; break;  // white space
        default: return at;
      }
      if (c == first) return at;
      if (off == 15) {
        bits = 0;
        i = at + 2 - 16;  // the next block starts after the escape
        break;
      }
      bits &= ~(3u << off);
    }
    i += k;
  }
  return n;
}

// The folded form of the text from byte `i` on, into `room_`: each White_Space
// run as one space, each other character folded, and in JSON escapes decoded
// and each quotation mark of the document as 0xFF, which no pattern holds.
// False when the JSON holds an escape its layer refuses.
template <bool Json>
bool FoldedSearch::fold_rest(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // No byte becomes more than three: an ill-formed one becomes U+FFFD.
  const std::size_t need = 3 * (n - i) + 16;
  if (room_size_ < need) {
    room_size_ = std::max(need, 2 * room_size_);
    room_ = std::make_unique_for_overwrite<unsigned char[]>(room_size_);
  }
  unsigned char* const begin = room_.get();
  unsigned char* o = begin;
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
    o += utf8_into(fold_char(c), *reinterpret_cast<unsigned char(*)[U8_MAX_LENGTH]>(o));
  }
  folded_size_ = static_cast<std::size_t>(o - begin);
  return true;
}

// Where no match may start, the bytes are passed over sixteen at a time; the
// rest of the text is folded from the first place one may, and looked
// through once.
template <bool Json>
bool FoldedSearch::scan(std::string_view s) {
  if (pattern_.bytes().empty()) return true;
  const std::size_t i = next_candidate<Json>(s, 0);
  if (i == s.size()) return false;
  if (!fold_rest<Json>(s, i)) return true;
  return pattern_.find(std::string_view(reinterpret_cast<const char*>(room_.get()), folded_size_)) !=
         std::string_view::npos;
}

bool FoldedSearch::in_text(std::string_view text) { return scan<false>(text); }

bool FoldedSearch::in_json(std::string_view payload) { return scan<true>(payload); }

}  // namespace secure_store::detail

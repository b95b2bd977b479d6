#include "zark/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zark::unicode {

namespace {

// Offsets stay std::size_t throughout: ICU's 32-bit offsets would wrap on a
// text past 2 GiB and read it as empty.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

Scalar decode(std::string_view s, std::size_t at) {
  const std::uint8_t* p = bytes(s);
  std::size_t i = at;
  UChar32 c;
  U8_NEXT(p, i, s.size(), c);
  if (c < 0) return {U'\uFFFD', i - at, false};
  return {static_cast<char32_t>(c), i - at, true};
}

Scalar decode_before(std::string_view s, std::size_t end) {
  // A character is at most four bytes, so a window of four is enough for
  // ICU's backward step and keeps its offsets small.
  const std::size_t from = end - std::min<std::size_t>(end, 4);
  auto i = static_cast<std::int32_t>(end - from);
  const std::int32_t last = i;
  UChar32 c;
  U8_PREV(bytes(s) + from, 0, i, c);
  const auto length = static_cast<std::size_t>(last - i);
  if (c < 0) return {U'\uFFFD', length, false};
  return {static_cast<char32_t>(c), length, true};
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Scalar c = decode(s, i);
    if (!c.valid || !is_white_space(c.value)) break;
    i += c.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0) {
    const Scalar c = decode_before(s, i);
    if (!c.valid || !is_white_space(c.value)) break;
    i -= c.length;
  }
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_nonblank(std::string_view s) { return !trim_start(s).empty(); }

bool is_valid_utf8(std::string_view s) {
  const std::uint8_t* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Scalar c = decode(s, i);
    if (c.valid)
      out.append(s.substr(i, c.length));
    else
      out.append("\xEF\xBF\xBD");
    i += c.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).length) ++count;
  return count;
}

std::string_view prefix_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < s.size(); ++k) i += decode(s, i).length;
  return s.substr(0, i);
}

std::string_view prefix_bytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // Step back over at most three continuation bytes to where the character
  // that straddles the limit would begin; cut there only if it really
  // reaches past the limit.
  std::size_t start = limit;
  for (int k = 0; k < 3 && start > 0 && U8_IS_TRAIL(static_cast<std::uint8_t>(s[start])); ++k) --start;
  return start + decode(s, start).length > limit ? s.substr(0, start) : s.substr(0, limit);
}

void append_cut(std::string& out, std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) {
    out += s;
    return;
  }
  out += prefix_bytes(s, max_bytes);
  out += "...";
}

}  // namespace zark::unicode

#include "zark/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zark::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return s.substr(static_cast<std::size_t>(at));
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(s.size());
  while (i > 0) {
    int32_t at = i;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return s.substr(0, static_cast<std::size_t>(at));
  }
  return s.substr(0, 0);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_nonblank(std::string_view s) { return !trim_start(s).empty(); }

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    ++count;
  }
  return count;
}

void append_cut(std::string& out, std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) {
    out += s;
    return;
  }
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  out += s.substr(0, end);
  out += "...";
}

}  // namespace zark::unicode

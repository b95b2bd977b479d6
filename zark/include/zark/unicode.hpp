// Unicode helpers over UTF-8 text. White space is the Unicode White_Space
// property; lengths in characters count Unicode scalar values. Every module
// reads UTF-8 through these: well-formed means no overlongs, surrogates or
// values past U+10FFFF, and NUL is a character like any other. An ill-formed
// sequence is read as U+FFFD over its longest start that could have begun a
// character (at least one byte), the rule Unicode recommends for substitution.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zark::unicode {

bool is_white_space(char32_t c);
// Removes White_Space characters from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Something other than white space remains after trimming.
bool is_nonblank(std::string_view s);
// Well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Number of scalar values; an ill-formed sequence counts as one.
std::size_t scalar_count(std::string_view s);
// Appends `s` to `out`; past `max_bytes` it is cut at a character boundary
// and marked with "...", so that an error text echoing outside input stays
// small whatever the input was.
void append_cut(std::string& out, std::string_view s, std::size_t max_bytes);

// One character of UTF-8 text.
struct Scalar {
  char32_t value;      // U+FFFD when the bytes are ill-formed
  std::size_t length;  // its bytes; for ill-formed bytes, the part read as one U+FFFD
  bool valid;
};
// The character that starts at byte `at`; `at` < `s.size()`.
Scalar decode(std::string_view s, std::size_t at);
// The character that ends just before byte `end`; 0 < `end` <= `s.size()`.
Scalar decode_before(std::string_view s, std::size_t end);

// Whether `s` is well-formed and every character passes `accept`.
template <class Accept>
bool all_scalars(std::string_view s, Accept&& accept) {
  for (std::size_t i = 0; i < s.size();) {
    const Scalar c = decode(s, i);
    if (!c.valid || !accept(c.value)) return false;
    i += c.length;
  }
  return true;
}

// The first `count` characters of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t count);
// The longest prefix of at most `limit` bytes that does not end inside a
// well-formed character.
std::string_view prefix_bytes(std::string_view s, std::size_t limit);

}  // namespace zark::unicode

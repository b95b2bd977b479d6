// Unicode helpers over UTF-8 text. White space is the Unicode White_Space
// property; lengths in characters count Unicode scalar values.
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
// Well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Number of scalar values; an invalid byte counts as one.
std::size_t scalar_count(std::string_view s);
// Appends `s` to `out`; past `max_bytes` it is cut at a character boundary
// and marked with "...", so that an error text echoing outside input stays
// small whatever the input was.
void append_cut(std::string& out, std::string_view s, std::size_t max_bytes);

}  // namespace zark::unicode

// The one rule for a line of at most N bytes: N counts the line's text, not
// its ending, and a line ends at LF with or without a CR before it. So a
// reader holds at most N + 1 bytes of a line whose LF has not come (the
// text and a CR that may begin its CR LF), and both endings measure the
// same line.
#pragma once

#include <cstddef>
#include <string_view>

namespace line_limit {

// The most bytes of a line without its LF that can still become a line.
constexpr std::size_t pending_at_most(std::size_t limit) { return limit + 1; }

// The line's text: `line` without its LF or CR LF (a last line may have
// neither).
constexpr std::string_view text_of(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Whether the bytes of a line whose LF has not come yet can still end as a
// line of at most `limit` bytes.
constexpr bool may_still_fit(std::string_view pending, std::size_t limit) {
  return pending.size() <= limit || (pending.size() == limit + 1 && pending.back() == '\r');
}

// Whether a whole line (with its ending, if any) is within `limit`.
constexpr bool fits(std::string_view line, std::size_t limit) { return text_of(line).size() <= limit; }

}  // namespace line_limit

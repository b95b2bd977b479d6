// Applies one unified diff to one file's bytes, the way the file-change guard
// predicts what a runtime edit will leave behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unified_diff {

inline constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;  // input, diff and result
inline constexpr std::size_t kMaxHunks = 4096;

// The result of applying `diff` to `original`; none when either is too large,
// the diff names more than one file or does not parse, a hunk fits nowhere,
// or the result is too large.
//
// Lines keep their endings and are compared byte for byte with them. A hunk
// is looked for at its new-side start line first (just after it when the new
// side is empty), then one line before, one after, two before, and so on,
// never on lines that an earlier hunk wrote.
// Hunks that together have to pass more than 2^26 lines on the way to their
// places give no result.
// "\ No newline at end of file" takes the line feed off the line before it;
// a hunk header without a count means 1.
std::optional<std::string> apply(std::string_view original, std::string_view diff);

}  // namespace unified_diff

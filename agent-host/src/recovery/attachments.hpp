// Files that the user attached to a message, turned into text input items for
// the runtime. Each file is opened one name at a time from "/" without
// following links, read whole within size limits and required to be UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/error.hpp"
#include "zark/json.hpp"

namespace attachments {

enum class AttachmentError : std::uint8_t { Unavailable, TooMany, TooLarge, Unsupported };

inline constexpr std::size_t kMaxFiles = 20;
inline constexpr std::uint64_t kMaxFileBytes = 262144;
inline constexpr std::uint64_t kMaxTotalBytes = 1048576;
// Components of one path, counting the leading root.
inline constexpr std::size_t kMaxComponents = 256;

// The protocol error the session answers with: an "ATTACHMENTS_*" code,
// category policy, not retryable.
zark::ZarkError to_zark_error(AttachmentError error);

// One item {"text": ..., "type": "text"} per path, in order, or the first
// refusal; `folder` is the folder every file must lie in, when there is one.
boost::system::result<std::vector<zark::json::Value>, AttachmentError> input_items(
    const std::vector<std::string>& paths, const std::optional<std::string>& folder);

// The path, trimmed of white space, is absolute, already canonical and names a
// regular file; with a non-blank folder, the folder is a canonical directory
// and the file is the folder or lies below it.
bool accepted_attachment_path(std::string_view path, const std::optional<std::string>& folder);

}  // namespace attachments

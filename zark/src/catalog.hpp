// The catalogues' readers for a payload that was parsed with its envelope,
// so that a frame body is read only once.
#pragma once

#include <boost/system/result.hpp>
#include <string_view>

#include "zark/commands.hpp"
#include "zark/error.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"

namespace zark::commands {

// CommandPayload::from_type for a payload already parsed: `payload` is the
// value whose exact text is `text`. The result, a failure's description
// included, is the one from_type gives for `text`.
boost::system::result<CommandPayload, ZarkError> command_from_parsed(std::string_view type, const json::Node& payload,
                                                                     std::string_view text);

}  // namespace zark::commands

namespace zark::events {

// EventPayload::from_type for a payload already parsed.
EventPayload event_from_parsed(std::string_view type, const json::Node& payload);

}  // namespace zark::events

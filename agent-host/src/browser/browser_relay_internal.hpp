// What the relay's files share and nobody outside the relay uses.
#pragma once

#include <string>

#include "browser_relay.hpp"

namespace browser_relay::detail {

// The flat refusal every relay client reads: {"error":E,"ok":false}.
zark::json::Value refusal(std::string error);

}  // namespace browser_relay::detail

// Command payload records and the member validators they read with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zark/json.hpp"

namespace zark::commands {

// Member readers that validate while a command record is read. A refusal's
// description starts with the validator's own message.
json::Status validate_nonblank_bounded(const json::Node& n, std::string& out, std::size_t max_chars);

template <std::size_t N>
json::Status deserialize_nonblank_bounded(const json::Node& n, std::string& out) {
  return validate_nonblank_bounded(n, out, N);
}
json::Status deserialize_subagent_child_id(const json::Node& n, std::string& out);
// Use with Fields::optional: null is none.
json::Status deserialize_optional_hash(const json::Node& n, std::string& out);
json::Status deserialize_saved_subagent_name(const json::Node& n, std::string& out);

}  // namespace zark::commands

// The receipt of one published output: the response to "output.capture", the
// entries of "output.list", and the output manifest of a finished turn.
#pragma once

#include <cstdint>
#include <string>

#include "zark/json.hpp"

namespace zark::commands {

struct OutputReceipt {
  std::string output_id;
  std::string thread_id;
  std::string turn_id;
  std::string relative_path;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const OutputReceipt&) const = default;
};

json::Status read_value(const json::Node& n, OutputReceipt& out);
void write_value(json::Writer& w, const OutputReceipt& v);

}  // namespace zark::commands

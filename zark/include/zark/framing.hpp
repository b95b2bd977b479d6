// The frame: a 4-byte little-endian body length, then the body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "zark/json.hpp"

namespace zark::framing {

inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;

enum class FrameEncodeError { TooLarge, Serialize };

// A length prefix a reader may accept: 1 to kMaxFrameBody.
constexpr bool valid_length(std::uint32_t n) { return n >= 1 && n <= kMaxFrameBody; }

constexpr std::uint32_t decode_length(const unsigned char prefix[4]) {
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
         std::uint32_t{prefix[3]} << 24;
}

// Frames an already written body.
boost::system::result<std::vector<std::uint8_t>, FrameEncodeError> frame_body(std::string_view body);

// Writes the record as compact JSON and frames it; never a partial frame.
template <class T>
boost::system::result<std::vector<std::uint8_t>, FrameEncodeError> encode_json_body(const T& record) {
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  write_value(w, record);
  if (!w.ok()) return FrameEncodeError::Serialize;
  return frame_body(body);
}

}  // namespace zark::framing

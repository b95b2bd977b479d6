/*
 * Builds a frame from a message body: a four-byte little-endian length, then the body bytes.
 */
#include "zark/framing.hpp"

#include <cstring>

namespace zark::framing {

boost::system::result<std::vector<std::uint8_t>, FrameEncodeError> frame_body(std::string_view body) {
  if (body.size() > kMaxFrameBody) return FrameEncodeError::TooLarge;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> frame(body.size() + 4);
  // Least significant byte first: a 300-byte body (0x12C) gets the prefix 2C 01 00 00.
  frame[0] = static_cast<std::uint8_t>(n);
  frame[1] = static_cast<std::uint8_t>(n >> 8);
  frame[2] = static_cast<std::uint8_t>(n >> 16);
  frame[3] = static_cast<std::uint8_t>(n >> 24);
  // memcpy is not called for an empty body, whose data pointer may be null.
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

}  // namespace zark::framing

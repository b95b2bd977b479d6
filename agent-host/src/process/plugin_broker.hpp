// The desktop's tool endpoint, described once at start-up through an
// inherited descriptor and kept for the rest of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

namespace plugin_broker {

struct Descriptor {
  std::uint16_t port = 0;
  std::string token;  // a bearer secret: never printed or written to a file
  bool artifact_drafts = false;
  bool required = true;
};

// Reads, validates and stores the descriptor from `fd`, which it then closes.
// Errors: invalid_argument (fd below 5, left open; more than 4096 bytes; not a
// valid descriptor), illegal_byte_sequence (not UTF-8), file_exists (already
// stored; the stored one stays), or the read's own error.
boost::system::result<void> initialize(int fd);
// The lowest descriptor number `initialize` reads.
inline constexpr int kLowestFd = 5;

// The stored descriptor, or null when none was given.
const Descriptor* descriptor();

// The stored token, or none.
std::optional<std::string> token();

}  // namespace plugin_broker

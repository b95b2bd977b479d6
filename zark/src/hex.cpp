#include "zark/hex.hpp"

#include <sodium.h>

namespace zark {

std::string to_hex(std::span<const unsigned char> bytes) {
  std::string out(2 * bytes.size(), '\0');
  // The terminating NUL lands on the string's own terminator.
  sodium_bin2hex(out.data(), out.size() + 1, bytes.data(), bytes.size());
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace zark

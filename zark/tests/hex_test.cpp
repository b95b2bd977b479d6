/*
 * Checks that zark::to_hex writes each byte as two lowercase hex digits, high digit first. A NUL
 * byte is treated like any other, and a string and a byte array with the same bytes give the same
 * text.
 */
#include "zark/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

TEST(Hex, BytesAsLowerCaseDigitPairs) {
  const struct {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\x0f\x10", "010f10"},
      {"\xab\xcd\xef\xff", "abcdefff"},
      // Embedded NUL bytes are bytes like any other.
      {std::string("a\0b", 3), "610062"},
  };
  for (const auto& c : cases) EXPECT_EQ(zark::to_hex(c.bytes), c.hex) << c.hex;
}

TEST(Hex, EveryByteValueInOrder) {
  std::array<unsigned char, 256> all{};
  std::string expected;
  for (unsigned v = 0; v < all.size(); ++v) {
    all[v] = static_cast<unsigned char>(v);
    static constexpr char kDigits[] = "0123456789abcdef";
    // Builds the expected text without to_hex: v >> 4 picks the high digit and v & 0xF the low
    // one, so 171 gives "a" then "b".
    expected += kDigits[v >> 4];
    expected += kDigits[v & 0xF];
  }
  EXPECT_EQ(zark::to_hex(all), expected);
  // A text and its bytes give the same digits.
  EXPECT_EQ(zark::to_hex(std::string(reinterpret_cast<const char*>(all.data()), all.size())), expected);
}

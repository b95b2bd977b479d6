#include "zark/unicode.hpp"

#include <gtest/gtest.h>

namespace zu = zark::unicode;

TEST(Unicode, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00a0', U'\u2028', U'\u3000'})
    EXPECT_TRUE(zu::is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u0000'}) EXPECT_FALSE(zu::is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Unicode, TrimAndCount) {
  EXPECT_EQ(zu::trim("\xc2\xa0 a b\t\xe3\x80\x80"), "a b");
  EXPECT_EQ(zu::trim("   "), "");
  EXPECT_EQ(zu::trim_start(" x "), "x ");
  EXPECT_EQ(zu::trim_end(" x "), " x");
  EXPECT_FALSE(zu::is_nonblank("\xc2\x85\xc2\xa0"));
  EXPECT_TRUE(zu::is_nonblank(" . "));
  EXPECT_EQ(zu::scalar_count(""), 0u);
  EXPECT_EQ(zu::scalar_count("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

TEST(Unicode, ValidUtf8) {
  EXPECT_TRUE(zu::is_valid_utf8(""));
  EXPECT_TRUE(zu::is_valid_utf8("a\xc3\xa9\xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"})
    EXPECT_FALSE(zu::is_valid_utf8(bad)) << bad;
}

TEST(Unicode, LossyConversion) {
  EXPECT_EQ(zu::to_utf8_lossy("a\xc3\xa9"), "a\xc3\xa9");
  EXPECT_EQ(zu::to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A truncated sequence is one replacement; each stray byte its own.
  EXPECT_EQ(zu::to_utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(zu::to_utf8_lossy("\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
}

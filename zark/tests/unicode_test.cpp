#include "zark/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zark/json.hpp"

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
  // NUL is a character; the word-at-a-time ASCII skip must not hide a bad
  // byte at any position of a word or in the tail after the last word.
  EXPECT_TRUE(zu::is_valid_utf8(std::string_view("a\0b", 3)));
  EXPECT_TRUE(zu::is_valid_utf8("0123456789abcdef\xc3\xa9xyz"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80",
                          "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "a\xc3",
                          "\x80", "0123456\x80", "01234567\x80", "0123456789abcde\xfe", "0123456789abcdefg\xe2\x82"})
    EXPECT_FALSE(zu::is_valid_utf8(bad)) << bad;
}

TEST(Unicode, DecodeReadsOneCharacterOrOneIllFormedPart) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {{"\0", 1}, U'\0', 1, true},
      {"A", U'A', 1, true},
      {"\xc2\x80", U'\u0080', 2, true},
      {"\xe2\x82\xac!", U'\u20ac', 3, true},
      {"\xef\xbf\xbd", U'\ufffd', 3, true},  // a real U+FFFD is valid
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4, true},
      {"\xc0\xaf", U'\ufffd', 1, false},          // overlong '/'
      {"\xe0\x80\xaf", U'\ufffd', 1, false},      // overlong '/'
      {"\xed\xa0\x80", U'\ufffd', 1, false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", U'\ufffd', 1, false},  // past U+10FFFF
      {"\xf7\xbf\xbf\xbf", U'\ufffd', 1, false},
      {"\x80", U'\ufffd', 1, false},
      {"\xe2\x82", U'\ufffd', 2, false},  // cut short: one replacement for the whole start
      {"\xe2\x82" "A", U'\ufffd', 2, false},
      {"\xf0\x9f\x98", U'\ufffd', 3, false},
  };
  for (const Case& c : cases) {
    const zu::Scalar got = zu::decode(c.text, 0);
    EXPECT_EQ(got.value, c.value) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
  }
  const std::string_view mid = "a\xc3\xa9" "b";
  EXPECT_EQ(zu::decode(mid, 1).value, U'\u00e9');
  EXPECT_EQ(zu::decode(mid, 3).value, U'b');
}

TEST(Unicode, DecodeBeforeReadsTheCharacterEndingThere) {
  const std::string_view s = "a\xc3\xa9\xf0\x9f\x98\x80 ";
  const zu::Scalar space = zu::decode_before(s, s.size());
  EXPECT_EQ(space.value, U' ');
  const zu::Scalar emoji = zu::decode_before(s, s.size() - 1);
  EXPECT_TRUE(emoji.valid);
  EXPECT_EQ(emoji.value, U'\U0001f600');
  EXPECT_EQ(emoji.length, 4u);
  EXPECT_EQ(zu::decode_before(s, 3).value, U'\u00e9');
  EXPECT_EQ(zu::decode_before(s, 1).value, U'a');
  // Ending inside a character, or after bytes that never make one.
  EXPECT_FALSE(zu::decode_before(s, 2).valid);
  EXPECT_FALSE(zu::decode_before("\xed\xa0\x80", 3).valid);
  EXPECT_FALSE(zu::decode_before("\xc0\xa0", 2).valid);
  EXPECT_FALSE(zu::decode_before("\x80\x80\x80\x80\x80", 5).valid);
}

TEST(Unicode, AllScalarsRefusesIllFormedTextAndRefusedCharacters) {
  const auto not_control = [](char32_t c) { return c >= 0x20; };
  EXPECT_TRUE(zu::all_scalars("", not_control));
  EXPECT_TRUE(zu::all_scalars("ok \xe2\x82\xac", not_control));
  EXPECT_FALSE(zu::all_scalars("no\ttab", not_control));
  // An overlong TAB neither passes as well formed nor is read as a TAB.
  EXPECT_FALSE(zu::all_scalars("\xc0\x89", [](char32_t) { return true; }));
  EXPECT_FALSE(zu::all_scalars("\xed\xa0\x80", [](char32_t) { return true; }));
}

TEST(Unicode, PrefixesEndBetweenCharacters) {
  const std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a, e-acute, euro, emoji, z
  struct BytesCase {
    std::size_t limit;
    std::size_t kept;
  };
  for (const BytesCase& c : std::initializer_list<BytesCase>{
           {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}})
    EXPECT_EQ(zu::prefix_bytes(s, c.limit).size(), c.kept) << c.limit;
  // Ill-formed bytes are never kept whole at the cost of passing the limit.
  EXPECT_EQ(zu::prefix_bytes("ab\x80\x80\x80\x80", 4), "ab\x80\x80");
  EXPECT_EQ(zu::prefix_bytes("a\xe2\x82" "A", 2), "a");

  for (std::size_t n = 0; n <= 6; ++n)
    EXPECT_EQ(zu::scalar_count(zu::prefix_chars(s, n)), std::min<std::size_t>(n, 5)) << n;
  EXPECT_EQ(zu::prefix_chars(s, 3), "a\xc3\xa9\xe2\x82\xac");
  // A cut-short sequence is one character, as scalar_count counts it.
  EXPECT_EQ(zu::prefix_chars("\xe2\x82xy", 2), "\xe2\x82x");

  std::string out;
  zu::append_cut(out, s, 5);
  EXPECT_EQ(out, "a\xc3\xa9...");
}

TEST(Unicode, LossyConversion) {
  EXPECT_EQ(zu::to_utf8_lossy("a\xc3\xa9"), "a\xc3\xa9");
  EXPECT_EQ(zu::to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A truncated sequence is one replacement; each stray byte its own.
  EXPECT_EQ(zu::to_utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(zu::to_utf8_lossy("\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
}

// The JSON reader checks UTF-8 inside its own scanning loop for speed; it must
// accept exactly what is_valid_utf8 accepts. Every lead byte meets trail bytes
// at each edge of the ranges the rules draw.
TEST(Unicode, JsonReaderAgreesOnWellFormedness) {
  const unsigned char edges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
  const std::size_t n = std::size(edges);
  std::size_t checked = 0;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    // Each lead byte alone, then with one, two and three trail bytes.
    for (std::size_t trails = 0, combos = 1; trails <= 3; ++trails, combos *= n) {
      for (std::size_t k = 0; k < combos; ++k) {
        std::string seq(1, static_cast<char>(lead));
        for (std::size_t r = k, t = 0; t < trails; ++t, r /= n) seq.push_back(static_cast<char>(edges[r % n]));
        const std::string quoted = "\"" + seq + "\"";
        EXPECT_EQ(zark::json::parse(std::string_view(quoted)).has_value(), zu::is_valid_utf8(seq))
            << std::hex << lead << " with " << trails << " trail bytes, combination " << k;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 128u * (1 + n + n * n + n * n * n));
}

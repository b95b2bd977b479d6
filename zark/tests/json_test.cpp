/*
 * Tests for the zark::json reader, the typed record reader and the writers. parse builds a
 * Document whose nodes keep their kind, decoded value and byte span in the source. A failure
 * carries a description ending in a line and column, and the tables below pin those texts exactly.
 * read_text and Fields map a tree onto structs through read_value overloads such as the two below.
 * to_text, to_value, Writer, write_as_read, append_escaped and escaped_length turn values back
 * into JSON. Sample skips unknown keys and Strict refuses them, and several tests rely on that
 * difference.
 */
#include "zark/json.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zj = zark::json;

namespace {

using record_test::read_error;

// Turns success into "<ok>", so a single string comparison covers both accepted and refused cases.
std::string parse_error(std::string_view text) {
  auto r = zj::parse(text);
  return r ? std::string("<ok>") : r.error().description;
}

// count starts at 7 so that a test can see defaulted left it untouched when the key is absent;
// note is optional so that absent and null can both be checked to leave it empty.
struct Sample {
  std::string name;
  std::uint64_t count = 7;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// name must be present. count and tags keep their initial values when absent. note stays empty
// when absent or null. Unknown::Skip passes over any other key, such as "x" or "extra" in the
// tests below, whatever it holds.
zj::Status read_value(const zj::Node& n, Sample& s) {
  return zj::Fields(zj::Unknown::Skip)
      .required("name", s.name)
      .defaulted("count", s.count)
      .optional("note", s.note)
      .defaulted("tags", s.tags)
      .read(n);
}

struct Strict {
  std::string a;
  std::string b;
};

// Unknown::Reject makes any key other than "a" or "b" a failure, and the error message lists the
// expected keys.
zj::Status read_value(const zj::Node& n, Strict& s) {
  return zj::Fields(zj::Unknown::Reject).required("a", s.a).required("b", s.b).read(n);
}

}  // namespace

TEST(JsonParse, AcceptsOneValueWithJsonWhiteSpaceAround) {
  // Only space, tab, CR and LF count as white space around the single value; the tests below show
  // that anything after the value is refused.
  for (std::string_view ok : {"1", " \t\r\n{}\n", "[1,2]", "\"a\"", "null", "true", "-0", "1.5e3"}) {
    EXPECT_TRUE(zj::parse(ok).has_value()) << ok;
  }
}

// Columns are 1-based and point at the byte where reading failed: in "[1 2]" column 4 is the 2,
// and in "{}{}" column 3 is the second brace. Empty input reports column 0 because no byte was
// read.
TEST(JsonParse, RefusalsAreDescribedWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\v1", "expected value at line 1 column 1"},  // vertical tab is not JSON white space
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 at line 1 column 2"},      // overlong solidus
      {"\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 2"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, DepthCapIsAnOrdinaryFailure) {
  // 128 nested lists are the deepest accepted, and 129 are refused.
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(zj::parse(ok).has_value());

  std::string deep(129, '[');
  deep += std::string(129, ']');
  // The column is that of the 129th bracket.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");

  // 100,000 levels of nesting, as a hostile 1 MiB frame might hold.
  std::string bomb(100000, '[');
  // The same column for 100000 brackets shows that reading stops at the depth cap and does not
  // scan the rest of the input.
  EXPECT_EQ(parse_error(bomb), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each "{\"a\":" opens one more object; the text is also unclosed, so only failure is checked,
  // not which message.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(zj::parse(objects).has_value());
}

TEST(JsonParse, NumbersAreTypedExactly) {
  // An integer is Unsigned up to 2^64-1 and Negative down to -2^63. One past either bound, or any
  // fraction or exponent (even "2.0"), makes it Float.
  auto kind = [](std::string_view t) { return zj::parse(t)->kind; };
  EXPECT_EQ(kind("18446744073709551615"), zj::Kind::Unsigned);
  EXPECT_EQ(kind("18446744073709551616"), zj::Kind::Float);
  EXPECT_EQ(kind("-9223372036854775808"), zj::Kind::Negative);
  EXPECT_EQ(kind("-9223372036854775809"), zj::Kind::Float);
  EXPECT_EQ(kind("2.0"), zj::Kind::Float);
  EXPECT_EQ(kind("1e2"), zj::Kind::Float);
  EXPECT_EQ(zj::parse("18446744073709551615")->unsigned_(), UINT64_MAX);
}

TEST(JsonParse, NumbersTooSmallForADoubleReadAsZero) {
  struct Case {
    std::string_view text;
    bool negative;
  } zeros[] = {
      {"1e-400", false},
      {"-1e-400", true},
      {"2.4703282292062327e-324", false},  // just under half the smallest subnormal
      {"123456789e-340", false},
      {"0.00000000001e-320", false},
      {"1E-99999999999999999999", false},
  };
  for (const auto& c : zeros) {
    auto n = zj::parse(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().description;
    EXPECT_EQ(n->kind, zj::Kind::Float) << c.text;
    EXPECT_EQ(n->floating(), 0.0) << c.text;
    EXPECT_EQ(std::signbit(n->floating()), c.negative) << c.text;
  }
  EXPECT_GT(zj::parse("4e-320")->floating(), 0.0);  // a subnormal keeps its value

  // Too large stays a refusal.
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_error("[-1.5e99999]"), "number out of range at line 1 column 11");
  EXPECT_EQ(parse_error("100000000000000000000e289"), "number out of range at line 1 column 25");

  // Only a member that needs an integer refuses it; an ignored one is skipped.
  EXPECT_EQ(read_error<std::uint64_t>("1e-400"), "invalid type: floating point, expected u64 at line 1 column 6");
  // Sample skips "extra", so the underflowing number inside it never has to be an integer.
  auto s = zj::read_text<Sample>(R"({"extra":[1e-400],"name":"n"})");
  ASSERT_TRUE(s) << s.error().description;
  EXPECT_EQ(s->name, "n");
}

TEST(JsonParse, EscapesDecodeToUtf8) {
  // The surrogate pair joins into a single four-byte UTF-8 character, and the escaped solidus
  // becomes a plain "/".
  auto n = zj::parse(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text(), "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\");
}

TEST(JsonParse, TreeKeepsEveryValueItsSpanAndRepeatedKeys) {
  const std::string text =
      "{\"a\" : [1, -2, 3.5, \"x\\ty\", [], {}, [[null]], {\"k\\u00e9\":true}],\n"
      " \"b\":\"plain\", \"b\" : \"h\xc3\xa9llo, a text past eight bytes\\\"quoted\\\"\"}";
  // The text repeats key "b", mixes spacing around colons and holds one string longer than eight
  // bytes; the whole tree must match nlohmann's reading of the same text.
  auto parsed = zj::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().description;
  // Moving the document keeps every node where it is.
  const zj::Document doc = std::move(*parsed);
  EXPECT_EQ(zj::to_value(doc), nlohmann::json::parse(text));

  const auto members = doc.members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[2].key, "b");
  // find returns the address of the last member with that key, which is inside members itself, not
  // a copy.
  EXPECT_EQ(doc.find("b"), &members[2].value);  // the last repeat
  EXPECT_EQ(members[2].value.text(), "h\xc3\xa9llo, a text past eight bytes\"quoted\"");

  const auto items = members[0].value.items();
  ASSERT_EQ(items.size(), 8u);
  const std::string_view spans[] = {"1", "-2", "3.5", "\"x\\ty\"", "[]", "{}", "[[null]]", "{\"k\\u00e9\":true}"};
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(std::string_view(text).substr(items[i].begin, items[i].end - items[i].begin), spans[i]);
  EXPECT_EQ(items[1].negative(), -2);
  EXPECT_EQ(items[3].text(), "x\ty");
  EXPECT_TRUE(items[4].items().empty());
  EXPECT_TRUE(items[5].members().empty());
  EXPECT_TRUE(items[6].items()[0].items()[0].is_null());
  EXPECT_EQ(items[7].members()[0].key, "k\xc3\xa9");
  EXPECT_TRUE(items[7].members()[0].value.boolean());
  // A node answers only for its own kind.
  EXPECT_EQ(items[0].text(), "");
  EXPECT_TRUE(items[3].items().empty());
  EXPECT_FALSE(items[0].boolean());
}

TEST(JsonParse, TextsWithEscapesAndContainersFailLikeAnyOther) {
  // Unfinished or broken input around escapes and brackets: the reader's
  // description is the same whatever the shape of what came before.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"\"x\\n", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u", "EOF while parsing a string at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"{\n\"k\\\"", "EOF while parsing a string at line 2 column 4"},
      {"[\"a\\\"]", "EOF while parsing a string at line 1 column 6"},
      {"[1,[2,{\"a\":[", "EOF while parsing a value at line 1 column 12"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":[}", "expected value at line 1 column 7"},
      {"[}", "expected value at line 1 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\\u0041\":1,}", "trailing comma at line 1 column 14"},
      {"[\"\\ud83d\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonRead, FailuresAreLocatedOnTheirOwnLine) {
  EXPECT_EQ(read_error<Sample>("{\n  \"name\": 5\n}"), "invalid type: integer, expected a string at line 2 column 11");
  EXPECT_EQ(read_error<Sample>("{\r\n\"name\":\"n\",\n\n\t\"tags\": [\"a\",\n 7]}"),
            "invalid type: integer, expected a string at line 5 column 2");
}

// A number whose kind fits but whose value does not gives "invalid value"; a Float, string or
// boolean gives "invalid type". The column is always the number's last byte.
TEST(JsonRead, IntegerTyping) {
  struct Case {
    std::string_view text;
    std::string_view u32, u64, i64;
  } cases[] = {
      {"0", "<ok>", "<ok>", "<ok>"},
      {"4294967295", "<ok>", "<ok>", "<ok>"},
      {"4294967296", "invalid value: integer, expected u32 at line 1 column 10", "<ok>", "<ok>"},
      {"18446744073709551615", "invalid value: integer, expected u32 at line 1 column 20", "<ok>",
       "invalid value: integer, expected i64 at line 1 column 20"},
      {"18446744073709551616", "invalid type: floating point, expected u32 at line 1 column 20",
       "invalid type: floating point, expected u64 at line 1 column 20",
       "invalid type: floating point, expected i64 at line 1 column 20"},
      {"-1", "invalid value: integer, expected u32 at line 1 column 2",
       "invalid value: integer, expected u64 at line 1 column 2", "<ok>"},
      {"-9223372036854775808", "invalid value: integer, expected u32 at line 1 column 20",
       "invalid value: integer, expected u64 at line 1 column 20", "<ok>"},
      {"2.0", "invalid type: floating point, expected u32 at line 1 column 3",
       "invalid type: floating point, expected u64 at line 1 column 3",
       "invalid type: floating point, expected i64 at line 1 column 3"},
      {"1e2", "invalid type: floating point, expected u32 at line 1 column 3",
       "invalid type: floating point, expected u64 at line 1 column 3",
       "invalid type: floating point, expected i64 at line 1 column 3"},
      {"\"7\"", "invalid type: string, expected u32 at line 1 column 3",
       "invalid type: string, expected u64 at line 1 column 3", "invalid type: string, expected i64 at line 1 column 3"},
      {"true", "invalid type: boolean, expected u32 at line 1 column 4",
       "invalid type: boolean, expected u64 at line 1 column 4", "invalid type: boolean, expected i64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<std::uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(read_error<std::uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(read_error<std::int64_t>(c.text), c.i64) << c.text;
  }
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer, expected a boolean at line 1 column 1");
  // For a string the column points at the closing quote.
  EXPECT_EQ(read_error<bool>("\"true\""), "invalid type: string, expected a boolean at line 1 column 6");
}

TEST(JsonRead, RecordTableRules) {
  // Unknown keys, even a repeated "x" holding nested values, are skipped, while count keeps its
  // default.
  auto s = zj::read_text<Sample>(R"({"x":{"deep":[1]},"name":"n","tags":["a"],"x":2})");
  ASSERT_TRUE(s) << s.error().description;
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, 7u);  // default kept
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->tags, std::vector<std::string>{"a"});

  EXPECT_FALSE(zj::read_text<Sample>(R"({"name":"n","note":null})")->note.has_value());

  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 22"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u64 at line 1 column 24"},
      {R"({"count":-1,"name":5})", "invalid value: integer, expected u64 at line 1 column 11"},
      {R"([])", "invalid type: sequence, expected an object at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.text), c.error) << c.text;

  EXPECT_EQ(read_error<Strict>(R"({"a":"1","c":"x","b":"2"})"),
            "unknown field `c`, expected one of `a`, `b` at line 1 column 16");
  EXPECT_EQ(read_error<Strict>(R"({"a":"1"})"), "missing field `b` at line 1 column 9");

  // An unknown key is echoed cut to 128 bytes, so that the error reply that
  // carries it always fits a frame.
  const std::string huge(1'000'000, 'k');
  // The 128-byte cut keeps the message small. The column is 1000013: 10 bytes before the key,
  // 1000000 key bytes, then quote, colon, and the 0 after them.
  const std::string error = read_error<Strict>(R"({"a":"1",")" + huge + R"(":0,"b":"2"})");
  EXPECT_EQ(error, "unknown field `" + std::string(128, 'k') + "...`, expected one of `a`, `b` at line 1 column " +
                       std::to_string(1'000'000 + 13));
}

TEST(JsonRead, MapsKeepLastRepeatAndSortKeys) {
  // Maps keep the last value for a repeated key, and to_text writes keys in sorted order.
  auto m = zj::read_text<std::map<std::string, std::uint64_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("b"), 3u);
  EXPECT_EQ(*zj::to_text(*m), R"({"a":2,"b":3})");
}

TEST(JsonWrite, EscapingGolden) {
  std::string s = "q\"b\\/\b\f\n\r\t";
  s += '\x01';
  s += '\x1f';
  s += '\x7f';
  s += "\xc3\xa9\xf0\x9f\x98\x80";
  // Only the quote, the backslash and bytes below 0x20 are escaped; solidus, 0x7f and multi-byte
  // UTF-8 are written as they are. Invalid UTF-8 makes to_text return an empty optional.
  EXPECT_EQ(*zj::to_text(s), "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_FALSE(zj::to_text(std::string("\xff")).has_value());
}

TEST(JsonWrite, InMemoryValueIsSortedAndRoundTrips) {
  auto n = zj::parse(R"({"z":1,"a":[true,null,-3,18446744073709551615,"x"],"m":{"b":2.5,"a":"\u0001"}})");
  ASSERT_TRUE(n);
  // to_value sorts object keys at every depth, and 2^64-1 survives as an unsigned integer through
  // to_text and from_value.
  zj::Value v = zj::to_value(*n);
  EXPECT_EQ(*zj::to_text(v), R"({"a":[true,null,-3,18446744073709551615,"x"],"m":{"a":"\u0001","b":2.5},"z":1})");
  auto back = zj::from_value<std::map<std::string, zj::Value>>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a")[3].get<std::uint64_t>(), UINT64_MAX);
}

// A peer's number comes back as the peer wrote it, also where no double
// holds it: an id echoed from the value would be rounded or refused.
TEST(JsonParse, NumbersKeepTheirOwnText) {
  struct Case {
    const char* text;
    zj::Kind kind;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", zj::Kind::Float},
      {"-9223372036854775809", zj::Kind::Float},
      {"-9223372036854775808", zj::Kind::Negative},
      {"18446744073709551616", zj::Kind::Float},
      {"1.50", zj::Kind::Float},
      {"1e2", zj::Kind::Float},
      {"-0", zj::Kind::Unsigned},
      {"1E+0400", zj::Kind::Float},
      {"-1.5e99999", zj::Kind::Float},
      {"1e-400", zj::Kind::Float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("{\"id\" : ") + c.text + " }";
    // OutOfRange::Keep accepts numbers a double cannot hold. source_text returns the bytes as
    // written, and write_as_read writes each number from those bytes, so "1.50" and "1E+0400" come
    // back unchanged. "-0" still reads as Unsigned.
    auto doc = zj::parse(text, zj::OutOfRange::Keep);
    ASSERT_TRUE(doc) << doc.error().description;
    const zj::Node* id = doc->find("id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->kind, c.kind);
    EXPECT_EQ(doc->source_text(*id), c.text);
    std::string out;
    zj::Writer w(out);
    zj::write_as_read(w, *doc, *doc);
    EXPECT_EQ(out, std::string("{\"id\":") + c.text + "}");
  }
  // Past a double's range: an infinite magnitude with its sign, and still a
  // refusal where the reader is not told to keep it.
  auto big = zj::parse("[1e400,-1e400]", zj::OutOfRange::Keep);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->items()[0].floating(), HUGE_VAL);
  EXPECT_EQ(big->items()[1].floating(), -HUGE_VAL);
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");

  // Containers, texts and literals are written compactly, numbers inside as
  // they stood; a moved document keeps its source.
  const std::string nested = "[ {\"a\" :[1.0, \"\\u00e9\\n\", null,true]}, 2E5 ]";
  auto doc = zj::parse(nested, zj::OutOfRange::Keep);
  ASSERT_TRUE(doc);
  zj::Document moved = std::move(*doc);
  std::string out;
  zj::Writer w(out);
  zj::write_as_read(w, moved, moved);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, "[{\"a\":[1.0,\"\xc3\xa9\\n\",null,true]},2E5]");
}

TEST(JsonWrite, EscapingInPiecesMatchesTheWriter) {
  std::string text = "plain q\"b\\/\b\f\n\r\t";
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  text += "\x7f\xc3\xa9\xf0\x9f\x98\x80 end";
  // The escaped text without its quotes is the reference; escaped_length must predict its size
  // without writing it.
  const std::string whole = *zj::to_text(text);
  const std::string inner = whole.substr(1, whole.size() - 2);
  EXPECT_EQ(zj::escaped_length(text), inner.size());
  // Cut at every character boundary, the pieces give the same bytes.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A cut at a continuation byte (top bits 10) would split a character, so only cuts at
    // character starts are tried.
    if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
    std::string out = "x";
    EXPECT_TRUE(zj::append_escaped(out, std::string_view(text).substr(0, cut)));
    EXPECT_TRUE(zj::append_escaped(out, std::string_view(text).substr(cut)));
    EXPECT_EQ(out, "x" + inner) << cut;
  }
  // Bytes that are not UTF-8 are left out and counted out, as the writer does.
  std::string out;
  // The literal is split in two so that \x01 is not followed by b, which would otherwise be read
  // as part of the hex escape. The 0xff byte and the unfinished lead byte at the end are dropped,
  // 0x01 is escaped, and false reports the drop.
  EXPECT_FALSE(zj::append_escaped(out, "a\xff\x01" "b\xc3"));
  EXPECT_EQ(out, "a\\u0001b");
  EXPECT_EQ(zj::escaped_length("a\xff\x01" "b\xc3"), out.size());
}

TEST(JsonRead, AliasCountsAsTheSameKey) {
  std::string a;
  zj::Fields f;
  // Either name fills the same field.
  f.required("cwdAlias", a).alias("cwd_alias");
  auto ok = zj::parse(R"({"cwd_alias":"x"})");
  EXPECT_TRUE(f.read(*ok).ok());
  EXPECT_EQ(a, "x");
  auto dup = zj::parse(R"({"cwd_alias":"x","cwdAlias":"y"})");
  auto s = f.read(*dup);
  ASSERT_FALSE(s.ok());
  // When both names appear, it is a duplicate reported under the main name, at the closing quote
  // of the second value.
  EXPECT_EQ(s.description(), "duplicate field `cwdAlias` at line 1 column 31");
}

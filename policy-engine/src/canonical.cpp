/*
 * Turns a parsed YAML tree into a YamlValue, resolving plain scalars by the YAML 1.2 core schema
 * and refusing repeated mapping keys. That value is then converted to JSON, written compactly with
 * its own float formatting, and hashed with libsodium's SHA-256. Data flows from read_yaml
 * (parse_tree, then build) to yaml_to_canonical_json (to_json, which names non-string keys through
 * key_text and emit), then write_canonical (write_json, double_text) and sha256_hex. Each public
 * step returns the first error unchanged, and exceptions at each stage boundary become Invalid.
 * Tags survive into key identities and key texts but not into the JSON.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include "internal.hpp"
#include "zark/hex.hpp"

namespace policy_engine {
namespace detail {
namespace {

using Kind = YamlValue::Kind;
using u128 = unsigned __int128;

// ------------------------------------------------------ scalar resolution

YamlValue make(Kind kind) {
  YamlValue v;
  v.kind = kind;
  return v;
}

YamlValue make_string(std::string text) {
  YamlValue v = make(Kind::String);
  v.text = std::move(text);
  return v;
}

// Only these four spellings are null; other casings such as "nULL" fall through and end as text.
bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Three casings each; words such as yes or on match nothing here and, having no number form
// either, become strings.
std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool has_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// A run of decimal digits with a leading zero ("007", "-01") is text, not a
// number of either kind.
bool zero_padded_digits(std::string_view s) {
  // The sign goes first, so "-01" tests "01": longer than one character, leading '0', digits only,
  // hence true; "0", "0.5" and "0x1" give false.
  if (has_sign(s)) s.remove_prefix(1);
  return s.size() > 1 && s[0] == '0' && std::all_of(s.begin() + 1, s.end(), is_digit);
}

// Reads digits in the given radix into 128 bits. An empty run, a non-hex character, or a digit not
// below the radix gives none, so "0x" and "0b12" are not integers.
std::optional<u128> magnitude(std::string_view digits, unsigned radix) {
  if (digits.empty()) return std::nullopt;
  u128 value = 0;
  const u128 limit = ~u128{0};
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    // value * radix + d stays within the limit exactly when value <= (limit - d) / radix, tested
    // before multiplying so the check itself cannot wrap.
    if (value > (limit - d) / radix) return std::nullopt;  // more than 128 bits
    value = value * radix + d;
  }
  return value;
}

// The sign is kept apart from the magnitude, so "-0" and magnitudes up to 2^128 - 1 exist before
// integer_value applies its ranges.
struct Integer {
  bool negative;
  u128 magnitude;
};

// Decimal, or 0x / 0o / 0b with one optional sign in front of the prefix.
std::optional<Integer> integer_text(std::string_view s) {
  // Exactly one sign is allowed ("+-1" fails the second check). Only lower-case x, o and b select
  // a radix, so "0X1F" fails in magnitude on the 'X'. "-0x10" gives negative 16, and zero-padded
  // decimals such as "007" are turned away here.
  bool negative = false;
  if (has_sign(s)) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (has_sign(s)) return std::nullopt;
  }
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (zero_padded_digits(s)) {
    return std::nullopt;
  }
  auto m = magnitude(s, radix);
  if (!m) return std::nullopt;
  return Integer{negative, *m};
}

// [-]digits[.digits][e[+-]digits], at least one mantissa digit.
bool decimal_float_text(std::string_view s) {
  // Only '-' is checked because float_text strips a leading '+' first. Digits on both sides of the
  // point count together, so ".5" and "5." pass and "." fails. An 'e' needs an exponent digit
  // ("1e" fails), and any leftover character fails at the end.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A decimal float out of double range: too large gives none (it stays text),
// too small rounds to zero.
std::optional<double> out_of_range(std::string_view s) {
  // Reached only when from_chars reports the value out of range, so the sign of the decimal
  // exponent of the first significant digit decides. "1e400" puts that digit at 0 + 400 > 0,
  // giving none. "0.001e-330" puts it at -3 - 330, giving zero with the sign kept.
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool neg_exp = !x.empty() && x[0] == '-';
    if (has_sign(x)) x.remove_prefix(1);
    // The cap at 10^9 keeps a very long exponent from overflowing long long and still lies far
    // beyond double's range.
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (neg_exp) exponent = -exponent;
  }
  // Decimal exponent of the first significant digit.
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  long long first = 0;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    // Digits before the point count down from point - 1; digits after it count -1, -2 and so on.
    first = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
    break;
  }
  if (first + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// One leading '+' is dropped for the infinity and decimal checks, but "-.inf" and the NaN words
// are matched on the original text. So "+.inf" is infinity, while "+.nan" fails the decimal form
// too and gives none.
std::optional<double> float_text(std::string_view scalar) {
  std::string_view s = scalar;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (has_sign(s)) return std::nullopt;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return std::numeric_limits<double>::infinity();
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -std::numeric_limits<double>::infinity();
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!decimal_float_text(s)) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Underflow becomes a signed zero; overflow gives none, so the scalar stays text.
  if (ec == std::errc::result_out_of_range) return out_of_range(s);
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Integers that need more than 64 bits but fit 128 are refused rather than
// silently read as a rounded double.
Result<std::optional<YamlValue>> integer_value(std::string_view s) {
  // Three outcomes: a value, an empty optional meaning not an integer, so other types may be
  // tried, or Invalid for integers too wide for 64 bits.
  auto n = integer_text(s);
  if (!n) return std::optional<YamlValue>{};
  constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr u128 i64_min_magnitude = u128{1} << 63;
  constexpr u128 i128_min_magnitude = u128{1} << 127;
  // Any non-negative text, "-0" included, becomes Unsigned. 2^64 up to 2^128 - 1 is Invalid;
  // anything wider already failed in magnitude and falls through to the float rules.
  if (!n->negative || n->magnitude == 0) {
    if (n->magnitude > u64_max) return PolicyError::Invalid;
    YamlValue v = make(Kind::Unsigned);
    v.unsigned_ = static_cast<std::uint64_t>(n->magnitude);
    return std::optional<YamlValue>{std::move(v)};
  }
  if (n->magnitude <= i64_min_magnitude) {
    YamlValue v = make(Kind::Negative);
    // Subtracting one before negating keeps the magnitude 2^63 from overflowing int64: -(2^63 - 1)
    // - 1 is INT64_MIN.
    v.negative = static_cast<std::int64_t>(-static_cast<std::int64_t>(n->magnitude - 1) - 1);
    return std::optional<YamlValue>{std::move(v)};
  }
  // Negative magnitudes above 2^63 up to 2^127 are Invalid; anything wider is reported as not an
  // integer, so plain_value reads it as a double.
  if (n->magnitude <= i128_min_magnitude) return PolicyError::Invalid;
  return std::optional<YamlValue>{};
}

// A plain scalar by the YAML 1.2 core schema.
Result<YamlValue> plain_value(std::string_view s) {
  // Order settles ambiguous text: null words and the empty scalar first, then booleans, integers,
  // floats, and text last. An integer error stops here instead of letting the float rules round
  // it.
  if (s.empty() || is_null_word(s)) return make(Kind::Null);
  if (auto b = bool_word(s)) {
    YamlValue v = make(Kind::Bool);
    v.boolean = *b;
    return v;
  }
  auto integer = integer_value(s);
  if (!integer) return integer.error();
  if (*integer) return std::move(**integer);
  // float_text alone would read "007" as 7.0; "007.5" is not zero-padded digits and still reads as
  // 7.5.
  if (!zero_padded_digits(s)) {
    if (auto d = float_text(s)) {
      YamlValue v = make(Kind::Double);
      v.floating = *d;
      return v;
    }
  }
  return make_string(std::string(s));
}

// A scalar explicitly tagged with one of the core schema's scalar tags must
// read as that type.
Result<YamlValue> core_tagged_value(std::string_view type, const std::string& s) {
  // type is the tag suffix after the core prefix, and the text must fit it exactly: a bool-tagged
  // "yes" or an int-tagged "1.5" is Invalid. A float-tagged "007" reads 7.0, since the
  // zero-padding check is only in plain_value. A null tag accepts empty text or a null word.
  if (type == "bool") {
    auto b = bool_word(s);
    if (!b) return PolicyError::Invalid;
    YamlValue v = make(Kind::Bool);
    v.boolean = *b;
    return v;
  }
  if (type == "int") {
    auto integer = integer_value(s);
    if (!integer) return integer.error();
    if (!*integer) return PolicyError::Invalid;
    return std::move(**integer);
  }
  if (type == "float") {
    auto d = float_text(s);
    if (!d) return PolicyError::Invalid;
    YamlValue v = make(Kind::Double);
    v.floating = *d;
    return v;
  }
  if (type == "null") {
    if (!s.empty() && !is_null_word(s)) return PolicyError::Invalid;
    return make(Kind::Null);
  }
  return make_string(s);  // str, and tags such as binary that carry text
}

// Only local tags survive as Tagged values; other tags are dropped from collections and make a
// scalar plain text.
bool is_local_tag(std::string_view tag) { return !tag.empty() && tag[0] == '!' && tag != kNonPlainTag; }

// emit, write_identity and to_json read the inner value with front(), so it must always be
// present.
YamlValue wrap_tagged(const std::string& tag, YamlValue inner) {
  YamlValue v = make(Kind::Tagged);
  v.text = tag;
  v.items.push_back(std::move(inner));
  return v;
}

// ------------------------------------------------------ repeated keys

void write_identity(const YamlValue& v, std::string& out);

// The length prefix keeps concatenated pieces unambiguous: "ab" gives s2:ab, so no string can
// imitate the end of another entry.
void write_counted(char kind, std::string_view text, std::string& out) {
  out += kind;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// A text that two keys share exactly when they are the same YAML value
// (mappings compare without regard to order, NaN equals NaN).
void write_identity(const YamlValue& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null: out += 'n'; return;
    case Kind::Bool: out += v.boolean ? "b1" : "b0"; return;
    // Each kind has its own letter, so Unsigned 1 and Double 1.0 are different keys, while 1 and
    // 0x1 both give u1; and collide.
    case Kind::Unsigned: out += 'u' + std::to_string(v.unsigned_) + ';'; return;
    case Kind::Negative: out += 'i' + std::to_string(v.negative) + ';'; return;
    // Zero is written as +0.0 so 0.0 and -0.0 collide as keys, and every NaN shares one identity.
    case Kind::Double:
      if (std::isnan(v.floating))
        out += "dnan;";
      else if (std::isinf(v.floating))
        out += v.floating > 0 ? "dinf;" : "d-inf;";
      else
        out += 'd' + double_text(v.floating == 0 ? 0.0 : v.floating) + ';';
      return;
    case Kind::String: write_counted('s', v.text, out); return;
    case Kind::Sequence:
      out += '[';
      for (const YamlValue& item : v.items) write_identity(item, out);
      out += ']';
      return;
    case Kind::Mapping: {
      std::vector<std::string> entries;
      entries.reserve(v.entries.size());
      for (const auto& [key, value] : v.entries) {
        std::string entry;
        write_identity(key, entry);
        write_identity(value, entry);
        entries.push_back(std::move(entry));
      }
      // Sorting whole entry strings makes two mappings with the same pairs in another order give
      // the same identity.
      std::sort(entries.begin(), entries.end());
      out += '{';
      for (const std::string& entry : entries) out += entry;
      out += '}';
      return;
    }
    case Kind::Tagged:
      // The tag is part of the identity, so one value under two different local tags makes two
      // different keys.
      write_counted('t', v.text, out);
      write_identity(v.items.front(), out);
      return;
  }
}

// ------------------------------------------------------ tree -> value

Result<YamlValue> build(const YamlTree& tree, std::uint32_t index) {
  const YamlNode& n = tree.at(index);
  switch (n.kind) {
    case NodeKind::Alias:  // resolved by `at`
    case NodeKind::Null: return make(Kind::Null);
    case NodeKind::Scalar: {
      // Untagged plain scalars resolve by the core schema, kNonPlainTag scalars are always text,
      // core tags force their type, and other non-local tags give text.
      if (n.tag == kPlainTag) return plain_value(n.value);
      if (n.tag == kNonPlainTag) return make_string(n.value);
      if (n.tag.starts_with(kCoreTagPrefix))
        return core_tagged_value(std::string_view(n.tag).substr(kCoreTagPrefix.size()), n.value);
      if (!is_local_tag(n.tag)) return make_string(n.value);
      // Under a local tag, a plain scalar still resolves by the core schema while any other style
      // stays text; the tag is then wrapped around it.
      auto inner = n.style == ScalarStyle::Plain ? plain_value(n.value) : Result<YamlValue>(make_string(n.value));
      if (!inner) return inner.error();
      return wrap_tagged(n.tag, std::move(*inner));
    }
    case NodeKind::Sequence: {
      YamlValue v = make(Kind::Sequence);
      v.items.reserve(n.children.size());
      for (std::uint32_t child : n.children) {
        auto item = build(tree, child);
        if (!item) return item.error();
        v.items.push_back(std::move(*item));
      }
      if (is_local_tag(n.tag)) return wrap_tagged(n.tag, std::move(v));
      return v;
    }
    case NodeKind::Mapping: {
      YamlValue v = make(Kind::Mapping);
      v.entries.reserve(n.children.size() / 2);
      std::unordered_set<std::string> seen;
      // Children alternate key and value. The key's identity is checked before its value is built,
      // and an unpaired trailing child is never read.
      for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
        auto key = build(tree, n.children[i]);
        if (!key) return key.error();
        std::string identity;
        write_identity(*key, identity);
        // Identity compares resolved values, so a plain 1 and a quoted "1" are distinct keys but 1
        // and 0x1 are duplicates.
        if (!seen.insert(std::move(identity)).second) return PolicyError::Invalid;
        auto value = build(tree, n.children[i + 1]);
        if (!value) return value.error();
        v.entries.emplace_back(std::move(*key), std::move(*value));
      }
      if (is_local_tag(n.tag)) return wrap_tagged(n.tag, std::move(v));
      return v;
    }
  }
  // Reached only for a node kind not handled above.
  return PolicyError::Invalid;
}

// ------------------------------------------------------ value -> JSON

std::string integer_digits(const YamlValue& v) {
  return v.kind == Kind::Unsigned ? std::to_string(v.unsigned_) : std::to_string(v.negative);
}

std::string yaml_float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return double_text(d);
}

// Writes a value back as YAML for key_text. Numbers are streamed as the text from integer_digits
// and yaml_float_text, not through the emitter's own number formatting.
void emit(YAML::Emitter& e, const YamlValue& v) {
  switch (v.kind) {
    case Kind::Null: e << YAML::Null; return;
    case Kind::Bool: e << v.boolean; return;
    case Kind::Unsigned:
    case Kind::Negative: e << integer_digits(v); return;
    case Kind::Double: e << yaml_float_text(v.floating); return;
    // Always quoted, so that a text never reads like a number or a boolean.
    case Kind::String: e << YAML::DoubleQuoted << v.text; return;
    case Kind::Sequence:
      e << YAML::BeginSeq;
      for (const YamlValue& item : v.items) emit(e, item);
      e << YAML::EndSeq;
      return;
    case Kind::Mapping:
      e << YAML::BeginMap;
      for (const auto& [key, value] : v.entries) {
        e << YAML::Key;
        emit(e, key);
        e << YAML::Value;
        emit(e, value);
      }
      e << YAML::EndMap;
      return;
    case Kind::Tagged:
      // LocalTag adds its own '!', so the stored tag's leading '!' is dropped first.
      e << YAML::LocalTag(v.text.substr(1));
      emit(e, v.items.front());
      return;
  }
}

// A key that is not a string stands as the YAML text of that key written as
// a document of its own, final line feed included.
Result<std::string> key_text(const YamlValue& key) {
  // Scalar keys get fixed texts directly: integer 1 gives "1\n" and true gives "true\n". String
  // keys are used as they are.
  switch (key.kind) {
    case Kind::Null: return std::string("null\n");
    case Kind::Bool: return std::string(key.boolean ? "true\n" : "false\n");
    case Kind::Unsigned:
    case Kind::Negative: return integer_digits(key) + '\n';
    case Kind::Double: return yaml_float_text(key.floating) + '\n';
    case Kind::String: return key.text;
    case Kind::Sequence:
    case Kind::Mapping:
    case Kind::Tagged: break;
  }
  // Only collections and tagged keys reach yaml-cpp; a bad emitter state or any exception gives
  // Invalid, not a partial name.
  try {
    YAML::Emitter e;
    e.SetNullFormat(YAML::LowerNull);
    emit(e, key);
    if (!e.good()) return PolicyError::Invalid;
    return std::string(e.c_str(), e.size()) + '\n';
  } catch (...) {
    return PolicyError::Invalid;
  }
}

// nlohmann::json converts from nearly anything, the error enum included, so
// results holding one are built with explicit tags.
Result<zark::json::Value> json_ok(zark::json::Value v) {
  return Result<zark::json::Value>(boost::system::in_place_value, std::move(v));
}
Result<zark::json::Value> json_invalid() {
  return Result<zark::json::Value>(boost::system::in_place_error, PolicyError::Invalid);
}

Result<zark::json::Value> to_json(const YamlValue& v) {
  using zark::json::Value;
  switch (v.kind) {
    case Kind::Null: return json_ok(Value(nullptr));
    case Kind::Bool: return json_ok(Value(v.boolean));
    case Kind::Unsigned: return json_ok(Value(v.unsigned_));
    case Kind::Negative: return json_ok(Value(v.negative));
    case Kind::Double:
      // JSON has no NaN or infinity, so one non-finite double anywhere makes the whole conversion
      // Invalid.
      if (!std::isfinite(v.floating)) return json_invalid();
      return json_ok(Value(v.floating));
    case Kind::String: return json_ok(Value(v.text));
    // The tag is dropped here, so tags affect only key names and the duplicate check.
    case Kind::Tagged: return to_json(v.items.front());
    case Kind::Sequence: {
      Value out = Value::array();
      for (const YamlValue& item : v.items) {
        auto converted = to_json(item);
        // Nested errors collapse to Invalid, the only error this conversion produces.
        if (!converted) return json_invalid();
        out.push_back(std::move(*converted));
      }
      return json_ok(std::move(out));
    }
    case Kind::Mapping: {
      // Keys sort by their UTF-8 bytes; when two keys end up as the same
      // text, the later member wins.
      Value out = Value::object();
      for (const auto& [key, value] : v.entries) {
        auto name = key_text(key);
        if (!name) return json_invalid();
        auto converted = to_json(value);
        if (!converted) return json_invalid();
        // A quoted key "true\n" and the boolean key true both name "true\n"; the assignment keeps
        // whichever comes later.
        out[*name] = std::move(*converted);
      }
      return json_ok(std::move(out));
    }
  }
  return json_invalid();
}

// Walks the value in its own iteration order, so members come out in the order the JSON object
// keeps them. Doubles go through double_text rather than the writer's number output; a non-finite
// one marks the writer failed.
void write_json(zark::json::Writer& w, const zark::json::Value& v) {
  switch (v.type()) {
    case zark::json::Value::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_json(w, it.value());
      }
      w.end_object();
      return;
    case zark::json::Value::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_json(w, item);
      w.end_array();
      return;
    case zark::json::Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        w.set_failed();
        return;
      }
      w.raw(double_text(d));
      return;
    }
    default: w.value(v); return;
  }
}

}  // namespace

// Shortest round-trip digits from to_chars, laid out by magnitude. 100 gives "100.0" (digits "1",
// kk 3, k 2) and 1234.5 gives "1234.5" (kk 4 splits "12345"). 0.001 gives "0.001" (kk -2), while
// 1e20 and 1.5e-7 give "1e20" and "1.5e-7". Zero keeps its sign.
std::string double_text(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exp = s.substr(e + 1);
  bool neg_exp = exp[0] == '-';
  int exponent = 0;
  // Scientific output always writes an exponent sign, so parsing starts after it and the sign is
  // applied by hand.
  std::from_chars(exp.data() + 1, exp.data() + exp.size(), exponent);
  if (neg_exp) exponent = -exponent;
  // digits * 10^k, and 10^(kk-1) <= |d| < 10^kk.
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - n;
  // Plain form covers 10^-5 <= |d| < 10^16. Whole numbers pad zeros and end in ".0"; others place
  // the point after kk digits, or prefix "0." and -kk zeros.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Result<YamlValue> to_yaml_value(const YamlTree& tree) {
  // Any exception while building becomes Invalid, so callers only ever see a Result.
  try {
    return build(tree, tree.root);
  } catch (...) {
    return PolicyError::Invalid;
  }
}

Result<std::string> write_canonical(const zark::json::Value& value) {
  std::string out;
  zark::json::Writer w(out);
  // write_json also marks the writer failed on a non-finite double, so ok() reports that case too.
  write_json(w, value);
  if (!w.ok()) return PolicyError::Invalid;  // a text that is not UTF-8
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  // sodium_init runs once, on the first call, through the static's initialisation.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return zark::to_hex(hash);
}

}  // namespace detail

Result<YamlValue> read_yaml(std::string_view text) {
  // An error from parse_tree is returned unchanged; building the value can only add Invalid.
  auto tree = detail::parse_tree(text);
  if (!tree) return tree.error();
  return detail::to_yaml_value(*tree);
}

Result<zark::json::Value> yaml_to_canonical_json(const YamlValue& value) {
  // Exceptions from the JSON library become Invalid through the explicit-tag helper.
  try {
    return detail::to_json(value);
  } catch (...) {
    return detail::json_invalid();
  }
}

Result<std::string> canonical_json_text(std::string_view text) {
  // Three steps in order; the first failure is returned unchanged.
  auto value = read_yaml(text);
  if (!value) return value.error();
  auto json = yaml_to_canonical_json(*value);
  if (!json) return json.error();
  return detail::write_canonical(*json);
}

Result<std::string> canonical_digest(std::string_view text) {
  // The hash covers the exact bytes written, so any change to double_text, key_text or key order
  // changes every digest that depends on it.
  auto json = canonical_json_text(text);
  if (!json) return json.error();
  return detail::sha256_hex(*json);
}

}  // namespace policy_engine

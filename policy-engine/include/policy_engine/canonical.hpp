// The steps behind `canonical_digest`: the document read as a generic YAML
// value (plain scalars resolved by the YAML 1.2 core schema), that value
// turned into JSON, and the JSON written compactly with sorted keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy_engine/policy.hpp"
#include "zark/json.hpp"

namespace policy_engine {

// One YAML value with aliases expanded. Mapping keys may be of any kind and
// keep document order.
struct YamlValue {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Double, String, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative = 0;
  double floating = 0;
  std::string text;               // String: the text; Tagged: the tag
  std::vector<YamlValue> items;   // Sequence: elements; Tagged: the one inner value
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Mapping
};

// Exactly one document; duplicate keys, nesting deeper than 128, integers
// that need 65 to 128 bits, and oversized alias expansion are Invalid.
Result<YamlValue> read_yaml(std::string_view text);

// Non-string keys become the YAML text of the key as a document of its own
// (the integer 1 becomes "1\n"); NaN and infinite values are Invalid.
Result<zark::json::Value> yaml_to_canonical_json(const YamlValue& value);

// The compact JSON text whose SHA-256 is the digest.
Result<std::string> canonical_json_text(std::string_view text);

}  // namespace policy_engine

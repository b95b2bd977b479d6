// Steps shared by the digest and the document reader, so that a policy text
// is parsed once.
#pragma once

#include <string>
#include <string_view>

#include "policy_engine/canonical.hpp"
#include "policy_engine/policy.hpp"
#include "yaml_tree.hpp"

namespace policy_engine::detail {

// Scalars resolved, aliases expanded, repeated keys refused.
Result<YamlValue> to_yaml_value(const YamlTree& tree);

// Compact, key-sorted JSON of a converted value.
Result<std::string> write_canonical(const zark::json::Value& value);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The `Document` rules over an already parsed tree.
Result<Document> read_document(const YamlTree& tree);

// Shortest text that reads back to the same finite double, with ".0" on
// whole numbers in plain form and an exponent without "+" beyond that.
std::string double_text(double d);

}  // namespace policy_engine::detail

// The syntax layer: one YAML document read through yaml-cpp's event parser
// into a flat node table. Aliases stay references to their anchored node;
// the table records what yaml-cpp does not keep (scalar style of tagged
// scalars, whether a null was written or left empty), and the builder
// enforces the limits on the expanded tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy_engine/policy.hpp"

namespace policy_engine::detail {

// Limits on the tree with every alias expanded: a few lines of anchors and
// aliases can otherwise stand for billions of nodes.
inline constexpr std::uint32_t kMaxDepth = 128;             // nested collections
inline constexpr std::uint64_t kMaxNodes = 100'000;         // nodes after expansion
inline constexpr std::uint64_t kMaxScalarBytes = 16u << 20;  // scalar text after expansion

enum class NodeKind : std::uint8_t { Null, Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, Quoted, Literal, Folded };

// yaml-cpp's tags for untagged scalars.
inline constexpr std::string_view kPlainTag = "?";
inline constexpr std::string_view kNonPlainTag = "!";
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct YamlNode {
  NodeKind kind = NodeKind::Null;
  ScalarStyle style = ScalarStyle::Plain;  // Scalar
  bool written_null = false;               // Null: ~ or a null word, not just nothing
  bool complete = false;                   // collections: end seen
  std::string tag;                         // Scalar, Sequence, Mapping
  std::string value;                       // Scalar; Null: the word written, if any
  std::vector<std::uint32_t> children;     // Sequence items; Mapping key, value, key, value...
  std::uint32_t target = 0;                // Alias
  std::uint32_t line = 0, column = 0;      // where yaml-cpp placed the node
  std::uint32_t depth = 0;                 // collections nested in it, itself included
  std::uint64_t nodes = 1;                 // expanded node count
  std::uint64_t scalar_bytes = 0;          // expanded scalar text size
};

struct YamlTree {
  std::vector<YamlNode> nodes;
  std::uint32_t root = 0;

  // The node itself, or the anchored node an alias stands for.
  const YamlNode& at(std::uint32_t index) const {
    const YamlNode* n = &nodes[index];
    while (n->kind == NodeKind::Alias) n = &nodes[n->target];
    return *n;
  }
};

// Exactly one document of valid, printable UTF-8 within the limits above.
Result<YamlTree> parse_tree(std::string_view text);

}  // namespace policy_engine::detail

#include "yaml_tree.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "zark/unicode.hpp"

namespace policy_engine::detail {
namespace {

// Thrown out of the event handler to stop the parse; never leaves this file.
struct Refused {};

// YAML's printable set: TAB, LF, CR, the visible ASCII range, NEL, and the
// rest of Unicode except C1 controls, surrogates and U+FFFE/U+FFFF. yaml-cpp
// does not check this itself.
bool is_printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || is_break(c); }
bool ends_property(char c) {
  return is_blank_or_break(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Where the content of a node starts in the source, past its tag and anchor.
struct Content {
  std::size_t pos;
  std::uint32_t line, column;
};

// yaml-cpp places a node at its properties; what follows them (on this line
// or a later one) is its content, or the next token when the node is empty.
Content content_after_properties(std::string_view src, const YAML::Mark& mark) {
  Content at{static_cast<std::size_t>(std::max(mark.pos, 0)), static_cast<std::uint32_t>(std::max(mark.line, 0)),
             static_cast<std::uint32_t>(std::max(mark.column, 0))};
  auto advance = [&](std::size_t n) {
    at.pos += n;
    at.column += static_cast<std::uint32_t>(n);
  };
  while (at.pos < src.size()) {
    char c = src[at.pos];
    if (c == ' ' || c == '\t') {
      advance(1);
    } else if (is_break(c)) {
      at.pos += (c == '\r' && at.pos + 1 < src.size() && src[at.pos + 1] == '\n') ? 2 : 1;
      ++at.line;
      at.column = 0;
    } else if (c == '#') {
      while (at.pos < src.size() && !is_break(src[at.pos])) advance(1);
    } else if (c == '!' && at.pos + 1 < src.size() && src[at.pos + 1] == '<') {
      while (at.pos < src.size() && src[at.pos] != '>' && !is_break(src[at.pos])) advance(1);
      if (at.pos < src.size() && src[at.pos] == '>') advance(1);
    } else if (c == '!' || c == '&') {
      advance(1);
      while (at.pos < src.size() && !ends_property(src[at.pos])) advance(1);
    } else {
      break;
    }
  }
  return at;
}

std::optional<std::string_view> leading_null_word(std::string_view rest) {
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (rest.substr(0, word.size()) != word) continue;
    if (rest.size() == word.size()) return word;
    char next = rest[word.size()];
    if (is_blank_or_break(next) || next == ',' || next == ']' || next == '}') return word;
  }
  return std::nullopt;
}

class Builder final : public YAML::EventHandler {
 public:
  Builder(std::string_view src, YamlTree& tree) : src_(src), tree_(tree) {}

  bool has_root() const { return has_root_; }

  void OnDocumentStart(const YAML::Mark&) override {
    if (documents_++ > 0) throw Refused{};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n;
    n.kind = NodeKind::Null;
    if (auto word = written_null(mark)) {
      n.written_null = true;
      n.value = *word;
    }
    place(n, mark);
    add(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor == YAML::NullAnchor || anchor > anchors_.size()) throw Refused{};
    std::uint32_t target = anchors_[anchor - 1];
    const YamlNode& t = tree_.nodes[target];
    // An alias inside the node it names would expand without end.
    if (!t.complete) throw Refused{};
    YamlNode n;
    n.kind = NodeKind::Alias;
    n.target = target;
    n.depth = t.depth;
    n.nodes = t.nodes;
    n.scalar_bytes = t.scalar_bytes;
    place(n, mark);
    add(std::move(n), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n;
    n.kind = NodeKind::Scalar;
    n.tag = tag;
    n.value = value;
    n.scalar_bytes = value.size();
    if (tag == kPlainTag)
      n.style = ScalarStyle::Plain;
    else if (tag == kNonPlainTag)
      n.style = ScalarStyle::Quoted;  // some non-plain style; which one does not matter untagged
    else
      n.style = style_of(mark);
    place(n, mark);
    add(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(NodeKind::Sequence, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(NodeKind::Mapping, mark, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    std::uint32_t index;
    bool block;
  };

  static void place(YamlNode& n, const YAML::Mark& mark) {
    n.line = static_cast<std::uint32_t>(std::max(mark.line, 0));
    n.column = static_cast<std::uint32_t>(std::max(mark.column, 0));
  }

  static void check_limits(const YamlNode& n) {
    if (n.depth > kMaxDepth || n.nodes > kMaxNodes || n.scalar_bytes > kMaxScalarBytes) throw Refused{};
  }

  ScalarStyle style_of(const YAML::Mark& mark) const {
    Content c = content_after_properties(src_, mark);
    if (c.pos >= src_.size()) return ScalarStyle::Plain;
    switch (src_[c.pos]) {
      case '"':
      case '\'': return ScalarStyle::Quoted;
      case '|': return ScalarStyle::Literal;
      case '>': return ScalarStyle::Folded;
      default: return ScalarStyle::Plain;
    }
  }

  // yaml-cpp reports ~, null, an empty value and a missing one alike. An empty
  // value is reported at the token after it; in a block mapping that token is
  // the next key when it sits on a later line no deeper than this value's key.
  std::optional<std::string_view> written_null(const YAML::Mark& mark) const {
    Content c = content_after_properties(src_, mark);
    auto word = leading_null_word(src_.substr(std::min(c.pos, src_.size())));
    if (!word) return std::nullopt;
    if (!stack_.empty() && stack_.back().block) {
      const YamlNode& parent = tree_.nodes[stack_.back().index];
      if (parent.kind == NodeKind::Mapping && parent.children.size() % 2 == 1) {
        const YamlNode& key = tree_.nodes[parent.children.back()];
        if (c.line > key.line && c.column <= key.column) return std::nullopt;
      }
    }
    return word;
  }

  std::uint32_t add(YamlNode n, YAML::anchor_t anchor) {
    if (tree_.nodes.size() >= UINT32_MAX) throw Refused{};
    const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
    if (n.kind != NodeKind::Sequence && n.kind != NodeKind::Mapping) {
      n.complete = true;
      check_limits(n);
    }
    tree_.nodes.push_back(std::move(n));
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() < anchor) anchors_.resize(anchor, 0);
      anchors_[anchor - 1] = index;
    }
    if (!stack_.empty()) {
      tree_.nodes[stack_.back().index].children.push_back(index);
    } else {
      if (has_root_) throw Refused{};
      tree_.root = index;
      has_root_ = true;
    }
    return index;
  }

  void open(NodeKind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style) {
    if (stack_.size() >= kMaxDepth) throw Refused{};
    YamlNode n;
    n.kind = kind;
    n.tag = tag;
    place(n, mark);
    std::uint32_t index = add(std::move(n), anchor);
    stack_.push_back({index, style != YAML::EmitterStyle::Flow});
  }

  void close() {
    if (stack_.empty()) throw Refused{};
    YamlNode& n = tree_.nodes[stack_.back().index];
    stack_.pop_back();
    std::uint32_t deepest = 0;
    for (std::uint32_t child : n.children) {
      const YamlNode& c = tree_.nodes[child];
      deepest = std::max(deepest, c.depth);
      n.nodes += c.nodes;
      n.scalar_bytes += c.scalar_bytes;
    }
    n.depth = deepest + 1;
    n.complete = true;
    check_limits(n);
  }

  std::string_view src_;
  YamlTree& tree_;
  std::vector<Open> stack_;
  std::vector<std::uint32_t> anchors_;  // anchor id - 1 -> node
  int documents_ = 0;
  bool has_root_ = false;
};

}  // namespace

Result<YamlTree> parse_tree(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (!zark::unicode::all_scalars(text, is_printable)) return PolicyError::Invalid;
  // Byte order marks are refused above, so yaml-cpp always reads UTF-8 and
  // its marks are byte offsets into `text`.
  try {
    YamlTree tree;
    Builder builder(text, tree);
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // A second document, even an empty one, is refused by the builder.
    while (parser.HandleNextDocument(builder)) {
    }
    if (!builder.has_root()) return PolicyError::Invalid;
    return tree;
  } catch (...) {
    // yaml-cpp's syntax errors, the limits above, and allocation failures.
    return PolicyError::Invalid;
  }
}

}  // namespace policy_engine::detail

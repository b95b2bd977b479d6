// The search's first look at a text: whether it may hold the query at all,
// at about the cost of one read of its bytes, whatever its script. It looks
// for where one short stretch of the query can stand, by a few bytes at
// fixed distances, and reads the text around those places only.
//
// The rule a message must meet (white space collapsed, full lower-case
// mapping of the whole text with its context, compared character by
// character) is costly to apply to every text a search passes. What it
// looks at here is a looser form that every text meeting the rule also
// meets: white space collapsed and each character folded on its own by
// simple case folding, which maps a character and its lower case alike in
// any context (a final sigma and another one too); a character whose lower
// case is several (a capital I with a dot above) is read as those folded.
// A text that does not hold the folded query cannot meet the rule; one that
// does is then judged by the rule itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace secure_store::detail {

// Simple case folding of one character (ICU); plain ASCII is lower-cased.
char32_t fold_char(char32_t c);

// A character whose full lower case is more than one character (a capital
// I with a dot above lowers to an i and a combining dot), with that lower
// case folded: the first look reads the character as those, as the rule
// reads its lower case.
struct LongerLower {
  char32_t c;
  std::uint8_t length;
  char32_t folded[3];
};

// The entry of `c`, or null for a character that lowers to one.
const LongerLower* longer_lower(char32_t c);

// Whether `folded` stands in the folded lower case of a character listed by
// `longer_lower`.
bool in_longer_lower(char32_t folded);

// The characters other than `folded` whose fold is `folded`.
const std::vector<char32_t>& folded_from(char32_t folded);

// The first place of a pattern in a text, byte for byte. Places where the
// pattern's first and last bytes stand are found sixteen at a time and
// compared whole; comparing is given a share of work in proportion to the
// bytes passed, past which the rest goes through the Knuth-Morris-Pratt
// automaton, so that no text costs more than a few looks at each byte,
// however repetitive it and the pattern are.
class BytePattern {
 public:
  explicit BytePattern(std::string pattern);
  const std::string& bytes() const { return pattern_; }
  // Where the pattern first starts in `text`, or npos. An empty pattern
  // starts at 0.
  std::size_t find(std::string_view text) const;

 private:
  std::size_t step(std::size_t state, unsigned char b) const {
    while (state > 0 && static_cast<unsigned char>(pattern_[state]) != b) state = border_[state];
    return static_cast<unsigned char>(pattern_[state]) == b ? state + 1 : 0;
  }
  // The first place at or after `from`, by the automaton alone.
  std::size_t find_from(std::string_view text, std::size_t from) const;

  std::string pattern_;
  // border_[k]: the length of the longest proper border of the first k bytes.
  std::vector<std::uint32_t> border_;
};

class FoldedSearch {
 public:
  // `lowered`: a lower-cased query, not empty, neither starting nor ending
  // with white space, whose only white space is single spaces.
  explicit FoldedSearch(std::string_view lowered);
  ~FoldedSearch();
  FoldedSearch(const FoldedSearch&) = delete;
  FoldedSearch& operator=(const FoldedSearch&) = delete;

  // Whether `text`, white space collapsed and folded, holds the folded
  // query. Every text whose lower-cased, collapsed form holds the query
  // does; ill-formed bytes read as U+FFFD.
  bool in_text(std::string_view text);

  // The same over JSON: false only when no string read out of `payload` can
  // hold the query. Escapes are decoded as they come; a match never spans a
  // quotation mark of the document's own. An escape the JSON layer refuses,
  // met where a match could lie, counts as a possible match (elsewhere the
  // layer refuses the whole document, which then holds no text).
  bool in_json(std::string_view payload);

  // Fixed tests of bytes at distances from a place: one way a stretch of the
  // query can be written.
  struct Probe;
  // A stretch of one or two characters of the query, looked for by the ways
  // it can be written.
  struct Anchor;

 private:
  enum class Verdict { No, Yes, Unsure };

  template <bool Json>
  bool scan(std::string_view s);
  template <bool Json>
  Verdict verify(std::string_view s, std::size_t at, std::size_t index);
  template <bool Json, bool Forwards>
  Verdict walk(std::string_view s, std::size_t& pos, std::size_t index) const;
  template <bool Json>
  void sample(std::string_view s);
  template <bool Json>
  void choose();
  template <bool Json>
  bool fold(std::string_view s);
  template <bool Json>
  bool fold_and_find(std::string_view s);

  BytePattern pattern_;
  // The folded query, a character each, its white space as U' '.
  std::u32string query_;
  std::vector<Anchor> anchors_;
  // Per kind of text (plain, JSON): how often each anchor was met in the
  // texts looked through, and the one in use, the least costly so far.
  struct Choice {
    std::vector<double> hits;
    std::vector<double> bytes;
    std::size_t current = 0;
    std::size_t unseen = 0;        // bytes looked through with it, not yet counted
    std::size_t until_sample = 0;  // bytes to look through before sampling again
    std::size_t sampled = 0;       // bytes sampled in this round
  };
  Choice choice_[2];
  // The bytes candidates cost to check in the text at hand.
  std::size_t walked_ = 0;
  // The folded text, kept from text to text, where candidates are too many
  // to check one by one.
  std::unique_ptr<unsigned char[]> room_;
  std::size_t room_size_ = 0;
  std::size_t folded_size_ = 0;
};

}  // namespace secure_store::detail

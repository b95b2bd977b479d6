#include "unified_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace unified_diff {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Walks a text line by line; each line keeps its line feed, the last one may
// have none.
class Lines {
 public:
  explicit Lines(std::string_view text, std::size_t from = 0, std::size_t to = std::string_view::npos)
      : text_(text.substr(0, std::min(to, text.size()))), pos_(from) {}
  bool done() const { return pos_ >= text_.size(); }
  std::size_t offset() const { return pos_; }
  std::string_view peek() const {
    std::size_t nl = text_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    return text_.substr(pos_, end - pos_);
  }
  std::string_view next() {
    std::string_view l = peek();
    pos_ += l.size();
    return l;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// A line without its line feed and a carriage return before it.
std::string_view bare(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A hunk is kept as the byte range of its body in the diff text.
struct Hunk {
  std::uint64_t new_start = 0;
  std::size_t body_begin = 0, body_end = 0;
  std::size_t old_count = 0, new_count = 0;
};

// The lines of one side of a hunk body: context lines and either the removed
// or the added ones. A "\" line takes the line feed off the line before it.
class Side {
 public:
  Side(std::string_view diff, const Hunk& h, char own) : lines_(diff, h.body_begin, h.body_end), own_(own) {}
  // The next line of this side, or none at the end of the body.
  std::optional<std::string_view> next() {
    while (!lines_.done()) {
      std::string_view l = lines_.next();
      if (l[0] != ' ' && l[0] != own_) continue;
      std::string_view text = l.substr(1);
      if (!lines_.done() && lines_.peek()[0] == '\\' && !text.empty() && text.back() == '\n') text.remove_suffix(1);
      return text;
    }
    return std::nullopt;
  }

 private:
  Lines lines_;
  char own_;
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!starts_with(s_.substr(pos_), lit)) return false;
    pos_ += lit.size();
    return true;
  }
  bool number(std::uint64_t& out) {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const unsigned d = static_cast<unsigned>(s_[pos_] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    out = v;
    return pos_ > start;
  }
  // "start[,count]"; a missing count means one line.
  bool range(std::uint64_t& start, std::uint64_t& count) {
    if (!number(start)) return false;
    count = 1;
    if (literal(",")) return number(count);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// "@@ -a[,b] +c[,d] @@" and anything after it.
bool parse_header(std::string_view line, std::uint64_t& old_count, std::uint64_t& new_start,
                  std::uint64_t& new_count) {
  Cursor c(line);
  std::uint64_t old_start = 0;
  return c.literal("@@ -") && c.range(old_start, old_count) && c.literal(" +") && c.range(new_start, new_count) &&
         c.literal(" @@");
}

std::optional<std::vector<Hunk>> parse(std::string_view diff) {
  // One file only: a second "--- " or "+++ " line, even inside a hunk body,
  // makes the diff ambiguous.
  int minus = 0, plus = 0;
  for (Lines all(diff); !all.done();) {
    std::string_view b = bare(all.next());
    if (b.size() < 4) continue;
    if (starts_with(b, "--- ")) ++minus;
    if (starts_with(b, "+++ ")) ++plus;
  }
  if (minus > 1 || plus > 1) return std::nullopt;

  Lines lines(diff);
  if (!lines.done() && starts_with(bare(lines.peek()), "--- ")) lines.next();
  if (!lines.done() && starts_with(bare(lines.peek()), "+++ ")) lines.next();

  std::vector<Hunk> hunks;
  while (!lines.done()) {
    std::uint64_t old_rem = 0, new_rem = 0, new_start = 0;
    if (!parse_header(lines.next(), old_rem, new_start, new_rem)) return std::nullopt;
    if (hunks.size() == kMaxHunks) return std::nullopt;
    Hunk h;
    h.new_start = new_start;
    h.old_count = static_cast<std::size_t>(std::min<std::uint64_t>(old_rem, SIZE_MAX));
    h.new_count = static_cast<std::size_t>(std::min<std::uint64_t>(new_rem, SIZE_MAX));
    h.body_begin = lines.offset();
    bool any = false;  // a "\" line needs a line before it
    while (old_rem > 0 || new_rem > 0) {
      if (lines.done()) return std::nullopt;
      const char tag = lines.next()[0];
      if (tag == ' ' && old_rem > 0 && new_rem > 0) {
        --old_rem, --new_rem;
      } else if (tag == '-' && old_rem > 0) {
        --old_rem;
      } else if (tag == '+' && new_rem > 0) {
        --new_rem;
      } else if (tag != '\\' || !any) {
        return std::nullopt;
      }
      any = true;
    }
    if (!lines.done() && lines.peek()[0] == '\\' && any) lines.next();
    h.body_end = lines.offset();
    hunks.push_back(h);
  }
  return hunks;
}

constexpr std::int64_t kSearchSteps = std::int64_t{1} << 26;

// The image as runs of untouched original lines and the new sides of the
// hunks applied so far. A hunk's new side is never split: later hunks match
// only untouched lines, so they cut the image at its edges at most.
struct Piece {
  bool written;
  std::uint32_t first;  // original line, or hunk index
  std::uint32_t count;
};

class Image {
 public:
  Image(std::string_view original, std::string_view diff, const std::vector<Hunk>& hunks)
      : original_(original), diff_(diff), hunks_(hunks) {
    for (Lines l(original); !l.done(); l.next()) starts_.push_back(static_cast<std::uint32_t>(l.offset()));
    const std::size_t n = starts_.size();
    starts_.push_back(static_cast<std::uint32_t>(original.size()));
    if (n) pieces_.push_back({false, 0, static_cast<std::uint32_t>(n)});
    size_ = n;
    randombytes_buf(key_, sizeof key_);
    std::uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    base_ = 2 + r % (kMod - 3);
    line_hash_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) line_hash_.push_back(hash_line(original_line(k)));
  }

  bool apply(std::size_t index) {
    const Hunk& h = hunks_[index];
    const std::size_t m = h.old_count;
    if (m > size_) return false;
    reindex();
    // A hunk whose new side is empty (a deletion without context) names the
    // line after which its lines stood, not the first of them: starting one
    // line early would take an identical line before the right one.
    const std::uint64_t first = h.new_count == 0 ? h.new_start : (h.new_start == 0 ? 0 : h.new_start - 1);
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(first, size_));
    const std::size_t last = size_ - m;  // highest position where the hunk fits
    if (m == 0) {
      // Only the edges of written runs can refuse an insertion, so this ends soon.
      for (std::size_t d = 0; d <= std::max(start, last); ++d) {
        if (d <= start && start - d <= last && fits(start - d, h)) return replace(start - d, index);
        if (d > 0 && start + d <= last && fits(start + d, h)) return replace(start + d, index);
      }
      return false;
    }

    // Candidates are compared by rolling hashes of their lines, one step per
    // position; only a candidate whose hash matches is compared byte by byte.
    std::uint64_t want_fwd = 0, want_rev = 0, power = 1;
    Side old_side(diff_, h, '-');
    while (auto l = old_side.next()) {
      const std::uint64_t v = hash_line(*l);
      want_fwd = add(mul(want_fwd, base_), v);
      want_rev = add(want_rev, mul(v, power));
      power = mul(power, base_);
    }
    top_ = 1;
    for (std::size_t k = 1; k < m; ++k) top_ = mul(top_, base_);

    Window below = window(std::min(start, last), m, true);
    bool below_live = true;
    Window above;
    bool above_live = start + 1 <= last;
    if (above_live) above = window(start + 1, m, false);
    for (std::size_t d = 0; below_live || above_live; ++d) {
      if (steps_left_ <= 0) return false;
      if (below_live && below.pos == start - d) {
        if (below.written == 0 && below.hash == want_rev && fits(below.pos, h)) return replace(below.pos, index);
        if (below.pos == 0)
          below_live = false;
        else
          slide_left(below);
      }
      if (above_live && d > 0) {
        if (above.written == 0 && above.hash == want_fwd && fits(above.pos, h)) return replace(above.pos, index);
        if (above.pos == last)
          above_live = false;
        else
          slide_right(above);
      }
    }
    return false;
  }

  std::optional<std::string> text() const {
    std::size_t total = 0;
    for (const Piece& p : pieces_) total += bytes_of(p);
    if (total > kMaxBytes) return std::nullopt;
    std::string out;
    out.reserve(total);
    for (const Piece& p : pieces_) {
      if (!p.written) {
        out.append(original_.substr(starts_[p.first], starts_[p.first + p.count] - starts_[p.first]));
        continue;
      }
      Side side(diff_, hunks_[p.first], '+');
      while (auto l = side.next()) out.append(*l);
    }
    return out;
  }

 private:
  // Arithmetic modulo the Mersenne prime 2^61 - 1.
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r >= kMod ? r - kMod : r;
  }
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kMod - b; }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
  }

  std::uint32_t hash_line(std::string_view line) const {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(line.data()), line.size(), key_);
    std::uint32_t v = 0;
    std::memcpy(&v, out, sizeof v);
    return v;
  }

  // An image line by piece and offset; written lines never match, so they
  // only need counting.
  struct Pos {
    std::size_t k = 0, o = 0;
  };
  struct Window {
    std::size_t pos = 0;
    Pos first, last;
    std::uint64_t hash = 0;
    std::size_t written = 0;
  };

  Pos pos_of(std::size_t line) const {
    const std::size_t k = piece_at(line);
    return {k, line - at_[k]};
  }
  void forward(Pos& p) const {
    if (++p.o == pieces_[p.k].count) ++p.k, p.o = 0;
  }
  void backward(Pos& p) const {
    if (p.o == 0) {
      --p.k;
      p.o = pieces_[p.k].count - 1;
    } else {
      --p.o;
    }
  }
  bool written_at(const Pos& p) const { return pieces_[p.k].written; }
  std::uint64_t hash_at(const Pos& p) const {
    return written_at(p) ? 0 : line_hash_[pieces_[p.k].first + p.o];
  }

  // Lines [pos, pos + m): hashed first line highest (forward) for windows
  // that slide right, last line highest (reverse) for those that slide left.
  Window window(std::size_t pos, std::size_t m, bool reverse) const {
    Window w;
    w.pos = pos;
    Pos p = pos_of(pos);
    w.first = p;
    std::uint64_t power = 1;
    for (std::size_t j = 0; j < m; ++j) {
      if (j) forward(p);
      const std::uint64_t v = hash_at(p);
      w.written += written_at(p);
      if (reverse) {
        w.hash = add(w.hash, mul(v, power));
        power = mul(power, base_);
      } else {
        w.hash = add(mul(w.hash, base_), v);
      }
    }
    w.last = p;
    return w;
  }

  void slide_right(Window& w) {
    --steps_left_;
    w.hash = sub(w.hash, mul(hash_at(w.first), top_));
    w.written -= written_at(w.first);
    forward(w.first);
    forward(w.last);
    w.hash = add(mul(w.hash, base_), hash_at(w.last));
    w.written += written_at(w.last);
    ++w.pos;
  }

  void slide_left(Window& w) {
    --steps_left_;
    w.hash = sub(w.hash, mul(hash_at(w.last), top_));
    w.written -= written_at(w.last);
    backward(w.first);
    backward(w.last);
    w.hash = add(mul(w.hash, base_), hash_at(w.first));
    w.written += written_at(w.first);
    --w.pos;
  }

  std::string_view original_line(std::size_t k) const {
    return original_.substr(starts_[k], starts_[k + 1] - starts_[k]);
  }

  std::size_t bytes_of(const Piece& p) const {
    if (!p.written) return starts_[p.first + p.count] - starts_[p.first];
    std::size_t n = 0;
    Side side(diff_, hunks_[p.first], '+');
    while (auto l = side.next()) n += l->size();
    return n;
  }

  void reindex() {
    at_.clear();
    std::size_t pos = 0;
    for (const Piece& p : pieces_) {
      at_.push_back(pos);
      pos += p.count;
    }
  }

  // The piece holding image line `pos` (pos < size_).
  std::size_t piece_at(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(at_.begin(), at_.end(), pos) - at_.begin()) - 1;
  }

  bool fits(std::size_t pos, const Hunk& h) const {
    if (h.old_count == 0) {
      // A pure insertion may not split what an earlier hunk wrote.
      if (pos == 0 || pos == size_) return true;
      const std::size_t k = piece_at(pos);
      return !(pieces_[k].written && at_[k] < pos);
    }
    std::size_t k = piece_at(pos);
    std::size_t off = pos - at_[k];
    Side want(diff_, h, '-');
    while (auto w = want.next()) {
      while (off >= pieces_[k].count) {
        ++k;
        off = 0;
      }
      const Piece& p = pieces_[k];
      if (p.written || original_line(p.first + off) != *w) return false;
      ++off;
    }
    return true;
  }

  bool replace(std::size_t pos, std::size_t index) {
    const Hunk& h = hunks_[index];
    const std::size_t m = h.old_count;
    const Piece added{true, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(h.new_count)};
    std::vector<Piece> next;
    next.reserve(pieces_.size() + 2);
    bool inserted = false;
    std::size_t at = 0;
    for (const Piece& p : pieces_) {
      const std::size_t begin = at, end = at + p.count;
      at = end;
      // Only untouched runs are ever cut, so `first` moves by whole lines.
      if (begin < pos) {
        const std::size_t keep = std::min(end, pos) - begin;
        next.push_back({p.written, p.first, static_cast<std::uint32_t>(keep)});
      }
      if (!inserted && end > pos) {
        if (added.count) next.push_back(added);
        inserted = true;
      }
      if (end > pos + m) {
        const std::size_t skip = std::max(begin, pos + m) - begin;
        next.push_back({p.written, static_cast<std::uint32_t>(p.first + skip), static_cast<std::uint32_t>(p.count - skip)});
      }
    }
    if (!inserted && added.count) next.push_back(added);
    pieces_ = std::move(next);
    size_ = size_ - m + h.new_count;
    return true;
  }

  std::string_view original_;
  std::string_view diff_;
  const std::vector<Hunk>& hunks_;
  std::vector<std::uint32_t> starts_;  // byte offset of every original line, then the end
  std::vector<Piece> pieces_;
  std::vector<std::size_t> at_;  // image line of each piece
  std::size_t size_ = 0;
  // Keyed per call, so a diff cannot be built to make unequal lines collide.
  unsigned char key_[crypto_shorthash_KEYBYTES];
  std::uint64_t base_ = 0;
  std::uint64_t top_ = 1;  // base^(m-1) for the hunk being placed
  std::vector<std::uint32_t> line_hash_;  // of every original line
  // Placing a hunk far from its header line costs one step per line passed;
  // a diff whose hunks together pass more lines than this gets no result
  // rather than holding a worker for minutes.
  std::int64_t steps_left_ = kSearchSteps;
};

}  // namespace

std::optional<std::string> apply(std::string_view original, std::string_view diff) {
  if (original.size() > kMaxBytes || diff.size() > kMaxBytes) return std::nullopt;
  // The line hashes are keyed from the system's random source.
  if (sodium_init() < 0) return std::nullopt;
  auto hunks = parse(diff);
  if (!hunks) return std::nullopt;
  Image image(original, diff, *hunks);
  for (std::size_t i = 0; i < hunks->size(); ++i)
    if (!image.apply(i)) return std::nullopt;
  return image.text();
}

}  // namespace unified_diff

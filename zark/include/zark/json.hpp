// The one JSON layer of the host: a strict reader that keeps the document as
// written (member order, repeated keys, byte spans) in a compact tree,
// table-driven record readers on top of it, the compact writer whose escaping
// every hash depends on, and the sorted in-memory value (nlohmann::json).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

namespace zark::json {

// In-memory value: objects keep their keys in ascending byte order.
using Value = nlohmann::json;

inline constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------- documents

enum class Kind : std::uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };

struct Member;
class Document;

// One parsed value as it stood in the text. Nodes live in the storage of the
// Document that read them and are handed out by reference only: a node, its
// texts and its children are valid while that document lives, and a text
// that needed no unescaping is a view into the document's source, which must
// outlive the document too.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Kind kind = Kind::Null;

 private:
  // Location of the value's last character, for failure descriptions only;
  // both saturate far beyond any document the host reads.
  std::uint32_t line_ : 24 = 1;

 public:
  // Byte offsets of the value in the source text.
  std::uint32_t begin = 0, end = 0;

 private:
  std::uint32_t column_ : 31 = 0;
  std::uint32_t decoded_ : 1 = 0;  // a text with escapes, decoded into the document's storage

  union {
    bool boolean;
    std::int64_t negative;
    std::uint64_t unsigned_;
    double floating;
    const char* chars;      // Kind::String
    const Node* items;      // Kind::Array, behind a count
    const Member* members;  // Kind::Object, behind a count
  } v_{.unsigned_ = 0};

 public:
  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_string() const { return kind == Kind::String; }

  // Each holds its kind's value, and false or zero for any other kind.
  bool boolean() const { return kind == Kind::Bool && v_.boolean; }
  std::int64_t negative() const { return kind == Kind::Negative ? v_.negative : 0; }
  std::uint64_t unsigned_() const { return kind == Kind::Unsigned ? v_.unsigned_ : 0; }
  double floating() const { return kind == Kind::Float ? v_.floating : 0; }  // also integers past 64 bits
  // Kind::String: the decoded text; empty for any other kind.
  std::string_view text() const;
  // Kind::Array: the items in text order; empty for any other kind.
  std::span<const Node> items() const;
  // Kind::Object: the members in text order, repeated keys kept; empty for
  // any other kind.
  std::span<const Member> members() const;
  // The last member with this key, or null (map semantics).
  const Node* find(std::string_view key) const;

  std::uint32_t line() const { return line_; }
  std::uint32_t column() const { return column_; }

 private:
  friend class Document;
  friend class Parser;
  void copy_from(const Node& other);
};

struct Member {
  std::string_view key;
  Node value;
};

namespace detail {
// A container's children sit behind their 64-bit count, a decoded text behind
// its 32-bit length.
template <class Count>
std::size_t count_before(const void* first) {
  if (first == nullptr) return 0;
  Count c;
  std::memcpy(&c, static_cast<const char*>(first) - sizeof c, sizeof c);
  return static_cast<std::size_t>(c);
}
}  // namespace detail

inline std::string_view Node::text() const {
  if (kind != Kind::String) return {};
  // A text read as it stood spans its value without the two quotes.
  return {v_.chars, decoded_ ? detail::count_before<std::uint32_t>(v_.chars) : std::size_t{end - begin - 2}};
}

inline std::span<const Node> Node::items() const {
  if (kind != Kind::Array) return {};
  return {v_.items, detail::count_before<std::uint64_t>(v_.items)};
}

inline std::span<const Member> Node::members() const {
  if (kind != Kind::Object) return {};
  return {v_.members, detail::count_before<std::uint64_t>(v_.members)};
}

// A parsed document: its root node, and the storage of every other node and
// of every text that had escapes. Moving it keeps every node where it is.
class Document : public Node {
 public:
  Document() = default;
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document() = default;

  // A node of this document as it stood in the text it was read from.
  std::string_view source_text(const Node& n) const { return source_.substr(n.begin, n.end - n.begin); }

 private:
  friend class Parser;
  std::unique_ptr<std::byte[]> storage_;
  std::string_view source_;
};

// A read failure: the description that follows "envelope is not valid JSON: "
// or "payload validation failed: " on the wire. It never quotes a value.
struct ReadError {
  std::string description;
};

template <class T>
using ReadResult = boost::system::result<T, ReadError>;

// What the reader does with a number whose magnitude no double holds (1e400):
// Refuse fails the read ("number out of range"); Keep reads it as a
// Kind::Float of infinite magnitude, whose own text the document still has
// (Document::source_text), for a peer whose value must come back as it sent
// it.
enum class OutOfRange : std::uint8_t { Refuse, Keep };

// Exactly one value with only space, tab, LF, CR around it; valid UTF-8;
// nesting at most kMaxDepth. The text must outlive the document, whose texts
// may be views into it; a temporary string is refused at compile time.
ReadResult<Document> parse(std::string_view text, OutOfRange out_of_range = OutOfRange::Refuse);
ReadResult<Document> parse(std::string&& text, OutOfRange out_of_range = OutOfRange::Refuse) = delete;
inline ReadResult<Document> parse(const char* text, OutOfRange out_of_range = OutOfRange::Refuse) {
  return parse(std::string_view(text), out_of_range);
}

// ------------------------------------------------------------------ reading

// Outcome of reading one value; empty when the read succeeded.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status failure(std::string description) {
    Status s;
    s.error_ = std::move(description);
    return s;
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& description() const { return *error_; }
  std::string take() { return std::move(*error_); }

 private:
  std::optional<std::string> error_;
};

// "<message> at line L column C", located at `at`.
Status fail_at(const Node& at, std::string_view message);
// "invalid type: <kind of at>, expected <expected>".
Status invalid_type(const Node& at, std::string_view expected);
// "invalid value: <kind of at>, expected <expected>".
Status invalid_value(const Node& at, std::string_view expected);
std::string_view kind_name(const Node& n);

Status read_value(const Node& n, std::string& out);
Status read_value(const Node& n, bool& out);
Status read_value(const Node& n, std::uint32_t& out);
Status read_value(const Node& n, std::uint64_t& out);
Status read_value(const Node& n, std::int64_t& out);
Status read_value(const Node& n, Value& out);  // any JSON value

// Enumerations spelled by wire name. Specialise with
//   static constexpr std::string_view type_name = "...";
//   static constexpr std::pair<E, std::string_view> names[] = {...};
template <class E>
struct EnumNames;

template <class E>
concept WireEnum = requires { EnumNames<E>::names; };

std::string expected_variants(const std::string_view* names, std::size_t count);

template <WireEnum E>
std::string_view wire_name(E e) {
  for (const auto& [v, name] : EnumNames<E>::names)
    if (v == e) return name;
  return {};
}

template <WireEnum E>
std::optional<E> from_wire_name(std::string_view s) {
  for (const auto& [v, name] : EnumNames<E>::names)
    if (name == s) return v;
  return std::nullopt;
}

template <WireEnum E>
Status read_value(const Node& n, E& out) {
  if (!n.is_string()) return invalid_type(n, "a string");
  if (auto v = from_wire_name<E>(n.text())) {
    out = *v;
    return {};
  }
  constexpr std::size_t count = std::size(EnumNames<E>::names);
  std::string_view names[count];
  for (std::size_t i = 0; i < count; ++i) names[i] = EnumNames<E>::names[i].second;
  return fail_at(n, "unknown variant, expected " + expected_variants(names, count));
}

template <class T>
Status read_value(const Node& n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = read_value(n, v); !s) return s;
  out = std::move(v);
  return {};
}

template <class T>
Status read_value(const Node& n, std::vector<T>& out) {
  if (n.kind != Kind::Array) return invalid_type(n, "a sequence");
  std::vector<T> items;
  items.reserve(n.items().size());
  for (const Node& item : n.items()) {
    T v{};
    if (auto s = read_value(item, v); !s) return s;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

// Maps from text: a repeated key keeps its last value.
template <class T>
Status read_value(const Node& n, std::map<std::string, T>& out) {
  if (!n.is_object()) return invalid_type(n, "a map");
  std::map<std::string, T> m;
  for (const Member& mem : n.members()) {
    T v{};
    if (auto s = read_value(mem.value, v); !s) return s;
    m.insert_or_assign(std::string(mem.key), std::move(v));
  }
  out = std::move(m);
  return {};
}

// What a record does with keys outside its table.
enum class Unknown : std::uint8_t { Skip, Reject };

// A record's table: members are declared in table order, then `read` walks
// the object's members in text order. The first failing member ends the read;
// afterwards the first missing required member in table order is named.
class Fields {
 public:
  using Reader = std::function<Status(const Node&)>;
  enum class Presence : std::uint8_t { Required, Defaulted, Optional };

  explicit Fields(Unknown unknown = Unknown::Skip) : unknown_(unknown) {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  ~Fields();

  // Required member read by its type's reader (or by `custom`).
  template <class T>
  Fields& required(std::string_view key, T& out) {
    return add(key, Presence::Required, [&out](const Node& n) { return read_value(n, out); });
  }
  template <class T>
  Fields& required(std::string_view key, T& out, Status (*reader)(const Node&, T&)) {
    return add(key, Presence::Required, [&out, reader](const Node& n) { return reader(n, out); });
  }
  // Defaulted member: `out` already holds the default; null fails.
  template <class T>
  Fields& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, [&out](const Node& n) { return read_value(n, out); });
  }
  template <class T>
  Fields& defaulted(std::string_view key, T& out, Status (*reader)(const Node&, T&)) {
    return add(key, Presence::Defaulted, [&out, reader](const Node& n) { return reader(n, out); });
  }
  // Optional member: absent or null gives none.
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::Optional, [&out](const Node& n) { return read_value(n, out); });
  }
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& out, Status (*reader)(const Node&, T&)) {
    return add(key, Presence::Optional, [&out, reader](const Node& n) -> Status {
      if (n.is_null()) {
        out.reset();
        return {};
      }
      T v{};
      if (auto s = reader(n, v); !s) return s;
      out = std::move(v);
      return {};
    });
  }
  // Any member with a reader of its own. Optional members see null themselves.
  Fields& custom(std::string_view key, Presence presence, Reader reader) {
    return add(key, presence, std::move(reader));
  }
  // A second spelling of the last declared member; both spellings count as
  // one key, so giving both is a duplicate.
  Fields& alias(std::string_view key);

  Status read(const Node& object) const;

 private:
  struct Entry {
    std::string_view key;
    std::string_view alias;
    Presence presence;
    Reader reader;
  };
  Fields& add(std::string_view key, Presence presence, Reader reader);
  const Entry& at(std::size_t k) const { return k < kInline ? inline_[k] : more_[k - kInline]; }
  Entry& at(std::size_t k) { return k < kInline ? inline_[k] : more_[k - kInline]; }

  static constexpr std::size_t kInline = 16;
  Unknown unknown_;
  std::size_t size_ = 0;
  // The first entries live in the table itself: most tables are short, so
  // reading a record allocates nothing for its table.
  union {
    Entry inline_[kInline];
  };
  std::vector<Entry> more_;
};

// Untagged union: each alternative is tried on the whole value in order.
Status no_variant_matched(const Node& at, std::string_view union_name);

// Reads a whole text as T through its `read_value`.
template <class T>
ReadResult<T> read_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  T out{};
  if (auto s = read_value(*doc, out); !s) return ReadError{s.take()};
  return out;
}

// In-memory value <-> document.
Value to_value(const Node& n);
// Reads T out of an in-memory value (written compactly, then read strictly).
template <class T>
ReadResult<T> from_value(const Value& v);

// ------------------------------------------------------------------ writing

// Compact writer. Texts are escaped exactly: \" \\ \b \t \n \f \r, other
// controls below U+0020 as \u00xx (lowercase hex); the solidus, DEL and
// non-ASCII characters are written unchanged. Invalid UTF-8 in a text marks
// the writer failed instead of producing a broken document.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void unsigned_(std::uint64_t v);
  void signed_(std::int64_t v);
  void null();
  void value(const Value& v);
  // Already-compact JSON text written as it is (a kept raw payload).
  void raw(std::string_view json);

  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    write_value(*this, v);
  }
  // Left out when none.
  template <class T>
  void field(std::string_view k, const std::optional<T>& v) {
    if (v) field(k, *v);
  }

  bool ok() const { return ok_; }
  void set_failed() { ok_ = false; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
  bool ok_ = true;
};

// A node of `doc` written compactly as it was read: numbers as their own
// text (digits, fraction and exponent as the peer wrote them), everything
// else as the writer writes it.
void write_as_read(Writer& w, const Document& doc, const Node& n);

// The wire's escaping of a text without its quotes, as Writer::string writes
// it, bytes that are not UTF-8 left out: the length it takes, and the escaped
// bytes appended to `out` (false when bytes were left out). A long text can
// be escaped in pieces, each cut between two characters.
std::size_t escaped_length(std::string_view text);
bool append_escaped(std::string& out, std::string_view text);

inline void write_value(Writer& w, std::string_view s) { w.string(s); }
inline void write_value(Writer& w, const std::string& s) { w.string(s); }
inline void write_value(Writer& w, const char* s) { w.string(s); }
inline void write_value(Writer& w, bool b) { w.boolean(b); }
inline void write_value(Writer& w, std::uint32_t v) { w.unsigned_(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.unsigned_(v); }
inline void write_value(Writer& w, std::int64_t v) { w.signed_(v); }
void write_value(Writer& w, const Value& v);

template <WireEnum E>
void write_value(Writer& w, E e) {
  w.string(wire_name(e));
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}

template <class T>
void write_value(Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

template <class T>
void write_value(Writer& w, const std::map<std::string, T>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.field(k, v);
  w.end_object();
}

// Writes any value with a `write_value` as compact JSON; none when a text
// held invalid UTF-8.
template <class T>
std::optional<std::string> to_text(const T& v, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  write_value(w, v);
  if (!w.ok()) return std::nullopt;
  return out;
}

template <class T>
ReadResult<T> from_value(const Value& v) {
  auto text = to_text(v);
  if (!text) return ReadError{"invalid UTF-8 in a text"};
  return read_text<T>(*text);
}

}  // namespace zark::json

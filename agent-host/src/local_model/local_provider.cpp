/*
 * Holds the provider's pure parts: a process-wide once-cell for the model-broker descriptor read
 * from a descriptor, the environment checks that pick a loopback chat server, the canned
 * server-sent-event answer, and the translation of a responses request into a streaming
 * chat-completions request. The preview answer is built once as a template with five empty text
 * slots. SsePreviewStream interleaves that template with the escaped text, so its exact size is
 * known at once and its bytes come out in bounded pieces. model_broker returns nothing until
 * initialize_model_broker has succeeded; later fills are refused and the first value stays.
 */
#include "local_provider.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "unique_fd.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace local_provider {

namespace json = zark::json;
namespace errc = boost::system::errc;

namespace {

// Caps the descriptor read in initialize_model_broker; bytes past it are never read.
constexpr std::size_t kBrokerDescriptorLimit = 4096;
// The chat model name when MIRKEL_LOCAL_CHAT_MODEL is unset, not UTF-8 or blank.
constexpr std::string_view kDefaultChatModel = "mirkel-test";

// The process-wide once-cell: filled at most once, never emptied.
struct Cell {
  // Serializes fills, so of two racing initializations only one fills the cell and the other gets
  // file_exists.
  std::mutex fill;
  // Stored with release only after value is written; model_broker loads it with acquire and then
  // reads value without the mutex, which holds because value is never written again.
  std::atomic<bool> filled{false};
  ModelBroker value;
};

// A function-local static, built on first use with the language's thread-safe initialization.
Cell& cell() {
  static Cell c;
  return c;
}


// Accepts both cases, so a token of 64 upper- or lower-case hex digits passes.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads into 32 bits first, so a number like 70000 is refused as out of range instead of wrapping.
json::Status read_port(const json::Node& n, std::uint16_t& out) {
  std::uint32_t v = 0;
  if (auto s = json::read_value(n, v); !s) return s;
  if (v > UINT16_MAX) return json::invalid_value(n, "u16");
  out = static_cast<std::uint16_t>(v);
  return {};
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // Bytes that are not valid UTF-8 count as unset.
  if (!v || !zark::unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// An unsigned 16-bit decimal: optional "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // e.g. "+8080" gives 8080; "+" alone, "", "-1" or "80a" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the accumulator stays below 655359 and cannot overflow; "65536"
    // fails on its last digit.
    if (v > UINT16_MAX) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// A null parent, a missing member and a non-string member all give null, so lookups chain without
// checks.
const json::Node* text_member(const json::Node* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const json::Node* n = parent->find(key);
  return n != nullptr && n->is_string() ? n : nullptr;
}

std::optional<std::string> nonempty_text(const json::Node* parent, std::string_view key) {
  const json::Node* n = text_member(parent, key);
  if (n == nullptr || n->text().empty()) return std::nullopt;
  return std::string(n->text());
}

// The body of sse_preview_body with every copy of the text left empty, and
// where each copy goes: right after its opening quote. Keys in ascending byte
// order.
struct Frame {
  std::string body;
  std::array<std::size_t, 5> marks{};
};

Frame preview_frame() {
  Frame f;
  std::size_t copies = 0;
  std::string& body = f.body;
  // Each event writes its JSON straight into the body.
  const auto event = [&](std::string_view name, auto&& write) {
    body += "event: ";
    body += name;
    body += "\ndata: ";
    json::Writer w(body);
    write(w);
    body += "\n\n";
  };
  const auto text = [&](json::Writer& w, std::string_view key) {
    w.key(key);
    w.raw("\"\"");
    // After the two quotes the body ends in the closing one, so size()-1 is the index just past
    // the opening quote.
    f.marks[copies++] = body.size() - 1;
  };
  const auto part = [&](json::Writer& w, bool with_text) {
    w.begin_object();
    if (with_text)
      text(w, "text");
    else
      w.field("text", "");
    w.field("type", "output_text");
    w.end_object();
  };
  const auto message = [&](json::Writer& w, bool with_content) {
    w.begin_object();
    w.key("content");
    w.begin_array();
    if (with_content) part(w, true);
    w.end_array();
    w.field("id", "msg_local");
    w.field("role", "assistant");
    w.field("type", "message");
    w.end_object();
  };
  const auto response = [&](json::Writer& w, bool completed) {
    w.begin_object();
    w.field("id", "resp_local");
    w.key("output");
    w.begin_array();
    if (completed) message(w, true);
    w.end_array();
    w.field("status", completed ? "completed" : "in_progress");
    w.end_object();
  };
  const auto indices = [](json::Writer& w) {
    w.field("content_index", std::uint64_t{0});
    w.field("item_id", "msg_local");
    w.field("output_index", std::uint64_t{0});
  };

  // Copies of the text land in output_text.delta, output_text.done, content_part.done,
  // output_item.done and response.completed, in that order: five, matching marks.
  event("response.created", [&](json::Writer& w) {
    w.begin_object();
    w.key("response");
    response(w, false);
    w.field("type", "response.created");
    w.end_object();
  });
  event("response.output_item.added", [&](json::Writer& w) {
    w.begin_object();
    w.key("item");
    message(w, false);
    w.field("output_index", std::uint64_t{0});
    w.field("type", "response.output_item.added");
    w.end_object();
  });
  event("response.content_part.added", [&](json::Writer& w) {
    w.begin_object();
    indices(w);
    w.key("part");
    part(w, false);
    w.field("type", "response.content_part.added");
    w.end_object();
  });
  event("response.output_text.delta", [&](json::Writer& w) {
    w.begin_object();
    w.field("content_index", std::uint64_t{0});
    text(w, "delta");
    w.field("item_id", "msg_local");
    w.field("output_index", std::uint64_t{0});
    w.field("type", "response.output_text.delta");
    w.end_object();
  });
  event("response.output_text.done", [&](json::Writer& w) {
    w.begin_object();
    indices(w);
    text(w, "text");
    w.field("type", "response.output_text.done");
    w.end_object();
  });
  event("response.content_part.done", [&](json::Writer& w) {
    w.begin_object();
    indices(w);
    w.key("part");
    part(w, true);
    w.field("type", "response.content_part.done");
    w.end_object();
  });
  event("response.output_item.done", [&](json::Writer& w) {
    w.begin_object();
    w.key("item");
    message(w, true);
    w.field("output_index", std::uint64_t{0});
    w.field("type", "response.output_item.done");
    w.end_object();
  });
  event("response.completed", [&](json::Writer& w) {
    w.begin_object();
    w.key("response");
    response(w, true);
    w.field("type", "response.completed");
    w.end_object();
  });
  return f;
}

const Frame& frame() {
  // Built once on first call, then shared by every stream.
  static const Frame f = preview_frame();
  return f;
}

}  // namespace

// Found by argument-dependent lookup from the JSON layer: an object with
// the three keys (others ignored), or an array of the three values in order.
static json::Status read_value(const json::Node& n, ModelBroker& b) {
  // e.g. [8080, "<token>", "name"], read by position; any other length is refused.
  if (n.kind == json::Kind::Array) {
    if (n.items().size() != 3) return json::invalid_value(n, "an array of 3 elements");
    if (auto s = read_port(n.items()[0], b.port); !s) return s;
    if (auto s = json::read_value(n.items()[1], b.token); !s) return s;
    return json::read_value(n.items()[2], b.model);
  }
  if (!n.is_object()) return json::invalid_type(n, "struct ModelBroker");
  return json::Fields(json::Unknown::Skip)
      .required("port", b.port, &read_port)
      .required("token", b.token)
      .required("model", b.model)
      .read(n);
}

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  std::copy(octets.begin(), octets.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  SocketAddress a;
  a.v6 = true;
  a.ip = bytes;
  a.port = port;
  return a;
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

std::optional<std::string> process_env(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

boost::system::result<void> initialize_model_broker(int fd) {
  // The standard streams and the descriptors of the host's own start are
  // never taken over: refused without being closed.
  if (fd < kLowestModelBrokerFd) return make_error_code(errc::invalid_argument);
  // From here the descriptor is owned by UniqueFd, also on each early error return below.
  UniqueFd owned(fd);

  // Only the first 4096 bytes are read; a JSON text that does not end
  // within them fails to decode below.
  std::string text;
  char buf[1024];
  while (text.size() < kBrokerDescriptorLimit) {
    // e.g. after 3500 bytes, want is min(1024, 596) = 596, so the total never passes 4096.
    const std::size_t want = std::min(sizeof buf, kBrokerDescriptorLimit - text.size());
    const ssize_t n = ::read(owned.get(), buf, want);
    // A read interrupted by a signal is retried, not failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return boost::system::error_code(errno, boost::system::system_category());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!zark::unicode::is_valid_utf8(text)) return make_error_code(errc::illegal_byte_sequence);

  auto parsed = json::read_text<ModelBroker>(text);
  // Parse failures map to a bare invalid_argument, so no part of the text travels in the error.
  if (!parsed) return make_error_code(errc::invalid_argument);
  const std::string& token = parsed->token;
  // Port 0 or a token that is not exactly 64 hex digits is refused before the cell is touched, so
  // a bad descriptor never occupies it.
  if (parsed->port == 0 || token.size() != 64 || !std::all_of(token.begin(), token.end(), is_hex))
    return make_error_code(errc::invalid_argument);

  Cell& c = cell();
  std::lock_guard lock(c.fill);
  if (c.filled.load(std::memory_order_relaxed)) return make_error_code(errc::file_exists);
  c.value = std::move(*parsed);
  c.filled.store(true, std::memory_order_release);
  return {};
}

std::optional<ModelBroker> model_broker() {
  Cell& c = cell();
  if (!c.filled.load(std::memory_order_acquire)) return std::nullopt;
  // Returns a copy, so no caller holds a reference into the cell.
  return c.value;
}

bool env_truthy(std::string_view name, const EnvLookup& env) {
  const auto v = env_text(env, name);
  if (!v) return false;
  const std::string_view t = zark::unicode::trim(*v);
  // Case-sensitive: "TRUE" or "Yes" count as false.
  return t == "1" || t == "yes" || t == "true";
}

std::optional<Chat> kind_from_env_url(const EnvLookup& env) {
  const auto url = env_text(env, "MIRKEL_LOCAL_CHAT_URL");
  if (!url) return std::nullopt;
  std::string_view rest = zark::unicode::trim(*url);
  constexpr std::string_view kScheme = "http://";
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::size_t colon = authority.find(':');
  // Both accepted hosts are nine bytes long, so the colon must sit at index 9; a missing colon or
  // any other host length fails here.
  if (colon != 9) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  // Everything after the colon must be the port: "8080x" or an empty port fails.
  const auto port = parse_u16(authority.substr(colon + 1));
  if (!port) return std::nullopt;

  Chat chat;
  chat.address = SocketAddress::ipv4({127, 0, 0, 1}, *port);
  const auto model = env_text(env, "MIRKEL_LOCAL_CHAT_MODEL");
  chat.model = model && zark::unicode::is_nonblank(*model) ? *model : std::string(kDefaultChatModel);
  chat.vendor = ChatVendor::Test;
  if (const auto vendor = env_text(env, "MIRKEL_LOCAL_CHAT_VENDOR")) {
    std::string v(zark::unicode::trim(*vendor));
    // ASCII-only lowercasing after trimming, so "LMStudio" or " Ollama " match; any other value
    // keeps Test.
    std::transform(v.begin(), v.end(), v.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (v == "lmstudio") chat.vendor = ChatVendor::LmStudio;
    if (v == "ollama") chat.vendor = ChatVendor::Ollama;
  }
  return chat;
}

std::optional<std::string> split_http_body(std::string_view response) {
  const std::size_t at = response.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // Everything after the blank line; no Content-Length or chunked decoding is applied.
  return std::string(response.substr(at + 4));
}

std::string sse_preview_body(std::string_view text) {
  SsePreviewStream stream(text);
  std::string body;
  // size() is exact, so appending never regrows the string.
  body.reserve(static_cast<std::size_t>(stream.size()));
  std::string piece;
  // Pulls 64 KiB pieces until next yields an empty one, which happens only once all eleven parts
  // are out.
  for (stream.next(piece, 1 << 16); !piece.empty(); stream.next(piece, 1 << 16)) body += piece;
  return body;
}

SsePreviewStream::SsePreviewStream(std::string_view text) : text_(text) {
  const Frame& f = frame();
  frame_ = f.body;
  marks_ = f.marks;
  // e.g. for "local-ok", escaped length 8, the size is the frame length plus 5 × 8 = 40.
  size_ = frame_.size() + marks_.size() * static_cast<std::uint64_t>(json::escaped_length(text));
}

void SsePreviewStream::next(std::string& out, std::size_t budget) {
  out.clear();
  // A floor of 64 lets the text branch take at least ten characters (64 / 6) per pass.
  budget = std::max<std::size_t>(budget, 64);
  // Eleven parts: six stretches of frame around five copies of the text.
  constexpr std::size_t kParts = 2 * std::tuple_size_v<decltype(marks_)> + 1;
  while (part_ < kParts && out.size() < budget) {
    const std::size_t room = budget - out.size();
    if (part_ % 2 == 0) {
      // Part 0 starts at the frame's start; part 2k runs from mark k-1 to mark k, and part 10 runs
      // to the frame's end.
      const std::size_t from = part_ == 0 ? 0 : marks_[part_ / 2 - 1];
      const std::size_t to = part_ / 2 < marks_.size() ? marks_[part_ / 2] : frame_.size();
      const std::size_t take = std::min(room, to - from - at_);
      out.append(frame_, from + at_, take);
      at_ += take;
      // The budget ran out mid-stretch; the loop ends and at_ resumes this stretch on the next
      // call.
      if (from + at_ < to) continue;
    } else {
      // A character becomes six bytes at most; a piece never ends inside one.
      std::size_t take = std::min(text_.size() - at_, std::max<std::size_t>(room / 6, 1));
      while (at_ + take < text_.size() && (static_cast<unsigned char>(text_[at_ + take]) & 0xC0) == 0x80) ++take;
      // Empty text still advances: take is 0, at_ equals the size and the part is finished.
      json::append_escaped(out, text_.substr(at_, take));
      at_ += take;
      if (at_ < text_.size()) continue;
    }
    // at_ counts within the current part, so it restarts at 0 for the next one.
    ++part_;
    at_ = 0;
  }
}

std::vector<std::pair<std::string, std::string>> messages_from_responses_body(const json::Node& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // The instructions come first, as the system message.
  if (auto instructions = nonempty_text(&request, "instructions")) out.emplace_back("system", std::move(*instructions));

  const json::Node* input = request.find("input");
  if (input == nullptr) return out;
  if (input->is_string()) {
    // A non-empty string input becomes one user message.
    if (!input->text().empty()) out.emplace_back("user", input->text());
    return out;
  }
  // Any other input kind yields at most the system message.
  if (input->kind != json::Kind::Array) return out;
  for (const json::Node& item : input->items()) {
    const json::Node* role = text_member(&item, "role");
    std::string content;
    const json::Node* c = item.find("content");
    if (c != nullptr && c->is_string()) {
      content = c->text();
    } else if (c != nullptr && c->kind == json::Kind::Array) {
      // Parts are joined with no separator; parts whose text is missing or not a string are
      // skipped.
      for (const json::Node& part : c->items())
        if (const json::Node* t = text_member(&part, "text")) content += t->text();
    } else if (const json::Node* t = text_member(&item, "text")) {
      content = t->text();
    }
    // Items with no text at all are dropped.
    if (content.empty()) continue;
    // The role defaults to "user" when it is missing or not a string.
    out.emplace_back(role != nullptr ? std::string(role->text()) : std::string("user"), std::move(content));
  }
  return out;
}

std::string chat_completions_body(std::string_view body, std::string_view model) {
  std::vector<std::pair<std::string, std::string>> messages;
  if (auto doc = json::parse(body)) messages = messages_from_responses_body(*doc);
  // So the request carries at least one message even when the body does not parse.
  if (messages.empty()) messages.emplace_back("user", "");

  std::string out;
  out.reserve(body.size() + model.size() + 64);
  json::Writer w(out);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  for (const auto& [role, content] : messages) {
    w.begin_object();
    w.field("content", content);
    w.field("role", role);
    w.end_object();
  }
  w.end_array();
  w.field("model", model);
  // Asks for a streamed answer, whose chunks chat_delta_text reads.
  w.field("stream", true);
  w.end_object();
  return out;
}

std::optional<std::string> chat_delta_text(const json::Node& chunk) {
  const json::Node* choices = chunk.find("choices");
  if (choices == nullptr || choices->kind != json::Kind::Array || choices->items().empty()) return std::nullopt;
  const json::Node& first = choices->items().front();
  // Only the first choice is read; "delta" is tried before "message".
  for (std::string_view holder : {"delta", "message"}) {
    const json::Node* h = first.find(holder);
    if (h != nullptr && h->is_object())
      if (auto text = nonempty_text(h, "content")) return text;
  }
  return std::nullopt;
}

}  // namespace local_provider

// The model that stands behind a runtime child's loopback model endpoint:
// the canned preview answer, the desktop's model broker, or a chat server on
// the loopback address. This header holds the records, the descriptor cell
// and the pure helpers; the network exchanges, which are coroutines on
// Boost.Asio, are declared in local_provider_net.hpp so that Asio stays out
// of every other translation unit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

namespace zark::json {
struct Node;
}

namespace local_provider {

// ------------------------------------------------------------------ records

enum class ChatVendor : std::uint8_t { Ollama = 1, LmStudio = 2, Test = 3 };

// The desktop's model broker, handed over once on --model-broker-fd.
struct ModelBroker {
  std::uint16_t port = 0;
  std::string token;  // bearer secret: sent to the broker and nowhere else
  std::string model;  // reported as the model name; may be empty
  friend bool operator==(const ModelBroker&, const ModelBroker&) = default;
};

// An IP address with a port, without dragging a socket library in here.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  static SocketAddress ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  // 127.x.x.x or ::1: the only addresses the provider ever connects to.
  bool is_loopback() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The three answers of the loopback endpoint.
struct Preview {
  friend bool operator==(const Preview&, const Preview&) = default;
};
struct Broker {
  ModelBroker broker;
  friend bool operator==(const Broker&, const Broker&) = default;
};
struct Chat {
  std::string model;
  SocketAddress address;
  ChatVendor vendor = ChatVendor::Test;
  friend bool operator==(const Chat&, const Chat&) = default;
};
using LocalKind = std::variant<Preview, Broker, Chat>;

// ------------------------------------------------------ environment seam

// Looks up one environment variable: its raw bytes, or none when unset.
// The choice reads the environment only through this, so tests can hand in
// a table instead of calling setenv next to running threads.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// What the choice looks at. The defaults are the real process environment
// and the two well-known local chat servers.
struct ChoiceInputs {
  EnvLookup env = process_env;
  std::uint16_t ollama_port = 11434;
  std::uint16_t lmstudio_port = 1234;
};

// ------------------------------------------------------ model-broker cell

// Reads the broker descriptor from `fd` (at most 4096 bytes) into the
// process-wide cell. Errors: invalid_argument (fd below 4, which is left
// open; not a valid descriptor), illegal_byte_sequence (not UTF-8),
// file_exists (already set; the first one stays), or the read's own error.
// Every fd from 4 up is closed before this returns. Error values never carry
// any part of the descriptor.
boost::system::result<void> initialize_model_broker(int fd);

// A copy of the stored broker, or none.
std::optional<ModelBroker> model_broker();

// --------------------------------------------------------- the choice

// The variable, trimmed of white space, is exactly "1", "yes" or "true".
bool env_truthy(std::string_view name, const EnvLookup& env = process_env);

// The chat server named by MIRKEL_LOCAL_CHAT_URL ("http://127.0.0.1:PORT" or
// "http://localhost:PORT", any path ignored), or none.
std::optional<Chat> kind_from_env_url(const EnvLookup& env = process_env);

// The bytes after the first CR LF CR LF of a whole HTTP response, or none.
std::optional<std::string> split_http_body(std::string_view response);

// ------------------------------------------------- responses synthesis

inline constexpr std::string_view kPreviewText = "local-ok";
inline constexpr std::string_view kNotRunningText = "The local model is not running.";

// The complete event stream of one finished assistant message saying `text`
// (UTF-8): eight events, the whole text in one delta.
std::string sse_preview_body(std::string_view text);

// The (role, content) pairs of a responses request, in order.
std::vector<std::pair<std::string, std::string>> messages_from_responses_body(const zark::json::Node& request);

// The streaming chat-completions request for a responses request body.
std::string chat_completions_body(std::string_view body, std::string_view model);

// The text of one streamed chat chunk, or none.
std::optional<std::string> chat_delta_text(const zark::json::Node& chunk);

}  // namespace local_provider

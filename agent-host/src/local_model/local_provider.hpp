// The model that stands behind a runtime child's loopback model endpoint:
// the canned preview answer, the desktop's model broker, or a chat server on
// the loopback address. This header holds the records, the descriptor cell,
// the pure helpers, the endpoint's handle and the runtime's configuration;
// the network exchanges and the endpoint's start, which are coroutines on
// Boost.Asio, are declared in local_provider_net.hpp so that Asio stays out
// of every other translation unit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

namespace zark::json {
struct Node;
using Value = nlohmann::json;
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
// The lowest descriptor number `initialize_model_broker` reads.
inline constexpr int kLowestModelBrokerFd = 4;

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

// The same event stream in pieces, for a text whose encoded form is too
// large to hold: the stream holds the text five times over, each character
// of it up to six bytes. Its exact length is known at once; its bytes come a
// bounded piece at a time. The text must outlive the stream.
class SsePreviewStream {
 public:
  explicit SsePreviewStream(std::string_view text);

  // The whole body's length in bytes.
  std::uint64_t size() const { return size_; }
  // Replaces `out` with the next bytes of the body, about `budget` of them
  // (a little more to end on a whole character); empty once it has ended.
  void next(std::string& out, std::size_t budget);

 private:
  std::string frame_;                 // the body with every copy of the text left empty
  std::array<std::size_t, 5> marks_{};  // where in `frame_` each copy goes, in order
  std::string_view text_;
  std::uint64_t size_ = 0;
  std::size_t part_ = 0;  // even: frame between marks; odd: a copy of the text
  std::size_t at_ = 0;    // how far into the current part
};

// The (role, content) pairs of a responses request, in order.
std::vector<std::pair<std::string, std::string>> messages_from_responses_body(const zark::json::Node& request);

// The streaming chat-completions request for a responses request body.
std::string chat_completions_body(std::string_view body, std::string_view model);

// The text of one streamed chat chunk, or none.
std::optional<std::string> chat_delta_text(const zark::json::Node& chunk);

// ------------------------------------------------------- the endpoint

inline constexpr std::size_t kRequestHeadLimit = 65536;
inline constexpr std::size_t kRequestHeadStep = 8192;
inline constexpr std::uint64_t kRequestBodyLimit = 2097152;
inline constexpr std::size_t kChunkLineLimit = 8192;

// How a request's body is delimited, as its head declares it.
struct RequestFraming {
  enum class Kind : std::uint8_t { Length, Chunked, BadRequest, TooLarge };
  Kind kind = Kind::Length;
  std::uint64_t length = 0;  // Length only; 0 when the head names none
  friend bool operator==(const RequestFraming&, const RequestFraming&) = default;
};

// The index just past the first CR LF CR LF, or none.
std::optional<std::size_t> find_header_end(std::string_view bytes);

// Reads Content-Length and Transfer-Encoding out of a request head (UTF-8,
// request line first). Every other header is ignored.
RequestFraming request_framing(std::string_view head);

// What may be shown of a provider's model: never the broker's token.
struct LocalModelInfo {
  enum class Kind : std::uint8_t { Preview, Broker, Chat };
  Kind kind = Kind::Preview;
  std::optional<std::string> model;   // none for Preview
  std::optional<ChatVendor> vendor;   // Chat only
  friend bool operator==(const LocalModelInfo&, const LocalModelInfo&) = default;
};

LocalModelInfo model_info(const LocalKind& kind);

struct EndpointControl;  // the running endpoint, defined with the network code

// A runtime child's loopback model endpoint (started by start_with_kind or
// start_loopback_responses in local_provider_net.hpp). Dropping it aborts the
// requests in flight and stops the endpoint; it must be dropped before the
// io_context that it runs on is destroyed.
class LocalProvider {
 public:
  LocalProvider(LocalKind kind, std::uint16_t port, std::shared_ptr<EndpointControl> control);
  LocalProvider(LocalProvider&&) noexcept;
  LocalProvider& operator=(LocalProvider&&) noexcept;
  LocalProvider(const LocalProvider&) = delete;
  LocalProvider& operator=(const LocalProvider&) = delete;
  ~LocalProvider();

  const LocalKind& kind() const { return kind_; }
  std::uint16_t port() const { return port_; }
  LocalModelInfo model_info() const { return local_provider::model_info(kind_); }

  // Aborts every connection in flight; each closes without a response. The
  // endpoint goes on listening, so the next request is served as usual.
  // Safe from any thread.
  void cancel_requests() const;

 private:
  void stop();

  LocalKind kind_;
  std::uint16_t port_ = 0;
  std::shared_ptr<EndpointControl> control_;
};

// ------------------------------------------------ runtime configuration

// The plugin broker's entry of the runtime's configuration.
struct AppsEntry {
  std::uint16_t port = 0;
  bool required = true;
};

// The stored plugin-broker descriptor's entry, or none.
std::optional<AppsEntry> plugin_broker_apps();

// What the configuration is built from; the defaults read the process
// environment and the plugin-broker descriptor at the moment of construction.
struct ProviderConfigInputs {
  EnvLookup env = process_env;
  std::optional<AppsEntry> apps = plugin_broker_apps();
};

// A TOML basic string: backslash and double quote escaped, and every control
// character that a basic string may not hold (all but tab) escaped.
std::string toml_quoted(std::string_view text);

// The whole config.toml for an endpoint on `port`.
std::string isolated_provider_config(std::uint16_t port, const ProviderConfigInputs& inputs = {});

// Writes config.toml into the runtime's home (created with its parents)
// through "config.toml.tmp", made afresh and moved into place. The runtime
// can write its home, so nothing found at the temporary name is followed.
boost::system::result<void> write_isolated_provider_config(const std::filesystem::path& home, std::uint16_t port,
                                                           const ProviderConfigInputs& inputs = {});

// The thread request's entry for the saved-subagent MCP server:
// {"args","command","enabled","env":{"MIRKEL_DESKTOP_CLOUD","MIRKEL_SUBAGENT_PROFILES"},"tool_timeout_sec":610},
// or none when the profiles are not a list the server accepts
// (zark::commands::read_saved_subagents) or the command is blank or screened
// out. `command` is kept as given.
std::optional<zark::json::Value> subagent_mcp_config(std::string_view command, const std::vector<std::string>& args,
                                                     std::string_view profiles);

}  // namespace local_provider

// The local model provider's network exchanges, as Boost.Asio C++20
// coroutines. They run on the awaiting coroutine's executor and never block a
// thread. Each one only ever connects to a loopback address. Cancelling the
// awaiting coroutine (for instance a connection task that the endpoint
// aborts) ends an exchange at its next wait and closes the sockets it opened;
// the exchange then gives nothing (resolve_local_kind: operation_canceled).
// No exception leaves these functions.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "local_provider.hpp"

namespace local_provider {

inline constexpr std::chrono::milliseconds kProbeDeadline{400};
// A probe answer longer than this counts as no model.
inline constexpr std::size_t kProbeResponseLimit = 1 << 20;
// A chat stream whose line or gathered text grows past this fails.
inline constexpr std::size_t kChatStreamLimit = 16 << 20;
inline constexpr std::chrono::seconds kBrokerForwardLimit{190};
// Live connections of one endpoint beyond this wait to be accepted while a
// connection that owes its request may still give its place up: the one
// whose peer has sent nothing the longest, at least kOwedSilence (or
// kSilentSinceConnect when it never sent a byte), is ended
// for the next. With every place holding a request, a new connection is
// closed at once. Its runtime makes a few model requests at a time, each
// sent whole at once.
inline constexpr std::size_t kMaxEndpointConnections = 16;
// A connection whose bytes are arriving keeps its place whatever it still
// owes; one whose peer has sent nothing for this long gives it up. A peer
// that has sent no byte at all since it connected gives it up sooner: a
// runtime writes its request as soon as it connects, so a new request
// waits for a place no longer than this among clients that only connect.
inline constexpr std::chrono::seconds kOwedSilence{1};
inline constexpr std::chrono::milliseconds kSilentSinceConnect{250};
// A connection sends its whole request head within this of being accepted,
// and each piece of its body within this of the one before; otherwise it
// is closed unanswered.
inline constexpr std::chrono::seconds kRequestHeadWait{5};
inline constexpr std::chrono::seconds kRequestPieceWait{5};
// And its place is kept at a pace, not by a trickle: at every moment from
// kRequestPaceGrace after it took its place on, it has sent at least
// kRequestMinPace bytes a second since then. One that falls behind gives
// its place up at once, closed unanswered, however recently its last byte
// came: a byte every half second falls behind within seconds, and the
// largest request sent at just that pace keeps a place for under 20 s. A
// runtime writes its request whole as soon as it connects.
inline constexpr std::chrono::seconds kRequestPaceGrace{2};
inline constexpr std::uint64_t kRequestMinPace = 128 * 1024;  // bytes a second

// One HTTP/1.0 GET to a loopback address, all of it within `deadline`
// (kProbeDeadline but in tests): the response body whatever the status, or
// none.
boost::asio::awaitable<std::optional<std::string>> http10_get(
    SocketAddress address, std::string path, std::chrono::steady_clock::duration deadline = kProbeDeadline);

// Decides what the endpoint of a new runtime child answers with. Fails with
// not_connected when a cloud desktop has no model broker.
boost::asio::awaitable<boost::system::result<LocalKind>> resolve_local_kind(ChoiceInputs inputs = {});

// Sends a responses request body to a chat server as a streaming
// chat-completions request and gathers the streamed text; none when the
// exchange fails or yields no text. No time limit of its own.
boost::asio::awaitable<std::optional<std::string>> proxy_chat_to_responses(std::string model,
                                                                           SocketAddress address,
                                                                           std::string body);

// Forwards a responses request body to the model broker and copies the
// broker's answer to `runtime` as it arrives. Ends when the broker ends its
// stream, when anything arrives from `runtime`, on any failure or after
// kBrokerForwardLimit; it writes nothing of its own to `runtime` and leaves
// closing it to the caller.
boost::asio::awaitable<void> forward_to_broker(ModelBroker broker, std::string body,
                                               boost::asio::ip::tcp::socket& runtime);

// Starts a loopback endpoint on 127.0.0.1 with a port of the system's choice
// that answers with `kind`; it is accepting when this returns. The endpoint
// runs on the awaiting coroutine's executor (one strand per connection), so
// await it from the io_context's own executor rather than from a strand.
boost::asio::awaitable<boost::system::result<LocalProvider>> start_with_kind(LocalKind kind);

// A runtime start's model provider: the model choice, the endpoint, and the
// runtime's config.toml in `home` pointing at it. Any failure is returned and
// leaves no endpoint running.
boost::asio::awaitable<boost::system::result<LocalProvider>> start_loopback_responses(
    std::filesystem::path home, ChoiceInputs choice = {}, ProviderConfigInputs config = {});

}  // namespace local_provider

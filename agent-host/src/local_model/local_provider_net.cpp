// The provider's exchanges with the local chat servers and the model broker.
// Every wait is an Asio operation awaited by a coroutine, so a caller that
// cancels its coroutine stops the exchange at the wait it is in. Every
// exception (cancellation included) is caught here and becomes "nothing".
#include "local_provider_net.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "deadline_io.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace local_provider {

namespace asio = boost::asio;
namespace json = zark::json;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChatHeadLimit = 16384;
constexpr std::size_t kRelayBuffer = 8192;

tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.v6) return {asio::ip::address_v6(a.ip), a.port};
  return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

awaitable<bool> connect(tcp::socket& s, const SocketAddress& address) {
  const tcp::endpoint ep = to_endpoint(address);
  auto [ec] = co_await s.async_connect(ep, kNoThrow);
  co_return !ec;
}

// Waits out the deadline; the other side of an `||` wins by finishing first.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

awaitable<std::optional<std::string>> get_exchange(SocketAddress address, std::string path) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await connect(s, address)) co_return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kNoThrow); ec) co_return std::nullopt;
  // A well-known port that any local user may hold: the answer is bounded.
  std::string response;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    response.append(buf.data(), n);
    if (response.size() > kProbeResponseLimit) co_return std::nullopt;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return split_http_body(response);
}

// Lines of a stream, each ending at LF (kept), through one buffer that also
// holds what was read past the current line. A line is handed out as a view
// into that buffer, so the longest line allowed is held once, not copied.
class LineReader {
 public:
  enum class Outcome { Line, End, Failed };

  explicit LineReader(tcp::socket& s) : s_(s) {}

  // One line into `line`, valid until the next call; a last line without LF
  // counts as a line. A line longer than `limit` bytes fails.
  awaitable<Outcome> next(std::string_view& line, std::size_t limit) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    for (;;) {
      const std::string_view held(buf_.data(), end_);
      const std::size_t lf = held.find('\n', scanned_);
      if (lf != std::string::npos) {
        if (lf + 1 > limit) co_return Outcome::Failed;
        line = held.substr(0, lf + 1);
        start_ = scanned_ = lf + 1;
        co_return Outcome::Line;
      }
      scanned_ = end_;
      if (end_ > limit) co_return Outcome::Failed;
      if (eof_) {
        if (end_ == 0) co_return Outcome::End;
        line = held;
        start_ = scanned_ = end_;
        co_return Outcome::Line;
      }
      // The buffer is only ever grown, geometrically, so a read never pays
      // for filling the room it is about to read into.
      if (buf_.size() - end_ < kReadStep) buf_.resize(std::max(end_ + kReadStep, 2 * buf_.size()));
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, kReadStep), kNoThrow);
      end_ += n;
      if (ec == asio::error::eof)
        eof_ = true;
      else if (ec)
        co_return Outcome::Failed;
    }
  }

 private:
  static constexpr std::size_t kReadStep = 65536;
  tcp::socket& s_;
  std::string buf_;          // bytes read are [0, end_); the rest is room
  std::size_t end_ = 0;
  std::size_t start_ = 0;    // where the lines not handed out yet begin
  std::size_t scanned_ = 0;  // no LF in [start_, scanned_)
  bool eof_ = false;
};

bool status_accepted(std::string_view head) {
  std::string_view status = head.substr(0, head.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  return status.find(" 200 ") != std::string_view::npos || status.starts_with("HTTP/1.0 200") ||
         status.starts_with("HTTP/1.1 200");
}

awaitable<std::optional<std::string>> chat_exchange(std::string model, SocketAddress address, std::string body) {
  if (!address.is_loopback()) co_return std::nullopt;
  const std::string chat_body = chat_completions_body(body, model);
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await connect(s, address)) co_return std::nullopt;
  const std::string head = "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(chat_body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(chat_body)};
  if (auto [ec, n] = co_await asio::async_write(s, request, kNoThrow); ec) co_return std::nullopt;

  LineReader reader(s);
  std::string response_head;
  std::string_view line;
  for (;;) {
    // A line that completes the head is CR LF alone, so no line can be
    // accepted that takes the head more than two bytes past its limit.
    const std::size_t room = kChatHeadLimit + 2 - std::min(response_head.size(), kChatHeadLimit);
    if (co_await reader.next(line, room) != LineReader::Outcome::Line) co_return std::nullopt;
    response_head += line;
    if (response_head.find("\r\n\r\n") != std::string::npos) break;
    if (response_head.size() > kChatHeadLimit) co_return std::nullopt;
  }
  if (!zark::unicode::is_valid_utf8(response_head) || !status_accepted(response_head)) co_return std::nullopt;

  std::string text;
  for (;;) {
    const auto got = co_await reader.next(line, kChatStreamLimit);
    if (got == LineReader::Outcome::Failed) co_return std::nullopt;
    if (got == LineReader::Outcome::End) break;
    if (!zark::unicode::is_valid_utf8(line)) co_return std::nullopt;
    const std::string_view trimmed = zark::unicode::trim_end(line);
    if (trimmed.size() < 5 || !trimmed.starts_with("data:")) continue;
    const std::string_view data = zark::unicode::trim(trimmed.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    auto chunk = json::parse(data);
    if (!chunk) continue;
    if (auto delta = chat_delta_text(*chunk)) {
      text += *delta;
      if (text.size() > kChatStreamLimit) co_return std::nullopt;
    }
  }
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// Broker to runtime, as it arrives, until the broker ends its stream.
awaitable<void> relay(tcp::socket& broker, tcp::socket& runtime) {
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await broker.async_read_some(asio::buffer(buf), kNoThrow);
    // A runtime that stops reading ends the forward.
    if (n > 0 && !co_await async_util::write_progressing(runtime, std::string_view(buf.data(), n))) co_return;
    if (ec) co_return;
  }
}

// Anything from the runtime (a byte, its end, an error) ends the forward.
awaitable<void> watch(tcp::socket& runtime) {
  std::array<char, 1> one;
  co_await runtime.async_read_some(asio::buffer(one), kNoThrow);
}

awaitable<void> broker_exchange(ModelBroker broker, std::string body, tcp::socket& runtime) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await connect(s, SocketAddress::ipv4({127, 0, 0, 1}, broker.port))) co_return;
  // The token goes into this header and nowhere else.
  std::string head = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + broker.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(s, request, kNoThrow);
  std::fill(head.begin(), head.end(), '\0');
  if (ec) co_return;
  co_await (relay(s, runtime) || watch(runtime));
}

}  // namespace

awaitable<std::optional<std::string>> http10_get(SocketAddress address, std::string path,
                                                 std::chrono::steady_clock::duration deadline) {
  if (!address.is_loopback()) co_return std::nullopt;
  try {
    auto r = co_await (get_exchange(address, std::move(path)) || sleep_for(deadline));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

namespace {

// The first model of an /api/tags answer: `name` when present, else `model`.
std::optional<std::string> first_tags_model(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const json::Node* models = doc->find("models");
  if (models == nullptr || models->kind != json::Kind::Array || models->items().empty()) return std::nullopt;
  const json::Node& first = models->items().front();
  const json::Node* chosen = first.find("name");
  if (chosen == nullptr) chosen = first.find("model");
  if (chosen == nullptr || !chosen->is_string() || chosen->text().empty()) return std::nullopt;
  return std::string(chosen->text());
}

// The first model of a /v1/models answer.
std::optional<std::string> first_models_id(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const json::Node* data = doc->find("data");
  if (data == nullptr || data->kind != json::Kind::Array || data->items().empty()) return std::nullopt;
  const json::Node* id = data->items().front().find("id");
  if (id == nullptr || !id->is_string() || id->text().empty()) return std::nullopt;
  return std::string(id->text());
}

}  // namespace

namespace {

awaitable<boost::system::result<LocalKind>> choose(ChoiceInputs inputs) {
  const EnvLookup& env = inputs.env;
  const std::optional<ModelBroker> broker = model_broker();
  // A cloud desktop always answers through its broker, never locally.
  if (env_truthy("MIRKEL_DESKTOP_CLOUD", env)) {
    if (broker) co_return LocalKind(Broker{*broker});
    co_return make_error_code(boost::system::errc::not_connected);
  }
  if (env_truthy("MIRKEL_FORCE_LOCAL_PREVIEW", env)) co_return LocalKind(Preview{});
  if (broker) co_return LocalKind(Broker{*broker});
  if (env_truthy("MIRKEL_LOCAL_CHAT_DISABLED", env)) co_return LocalKind(Preview{});
  if (auto chat = kind_from_env_url(env)) co_return LocalKind(std::move(*chat));

  const SocketAddress ollama = SocketAddress::ipv4({127, 0, 0, 1}, inputs.ollama_port);
  if (auto body = co_await http10_get(ollama, "/api/tags"))
    if (auto model = first_tags_model(*body)) co_return LocalKind(Chat{std::move(*model), ollama, ChatVendor::Ollama});

  const SocketAddress lmstudio = SocketAddress::ipv4({127, 0, 0, 1}, inputs.lmstudio_port);
  if (auto body = co_await http10_get(lmstudio, "/v1/models"))
    if (auto model = first_models_id(*body)) co_return LocalKind(Chat{std::move(*model), lmstudio, ChatVendor::LmStudio});

  co_return LocalKind(Preview{});
}

}  // namespace

awaitable<boost::system::result<LocalKind>> resolve_local_kind(ChoiceInputs inputs) {
  try {
    co_return co_await choose(std::move(inputs));
  } catch (const std::exception&) {
  }
  // Only a cancelled caller (or exhausted memory) gets here.
  co_return make_error_code(boost::system::errc::operation_canceled);
}

awaitable<std::optional<std::string>> proxy_chat_to_responses(std::string model, SocketAddress address,
                                                              std::string body) {
  try {
    co_return co_await chat_exchange(std::move(model), address, std::move(body));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

awaitable<void> forward_to_broker(ModelBroker broker, std::string body, tcp::socket& runtime) {
  try {
    co_await (broker_exchange(std::move(broker), std::move(body), runtime) || sleep_for(kBrokerForwardLimit));
  } catch (const std::exception&) {
  }
}

}  // namespace local_provider

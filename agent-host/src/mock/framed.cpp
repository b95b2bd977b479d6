/*
 * Implements the framed client. send_command encodes a command under a new header and writes the
 * whole frame. recv feeds bytes from the stream into a frame reader until one frame comes out,
 * then parses its body. The stream, the reader and the `ended` flag live in Impl and are shared by
 * every call, so calls on one client must not overlap.
 */
#include "framed.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "zark/envelope.hpp"
#include "zark/frame_reader.hpp"
#include "zark/framing.hpp"

namespace framed {

namespace asio = boost::asio;

namespace {
// as_tuple makes each awaited operation yield (error_code, value) instead of throwing, so failures
// map onto ClientError.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string_view error_text(ClientError e) {
  switch (e) {
    case ClientError::Io:
      return "client I/O failed";
    case ClientError::Encode:
      return "failed to encode command";
    case ClientError::Frame:
      return "invalid ZARK frame";
  }
  // Reached only for a value outside the enumerators; it gets the same text as Io.
  return "client I/O failed";
}

struct FramedClient::Impl {
  explicit Impl(UnixStream&& s) : stream(std::move(s)) {}
  UnixStream stream;
  // Bytes read past the last frame stay here for the next.
  zark::framing::FrameReader frames;
  // Set once the stream has failed or ended, so later calls report Io rather than Frame.
  bool ended = false;
};

FramedClient::FramedClient(UnixStream&& stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
FramedClient::~FramedClient() = default;
FramedClient::FramedClient(FramedClient&&) noexcept = default;
FramedClient& FramedClient::operator=(FramedClient&&) noexcept = default;

Awaitable<ClientResult<std::string>> FramedClient::send_command(zark::commands::CommandPayload payload,
                                                                std::string session_id) {
  const zark::EnvelopeHeader header = zark::EnvelopeHeader::make(
      zark::MessageKind::Command, std::string(payload.type_name()), std::move(session_id));
  // The id is copied before encoding so it can be returned once the write succeeds.
  std::string message_id = header.message_id;
  auto frame = zark::ids::encode_command(header, payload);
  if (!frame) co_return ClientError::Encode;
  // async_write keeps going after partial writes and reports a write that
  // makes no progress as an error.
  auto [ec, written] = co_await asio::async_write(impl_->stream, asio::buffer(*frame), kNoThrow);
  // A short count is treated like an error, so the caller never sees a half-written frame as sent.
  if (ec || written != frame->size()) co_return ClientError::Io;
  co_return message_id;
}

Awaitable<ClientResult<zark::ids::ParsedMessage>> FramedClient::recv() {
  // The body's buffer grows with the bytes that come, not with the length
  // announced.
  std::vector<std::uint8_t> body;
  for (;;) {
    const auto taken = impl_->frames.take(body);
    if (taken == zark::framing::FrameReader::Taken::Frame) break;
    // When the stream has not ended, End comes from the reader itself and is reported as Frame;
    // after the stream has ended it is Io.
    if (taken == zark::framing::FrameReader::Taken::End) co_return impl_->ended ? ClientError::Io : ClientError::Frame;
    const std::span<std::uint8_t> space = impl_->frames.space();
    // Bytes are read straight into the reader's free space, and filled() then records how many
    // arrived.
    auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(space.data(), space.size()), kNoThrow);
    // Zero bytes means the peer closed. Both that and an error mark the client as ended and close
    // the reader.
    if (ec || n == 0) {
      impl_->ended = true;
      impl_->frames.end();
      co_return ClientError::Io;
    }
    impl_->frames.filled(n);
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = zark::ids::parse_json_body(text);
  // A frame whose body does not parse is reported as Frame, the same as a bad length.
  if (!parsed) co_return ClientError::Frame;
  co_return std::move(*parsed);
}

}  // namespace framed

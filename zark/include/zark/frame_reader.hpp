// Reading frames from a byte stream, without a stream of its own: the
// caller reads, this object splits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zark::framing {

// Splits a byte stream into frame bodies. The reader of a stream asks for
// `space`, reads into it and reports with `filled`, then takes what whole
// frames there are. A body's buffer grows with the bytes that arrived, never
// more than twice what arrived: a peer that announces a mebibyte and sends
// nothing holds no more than one that sent nothing at all. It grows by
// doubling once what it holds is full, so a body sent a few bytes at a time
// is copied a logarithmic number of times, not once per read.
class FrameReader {
 public:
  enum class Taken : std::uint8_t { Frame, NeedBytes, End };
  static constexpr std::size_t kReadChunk = 8192;

  // The next whole frame from the bytes already read. End once `end` was
  // called or on a length outside 1 to kMaxFrameBody (checked before anything
  // is allocated). NeedBytes leaves the bytes read spent.
  Taken take(std::vector<std::uint8_t>& out);

  // Where the next read goes (after `take` said NeedBytes), then how many
  // bytes it got.
  std::span<std::uint8_t> space();
  void filled(std::size_t n);
  // The stream ended or failed.
  void end() { ended_ = true; }

  // Bytes held for the body being read.
  std::size_t body_capacity() const { return body_.capacity(); }

 private:
  void grow(std::size_t n);

  std::array<std::uint8_t, kReadChunk> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  std::uint8_t prefix_[4] = {};
  std::size_t prefix_len_ = 0;
  bool in_body_ = false;
  bool direct_ = false;  // the last `space` was in the body itself
  std::uint32_t expected_ = 0;
  std::vector<std::uint8_t> body_;  // its first `filled_` bytes have arrived
  std::size_t filled_ = 0;
  bool ended_ = false;
};

}  // namespace zark::framing

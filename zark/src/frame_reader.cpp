#include "zark/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zark/framing.hpp"

namespace zark::framing {

FrameReader::Taken FrameReader::take(std::vector<std::uint8_t>& out) {
  if (ended_) return Taken::End;
  if (!in_body_) {
    while (prefix_len_ < 4 && pos_ < len_) prefix_[prefix_len_++] = buf_[pos_++];
    if (prefix_len_ < 4) return Taken::NeedBytes;
    const std::uint32_t n = decode_length(prefix_);
    if (!valid_length(n)) {
      ended_ = true;
      return Taken::End;
    }
    expected_ = n;
    body_ = {};
    filled_ = 0;
    in_body_ = true;
  }
  const std::size_t take = std::min<std::size_t>(expected_ - filled_, len_ - pos_);
  if (take > 0) {
    grow(filled_ + take);
    std::memcpy(body_.data() + filled_, buf_.data() + pos_, take);
  }
  filled_ += take;
  pos_ += take;
  if (filled_ < expected_) return Taken::NeedBytes;
  body_.resize(expected_);
  out = std::move(body_);
  body_ = {};
  in_body_ = false;
  prefix_len_ = 0;
  return Taken::Frame;
}

std::span<std::uint8_t> FrameReader::space() {
  pos_ = len_ = 0;
  // Once a read's worth of a large body is there, reads go straight into it.
  direct_ = in_body_ && filled_ >= buf_.size() && expected_ - filled_ >= buf_.size();
  if (!direct_) return {buf_.data(), buf_.size()};
  // The room already held is offered first, however short the reads that
  // fill it; only a full body is grown, to twice what arrived. Growing to
  // what the last read needed would copy the body on every short read.
  if (body_.capacity() <= filled_) body_.reserve(std::min<std::size_t>(expected_, 2 * filled_));
  const std::size_t end = std::min<std::size_t>(expected_, body_.capacity());
  if (body_.size() < end) body_.resize(end);
  return {body_.data() + filled_, end - filled_};
}

void FrameReader::filled(std::size_t n) {
  if (direct_)
    filled_ += n;
  else
    len_ = n;
}

void FrameReader::grow(std::size_t n) {
  if (body_.size() >= n) return;
  // Twice what arrived, or what is asked if that is more: never the
  // announced length ahead of the bytes, and never a copy per read.
  if (body_.capacity() < n) body_.reserve(std::min<std::size_t>(expected_, std::max(n, 2 * filled_)));
  body_.resize(n);
}

}  // namespace zark::framing

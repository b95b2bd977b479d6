#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zark/frame_reader.hpp"
#include "zark/framing.hpp"

namespace {

using zark::framing::FrameReader;
using Taken = FrameReader::Taken;

std::string prefix(std::uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

std::string frame(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Hands `stream` to the reader as a socket would, at most `step` bytes a
// read, and collects the frames.
struct Feeder {
  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> frames;
  bool ended = false;

  // Feeds one read; false when the reader wants no more.
  bool read_once(std::string_view& stream, std::size_t step) {
    for (;;) {
      std::vector<std::uint8_t> out;
      const Taken t = reader.take(out);
      if (t == Taken::Frame) {
        frames.push_back(std::move(out));
        continue;
      }
      if (t == Taken::End) {
        ended = true;
        return false;
      }
      break;
    }
    if (stream.empty()) return false;
    const std::span<std::uint8_t> space = reader.space();
    EXPECT_FALSE(space.empty());
    const std::size_t n = std::min({space.size(), stream.size(), step});
    std::memcpy(space.data(), stream.data(), n);
    stream.remove_prefix(n);
    reader.filled(n);
    return true;
  }
};

TEST(FrameReader, ABodyGrowsWithTheBytesThatArrivedNotWithItsAnnouncedLength) {
  const std::string body(zark::framing::kMaxFrameBody, 'x');
  for (const std::size_t step : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{8192}, std::size_t{1000},
                                 std::size_t{3}}) {
    SCOPED_TRACE(step);
    Feeder f;
    const std::string whole = frame(body);
    std::string_view stream = whole;
    std::size_t read_rounds = 0;
    while (f.read_once(stream, step)) {
      const std::size_t arrived = whole.size() - stream.size();
      const std::size_t body_arrived = arrived > 4 ? arrived - 4 : 0;
      if (f.frames.empty()) {
        // Never more than twice what came, and nothing before the body begins.
        ASSERT_LE(f.reader.body_capacity(), 2 * body_arrived) << "after " << arrived << " bytes";
      }
      ++read_rounds;
      if (step == 3 && read_rounds > 20000) break;  // enough of the slow case
    }
    if (step != 3) {
      ASSERT_EQ(f.frames.size(), 1u);
      EXPECT_EQ(f.frames[0], bytes_of(body));
      EXPECT_FALSE(f.ended);
    }
  }
}

TEST(FrameReader, AnnouncedButUnsentBodyHoldsNothing) {
  Feeder f;
  const std::string p = prefix(zark::framing::kMaxFrameBody);
  std::string_view stream = p;
  while (f.read_once(stream, 4)) {
  }
  EXPECT_EQ(f.reader.body_capacity(), 0u);
  EXPECT_TRUE(f.frames.empty());
  // The next read goes to the reader's own buffer, not to a body.
  EXPECT_EQ(f.reader.space().size(), FrameReader::kReadChunk);
  EXPECT_EQ(f.reader.body_capacity(), 0u);
}

TEST(FrameReader, FramesBackToBackAndLengthsOutOfRange) {
  {
    Feeder f;
    const std::string large(20000, 'b');
    const std::string whole = frame("one") + frame(large) + frame("t") + prefix(5) + "pa";
    std::string_view stream = whole;
    while (f.read_once(stream, 7000)) {
    }
    ASSERT_EQ(f.frames.size(), 3u);
    EXPECT_EQ(f.frames[0], bytes_of("one"));
    EXPECT_EQ(f.frames[1], bytes_of(large));
    EXPECT_EQ(f.frames[2], bytes_of("t"));
    EXPECT_FALSE(f.ended);
    f.reader.end();
    std::vector<std::uint8_t> out;
    EXPECT_EQ(f.reader.take(out), Taken::End);
  }
  for (const std::uint32_t n : {0u, zark::framing::kMaxFrameBody + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    Feeder f;
    const std::string whole = frame("ok") + prefix(n) + "rest";
    std::string_view stream = whole;
    while (f.read_once(stream, 64)) {
    }
    EXPECT_EQ(f.frames.size(), 1u);
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.reader.body_capacity(), 0u);
  }
}

}  // namespace

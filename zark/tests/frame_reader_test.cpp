#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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
    while (f.read_once(stream, step)) {
      const std::size_t arrived = whole.size() - stream.size();
      const std::size_t body_arrived = arrived > 4 ? arrived - 4 : 0;
      if (f.frames.empty()) {
        // Never more than twice what came, and nothing before the body begins.
        ASSERT_LE(f.reader.body_capacity(), 2 * body_arrived) << "after " << arrived << " bytes";
      }
    }
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], bytes_of(body));
    EXPECT_FALSE(f.ended);
  }
}

// How a test peer sizes its reads: a fixed number of bytes, or one byte short
// of the room the reader offers.
struct ReadSize {
  const char* name;
  std::size_t bytes;  // 0: one short of the room
};

// Feeds one frame with `body` in reads of `read`, counting each change of
// the body's capacity. The host asks for room twice when a read finds
// nothing and it then waits, so every round asks twice.
void feed_in_small_reads(const std::string& body, const ReadSize& read) {
  const std::string whole = frame(body);
  // Doubling from one byte reaches the body's length in bit_width steps; two
  // more cover the switch from the reader's own buffer to the body.
  const std::size_t max_reallocations = static_cast<std::size_t>(std::bit_width(body.size())) + 2;
  FrameReader reader;
  std::vector<std::uint8_t> out;
  std::size_t offset = 0, capacity = 0, reallocations = 0;
  Taken taken = Taken::NeedBytes;
  while ((taken = reader.take(out)) == Taken::NeedBytes) {
    ASSERT_LT(offset, whole.size());
    (void)reader.space();
    const std::span<std::uint8_t> room = reader.space();
    ASSERT_FALSE(room.empty());
    const std::size_t want = read.bytes != 0 ? read.bytes : std::max<std::size_t>(room.size() - 1, 1);
    const std::size_t n = std::min({room.size(), want, whole.size() - offset});
    std::memcpy(room.data(), whole.data() + offset, n);
    offset += n;
    reader.filled(n);
    if (reader.body_capacity() != capacity) {
      capacity = reader.body_capacity();
      ++reallocations;
      ASSERT_LE(reallocations, max_reallocations) << "after " << offset << " bytes";
    }
    const std::size_t body_arrived = offset > 4 ? offset - 4 : 0;
    ASSERT_LE(capacity, 2 * body_arrived) << "after " << offset << " bytes";
  }
  ASSERT_EQ(taken, Taken::Frame);
  EXPECT_EQ(offset, whole.size());
  EXPECT_EQ(out, bytes_of(body));
}

TEST(FrameReader, ABodyFedInSmallReadsIsReallocatedLogarithmicallyOften) {
  // A read shorter than the room offered must leave the rest of the room for
  // the next, not make the next read copy the body so far.
  const ReadSize reads[] = {{"1 byte", 1},        {"3 bytes", 3},       {"1000 bytes", 1000},
                            {"8191 bytes", 8191}, {"8193 bytes", 8193}, {"one short of the room", 0}};
  for (const std::size_t size : {std::size_t{zark::framing::kMaxFrameBody}, std::size_t{100'003}}) {
    const std::string body(size, 'y');
    for (const ReadSize& read : reads) {
      SCOPED_TRACE(std::string(read.name) + ", body of " + std::to_string(size));
      feed_in_small_reads(body, read);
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

/*
 * Tests zark::read_bounded, which fills a byte span from a descriptor and reports through ReadEnd
 * why it stopped: the buffer filled, the writer closed, the read failed, or the give-up descriptor
 * became readable. Pipe owns a pipe's two ends, and read_text trims its buffer to the count read,
 * so each case compares plain strings.
 */
#include "zark/bounded_read.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  // If pipe2 failed, both ends stay -1 and are not closed. close_writer resets w, so the
  // destructor never closes it twice.
  ~Pipe() {
    close_writer();
    if (r >= 0) ::close(r);
  }
  void close_writer() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::string read_text(int fd, std::size_t size, zark::ReadEnd& end, int give_up_fd = -1) {
  std::string buf(size, '\0');
  const auto r = zark::read_bounded(fd, std::as_writable_bytes(std::span(buf)), give_up_fd);
  end = r.end;
  buf.resize(r.got);
  return buf;
}

}  // namespace

TEST(BoundedRead, StopsAtTheBufferTheEndOrAFailure) {
  zark::ReadEnd end{};
  {
    Pipe p;
    p.write("0123456789");
    // Full comes back as soon as four bytes arrive, without waiting for the writer to close, and
    // the other six bytes stay in the pipe.
    EXPECT_EQ(read_text(p.r, 4, end), "0123");
    EXPECT_EQ(end, zark::ReadEnd::Full);
    p.close_writer();
    EXPECT_EQ(read_text(p.r, 100, end), "456789") << "the rest was left unread";
    EXPECT_EQ(end, zark::ReadEnd::End);
  }
  {
    // Short writes are gathered until the buffer is full.
    Pipe p;
    std::thread writer([&] {
      for (const char* piece : {"ab", "cd", "ef"}) p.write(piece);
    });
    EXPECT_EQ(read_text(p.r, 6, end), "abcdef");
    EXPECT_EQ(end, zark::ReadEnd::Full);
    writer.join();
  }
  {
    Pipe p;
    const int closed = p.r;
    ::close(p.r);
    // Cleared so the destructor does not close the descriptor a second time.
    p.r = -1;
    EXPECT_EQ(read_text(closed, 4, end), "");
    EXPECT_EQ(end, zark::ReadEnd::Failed);
  }
}

TEST(BoundedRead, TheGiveUpDescriptorEndsTheWaitAndWinsOverBytes) {
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  Pipe p;
  zark::ReadEnd end{};
  std::thread signaller([&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(read_text(p.r, 4, end, give_up), "");
  EXPECT_EQ(end, zark::ReadEnd::GivenUp);
  signaller.join();
  // It stays readable: a later read gives up at once, bytes or not.
  p.write("abcd");
  // The eventfd counter was never read, so it stays readable and wins even though four bytes are
  // waiting.
  EXPECT_EQ(read_text(p.r, 4, end, give_up), "");
  EXPECT_EQ(end, zark::ReadEnd::GivenUp);
  ::close(give_up);
}

// A FIFO opened without blocking, before its writer comes, reads as ended
// at once; the read waits for the writer instead.
TEST(BoundedRead, AFifoWithoutItsWriterYetIsWaitedFor) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "mirkel-read-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path fifo = std::filesystem::path(dir_template) / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK keeps this open from waiting for a writer, yet the read below still waits until the
  // writer has written and closed.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "late", 4), 4);
    ::close(w);
  });
  zark::ReadEnd end{};
  EXPECT_EQ(read_text(fd, 100, end), "late");
  EXPECT_EQ(end, zark::ReadEnd::End);
  writer.join();
  ::close(fd);
  std::filesystem::remove_all(dir_template);
}

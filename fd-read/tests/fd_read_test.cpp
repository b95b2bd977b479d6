/*
 * Tests for the bounded reads, with the test thread blocked in a read while a second thread writes
 * the bytes or signals the give-up descriptor. `read_bounded` is tried against pipes, a closed
 * descriptor, an eventfd used as the give-up descriptor, and a FIFO opened without blocking.
 * `read_text` is run over a file, `/dev/zero` and `/dev/null` for several combinations of cap and
 * size hint. `read_small_file_at` is checked against everything that can stand at a name in a
 * temporary folder.
 */
#include "fd_read/fd_read.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Owns both ends of a pipe. `close_writer` lets a later read see end of input instead of waiting.
// The ASSERT in `write` ends only that helper on failure, not the test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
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

// Gives `read_bounded` a buffer of `size` bytes, trims it to the bytes placed and hands back how
// the read ended through `end`.
std::string read_into(int fd, std::size_t size, fd_read::ReadEnd& end, int give_up_fd = -1) {
  std::string buf(size, '\0');
  const auto r = fd_read::read_bounded(fd, std::as_writable_bytes(std::span(buf)), give_up_fd);
  end = r.end;
  buf.resize(r.got);
  return buf;
}

}  // namespace

TEST(BoundedRead, StopsAtTheBufferTheEndOrAFailure) {
  fd_read::ReadEnd end{};
  {
    Pipe p;
    p.write("0123456789");
    // Ten bytes are waiting and there is room for four, so the read stops Full and leaves the
    // other six in the pipe.
    EXPECT_EQ(read_into(p.r, 4, end), "0123");
    EXPECT_EQ(end, fd_read::ReadEnd::Full);
    // Without closing the writer, the next read would wait forever once the six bytes were taken,
    // instead of reporting End.
    p.close_writer();
    EXPECT_EQ(read_into(p.r, 100, end), "456789") << "the rest was left unread";
    EXPECT_EQ(end, fd_read::ReadEnd::End);
  }
  {
    // Short writes are gathered until the buffer is full.
    Pipe p;
    // Each piece may arrive in its own read; `read_bounded` keeps polling and reading until all
    // six bytes are in.
    std::thread writer([&] {
      for (const char* piece : {"ab", "cd", "ef"}) p.write(piece);
    });
    EXPECT_EQ(read_into(p.r, 6, end), "abcdef");
    EXPECT_EQ(end, fd_read::ReadEnd::Full);
    writer.join();
  }
  {
    Pipe p;
    // `poll` on the closed number reports it as invalid rather than failing, so the `read` that
    // follows fails and the result is Failed with nothing placed.
    const int closed = p.r;
    ::close(p.r);
    p.r = -1;
    EXPECT_EQ(read_into(closed, 4, end), "");
    EXPECT_EQ(end, fd_read::ReadEnd::Failed);
  }
}

TEST(BoundedRead, TheGiveUpDescriptorEndsTheWaitAndWinsOverBytes) {
  // The eventfd turns readable once the signaller writes to it, and stays so because
  // `read_bounded` never reads it.
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  Pipe p;
  fd_read::ReadEnd end{};
  std::thread signaller([&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // The pipe is empty, so this read can only end through the signal.
  EXPECT_EQ(read_into(p.r, 4, end, give_up), "");
  EXPECT_EQ(end, fd_read::ReadEnd::GivenUp);
  signaller.join();
  // It stays readable: a later read gives up at once, bytes or not.
  p.write("abcd");
  // Now both descriptors are readable. The give-up descriptor is checked first, so nothing is read
  // and the four bytes stay in the pipe.
  EXPECT_EQ(read_into(p.r, 4, end, give_up), "");
  EXPECT_EQ(end, fd_read::ReadEnd::GivenUp);
  ::close(give_up);
}

// A FIFO opened without blocking, before its writer comes, reads as ended
// at once; the read waits for the writer instead.
TEST(BoundedRead, AFifoWithoutItsWriterYetIsWaitedFor) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "mirkel-read-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path fifo = std::filesystem::path(dir_template) / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for reading without blocking succeeds with no writer. The writer's blocking open below
  // can then complete because a reader exists.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "late", 4), 4);
    ::close(w);
  });
  fd_read::ReadEnd end{};
  // Once the writer closes its end, the following read returns 0, ending with End after the four
  // bytes.
  EXPECT_EQ(read_into(fd, 100, end), "late");
  EXPECT_EQ(end, fd_read::ReadEnd::End);
  writer.join();
  ::close(fd);
  std::filesystem::remove_all(dir_template);
}

// A whole text to a cap: the end of a file of the size seen, a file larger
// than first seen, an endless one read only to the cap, and the give-up
// descriptor, which keeps what came before it.
TEST(ReadText, ReadsToTheEndOrTheCapWhateverTheFirstGuess) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "mirkel-read-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);
  // The repeating alphabet makes any byte read into the wrong place show as a mismatch.
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  {
    std::FILE* f = std::fopen((dir / "large").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(large.data(), 1, large.size(), f), large.size());
    std::fclose(f);
  }
  struct Case {
    const char* name;
    const char* file;
    std::uint64_t cap;
    std::uint64_t hint;
    std::string text;
    fd_read::ReadEnd end;
  };
  // Traces: a hint equal to the size gives room for size+1 bytes, so End is seen in one buffer.
  // With a cap of 1000, the room is 1000, fills Full, and the loop stops at the cap. A cap exactly
  // the file size fills the buffer and ends Full without seeing the end. For `/dev/zero`, the room
  // goes 16384, 32768, 65536, then 70000, ending Full.
  const Case cases[] = {
      {"the size seen", "large", 1 << 20, large.size(), large, fd_read::ReadEnd::End},
      {"larger than seen", "large", 1 << 20, 3, large, fd_read::ReadEnd::End},
      {"no size seen", "large", 1 << 20, 0, large, fd_read::ReadEnd::End},
      {"one byte past a cap", "large", 1000, large.size(), large.substr(0, 1000), fd_read::ReadEnd::Full},
      {"exactly the cap", "large", large.size(), large.size(), large, fd_read::ReadEnd::Full},
      {"an endless device", "/dev/zero", 70000, 0, std::string(70000, '\0'), fd_read::ReadEnd::Full},
      {"an empty device", "/dev/null", 1 << 20, 0, "", fd_read::ReadEnd::End},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Absolute names are device paths; the others are inside the temporary folder.
    const std::filesystem::path path = c.file[0] == '/' ? std::filesystem::path(c.file) : dir / c.file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fd_read::ReadText r = fd_read::read_text(fd, c.cap, c.hint);
    ::close(fd);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints the size instead of 300 KiB of text.
    EXPECT_TRUE(r.text == c.text) << r.text.size() << " bytes";
    EXPECT_EQ(r.end, c.end);
  }
  std::filesystem::remove_all(dir);

  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(give_up, 0);
  Pipe p;
  p.write("early");
  std::thread signaller([&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  const fd_read::ReadText r = fd_read::read_text(p.r, 1 << 20, 0, give_up);
  signaller.join();
  EXPECT_EQ(r.end, fd_read::ReadEnd::GivenUp);
  EXPECT_TRUE(r.text.empty() || r.text == "early") << r.text;
  ::close(give_up);
}

// Only a regular file of its bounded size is read back; whatever else stands
// at the name (a link, a pipe, a folder, a larger file) reads as none, and
// none of them is waited on or followed.
TEST(ReadSmallFileAt, OnlyARegularFileOfItsSizeThroughNoLink) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "mirkel-read-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);
  const auto write = [&](const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  write("small", "sixteen bytes ok");
  write("empty", "");
  // Seventeen bytes, one past the cap of 16 used below.
  write("larger", std::string(17, 'x'));
  // `O_NOFOLLOW` makes the open fail on a link, so "link" reads as none though its target would
  // pass.
  std::filesystem::create_symlink(dir / "small", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "endless");
  // The open does not block, and `fstat` shows no regular file, so the FIFO is never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A folder opens read-only without error but fails the regular-file check.
  std::filesystem::create_directory(dir / "folder");
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);

  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"small", "sixteen bytes ok"}, {"empty", ""},         {"larger", std::nullopt}, {"link", std::nullopt},
      {"endless", std::nullopt},     {"fifo", std::nullopt}, {"folder", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file "small" holds exactly 16 bytes, the cap. It is read with room for 17 and ends at
    // its end, so it comes back whole.
    EXPECT_EQ(fd_read::read_small_file_at(folder, c.name, 16), c.bytes);
  }
  ::close(folder);
  std::filesystem::remove_all(dir);
}

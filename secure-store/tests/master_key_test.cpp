/*
 * Tests how a 32-byte master key is obtained: parsed from hex text, read from a key file in the
 * data directory, read from an inherited descriptor, or taken from a test variable in the
 * environment, and which of these wins. Small helpers turn hex into bytes, copy a key's bytes out,
 * check whether a descriptor number is still open, and build pipes that already hold their content
 * and report end of input. The descriptor tests check that a read takes exactly the key, retries
 * short and interrupted reads, closes the descriptor on success and on failure, and stops waiting
 * when an eventfd is signalled. Key files are resolved in forked children under an alarm, so a
 * read that blocks fails only its own case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "secure_store/master_key.hpp"
#include "test_support.hpp"

using secure_store::MasterKey;
using secure_store::StoreError;
using store_test::env_of;
using store_test::TempDir;

namespace {

// 64 digits, so 32 bytes; kUpperHex is the same key in capitals, and kOtherHex is a second key
// that the descriptor rows deliver, so a result shows which source was read.
const std::string kLowerHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kUpperHex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
const std::string kOtherHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Each pair of hex digits becomes one byte, e.g. "a0ff" gives the bytes 0xa0 and 0xff; the input
// must have an even length and hold only hex digits, or std::stoi throws.
std::string bytes_of(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies exactly 32 bytes, so a key can be compared with the output of bytes_of.
std::string key_bytes(const MasterKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes().data()), 32); }

// F_GETFD returns -1 when the number names no open descriptor, which is how the tests see that a
// call closed it.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end has already delivered `content` and is closed.
struct FedPipe {
  int read_fd = -1;
  // The write is made before any reader exists, so content must fit in the pipe's buffer; the
  // largest content used here is 40 bytes.
  explicit FedPipe(const std::string& content) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    if (!content.empty() && ::write(p[1], content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      std::abort();
    ::close(p[1]);
    read_fd = p[0];
  }
  // The call under test usually closes read_fd already, so it is closed here only if still open.
  ~FedPipe() {
    if (fd_is_open(read_fd)) ::close(read_fd);
  }
};

}  // namespace

TEST(MasterKeyFromHex, AcceptsEitherCaseAndSurroundingWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    // Holds the 32 bytes the text should give; nullopt means the parse must fail with InvalidKey.
    std::optional<std::string> key_hex;  // none: InvalidKey
  };
  // White space is trimmed only at the ends: the "inner space" rows fail with 64 and with 65
  // characters, and a NUL in the last place fails even though the length is 64.
  const Case cases[] = {
      {"lower", kLowerHex, kLowerHex},
      {"upper", kUpperHex, kLowerHex},
      {"mixed", kUpperHex.substr(0, 32) + kLowerHex.substr(32), kLowerHex},
      {"ascii white space around", " \t\n" + kLowerHex + "\r\n ", kLowerHex},
      {"unicode white space around", "\u00a0\u2003" + kLowerHex + "\u3000", kLowerHex},
      {"inner space", kLowerHex.substr(0, 30) + " " + kLowerHex.substr(31), std::nullopt},
      {"inner space keeping 64 digits", kLowerHex.substr(0, 32) + " " + kLowerHex.substr(32), std::nullopt},
      {"62 digits", kLowerHex.substr(0, 62), std::nullopt},
      {"63 digits", kLowerHex.substr(0, 63), std::nullopt},
      {"66 digits", kLowerHex + "00", std::nullopt},
      {"not hex", "g" + kLowerHex.substr(1), std::nullopt},
      {"prefix 0x", "0x" + kLowerHex.substr(2), std::nullopt},
      {"empty", "", std::nullopt},
      {"nul inside", kLowerHex.substr(0, 63) + std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = MasterKey::from_hex(c.text);
    if (c.key_hex) {
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(key_bytes(*k), bytes_of(*c.key_hex));
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error(), StoreError::InvalidKey);
    }
  }
}

// Every row is one start-up: environment, descriptor, key file, and what
// resolution gives.
TEST(MasterKeyResolve, KeySourceTable) {
  // Pipe32 delivers the 32 bytes of kOtherHex, Pipe40 adds 8 more, Pipe31 stops one byte short;
  // Negative and Two pass the numbers -1 and 2 without any pipe.
  enum class Fd { None, Pipe32, Pipe40, Pipe31, Negative, Two };
  enum class File { None, LowerHex, UpperHex, Hex65, SpacedHex, InnerSpaceHex, Raw32, NotUtf8, Empty, Directory };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Fd fd;
    File file;
    std::optional<StoreError> error;
    std::string key_hex;  // when no error
    // Also what uses_wrap_fd must report before resolution, since a descriptor is closed exactly
    // when it is read.
    bool fd_closed;       // after the call
  };
  // Decodes to 32 bytes that are not hex text; a key file of exactly 32 bytes is taken as the raw
  // key.
  const std::string raw32_hex = "00ff0a0d20097f80c3a9e282acf09f9880000000000000000000000000000001";
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> cloud{{"MIRKEL_DESKTOP_CLOUD", "1"}};
  // Takes the map by value and returns the copy with one more variable, so calls can be nested to
  // stack variables.
  auto with = [](std::map<std::string, std::string> m, std::string k, std::string v) {
    m[std::move(k)] = std::move(v);
    return m;
  };
  const std::string test_key_var = "MIRKEL_AGENT_HOST_TEST_KEY";
  // Order shown by the rows: a non-empty, valid test key comes first and stops resolution even
  // when it is bad, then the descriptor, then the file. Under the cloud variable, which must be
  // exactly "1", the file is never used, a test key of any kind is refused with InvalidKey, and
  // descriptor 2 is neither read nor closed.
  const Case cases[] = {
      {"no source", none, Fd::None, File::None, StoreError::KeyUnavailable, "", false},
      {"key file lower hex", none, Fd::None, File::LowerHex, std::nullopt, kLowerHex, false},
      {"key file upper hex", none, Fd::None, File::UpperHex, std::nullopt, kLowerHex, false},
      {"key file 65 bytes", none, Fd::None, File::Hex65, StoreError::InvalidKey, "", false},
      {"key file 62 digits in spaces", none, Fd::None, File::SpacedHex, StoreError::InvalidKey, "", false},
      {"key file inner space", none, Fd::None, File::InnerSpaceHex, StoreError::InvalidKey, "", false},
      {"key file 32 raw bytes", none, Fd::None, File::Raw32, std::nullopt, raw32_hex, false},
      {"key file 64 bytes not utf-8", none, Fd::None, File::NotUtf8, StoreError::InvalidKey, "", false},
      {"key file empty", none, Fd::None, File::Empty, StoreError::InvalidKey, "", false},
      {"key file is a folder", none, Fd::None, File::Directory, StoreError::Io, "", false},
      {"test key wins over file", with(none, test_key_var, kUpperHex), Fd::None, File::Raw32, std::nullopt, kLowerHex,
       false},
      {"test key wins over descriptor", with(none, test_key_var, kLowerHex), Fd::Pipe32, File::None, std::nullopt,
       kLowerHex, false},
      {"empty test key ignored", with(none, test_key_var, ""), Fd::None, File::LowerHex, std::nullopt, kLowerHex,
       false},
      {"non-unicode test key ignored", with(none, test_key_var, "\xff\xfe"), Fd::None, File::LowerHex, std::nullopt,
       kLowerHex, false},
      {"bad test key is final", with(none, test_key_var, "1234"), Fd::None, File::LowerHex, StoreError::InvalidKey, "",
       false},
      {"descriptor wins over file", none, Fd::Pipe32, File::UpperHex, std::nullopt, kOtherHex, true},
      {"descriptor with more bytes", none, Fd::Pipe40, File::None, std::nullopt, kOtherHex, true},
      {"descriptor 31 bytes then end", none, Fd::Pipe31, File::LowerHex, StoreError::InvalidKey, "", true},
      {"negative descriptor", none, Fd::Negative, File::LowerHex, StoreError::InvalidKey, "", false},
      {"cloud without descriptor ignores file", cloud, Fd::None, File::LowerHex, StoreError::KeyUnavailable, "", false},
      {"cloud descriptor", cloud, Fd::Pipe32, File::LowerHex, std::nullopt, kOtherHex, true},
      {"cloud descriptor 2", cloud, Fd::Two, File::LowerHex, StoreError::KeyUnavailable, "", false},
      {"cloud empty test key", with(cloud, test_key_var, ""), Fd::Pipe32, File::LowerHex, StoreError::InvalidKey, "",
       false},
      {"cloud valid test key", with(cloud, test_key_var, kLowerHex), Fd::Pipe32, File::None, StoreError::InvalidKey,
       "", false},
      {"cloud must be exactly 1", with(with(none, "MIRKEL_DESKTOP_CLOUD", " 1"), test_key_var, kLowerHex), Fd::None,
       File::None, std::nullopt, kLowerHex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, so no key file or folder carries over into the next row.
    TempDir dir;
    const auto key_path = dir / "master.key";
    switch (c.file) {
      case File::None:
        break;
      case File::LowerHex:
        store_test::write_file(key_path, kLowerHex);
        break;
      case File::UpperHex:
        store_test::write_file(key_path, kUpperHex);
        break;
      case File::Hex65:
        // 65 bytes fail even though from_hex trims a trailing line feed: a file is read only as 64
        // hex bytes or 32 raw bytes.
        store_test::write_file(key_path, kLowerHex + "\n");
        break;
      case File::SpacedHex:
        // 64 bytes in all but only 62 digits, so the length alone does not make it valid.
        store_test::write_file(key_path, " " + kLowerHex.substr(0, 62) + " ");
        break;
      case File::InnerSpaceHex:
        store_test::write_file(key_path, kLowerHex.substr(0, 31) + " " + kLowerHex.substr(32));
        break;
      case File::Raw32:
        store_test::write_file(key_path, bytes_of(raw32_hex));
        break;
      case File::NotUtf8:
        store_test::write_file(key_path, std::string(64, '\xff'));
        break;
      case File::Empty:
        store_test::write_file(key_path, "");
        break;
      case File::Directory:
        std::filesystem::create_directory(key_path);
        break;
    }
    std::optional<FedPipe> pipe;
    std::optional<std::int32_t> fd;
    switch (c.fd) {
      case Fd::None:
        break;
      case Fd::Pipe32:
        pipe.emplace(bytes_of(kOtherHex));
        break;
      case Fd::Pipe40:
        pipe.emplace(bytes_of(kOtherHex) + "trailing");
        break;
      case Fd::Pipe31:
        pipe.emplace(bytes_of(kOtherHex).substr(0, 31));
        break;
      case Fd::Negative:
        fd = -1;
        break;
      case Fd::Two:
        fd = 2;
        break;
    }
    // The pipe is emplaced first so that its read end exists before its number is passed on.
    if (pipe) fd = pipe->read_fd;

    // Start-up checks beforehand exactly the descriptors that are read here.
    EXPECT_EQ(MasterKey::uses_wrap_fd(fd, env_of(c.env)), c.fd_closed);
    auto k = MasterKey::resolve(dir.path(), fd, env_of(c.env));
    if (c.error) {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error(), *c.error);
    } else {
      ASSERT_TRUE(k.has_value()) << static_cast<int>(k.error());
      EXPECT_EQ(key_bytes(*k), bytes_of(c.key_hex));
    }
    if (pipe) {
      // Only pipes are checked here; descriptor 2 must stay open in every row, which the next
      // check covers.
      EXPECT_EQ(!fd_is_open(pipe->read_fd), c.fd_closed);
    }
    EXPECT_TRUE(fd_is_open(2));
    // The key file is only ever read.
    if (c.file == File::None) {
      EXPECT_FALSE(std::filesystem::exists(key_path));
    }
    // The folder holds only what the row wrote, so resolution creates no file of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.file == File::None ? 0 : 1);
  }
}

// A key file that is not a regular file of its own is refused without being
// read: a FIFO nobody writes to would block start-up for ever, and a link
// could hand the host any file. Each case resolves in a child process that
// an alarm ends, so a blocking open fails the case instead of the run.
TEST(MasterKeyResolve, OnlyARegularFileIsRead) {
  enum class Kind { Fifo, LinkToKeyFile, DanglingLink, LinkToFolder };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"fifo", Kind::Fifo},
      {"link to a good key file", Kind::LinkToKeyFile},
      {"dangling link", Kind::DanglingLink},
      {"link to a folder", Kind::LinkToFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto key_path = dir / "master.key";
    store_test::write_file(dir / "elsewhere.key", kLowerHex);
    switch (c.kind) {
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
        break;
      case Kind::LinkToKeyFile:
        std::filesystem::create_symlink(dir / "elsewhere.key", key_path);
        break;
      case Kind::DanglingLink:
        std::filesystem::create_symlink(dir / "missing.key", key_path);
        break;
      case Kind::LinkToFolder:
        std::filesystem::create_symlink(dir.path(), key_path);
        break;
    }
    // Each resolution runs in a child so that a blocking open or read can be ended by the alarm
    // without hanging the test run.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      auto k = MasterKey::resolve(dir.path(), std::nullopt, env_of({}));
      ::_exit(k.has_value() ? 100 : static_cast<int>(k.error()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Every kind, including a link to a valid key file, must give Io.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(StoreError::Io));
  }
}

TEST(MasterKeyFromWrapFd, ReadsExactlyTheKeyAndLeavesTheRest) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // 32 key bytes followed by 4 more that must stay unread.
  const std::string sent = bytes_of(kLowerHex) + "rest";
  ASSERT_EQ(::write(p[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(p[1]);
  // Lets the remaining bytes be read after from_wrap_fd has closed p[0].
  const int observer = ::dup(p[0]);  // the same open pipe under another number
  auto k = MasterKey::from_wrap_fd(p[0]);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(key_bytes(*k), bytes_of(kLowerHex));
  EXPECT_FALSE(fd_is_open(p[0]));
  char rest[16] = {};
  // The write end is closed, so this read returns the 4 unread bytes and no more.
  EXPECT_EQ(::read(observer, rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest, 4), "rest");
  ::close(observer);
}

namespace {
// Does nothing; a handler is installed only so SIGUSR1 interrupts the read instead of ending the
// process.
void ignore_signal(int) {}
}  // namespace

TEST(MasterKeyFromWrapFd, RetriesShortAndInterruptedReads) {
  // A handler without SA_RESTART makes a blocked read fail with EINTR.
  struct sigaction sa {};
  sa.sa_handler = &ignore_signal;
  sigemptyset(&sa.sa_mask);
  // The previous disposition is restored once the writer is joined.
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string key = bytes_of(kLowerHex);
  // The main thread, which blocks in from_wrap_fd, is the one the signal must reach.
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    using namespace std::chrono_literals;
    // Gives the reader time to block on the empty pipe before the signal arrives.
    std::this_thread::sleep_for(20ms);
    ::pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(10ms);
    // 32 bytes in chunks of at most 5 (six of 5, then 2), with pauses in between, so each read
    // sees only part of the key.
    for (std::size_t i = 0; i < key.size(); i += 5) {
      const auto n = std::min<std::size_t>(5, key.size() - i);
      if (::write(p[1], key.data() + i, n) != static_cast<ssize_t>(n)) std::abort();
      std::this_thread::sleep_for(1ms);
    }
    ::close(p[1]);
  });
  auto k = MasterKey::from_wrap_fd(p[0]);
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(key_bytes(*k), key);
  EXPECT_FALSE(fd_is_open(p[0]));
}

TEST(MasterKeyFromWrapFd, ClosesTheDescriptorOnFailure) {
  // An empty pipe and a 31-byte pipe both end before 32 bytes arrive.
  for (const std::string& content : {std::string(), std::string(31, 'k')}) {
    FedPipe pipe(content);
    auto k = MasterKey::from_wrap_fd(pipe.read_fd);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error(), StoreError::InvalidKey);
    EXPECT_FALSE(fd_is_open(pipe.read_fd));
  }
  // A descriptor that cannot be read is refused the same way.
  TempDir dir;
  // Opened for writing only, so any read from it fails.
  const int wronly = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(wronly, 0);
  auto k = MasterKey::from_wrap_fd(wronly);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), StoreError::InvalidKey);
  EXPECT_FALSE(fd_is_open(wronly));
}

// A descriptor whose writer stays open and sends nothing is waited on only
// until the word to give up comes; one that delivers is read as ever.
TEST(MasterKeyFromWrapFd, TheWaitEndsWhenToldToGiveUp) {
  struct Case {
    std::string sent;
    bool writer_stays_open;
    bool give_up;
    std::optional<StoreError> outcome;
  };
  // The first two rows get no end of input and must give up with KeyUnavailable even with 5 bytes
  // received; the third finishes at 32 bytes while the writer is still open; the fourth ends at 31
  // bytes with InvalidKey.
  const Case cases[] = {
      {"", true, true, StoreError::KeyUnavailable},
      {std::string(5, 'k'), true, true, StoreError::KeyUnavailable},
      {bytes_of(kLowerHex), true, false, std::nullopt},
      {std::string(31, 'k'), false, false, StoreError::InvalidKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::write(p[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (!c.writer_stays_open) ::close(p[1]);
    // Starts at zero; writing 1 makes it readable, which is the signal to give up.
    const int give_up = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(give_up, 0);
    // The word comes while the read is already waiting.
    std::thread teller([&] {
      // Rows that must not give up leave the eventfd untouched.
      if (!c.give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t one = 1;
      if (::write(give_up, &one, sizeof one) != sizeof one) std::abort();
    });
    auto k = MasterKey::from_wrap_fd(p[0], give_up);
    teller.join();
    if (c.outcome) {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error(), *c.outcome);
    } else {
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(key_bytes(*k), c.sent);
    }
    EXPECT_FALSE(fd_is_open(p[0]));
    // The write end was kept open through the call and is closed only now.
    if (c.writer_stays_open) ::close(p[1]);
    ::close(give_up);
  }
}

TEST(MasterKeyFromWrapFd, StandardStreamNumberIsLeftOnDevNull) {
  // Saves standard input at a number of 3 or above, so that number 0 can be lent to each pipe and
  // restored afterwards.
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  for (const std::string& content : {bytes_of(kLowerHex), std::string(3, 'k')}) {
    FedPipe pipe(content);
    // The pipe now sits at number 0 as well as at read_fd, which FedPipe's destructor closes
    // later.
    ASSERT_EQ(::dup2(pipe.read_fd, 0), 0);
    auto k = MasterKey::from_wrap_fd(0);
    // Only the 32-byte content gives a key; the 3-byte content fails, and both must leave number 0
    // in use.
    EXPECT_EQ(k.has_value(), content.size() == 32);
    // The number stays taken, by /dev/null rather than by the pipe.
    struct stat at0 {}, devnull {};
    ASSERT_EQ(::fstat(0, &at0), 0);
    ASSERT_EQ(::stat("/dev/null", &devnull), 0);
    EXPECT_TRUE(S_ISCHR(at0.st_mode));
    // Equal device numbers on a character device show that /dev/null now holds number 0.
    EXPECT_EQ(at0.st_rdev, devnull.st_rdev);
  }
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
}

TEST(MasterKey, MoveLeavesNoCopyBehind) {
  auto k = MasterKey::from_hex(kLowerHex);
  ASSERT_TRUE(k.has_value());
  MasterKey moved = std::move(*k);
  EXPECT_EQ(key_bytes(moved), bytes_of(kLowerHex));
  // The key left behind after the move must read as 32 zero bytes.
  EXPECT_EQ(key_bytes(*k), std::string(32, '\0'));
}

/*
 * Tests plugin_broker::initialize, which reads a descriptor to its end, parses an object of port,
 * token and two flags, and stores the result once for the whole process. Because that stored value
 * can't be reset, each case runs in a forked child and reports a small exit code that the parent
 * checks against zero. The table test feeds pipe contents through the parser and checks either the
 * refusal error or the stored fields. The other tests cover low descriptor numbers, a second
 * initialize, read errors and a writer that sends in two parts.
 */
#include "plugin_broker.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace errc = boost::system::errc;

// The descriptor lives in a once-cell for the life of the process, so every
// case runs in a forked child of its own and reports through its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child's exit status is the body's result; _exit skips the copied process's exit handlers
  // and stream flushing.
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  // A failed wait or a child ended by a signal gives -1, which differs from every code the bodies
  // return.
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor at `at` (or the lowest free number from 10) holding `bytes`,
// its writing end already closed.
int descriptor_holding(const std::string& bytes, int at = -1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The bytes are written before anything reads, so they must fit in the pipe's buffer; the
  // largest case here is 4097 bytes.
  if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  ::close(fds[1]);
  // If the pipe already landed on the wanted number there is nothing to move, and the close below
  // would lose it.
  if (fds[0] == at) return at;
  // dup2 replaces whatever sits at `at`; otherwise F_DUPFD_CLOEXEC takes the lowest free number
  // from 10 up, above the numbers initialize refuses.
  const int fd = at >= 0 ? ::dup2(fds[0], at) : ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperToken = "0F8FAD5B-D9CB-469F-A165-70867728950E";

std::string minimal(const std::string& extra = "") {
  return std::string(R"({"port":8123,"token":")") + kToken + "\"" + extra + "}";
}

struct Want {
  std::uint16_t port;
  std::string token;
  bool artifact_drafts;
  bool required;
};

TEST(PluginBroker, DescriptorTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Want> ok;  // none: refused with `error`
    // Every refusal except the non-UTF-8 one expects invalid_argument.
    errc::errc_t error = errc::invalid_argument;
  };
  std::string at_limit = minimal();
  // Trailing spaces pad the object to exactly 4096 bytes, which is still accepted; one more space
  // goes over the limit.
  at_limit.append(4096 - at_limit.size(), ' ');
  const std::string over_limit = at_limit + " ";
  const Case cases[] = {
      {"defaults", minimal(), Want{8123, kToken, false, true}},
      {"every key, upper-case token",
       std::string(R"({"required":false,"artifactDrafts":true,"token":")") + kUpperToken + R"(","port":65535})",
       Want{65535, kUpperToken, true, false}},
      {"4096 bytes padded", at_limit, Want{8123, kToken, false, true}},
      {"4097 bytes", over_limit, std::nullopt},
      {"port 0", std::string(R"({"port":0,"token":")") + kToken + "\"}", std::nullopt},
      {"port 65536", std::string(R"({"port":65536,"token":")") + kToken + "\"}", std::nullopt},
      {"negative port", std::string(R"({"port":-1,"token":")") + kToken + "\"}", std::nullopt},
      {"port as text", std::string(R"({"port":"8123","token":")") + kToken + "\"}", std::nullopt},
      {"braced token", R"({"port":8123,"token":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", std::nullopt},
      {"token without hyphens", R"({"port":8123,"token":"0f8fad5bd9cb469fa16570867728950e"})", std::nullopt},
      {"urn token", R"({"port":8123,"token":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})", std::nullopt},
      {"hyphen misplaced", R"({"port":8123,"token":"0f8fad5bd-9cb-469f-a165-70867728950e"})", std::nullopt},
      {"not hex", R"({"port":8123,"token":"0f8fad5b-d9cb-469f-a165-70867728950g"})", std::nullopt},
      {"extra key", minimal(R"(,"port2":8124)"), std::nullopt},
      {"repeated key", minimal(R"(,"port":8124)"), std::nullopt},
      {"missing token", R"({"port":8123})", std::nullopt},
      {"null flag", minimal(R"(,"required":null)"), std::nullopt},
      {"text after the object", minimal() + " {}", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "{\"port\":8123,\"token\":\"\xff\"}", std::nullopt, errc::illegal_byte_sequence},
  };
  for (const Case& c : cases) {
    const int code = in_child([&c] {
      const int fd = descriptor_holding(c.bytes);
      // initialize refuses numbers below 5 and leaves them open, so a setup that landed there
      // could not test the closing.
      if (fd < 5) return 9;
      const auto r = plugin_broker::initialize(fd);
      // initialize closes any descriptor of 5 or more it is given, whether it accepts or refuses
      // the contents.
      if (is_open(fd)) return 4;
      if (!c.ok) {
        if (r.has_value()) return 2;
        if (r.error() != c.error) return 3;
        // A refusal stores nothing: there is no descriptor and no token.
        return plugin_broker::descriptor() == nullptr && !plugin_broker::token() ? 0 : 5;
      }
      if (!r.has_value()) return 2;
      const plugin_broker::Descriptor* d = plugin_broker::descriptor();
      if (d == nullptr || d->port != c.ok->port || d->token != c.ok->token ||
          d->artifact_drafts != c.ok->artifact_drafts || d->required != c.ok->required)
        return 6;
      return plugin_broker::token() == c.ok->token ? 0 : 7;
    });
    EXPECT_EQ(code, 0) << c.name
                       << " (2: outcome, 3: error kind, 4: left open, 5: stored, 6: fields, 7: token, 9: setup)";
  }
}

TEST(PluginBroker, LowDescriptorsAreRefusedAndLeftOpen) {
  const int code = in_child([] {
    if (descriptor_holding(minimal(), 4) != 4) return 9;
    // Descriptor 4 is refused with invalid_argument and stays open.
    const auto r = plugin_broker::initialize(4);
    if (r.has_value() || r.error() != errc::invalid_argument) return 2;
    if (!is_open(4)) return 4;
    if (plugin_broker::initialize(-1).has_value()) return 2;
    // Five is the lowest number taken.
    if (descriptor_holding(minimal(), 5) != 5) return 9;
    // 5 is accepted and then closed, like any accepted number.
    if (!plugin_broker::initialize(5).has_value()) return 3;
    return is_open(5) ? 5 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(PluginBroker, StoredOnceAndNeverReplaced) {
  const int code = in_child([] {
    if (plugin_broker::token() || plugin_broker::descriptor()) return 2;
    if (!plugin_broker::initialize(descriptor_holding(minimal())).has_value()) return 3;
    const std::string other = R"({"port":9000,"token":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})";
    const auto again = plugin_broker::initialize(descriptor_holding(other));
    // A second initialize fails with file_exists even with valid contents, and the first values
    // stay in place.
    if (again.has_value() || again.error() != errc::file_exists) return 4;
    return plugin_broker::token() == kToken && plugin_broker::descriptor()->port == 8123 ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}

TEST(PluginBroker, ReadErrorsAndSlowWriters) {
  const int code = in_child([] {
    // Nothing open under the number: the read's own error comes back.
    const auto closed = plugin_broker::initialize(900);
    // The read's errno comes back as the error, here EBADF.
    if (closed.has_value() || closed.error() != errc::bad_file_descriptor) return 2;

    // The descriptor is read to its end, however the writer splits it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 9;
    const int fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    const std::string text = minimal(R"(,"artifactDrafts":true)");
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(fd);
      // One half is sent now and the other 20 ms later, so one read would see only the first part.
      const std::size_t half = text.size() / 2;
      (void)!::write(fds[1], text.data(), half);
      ::usleep(20'000);
      (void)!::write(fds[1], text.data() + half, text.size() - half);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so the stream ends only when the writer exits after its
    // second write.
    const auto r = plugin_broker::initialize(fd);
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (!r.has_value()) return 3;
    return plugin_broker::descriptor()->artifact_drafts ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace

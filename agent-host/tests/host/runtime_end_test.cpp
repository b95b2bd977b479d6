// A runtime that ends, or stops answering, driven from outside: the test
// host runs the scripted pinned runtime, and its session ends as when the
// runtime dies alone, whatever the runtime left running.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <sstream>

#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_reaper.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"
#include "reaped_group.hpp"
#include "sanitized.hpp"
#include "stranger_group.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FramedClient;
using test_support::HostProcess;
using test_support::ZarkSession;

namespace {

// A sanitizer's slower start and teardown come on top.
constexpr std::chrono::milliseconds kEndLimit = test_support::sanitized_or<std::chrono::milliseconds>(2s, 4s);
constexpr auto kCallLimit = std::chrono::seconds(MIRKEL_TEST_HOST_CALL_LIMIT_SECONDS);

// The test host with the scripted runtime pinned, on the canned model.
HostProcess pinned_host() { return test_support::pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"}); }

std::vector<std::uint32_t> runtimes_of(const HostProcess& host) {
  return process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
}

// Running or stopped: anything but gone, a zombie or dead. A process left
// behind by a runtime that exited belongs to whoever adopted it, which may
// leave it a zombie for a while.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool in_proc(std::uint32_t pid) {
  std::error_code ec;
  return fs::exists("/proc/" + std::to_string(pid) + "/stat", ec);
}

// Reads what the host still sends until it closes the connection: true when
// it closed within `limit`. What it sent meanwhile is added to `sent`.
bool closed_within(FramedClient& c, std::chrono::milliseconds limit, std::string* sent = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto body = c.read_frame(left);
    // A read that found the end of the stream leaves the client marked closed.
    if (!body) return c.closed_by_host(0ms);
    if (sent) *sent += *body;
  }
}

// The frames until one of `type`; null when none came.
json wait_for(ZarkSession& s, std::string_view type) {
  for (int i = 0; i < 50; ++i) {
    json r = s.next();
    if (r.is_null() || r["type"] == type) return r;
  }
  return json();
}

// After the host ended a session whose runtime ended: the turn it left is
// settled by "turn.resume", and a new turn runs on a fresh runtime (in a new
// chat: the scripted runtime keeps no history to resume the old one from).
void resumes_and_runs_a_turn(const HostProcess& host, const std::string& left_turn,
                             const std::vector<std::uint32_t>& old_runtimes) {
  ZarkSession again(host.socket());
  const json resumed = again.call("turn.resume", json::object());
  ASSERT_EQ(resumed["type"], "turn.resume") << resumed.dump();
  EXPECT_EQ(resumed["payload"]["outcome"], "restored") << resumed.dump();
  EXPECT_EQ(resumed["payload"]["turnId"], left_turn) << resumed.dump();
  const std::vector<std::uint32_t> fresh = runtimes_of(host);
  ASSERT_EQ(fresh.size(), 1u);
  for (std::uint32_t old : old_runtimes) EXPECT_NE(fresh[0], old);
  const std::string thread = again.new_thread();
  const json turn = again.call("turn.create", {{"threadId", thread}, {"input", "say-done"}});
  ASSERT_EQ(turn["type"], "turn.create") << turn.dump();
  const json ended = wait_for(again, "turn.completed");
  EXPECT_EQ(ended["type"], "turn.completed") << ended.dump();
}

// The runtime starts the turn, says one thing, starts a child that keeps its
// output open (a server a tool started would) and exits. The host treats that as the
// runtime's exit all the same: the connection ends within moments, the
// child is stopped with the runtime's group, and the turn waits for
// "turn.resume" on the next connection.
TEST(RuntimeEnd, ARuntimeThatExitsLeavingAChildEndsItsSession) {
  HostProcess host = pinned_host();
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  const std::vector<std::uint32_t> runtimes = runtimes_of(host);
  ASSERT_EQ(runtimes.size(), 1u);
  const fs::path home = host.data_dir() / "runtime" / "codex-home" / s.sid();

  const json turn = s.call("turn.create", {{"threadId", thread}, {"input", "exit-leaving-child"}});
  ASSERT_EQ(turn["type"], "turn.create") << turn.dump();
  const auto answered = std::chrono::steady_clock::now();
  std::string sent;
  EXPECT_TRUE(closed_within(s.client(), kEndLimit, &sent));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, kEndLimit);
  // What the runtime said before it exited still reached the client.
  EXPECT_NE(sent.find("leaving it running"), std::string::npos) << sent;
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(home / "left-child-pid"); }, 1s));
  const pid_t child = std::stoi(test_support::read_file(home / "left-child-pid"));
  EXPECT_TRUE(test_support::wait_until([&] { return !alive(child); }, kEndLimit));
  // The runtime itself was reaped, not left a zombie under the host.
  EXPECT_TRUE(test_support::wait_until([&] { return !in_proc(runtimes[0]); }, kEndLimit));

  resumes_and_runs_a_turn(host, turn["payload"].value("turnId", ""), runtimes);
  if (alive(child)) ::kill(child, SIGKILL);
  EXPECT_EQ(host.stop().exit_code, 0);
}

// A runtime that logs with SIGPIPE at its default is never ended for it:
// the host reads its standard error to the end, keeping none of it, so the
// turn that wrote 128 KiB there and the next one both complete.
TEST(RuntimeEnd, ARuntimeThatLogsIsNotEndedForIt) {
  HostProcess host = pinned_host();
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::vector<std::uint32_t> runtimes = runtimes_of(host);
  ASSERT_EQ(runtimes.size(), 1u);
  for (const char* input : {"log-stderr", "say-done"}) {
    const std::string thread = s.new_thread();
    ASSERT_FALSE(thread.empty()) << input;
    const json turn = s.call("turn.create", {{"threadId", thread}, {"input", input}});
    ASSERT_EQ(turn["type"], "turn.create") << input << ": " << turn.dump();
    const json ended = wait_for(s, "turn.completed");
    EXPECT_EQ(ended["type"], "turn.completed") << input << ": " << ended.dump();
  }
  EXPECT_EQ(runtimes_of(host), runtimes);
  EXPECT_EQ(host.stop().exit_code, 0);
}

// The runtime never answers "turn/start". Once the call's time limit has
// passed the turn is refused, with nothing that tells the desktop to retry
// on this session, the silent runtime is stopped at once, and the
// connection ends as when the runtime exits; the next connection runs the
// chat on a fresh runtime.
TEST(RuntimeEnd, ASilentRuntimeIsStoppedOnceItsCallTimesOut) {
  HostProcess host = pinned_host();
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  const std::vector<std::uint32_t> runtimes = runtimes_of(host);
  ASSERT_EQ(runtimes.size(), 1u);

  // Read past the session's usual wait for a frame, which a sanitized
  // build's longer limit outlasts.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.client().send_frame(test_support::command_body(
      "turn.create", "silent", json{{"threadId", thread}, {"input", "never-answer"}}.dump(), s.sid())));
  json refused = json::object();
  for (int frames = 0; frames < 50 && refused.value("kind", "") != "response"; ++frames) {
    const auto body = s.client().read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit + 10s));
    ASSERT_TRUE(body.has_value()) << "no answer to the silent turn";
    refused = json::parse(*body);
  }
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_GE(answered - asked, kCallLimit);
  EXPECT_EQ(refused["payload"]["code"], "runtime.turn_start_timeout") << refused.dump();
  EXPECT_EQ(refused["payload"]["retryable"], false) << refused.dump();

  // A retry on this connection is answered, if at all, with nothing that
  // offers another retry; then the connection ends.
  EXPECT_TRUE(s.client().send_frame(test_support::command_body(
      "turn.create", "retry", json{{"threadId", thread}, {"input", "say-done"}}.dump(), s.sid())));
  bool closed = false;
  while (std::chrono::steady_clock::now() - answered < kEndLimit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(kEndLimit - (std::chrono::steady_clock::now() - answered));
    const auto body = s.client().read_frame(std::max(left, 1ms));
    if (!body) {
      closed = s.client().closed_by_host(0ms);
      break;
    }
    const json frame = json::parse(*body);
    if (frame["type"] == "error") {
      EXPECT_EQ(frame["payload"]["retryable"], false) << *body;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - answered, kEndLimit);
  EXPECT_TRUE(test_support::wait_until([&] { return !in_proc(runtimes[0]); }, kEndLimit));

  // The turn the silent runtime never confirmed waits for "turn.resume".
  std::string left_turn;
  {
    const json checkpoint = json::parse(test_support::read_file(host.data_dir() / "session.crash"), nullptr, false);
    ASSERT_TRUE(checkpoint.is_object());
    EXPECT_EQ(checkpoint["phase"], "prepared");
    left_turn = checkpoint.value("turnId", "");
  }
  resumes_and_runs_a_turn(host, left_turn, runtimes);
  EXPECT_EQ(host.stop().exit_code, 0);
}

// ------------------------------------------ what a runtime leaves behind

// Every process of this user now alive whose environment carries `tag`:
// what a runtime with that tag started, in whatever group or session it
// went on to run.
std::vector<pid_t> carrying(const std::string& tag) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != ::geteuid()) continue;
    if (process_tree::tag_of(static_cast<std::uint32_t>(pid)) == tag && alive(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// The ids a scripted runtime wrote to "left-pids" in `home`.
std::vector<pid_t> left_in(const fs::path& home) {
  std::vector<pid_t> pids;
  std::istringstream in(test_support::read_file(home / "left-pids"));
  for (long pid; in >> pid;)
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool none_alive(const std::vector<pid_t>& pids, const std::string& tag) {
  for (pid_t pid : pids)
    if (alive(pid)) return false;
  // A tree that forks and exits as fast as it can may slip past one look,
  // never past several in a row.
  for (int look = 0; look < 5; ++look)
    if (!carrying(tag).empty()) return false;
  return true;
}

// The start time of process `pid`, 0 when there is none.
std::uint64_t start_of(pid_t pid) {
  const UniqueFd proc(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto stat = proc ? process_tree::stat_at(proc.get()) : std::nullopt;
  return stat ? stat->started : 0;
}

// Whether a process of the group `group` other than `except` lives: the
// group is stopped whole while it is looked at, so that nothing of it forks
// past the look, and then let go on.
bool group_alive(pid_t group, pid_t except = 0) {
  if (::kill(-group, SIGSTOP) != 0) return false;
  bool found = false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end && !found; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(except)) continue;
    const std::string stat = test_support::read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    found = pgrp == group && state != 'Z' && state != 'X';
  }
  ::kill(-group, SIGCONT);
  return found;
}

// Last resort, so that a failing run leaves nothing behind.
void kill_left(const std::vector<pid_t>& pids, const std::string& tag) {
  for (pid_t pid : pids)
    if (alive(pid)) ::kill(pid, SIGKILL);
  for (int round = 0; round < 100 && !none_alive({}, tag); ++round)
    for (pid_t pid : carrying(tag)) ::kill(pid, SIGKILL);
}

// One session's runtime, and what it reports having left.
struct Left {
  std::string tag;
  fs::path home;
  std::vector<pid_t> pids;
  std::unique_ptr<ZarkSession> session;  // while it is kept open
};

// Opens a chat on a fresh session of `host` and runs one turn of `input`.
// When the runtime exits with the turn (`exits`), the host ends the
// connection; otherwise the turn completes and the client closes the
// connection. Either way the session has ended when this returns.
Left run_session(const HostProcess& host, const std::string& input, bool exits, bool close) {
  Left left;
  auto s = std::make_unique<ZarkSession>(host.socket());
  // A turn an exited runtime left waits for this first.
  EXPECT_EQ(s->call("turn.resume", json::object())["type"], "turn.resume");
  const std::string thread = s->new_thread();
  EXPECT_FALSE(thread.empty());
  // The stop of an earlier session's runtime may still be reaping it.
  std::vector<std::uint32_t> runtimes;
  EXPECT_TRUE(test_support::wait_until([&] {
    runtimes = runtimes_of(host);
    return runtimes.size() == 1u;
  }, kEndLimit)) << "something of an earlier session is still there";
  if (runtimes.empty()) return left;
  left.tag = process_tree::tag_of(runtimes[0]).value_or("");
  EXPECT_FALSE(left.tag.empty());
  left.home = host.data_dir() / "runtime" / "codex-home" / s->sid();
  const json turn = s->call("turn.create", {{"threadId", thread}, {"input", input}});
  EXPECT_EQ(turn["type"], "turn.create") << turn.dump();
  if (exits) {
    EXPECT_TRUE(closed_within(s->client(), kEndLimit));
  } else {
    EXPECT_EQ(wait_for(*s, "turn.completed")["type"], "turn.completed");
  }
  EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(left.home / "left-pids"); }, kEndLimit));
  left.pids = left_in(left.home);
  EXPECT_FALSE(left.pids.empty());
  if (!close) left.session = std::move(s);
  return left;
}

struct LeftBehind {
  const char* name;
  const char* word;
  bool runtime_exits;  // with the turn; otherwise when its input ends
  int sessions;
};

void PrintTo(const LeftBehind& row, std::ostream* os) { *os << row.name; }

// A runtime starts processes that leave its process group (or its session)
// and then ends: by itself, or when the session ends and its input closes.
// Within moments of each session's end nothing the runtime started is left,
// whatever group or session it moved to. A runtime that stays alive beside
// such processes has them stopped by the host's SIGTERM, with everything
// else.
class RuntimeTree : public ::testing::TestWithParam<LeftBehind> {};

TEST_P(RuntimeTree, NothingTheRuntimeStartedOutlivesItsSessionOrTheHost) {
  const LeftBehind row = GetParam();
  HostProcess host = pinned_host();
  ASSERT_TRUE(host.ready());
  for (int i = 0; i < row.sessions; ++i) {
    const Left left = run_session(host, row.word, row.runtime_exits, true);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::wait_until([&] { return none_alive(left.pids, left.tag); }, kEndLimit))
        << "session " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - ended, kEndLimit) << "session " << i;
    kill_left(left.pids, left.tag);
  }

  // The same left running beside a runtime that stays: the host's SIGTERM
  // ends it all before the host is gone.
  const Left staying = run_session(host, std::string(row.word) + " and-stay", false, false);
  ASSERT_FALSE(staying.pids.empty());
  for (pid_t pid : staying.pids) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_EQ(host.stop().exit_code, 0);
  EXPECT_TRUE(none_alive(staying.pids, staying.tag));
  kill_left(staying.pids, staying.tag);
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, RuntimeTree,
    ::testing::Values(LeftBehind{"ChildInANewGroup", "leave-group-child", true, 1},
                      LeftBehind{"UnderTimeout", "leave-timeout", true, 1},
                      LeftBehind{"DoubleForkedDaemon", "leave-daemon", true, 1},
                      LeftBehind{"ExitsWhenItsInputEnds", "start-group-child", false, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A runtime's turn left trees in its group that fork and exit, every
// millisecond and at once, as a tool's might, and the runtime stays. The
// next turn is cancelled: the cancel stops the runtime's descendants, and
// nothing of those trees outlives it. The runtime runs on, never left
// stopped, and its next turn completes.
TEST(RuntimeEnd, ACancelledTurnEndsToolsThatForkAndExitAtOnceAndTheRuntimeRunsOn) {
  HostProcess host = pinned_host();
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  const std::vector<std::uint32_t> runtimes = runtimes_of(host);
  ASSERT_EQ(runtimes.size(), 1u);
  const auto runtime = static_cast<pid_t>(runtimes[0]);

  const json left = s.call("turn.create", {{"threadId", thread}, {"input", "leave-hopper and-stay"}});
  ASSERT_EQ(left["type"], "turn.create") << left.dump();
  ASSERT_EQ(wait_for(s, "turn.completed")["type"], "turn.completed");
  ASSERT_TRUE(group_alive(runtime, runtime)) << "the trees were not left running";

  const std::string held_thread = s.new_thread();
  const json held = s.call("turn.create", {{"threadId", held_thread}, {"input", "hold"}});
  ASSERT_EQ(held["type"], "turn.create") << held.dump();
  const json cancelled =
      s.call("turn.interrupt", {{"threadId", held_thread}, {"turnId", held["payload"].value("turnId", "")}});
  EXPECT_EQ(cancelled["type"], "turn.interrupt") << cancelled.dump();
  EXPECT_TRUE(test_support::wait_until([&] { return !group_alive(runtime, runtime); }, kEndLimit))
      << "something of the trees outlived the cancel";
  const char state = test_support::StrangerGroup::state_of(runtime);
  EXPECT_TRUE(state != 0 && state != 'Z' && state != 'T') << state;

  const json next = s.call("turn.create", {{"threadId", s.new_thread()}, {"input", "say-done"}});
  ASSERT_EQ(next["type"], "turn.create") << next.dump();
  EXPECT_EQ(wait_for(s, "turn.completed")["type"], "turn.completed");
  EXPECT_TRUE(alive(runtime));
  EXPECT_EQ(host.stop().exit_code, 0);
}

// ------------------------------------------------- what a killed host leaves

using test_support::KillableHost;

// The tags recorded in the data directory `data`.
std::set<std::string> recorded_tags(const fs::path& data) {
  std::set<std::string> tags;
  std::error_code ec;
  for (fs::directory_iterator it(data / "runtime-tags", ec), end; !ec && it != end; it.increment(ec))
    tags.insert(it->path().filename().string());
  return tags;
}

// Whether the records of `data` (of `tag` only, when one is given) are gone
// once the start of `host` on it has swept; stops `host`. A sweep forgets a
// tag only once several passes in a row find nothing that carries it, within
// its half second. On a loaded machine it may run out of that first, and
// then rightly keeps the tag for the next start. Such a tag must be carried
// by nothing; the next start, which then finds nothing to end, forgets it.
::testing::AssertionResult forgotten_by_a_start(KillableHost& host, const fs::path& data, const fs::path& socket,
                                               const std::optional<std::string>& tag = std::nullopt) {
  const auto kept = [&] {
    std::set<std::string> tags = recorded_tags(data);
    if (tag) std::erase_if(tags, [&](const std::string& t) { return t != *tag; });
    return tags;
  };
  const std::set<std::string> left = kept();
  host.stop();
  if (left.empty()) return ::testing::AssertionSuccess();
  for (const std::string& t : left)
    if (!test_support::wait_until([&] { return carrying(t).empty(); }, kEndLimit))
      return ::testing::AssertionFailure() << "the start kept " << t << ", and something still carries it";
  KillableHost next = test_support::pinned_killable_host(data, socket);
  if (!next.ready()) return ::testing::AssertionFailure() << "the next start did not bind";
  const std::set<std::string> still = kept();
  next.stop();
  if (!still.empty())
    return ::testing::AssertionFailure() << still.size() << " of " << left.size()
                                         << " records kept by a start were kept by the next start too";
  return ::testing::AssertionSuccess();
}

// A live session whose runtime left a process of every kind behind.
struct LiveRuntime {
  pid_t pid = -1;
  std::uint64_t started = 0;  // the runtime's start time, which names its group with its id
  std::string tag;
  std::vector<pid_t> left;
  std::unique_ptr<ZarkSession> session;
};

// Whatever the runtimes left is killed when the test ends, however it ends.
struct KillLeftAtEnd {
  const std::vector<LiveRuntime>& runtimes;
  ~KillLeftAtEnd() {
    for (const LiveRuntime& r : runtimes) {
      // Its group, unless the runtime's id went to another process since.
      const std::uint64_t now = start_of(r.pid);
      if (r.pid > 1 && r.started != 0 && (now == 0 || now == r.started)) ::kill(-r.pid, SIGKILL);
      if (!r.tag.empty()) kill_left(r.left, r.tag);
    }
  }
};

// Opens a session on the host `host` serving `socket` and `data`, and runs
// one turn of `input`, which leaves every kind of process and stays.
LiveRuntime leave_every_kind(pid_t host, const fs::path& socket, const fs::path& data, const std::string& input) {
  LiveRuntime live;
  const auto children = [host] {
    const auto links = process_tree::child_links();
    const auto it = links.find(static_cast<std::uint32_t>(host));
    return it == links.end() ? std::vector<std::uint32_t>() : it->second;
  };
  const std::vector<std::uint32_t> before = children();
  live.session = std::make_unique<ZarkSession>(socket);
  for (std::uint32_t child : children())
    if (std::find(before.begin(), before.end(), child) == before.end()) live.pid = static_cast<pid_t>(child);
  EXPECT_GT(live.pid, 0);
  live.tag = process_tree::tag_of(static_cast<std::uint32_t>(live.pid)).value_or("");
  live.started = start_of(live.pid);
  EXPECT_FALSE(live.tag.empty());
  const std::string thread = live.session->new_thread();
  const json turn = live.session->call("turn.create", {{"threadId", thread}, {"input", input}});
  EXPECT_EQ(turn["type"], "turn.create") << turn.dump();
  EXPECT_EQ(wait_for(*live.session, "turn.completed")["type"], "turn.completed");
  const fs::path home = data / "runtime" / "codex-home" / live.session->sid();
  EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(home / "left-pids"); }, kEndLimit));
  live.left = left_in(home);
  EXPECT_EQ(live.left.size(), 5u);
  return live;
}

// A process of this user that no host recorded: one with no tag, or with
// `tag`.
std::unique_ptr<test_support::Child> bystander(const std::string& tag = "") {
  std::vector<std::string> cmd{"/usr/bin/env", "-u", std::string(process_tree::kTagVariable)};
  if (!tag.empty()) cmd.push_back(std::string(process_tree::kTagVariable) + "=" + tag);
  cmd.insert(cmd.end(), {"sleep", "600"});
  return std::make_unique<test_support::Child>(cmd);
}

// A host is SIGKILLed while its session's runtime has left processes of
// every kind running: a sleeper in a group of its own, a shell in a session
// of its own that keeps starting commands, a sleeper in a session of its
// own, "timeout" and a shell that ignores SIGTERM, and then a shell that
// forks and exits every millisecond and one that does so at once, both in
// the runtime's group. The runtime ends with the
// host, though it would outlive its input; what it left runs on until the
// next start on the folder, and is gone within moments of that host's
// socket being bound. A process of the same user that carries no recorded
// tag, and one of another user that carries one, are untouched. The folder
// may have been renamed meanwhile: it is still the one the host recorded.
class KilledHostFolder : public ::testing::TestWithParam<bool> {};

TEST_P(KilledHostFolder, TheNextStartOnItsFolderEndsWhatItsRuntimesLeft) {
  test_support::TempDir dir;
  const fs::path first_data = dir.path / "data";
  const fs::path data = GetParam() ? dir.path / "renamed" : first_data;
  const fs::path socket = dir.path / "host.sock";
  std::vector<LiveRuntime> runtimes;
  const KillLeftAtEnd kill_at_end{runtimes};
  std::vector<std::unique_ptr<test_support::Child>> bystanders;
  {
    KillableHost first = test_support::pinned_killable_host(first_data, socket);
    ASSERT_TRUE(first.ready());
    runtimes.push_back(leave_every_kind(first.pid(), socket, first_data, "leave-every-kind and-stay outlive-input"));
    EXPECT_EQ(recorded_tags(first_data), std::set<std::string>{runtimes[0].tag});
    // The same runtime's next turn leaves the hopping trees.
    ZarkSession& session = *runtimes[0].session;
    const json turn = session.call("turn.create", {{"threadId", session.new_thread()},
                                                   {"input", "leave-hopper and-stay outlive-input"}});
    EXPECT_EQ(turn["type"], "turn.create") << turn.dump();
    EXPECT_EQ(wait_for(session, "turn.completed")["type"], "turn.completed");

    bystanders.push_back(bystander());
    bystanders.push_back(bystander(process_tree::new_tag()));
    if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
      bystanders.push_back(std::make_unique<test_support::Child>(std::vector<std::string>{
          "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
          std::string(process_tree::kTagVariable) + "=" + runtimes[0].tag, "sleep", "600"}));
    }
    first.kill();
  }
  if (data != first_data) fs::rename(first_data, data);

  for (const LiveRuntime& r : runtimes) {
    EXPECT_TRUE(test_support::wait_until([&] { return !alive(r.pid); }, kEndLimit)) << r.pid;
    for (pid_t pid : r.left) EXPECT_TRUE(alive(pid)) << pid;
    EXPECT_TRUE(group_alive(r.pid)) << "the hopping trees did not outlive their host";
  }

  KillableHost second = test_support::pinned_killable_host(data, socket);
  ASSERT_TRUE(second.ready());
  const auto bound = std::chrono::steady_clock::now();
  for (const LiveRuntime& r : runtimes) {
    EXPECT_TRUE(test_support::wait_until([&] { return none_alive(r.left, r.tag) && !group_alive(r.pid); },
                                         kEndLimit))
        << r.tag;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - bound, kEndLimit);
  for (const auto& b : bystanders) EXPECT_TRUE(alive(b->pid())) << b->pid();
  EXPECT_TRUE(forgotten_by_a_start(second, data, socket));
}

INSTANTIATE_TEST_SUITE_P(KilledHost, KilledHostFolder, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Renamed" : "AsItWas"); });

// While a host serves, a second start on its folder is refused and signals
// nothing: the runtime and all it left run on, and the tags stay recorded.
// The host's own clean stop then ends them and forgets their tags.
TEST(KilledHost, NothingIsEndedBesideAHostThatStillRunsAndACleanStopForgetsItsTags) {
  test_support::TempDir dir;
  const fs::path data = dir.path / "data";
  std::vector<LiveRuntime> runtimes;
  const KillLeftAtEnd kill_at_end{runtimes};
  KillableHost first = test_support::pinned_killable_host(data, dir.path / "first.sock");
  ASSERT_TRUE(first.ready());
  runtimes.push_back(leave_every_kind(first.pid(), dir.path / "first.sock", data, "leave-every-kind and-stay"));
  const LiveRuntime& live = runtimes[0];
  EXPECT_EQ(recorded_tags(data), std::set<std::string>{live.tag});

  const test_support::ChildOutcome second = test_support::run_child(
      {"/usr/bin/env", "MIRKEL_AGENT_HOST_TEST_KEY=" + test_support::HostProcess::key(), MIRKEL_FAKE_PIN_HOST_EXE,
       "--socket", (dir.path / "second.sock").string(), "--data-dir", data.string()},
      "");
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
  EXPECT_TRUE(alive(live.pid));
  for (pid_t pid : live.left) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_EQ(recorded_tags(data), std::set<std::string>{live.tag});

  first.stop();
  EXPECT_TRUE(none_alive(live.left, live.tag));
  EXPECT_TRUE(recorded_tags(data).empty());
}

// ------------------------------------------------ a recorded group's id reused

// The runtime of a host on `data` that was SIGKILLed once its runtime had
// left processes of every kind running; the runtime ends with it.
LiveRuntime killed_leaving_every_kind(const fs::path& data, const fs::path& socket) {
  KillableHost first = test_support::pinned_killable_host(data, socket);
  EXPECT_TRUE(first.ready());
  LiveRuntime live = leave_every_kind(first.pid(), socket, data, "leave-every-kind and-stay outlive-input");
  first.kill();
  return live;
}

// A data folder whose host was SIGKILLed once its runtime had left
// processes of every kind running, and all of it killed when the test ends.
struct KilledFolder {
  test_support::TempDir dir;
  fs::path data = dir.path / "data";
  fs::path socket = dir.path / "host.sock";
  std::vector<LiveRuntime> runtimes;
  KillLeftAtEnd kill_at_end{runtimes};

  KilledFolder() { runtimes.push_back(killed_leaving_every_kind(data, socket)); }
  const LiveRuntime& runtime() const { return runtimes[0]; }
};

// The record of `tag` in the data directory `data`, its group line naming
// `group` led by a process that started at `started`: as when the runtime's
// group ended while its host was gone and its id went to another group.
void name_group_in_record(const fs::path& data, const std::string& tag, pid_t group, std::uint64_t started) {
  const fs::path record = data / "runtime-tags" / tag;
  std::istringstream in(test_support::read_file(record));
  std::string text;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("group ", 0) != 0) text += line + "\n";
  text += "group " + std::to_string(group) + " " + std::to_string(started) + "\n";
  std::ofstream(record, std::ios::trunc) << text;
}

// The lines of the record of `tag` in the data directory `data` that name
// the folder and the host that wrote it, for records added beside it.
std::string writer_lines(const fs::path& data, const std::string& tag) {
  std::string writer;
  std::istringstream in(test_support::read_file(data / "runtime-tags" / tag));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("folder ", 0) == 0 || line.rfind("host ", 0) == 0) writer += line + "\n";
  return writer;
}

// A record of `tag` written by the host `writer` names, naming the group
// `group` led by a process that started at `started`.
void add_record(const fs::path& data, const std::string& tag, const std::string& writer, pid_t group,
                std::uint64_t started) {
  const fs::path record = data / "runtime-tags" / tag;
  std::ofstream(record) << tag << "\n"
                        << writer << "group " << group << " " << started << "\n";
  ::chmod(record.c_str(), 0600);
}

// A host is SIGKILLed while its runtime has left processes of every kind
// running. Its record names the group the runtime led, but by the next
// start that id names a group of strangers: its leader exited, two of its
// members run and one was stopped beforehand; of this user, or of another
// while the host runs as root. The next start ends what the runtime left
// and leaves that group as it was: no member is stopped or let go on, and
// the one stopped beforehand stays stopped.
class ReusedGroupId : public ::testing::TestWithParam<const char*> {};

TEST_P(ReusedGroupId, TheNextStartLeavesTheGroupThatHasItNowAsItWas) {
  const std::string user = GetParam();
  if (!user.empty() && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")))
    GTEST_SKIP() << "another user's group needs root";
  const KilledFolder folder;
  const fs::path& data = folder.data;
  const fs::path& socket = folder.socket;
  const LiveRuntime& r = folder.runtime();
  EXPECT_TRUE(test_support::wait_until([&] { return !alive(r.pid); }, kEndLimit)) << r.pid;
  test_support::StrangerGroup stranger(user);
  ASSERT_TRUE(stranger.ready());
  name_group_in_record(data, r.tag, stranger.id(), stranger.leader_started());

  KillableHost second = test_support::pinned_killable_host(data, socket);
  ASSERT_TRUE(second.ready());
  EXPECT_TRUE(test_support::wait_until([&] { return none_alive(r.left, r.tag); }, kEndLimit));
  EXPECT_EQ(stranger.touched(), "");
  EXPECT_TRUE(forgotten_by_a_start(second, data, socket));
  EXPECT_EQ(stranger.touched(), "");
}

INSTANTIATE_TEST_SUITE_P(KilledHost, ReusedGroupId, ::testing::Values("", "nobody"),
                         [](const auto& info) { return std::string(*info.param ? "OfAnotherUser" : "OfThisUser"); });

// The same start, SIGKILLed at moments across its sweep: each time, the
// group that has the recorded id now is left as it was. Each start has a
// leftover to sweep for the length of a grace (a shell that ignores
// SIGTERM), recorded as the killed host's runtime would have recorded it;
// the last start runs to the end and ends them all.
TEST(KilledHost, AStartKilledDuringItsSweepLeavesTheGroupThatHasTheRecordedIdAsItWas) {
  const KilledFolder folder;
  const fs::path& data = folder.data;
  const fs::path& socket = folder.socket;
  const LiveRuntime& r = folder.runtime();
  test_support::StrangerGroup stranger;
  ASSERT_TRUE(stranger.ready());
  name_group_in_record(data, r.tag, stranger.id(), stranger.leader_started());
  const std::string writer = writer_lines(data, r.tag);
  ASSERT_NE(writer.find("host "), std::string::npos);

  std::vector<std::unique_ptr<test_support::Child>> leftovers;
  for (const int delay_ms : {20, 40, 60, 80, 100, 120}) {
    SCOPED_TRACE(delay_ms);
    const std::string tag = process_tree::new_tag();
    leftovers.push_back(std::make_unique<test_support::Child>(std::vector<std::string>{
        "/usr/bin/env", std::string(process_tree::kTagVariable) + "=" + tag, "setsid", "sh", "-c",
        "trap '' TERM; echo ready; while :; do sleep 0.01; done"}));
    ASSERT_EQ(leftovers.back()->read_line(10s), "ready");
    add_record(data, tag, writer, stranger.id(), stranger.leader_started());

    KillableHost start = test_support::pinned_killable_host(data, socket, /*wait=*/false);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    start.kill();
    EXPECT_EQ(stranger.touched(), "");
  }
  KillableHost last = test_support::pinned_killable_host(data, socket);
  ASSERT_TRUE(last.ready());
  EXPECT_TRUE(test_support::wait_until([&] { return none_alive(r.left, r.tag); }, kEndLimit));
  for (const auto& leftover : leftovers) {
    EXPECT_TRUE(test_support::wait_until([&] { return !alive(leftover->pid()); }, kEndLimit));
    ::kill(-leftover->pid(), SIGKILL);
  }
  EXPECT_EQ(stranger.touched(), "");
  EXPECT_TRUE(forgotten_by_a_start(last, data, socket));
  EXPECT_EQ(stranger.touched(), "");
}

// A killed host's record names a group its runtime led, left as a
// container leaves it (see reaped_group.hpp): the carrier of the tag is
// reaped the moment it acts on its SIGTERM, and two members without the tag
// remain, one that ignores SIGTERM and one that handles it; in a pid
// namespace of its own or under a subreaper here, beside many other
// carriers of the tag or none, with hundreds of carriers in it listed
// first, beside another recorded group or a record naming a strangers'
// group of a thousand. Nothing of the groups is left stopped once the next
// host binds, nothing of them outlives that start by long, and the
// strangers are neither stopped nor ended.
class ReapedGroupOfAKilledHost : public ::testing::TestWithParam<test_support::ReapedCase> {};

TEST_P(ReapedGroupOfAKilledHost, IsLetGoOnAndEndedWholeByTheNextStart) {
  const test_support::ReapedCase row = GetParam();
  if (const std::string why = test_support::not_here(row); !why.empty()) GTEST_SKIP() << why;
  const KilledFolder folder;
  const fs::path& data = folder.data;
  const fs::path& socket = folder.socket;
  const LiveRuntime& r = folder.runtime();
  const std::string writer = writer_lines(data, r.tag);
  ASSERT_NE(writer.find("host "), std::string::npos);

  const std::string tag = process_tree::new_tag();
  const test_support::ReapedScene scene(tag, row);
  ASSERT_TRUE(scene.ready());
  const bool beside = scene.beside != nullptr;
  for (const auto& [recorded, group] : scene.records(tag))
    add_record(data, recorded, writer, static_cast<pid_t>(group.leader), group.started);

  KillableHost second = test_support::pinned_killable_host(data, socket);
  ASSERT_TRUE(second.ready());
  EXPECT_TRUE(test_support::wait_until([&] { return scene.stopped().empty(); }, 1s))
      << scene.stopped().size() << " of the groups left stopped";
  EXPECT_TRUE(test_support::wait_until([&] { return scene.alive().empty(); },
                                       test_support::sanitized_or<std::chrono::milliseconds>(3s, 6s)))
      << scene.alive().size() << " members outlived the start";
  EXPECT_TRUE(test_support::wait_until([&] { return none_alive(r.left, r.tag); }, kEndLimit));
  if (scene.stranger) {
    EXPECT_EQ(scene.stranger->touched(), "");
  }
  // Hundreds of carriers ending on a loaded machine may outlast the
  // sweep's half second; their tag then stays, as it should.
  if (!beside && row.carriers_first == 0) {
    EXPECT_EQ(recorded_tags(data).count(tag), 0u);
  }
  second.stop();
}

INSTANTIATE_TEST_SUITE_P(KilledHost, ReapedGroupOfAKilledHost, ::testing::ValuesIn(test_support::kReapedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start on a killed host's folder is SIGKILLed right after one of the
// signals its sweep sends to the group the record names (left as a
// container leaves it, see reaped_group.hpp), a record naming a strangers'
// group beside; the sweep runs in a process of its own, which the test can
// end at any of them. A clean host then starts on the folder: nothing of
// the group is stopped a second after it binds, nothing of it is alive
// soon after, its record is gone, and the strangers were never touched.
TEST(KilledHost, AStartKilledAtAnyOfItsSignalsLeavesTheGroupToTheNextHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  const KilledFolder folder;
  const fs::path& data = folder.data;
  const fs::path& socket = folder.socket;
  const std::string writer = writer_lines(data, folder.runtime().tag);
  ASSERT_NE(writer.find("host "), std::string::npos);

  for (long n = 1;; ++n) {
    SCOPED_TRACE("killed after signal " + std::to_string(n));
    const std::string tag = process_tree::new_tag(), strangers_tag = process_tree::new_tag();
    test_support::StrangerGroup stranger;
    ASSERT_TRUE(stranger.ready());
    const test_support::ReapedGroup group(tag, /*own_namespace=*/true, 2);
    ASSERT_TRUE(group.ready());
    add_record(data, tag, writer, group.id(), group.leader_started());
    add_record(data, strangers_tag, writer, stranger.id(), stranger.leader_started());

    std::vector<std::string> sweep{SWEEP_ONCE_EXE, "--end-after", std::to_string(n), tag, strangers_tag, "--"};
    for (const auto& [id, started] : {std::pair{group.id(), group.leader_started()},
                                      std::pair{stranger.id(), stranger.leader_started()}}) {
      sweep.push_back(std::to_string(id));
      sweep.push_back(std::to_string(started));
    }
    const test_support::ChildOutcome killed = test_support::run_child(sweep, "");
    const bool ended_there = killed.term_signal == SIGKILL;
    if (!ended_there) {
      ASSERT_EQ(killed.exit_code, 0) << killed.err;
    }

    KillableHost next = test_support::pinned_killable_host(data, socket);
    ASSERT_TRUE(next.ready());
    EXPECT_TRUE(test_support::wait_until([&] { return group.stopped().empty(); }, 1s))
        << group.stopped().size() << " of the group left stopped";
    EXPECT_TRUE(test_support::wait_until([&] { return group.alive().empty(); },
                                         test_support::sanitized_or<std::chrono::milliseconds>(3s, 6s)))
        << group.alive().size() << " members outlived the next start";
    EXPECT_EQ(stranger.touched(), "");
    EXPECT_TRUE(forgotten_by_a_start(next, data, socket, tag));
    EXPECT_EQ(stranger.touched(), "");
    if (!ended_there || HasFailure()) break;
    ASSERT_LT(n, 200) << "the sweep never ended by itself";
  }
}

// ------------------------------------------------------ a copied folder

// A host runs a session whose runtime left processes of every kind. Its
// data folder is copied as it runs (`cp -a`), and backed up with tar and
// restored under another name; a second host starts on each copy. The
// copies' records are their original's, whose host runs on: the second
// hosts drop them and signal nothing. Two seconds after they bound their
// sockets the first host's runtime and all it left still run, its client's
// connection is open and its next turn completes.
TEST(CopiedFolder, AHostOnACopyLeavesTheLiveHostAndAllItsRuntimeLeftAlone) {
  test_support::TempDir dir;
  const fs::path data = dir.path / "data";
  const fs::path socket = dir.path / "first.sock";
  std::vector<LiveRuntime> runtimes;
  const KillLeftAtEnd kill_at_end{runtimes};
  KillableHost first = test_support::pinned_killable_host(data, socket);
  ASSERT_TRUE(first.ready());
  runtimes.push_back(leave_every_kind(first.pid(), socket, data, "leave-every-kind and-stay"));
  const LiveRuntime& live = runtimes[0];
  ASSERT_EQ(recorded_tags(data), std::set<std::string>{live.tag});

  const fs::path copied = dir.path / "copied";
  const fs::path restored = dir.path / "restored";
  const fs::path archive = dir.path / "backup.tar";
  EXPECT_EQ(test_support::run_child({"/bin/cp", "-a", data.string(), copied.string()}, "").exit_code, 0);
  EXPECT_EQ(test_support::run_child({"/bin/tar", "-C", dir.path.string(), "-cf", archive.string(), "data"}, "").exit_code,
            0);
  fs::create_directories(dir.path / "unpacked");
  EXPECT_EQ(
      test_support::run_child({"/bin/tar", "-C", (dir.path / "unpacked").string(), "-xf", archive.string()}, "").exit_code,
      0);
  fs::rename(dir.path / "unpacked" / "data", restored);
  ASSERT_EQ(recorded_tags(copied), std::set<std::string>{live.tag});
  ASSERT_EQ(recorded_tags(restored), std::set<std::string>{live.tag});

  KillableHost on_copy = test_support::pinned_killable_host(copied, dir.path / "copied.sock");
  KillableHost on_backup = test_support::pinned_killable_host(restored, dir.path / "restored.sock");
  ASSERT_TRUE(on_copy.ready());
  ASSERT_TRUE(on_backup.ready());
  // The sweep is over once the socket is bound; the wait gives anything
  // signalled the time to end, as the two seconds do.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(alive(live.pid));
  for (pid_t pid : live.left) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_EQ(recorded_tags(data), std::set<std::string>{live.tag});
  EXPECT_TRUE(recorded_tags(copied).empty());
  EXPECT_TRUE(recorded_tags(restored).empty());

  const std::string thread = live.session->new_thread();
  const json turn = live.session->call("turn.create", {{"threadId", thread}, {"input", "echo-input still here"}});
  EXPECT_EQ(turn["type"], "turn.create") << turn.dump();
  EXPECT_EQ(wait_for(*live.session, "turn.completed")["type"], "turn.completed");

  on_copy.stop();
  on_backup.stop();
  EXPECT_TRUE(alive(live.pid));
  first.stop();
  EXPECT_TRUE(none_alive(live.left, live.tag));
}

// ------------------------------------------- a tags folder that is not one

// Where a file or a link stands at the name of the tags folder, the host
// serves but says so once on its standard error, naming it.
TEST(TagsFolder, AFileOrALinkThereIsNamedOnStandardError) {
  for (const bool link : {false, true}) {
    test_support::TempDir dir;
    const fs::path data = dir.path / "data";
    fs::create_directories(data);
    fs::create_directories(dir.path / "elsewhere");
    if (link)
      fs::create_symlink(dir.path / "elsewhere", data / "runtime-tags");
    else
      std::ofstream(data / "runtime-tags") << "not a folder";
    KillableHost host(data, dir.path / "host.sock");
    ASSERT_TRUE(host.ready()) << link;
    const std::string err = host.stop().err;
    const std::string named = (data / "runtime-tags").string();
    const auto at = err.find(named);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(named, at + 1), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(dir.path / "elsewhere")) << link;
  }
}

}  // namespace

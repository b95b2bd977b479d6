// What the host finds in its data directory and what becomes of the folder
// while it runs, driven from outside: files there that are not what the host
// wrote, and the folder moved away under a running host.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "host_process.hpp"
#include "process_tree.hpp"
#include "sanitized.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HostProcess;
using test_support::KillableHost;
using test_support::TempDir;
using test_support::ZarkSession;

namespace {

// A sanitizer's shadow memory and slower start come on top.
constexpr auto kStartLimit = test_support::sanitized_or<std::chrono::milliseconds>(2s, 6s);
constexpr std::size_t kMemoryLimit = test_support::sanitized_or(std::size_t{64} << 20, std::size_t{512} << 20);

// ------------------------------------------------- markers that never end

// A checkpoint that is a link to an endless device or a huge sparse file is
// a damaged marker: the start reads no further than a marker's size, binds
// at once, and reports no turn in flight.
TEST(DataDirectoryMarkers, AnEndlessCheckpointNeitherHoldsTheStartNorFillsMemory) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a sparse file of 3 GB",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "{\"threadId\":\"";
         fs::resize_file(p, 3ull << 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    HostProcess host({}, {}, [&](const fs::path& data) { c.make(data / "session.crash"); });
    ASSERT_TRUE(host.ready());
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStartLimit);
    const std::size_t peak = test_support::peak_resident_bytes(host.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kMemoryLimit);
    const json notice = json::parse(test_support::read_file(host.data_dir() / "session.recovery.json"));
    EXPECT_EQ(notice["inProgress"], false) << notice.dump();
    // Left where it was, as any damaged checkpoint is.
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(host.data_dir() / "session.crash", ec)));
    ZarkSession s(host.socket());
    EXPECT_EQ(s.call("thread.list", json::object())["type"], "thread.list");
    EXPECT_EQ(host.stop().exit_code, 0);
  }
}

// The same checkpoint appearing while the host serves: the turn's check
// before it starts reads no further either, and the turn is answered.
TEST(DataDirectoryMarkers, AnEndlessCheckpointBeforeATurnIsAnsweredAndServedOn) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  fs::create_symlink("/dev/zero", host.data_dir() / "session.crash");

  const auto asked = std::chrono::steady_clock::now();
  const json r = s.call("turn.create", {{"threadId", thread}, {"input", "hello"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStartLimit);
  EXPECT_EQ(r["type"], "turn.create") << r.dump();
  const std::size_t peak = test_support::peak_resident_bytes(host.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kMemoryLimit);
  EXPECT_EQ(s.call("thread.list", json::object())["type"], "thread.list");
  EXPECT_TRUE(fs::is_symlink(host.data_dir() / "session.crash"));
  EXPECT_EQ(host.stop().exit_code, 0);
}

// Something at "session.live" that is not a regular file is no host's
// marker: the start reports the stop before it as it finds it, puts its own
// marker there while it serves, and the clean starts and stops after it
// report no unclean stop.
TEST(DataDirectoryMarkers, ALiveMarkerThatIsNoFileGivesWayToTheHostsOwn) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    bool unclean;  // what the first start reports
  };
  const Case cases[] = {
      {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("missing", p); }, false},
      {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir t;
    const fs::path data = t.path / "data";
    fs::create_directory(data);
    c.make(data / "session.live");
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      KillableHost host(data, t.path / "host.sock");
      ASSERT_TRUE(host.ready());
      const json notice = json::parse(test_support::read_file(data / "session.recovery.json"));
      EXPECT_EQ(notice["unclean"], start == 1 && c.unclean) << notice.dump();
      // Read only as a file: a pipe would hold the read.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(data / "session.live")));
      EXPECT_EQ(test_support::read_file(data / "session.live"), R"({"pid":)" + std::to_string(host.pid()) + "}");
      host.stop();
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / "session.live", ec))) << "left after a clean stop";
    }
  }
}

// ------------------------------------------------ a folder moved under a host

constexpr std::string_view kFileA = "recovery-contract-a.txt";
constexpr std::string_view kFileB = "recovery-contract-b.txt";

// The next frame of `type`, the frames before it skipped; null when none came.
json wait_for(ZarkSession& s, std::string_view type) {
  for (int i = 0; i < 50; ++i) {
    json r = s.next();
    if (r.is_null() || r["type"] == type) return r;
  }
  return json();
}

// A turn that changes both fixture files in `folder`, allowed once: the
// approval it waits on, or the turn's end when `finish`.
json file_turn(ZarkSession& s, const std::string& thread, const fs::path& folder) {
  const json r = s.call("turn.create", {{"threadId", thread},
                                        {"input", "Mend both files file-recovery-contract"},
                                        {"workType", "do"},
                                        {"cwd", folder.string()}});
  EXPECT_EQ(r["type"], "turn.create") << r.dump();
  return wait_for(s, "approval.requested");
}

json allow(ZarkSession& s, const json& asked) {
  const json r = s.call("approval.resolve", {{"approvalId", asked["payload"]["approvalId"]},
                                             {"actionHash", asked["payload"]["actionHash"]},
                                             {"decision", "allow_once"}});
  EXPECT_EQ(r["type"], "approval.resolve") << r.dump();
  return wait_for(s, "turn.completed");
}

json manage(ZarkSession& s, const std::string& thread, json payload) {
  payload["threadId"] = thread;
  const json r = s.call("recovery.manage", payload, R"(,"threadId":")" + thread + "\"");
  EXPECT_EQ(r["type"], "recovery.manage") << r.dump();
  return r["payload"];
}

fs::path files_folder(const fs::path& parent, const std::string& name) {
  const fs::path folder = parent / name;
  fs::create_directories(folder);
  for (std::string_view file : {kFileA, kFileB}) std::ofstream(folder / file, std::ios::binary) << "before\n";
  return fs::canonical(folder);
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Host A serves on D; D is moved away (renamed, or a link to it re-pointed)
// and host B starts on the new D. A goes on in its own folder: restores of
// its changes, and a clean stop. Its runtime was handed the folder's real
// path: behind a re-pointed link that path still reaches A's folder and the
// runtime goes on (a turn with a file change, a new chat); after a rename it
// would reach B's, so the runtime is stopped and A's turns are refused as
// with a runtime that does not start. B's turns are never held up by A's,
// its live marker stays, and its SIGKILL is what the next start on D
// reports.
class MovedDataDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(MovedDataDirectory, TheHostsFilesGoWithItsFolder) {
  const bool by_link = GetParam();
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  const fs::path named = base / "D";
  // A's folder, once the name stands for another.
  const fs::path a_folder = by_link ? base / "X" : base / "D.old";
  const fs::path b_folder = by_link ? base / "Y" : named;
  if (by_link) {
    fs::create_directories(a_folder);
    fs::create_directory_symlink(a_folder, named);
  }
  const fs::path before_move = files_folder(base, "w1");
  const fs::path after_move = files_folder(base, "w2");

  KillableHost a(named, base / "a.sock");
  ASSERT_TRUE(a.ready());
  ZarkSession sa(base / "a.sock");
  const std::string thread_a = sa.new_thread();
  json asked = file_turn(sa, thread_a, before_move);
  ASSERT_EQ(asked["type"], "approval.requested") << asked.dump();
  ASSERT_EQ(allow(sa, asked)["payload"]["outcome"], "completed");

  if (by_link) {
    fs::create_directories(b_folder);
    fs::remove(named);
    fs::create_directory_symlink(b_folder, named);
  } else {
    fs::rename(named, a_folder);
  }
  KillableHost b(named, base / "b.sock");
  ASSERT_TRUE(b.ready());
  ZarkSession sb(base / "b.sock");
  const std::string thread_b = sb.new_thread();

  std::vector<fs::path> changed{before_move};
  if (by_link) {
    // A's turn is in flight (its checkpoint written) while B starts one.
    asked = file_turn(sa, thread_a, after_move);
    ASSERT_EQ(asked["type"], "approval.requested") << asked.dump();
    EXPECT_TRUE(fs::exists(a_folder / "session.crash"));
    const json b_turn = sb.call("turn.create", {{"threadId", thread_b}, {"input", "hello"}});
    EXPECT_EQ(b_turn["type"], "turn.create") << b_turn.dump();
    ASSERT_EQ(allow(sa, asked)["payload"]["outcome"], "completed");
    changed.push_back(after_move);
  } else {
    const json refused = sa.call("turn.create", {{"threadId", thread_a},
                                                 {"input", "Mend both files file-recovery-contract"},
                                                 {"workType", "do"},
                                                 {"cwd", after_move.string()}});
    EXPECT_EQ(refused["payload"]["code"], "runtime.start_failed") << refused.dump();
    EXPECT_FALSE(fs::exists(a_folder / "session.crash"));
    const json b_turn = sb.call("turn.create", {{"threadId", thread_b}, {"input", "hello"}});
    EXPECT_EQ(b_turn["type"], "turn.create") << b_turn.dump();
    EXPECT_EQ(test_support::read_file(after_move / kFileA), "before\n");
  }
  for (const fs::path& folder : changed) EXPECT_EQ(test_support::read_file(folder / kFileA), "after\n");

  // A's changes restore, from the copies in its own folder.
  const json listed = manage(sa, thread_a, {{"operation", "list"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["items"].size(), changed.size()) << listed.dump();
  for (const json& item : listed["items"]) {
    EXPECT_EQ(item["canRestore"], true) << item.dump();
    const json restored =
        manage(sa, thread_a, {{"operation", "restore"}, {"id", item["id"]}, {"revision", item["revision"]}});
    EXPECT_EQ(restored["ok"], true) << restored.dump();
  }
  for (const fs::path& folder : {before_move, after_move}) {
    EXPECT_EQ(test_support::read_file(folder / kFileA), "before\n") << folder;
    EXPECT_EQ(test_support::read_file(folder / kFileB), "before\n") << folder;
  }
  // A new chat on A: its runtime is handed A's folder by its real path.
  // Behind the re-pointed link that path still leads there; after the
  // rename it leads to B's folder, so it does not start.
  std::string late_sid;
  {
    test_support::FramedClient late(base / "a.sock");
    ASSERT_TRUE(late.send_frame(test_support::command_body(
        "client.hello", "late",
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})")));
    const auto body = late.read_frame();
    ASSERT_TRUE(body.has_value());
    if (by_link) {
      EXPECT_EQ(json::parse(*body)["type"], "client.hello") << *body;
      late_sid = json::parse(*body)["payload"].value("sessionId", "");
    } else {
      EXPECT_EQ(json::parse(*body)["payload"]["code"], "runtime.start_failed") << *body;
    }
  }
  // Only B's own session has a runtime home there; A's are in A's folder.
  EXPECT_EQ(entries(b_folder / "runtime" / "codex-home"), std::set<std::string>{sb.sid()});
  std::set<std::string> a_homes{sa.sid()};
  if (by_link) a_homes.insert(late_sid);
  EXPECT_EQ(entries(a_folder / "runtime" / "codex-home"), a_homes);

  const pid_t b_pid = b.pid();
  a.stop();
  b.kill();

  // Nothing of A's in B's folder; B's live marker is still there to tell of
  // its crash, and the checkpoint there is that of B's own turn.
  const std::set<std::string> in_b = entries(b_folder);
  for (const char* name : {"recovery", "recovery-saved"}) EXPECT_EQ(in_b.count(name), 0u) << name;
  EXPECT_EQ(test_support::read_file(b_folder / "session.live"), R"({"pid":)" + std::to_string(b_pid) + "}");
  EXPECT_EQ(json::parse(test_support::read_file(b_folder / "session.crash"))["threadId"], thread_b);
  // A's folder holds what A did, and A's clean stop.
  const std::set<std::string> in_a = entries(a_folder);
  for (const char* name : {"recovery", "recovery-saved", "journal.sqlite"}) EXPECT_EQ(in_a.count(name), 1u) << name;
  for (const char* name : {"session.live", "session.crash", "journal.sqlite-wal"})
    EXPECT_EQ(in_a.count(name), 0u) << name;

  KillableHost next(named, base / "c.sock");
  ASSERT_TRUE(next.ready());
  const json notice = json::parse(test_support::read_file(b_folder / "session.recovery.json"));
  EXPECT_EQ(notice["unclean"], true) << notice.dump();
  EXPECT_EQ(notice["inProgress"], true) << notice.dump();
  EXPECT_EQ(notice["threadId"], thread_b) << notice.dump();
  {
    ZarkSession sc(base / "c.sock");
    const json threads = sc.call("thread.list", json::object())["payload"]["threads"];
    ASSERT_EQ(threads.size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["threadId"], thread_b) << threads.dump();
  }
  next.stop();
}

INSTANTIATE_TEST_SUITE_P(RenamedOrRepointed, MovedDataDirectory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LinkRepointed" : "FolderRenamed"; });

// ------------------------------------- a runtime that works by its folder's path

// Every file name under `folder`, at any depth.
std::set<std::string> names_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

bool names_hold(const std::set<std::string>& names, std::string_view part) {
  for (const std::string& n : names)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// A host with the scripted runtime, which leaves a file in its home at every
// turn as the real runtime keeps its sessions there.
KillableHost scripted_host(const fs::path& data, const fs::path& socket) {
  return test_support::pinned_killable_host(data, socket);
}

json finished_turn(ZarkSession& s, const std::string& thread, std::string_view input) {
  const json r = s.call("turn.create", {{"threadId", thread}, {"input", input}});
  EXPECT_EQ(r["type"], "turn.create") << r.dump();
  if (r["type"] != "turn.create") return r;
  return wait_for(s, "turn.completed");
}

// Host A serves D with a runtime that writes into its home at every turn; D
// is moved away and host B starts on the new D. Nothing of A's session ever
// appears in B's folder. Behind a re-pointed link A's runtime goes on in the
// folder A holds; after a rename the path A's runtime was handed leads to
// B's folder, so it is stopped at once, and A's client is still answered:
// its turns and new chats are refused as with a runtime that does not start,
// and its chats read, list and search from the journal.
class RuntimeOfAMovedDataDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(RuntimeOfAMovedDataDirectory, WorksOnlyInTheFolderItsHostHolds) {
  const bool by_link = GetParam();
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  const fs::path named = base / "D";
  const fs::path a_folder = by_link ? base / "X" : base / "D.old";
  const fs::path b_folder = by_link ? base / "Y" : named;
  if (by_link) {
    fs::create_directories(a_folder);
    fs::create_directory_symlink(a_folder, named);
  }

  KillableHost a = scripted_host(named, base / "a.sock");
  ASSERT_TRUE(a.ready());
  ZarkSession sa(base / "a.sock");
  const std::string thread = sa.new_thread();
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(finished_turn(sa, thread, "say-done findable")["type"], "turn.completed");
  EXPECT_TRUE(fs::exists(named / "runtime" / "codex-home" / sa.sid() / "turn-1"));
  const fs::path a_home = a_folder / "runtime" / "codex-home" / sa.sid();  // once D is moved away
  const auto a_runtime = [&] { return process_tree::descendant_pids(static_cast<std::uint32_t>(a.pid())); };
  ASSERT_EQ(a_runtime().size(), 1u);

  if (by_link) {
    fs::create_directories(b_folder);
    fs::remove(named);
    fs::create_directory_symlink(b_folder, named);
  } else {
    fs::rename(named, a_folder);
    // The move alone stops A's runtime, before it is asked anything more.
    EXPECT_TRUE(test_support::wait_until([&] { return a_runtime().empty(); }, kStartLimit));
  }
  KillableHost b = scripted_host(named, base / "b.sock");
  ASSERT_TRUE(b.ready());
  {
    ZarkSession sb(base / "b.sock");
    const std::string b_thread = sb.new_thread();
    EXPECT_EQ(finished_turn(sb, b_thread, "say-done")["type"], "turn.completed");
  }

  if (by_link) {
    EXPECT_EQ(finished_turn(sa, thread, "say-done")["type"], "turn.completed");
    EXPECT_TRUE(fs::exists(a_home / "turn-2"));
  } else {
    const json turn = sa.call("turn.create", {{"threadId", thread}, {"input", "say-done"}});
    EXPECT_EQ(turn["payload"]["code"], "runtime.start_failed") << turn.dump();
    EXPECT_EQ(turn["payload"]["retryable"], false) << turn.dump();
    const json created = sa.call("thread.create", json::object());
    EXPECT_EQ(created["payload"]["code"], "runtime.start_failed") << created.dump();
    EXPECT_FALSE(fs::exists(a_home / "turn-2"));
  }
  const json read = sa.call("thread.read", {{"threadId", thread}});
  ASSERT_EQ(read["type"], "thread.read") << read.dump();
  EXPECT_GE(read["payload"]["messages"].size(), 2u) << read.dump();
  const json listed = sa.call("thread.list", json::object());
  ASSERT_EQ(listed["type"], "thread.list") << listed.dump();
  EXPECT_EQ(listed["payload"]["threads"].size(), 1u) << listed.dump();
  const json found = sa.call("thread.search", {{"query", "findable"}});
  EXPECT_EQ(found["type"], "thread.search") << found.dump();

  // Nothing of A's session in B's folder, under any name.
  const std::set<std::string> in_b = names_below(b_folder);
  EXPECT_FALSE(names_hold(in_b, sa.sid()));
  EXPECT_EQ(entries(b_folder / "runtime" / "codex-home").size(), 1u);
  a.stop();
  b.stop();
}

INSTANTIATE_TEST_SUITE_P(RenamedOrRepointed, RuntimeOfAMovedDataDirectory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LinkRepointed" : "FolderRenamed"; });

// Host A serves D with a runtime that, as the real one does, writes into its
// home by name when its input ends. D is renamed and A's client asks at once
// (A lets go of its runtime, whose stop may still be under way), then host B
// starts on the new D. A's runtime is killed before any of its pipes
// closes: nothing of A's session appears under D, nor does the runtime's
// end-of-input lock in A's own folder.
TEST(RuntimeOfAMovedDataDirectoryOnItsWayOut, IsKilledBeforeItCanWrite) {
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  const fs::path named = base / "D";
  const fs::path a_folder = base / "D.old";
  KillableHost a = scripted_host(named, base / "a.sock");
  ASSERT_TRUE(a.ready());
  ZarkSession sa(base / "a.sock");
  const std::string thread = sa.new_thread();
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(finished_turn(sa, thread, "say-done")["type"], "turn.completed");
  const auto a_runtime = [&] { return process_tree::descendant_pids(static_cast<std::uint32_t>(a.pid())); };
  ASSERT_EQ(a_runtime().size(), 1u);

  fs::rename(named, a_folder);
  const json refused = sa.call("thread.create", json::object());
  EXPECT_EQ(refused["payload"]["code"], "runtime.start_failed") << refused.dump();
  EXPECT_TRUE(test_support::wait_until([&] { return a_runtime().empty(); }, kStartLimit));
  KillableHost b = scripted_host(named, base / "b.sock");
  ASSERT_TRUE(b.ready());
  {
    ZarkSession sb(base / "b.sock");
    EXPECT_FALSE(sb.new_thread().empty());
  }
  a.stop();
  b.stop();
  EXPECT_FALSE(names_hold(names_below(named), sa.sid()));
  EXPECT_FALSE(fs::exists(a_folder / "runtime" / "codex-home" / sa.sid() / "locks"));
}

// With a runtime alive and nothing asked of it, the data folder's parent is
// renamed, or the data folder deleted: neither is reported on the held
// folder itself, and the runtime is stopped within a second all the same.
class UnreportedMoveOfTheDataDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(UnreportedMoveOfTheDataDirectory, StopsTheRuntimeWithinASecond) {
  const bool deleted = GetParam();
  TempDir t;
  const fs::path base = fs::canonical(t.path);
  const fs::path data = base / "P" / "D";
  fs::create_directories(base / "P");
  KillableHost a = scripted_host(data, base / "a.sock");
  ASSERT_TRUE(a.ready());
  ZarkSession sa(base / "a.sock");
  ASSERT_FALSE(sa.new_thread().empty());
  const auto a_runtime = [&] { return process_tree::descendant_pids(static_cast<std::uint32_t>(a.pid())); };
  ASSERT_EQ(a_runtime().size(), 1u);

  const auto moved = std::chrono::steady_clock::now();
  if (deleted)
    fs::remove_all(data);
  else
    fs::rename(base / "P", base / "P2");
  EXPECT_TRUE(test_support::wait_until([&] { return a_runtime().empty(); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - moved, test_support::sanitized_or<std::chrono::milliseconds>(1s, 2s));
  // The host still answers, without a runtime.
  const json turnless = sa.call("thread.create", json::object());
  EXPECT_EQ(turnless["payload"]["code"], "runtime.start_failed") << turnless.dump();
  a.stop();
}

INSTANTIATE_TEST_SUITE_P(ParentRenamedOrDeleted, UnreportedMoveOfTheDataDirectory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FolderDeleted" : "ParentRenamed"; });

}  // namespace

// A process group a killed host's runtime led, as a container leaves it:
// the runtime (its leader) has ended, and its orphans went to a process
// that reaps each the moment it ends (the first process of a pid namespace
// of its own, or a subreaper in this one). In it: a carrier of the
// runtime's tag that takes SIGTERM's default action, and two members that
// carry no tag, as tools that cleared their environment: one ignores
// SIGTERM and one handles it. Once the carrier has acted on a SIGTERM it is
// gone from /proc at once, and only the members show the group is still
// the runtime's. Other carriers of the tag, made first, may come before them
// in the group.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "proc_stat.hpp"
#include "process_tree.hpp"
#include "child_reaper.hpp"
#include "left_behind.hpp"
#include "stranger_group.hpp"

namespace test_support {

class ReapedGroup {
 public:
  ReapedGroup(const std::string& tag, bool own_namespace, int carriers_first = 0)
      : reaper_(command(tag, own_namespace, carriers_first)) {
    if (!reaper_.started()) return;
    const auto first = reaper_.read_line(std::chrono::seconds(10));
    if (!first || first->rfind("leader ", 0) != 0) return;
    std::istringstream line(first->substr(7));
    pid_t leader = 0;
    line >> leader >> started_;
    if (leader <= 1 || started_ == 0) return;
    id_ = leader;
    // Ready once the leader is gone and each member runs as it is meant to.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (state_of(leader) == 0 && complete(tag)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~ReapedGroup() {
    if (id_ > 1) ::kill(-id_, SIGKILL);
  }
  ReapedGroup(const ReapedGroup&) = delete;
  ReapedGroup& operator=(const ReapedGroup&) = delete;

  bool ready() const { return ready_; }
  pid_t id() const { return id_; }
  std::uint64_t leader_started() const { return started_; }

  // The members alive now, running or stopped.
  std::vector<pid_t> alive() const { return members([](char state) { return state != 'Z' && state != 'X'; }); }
  // The members stopped now.
  std::vector<pid_t> stopped() const { return members([](char state) { return state == 'T'; }); }

 private:
  static std::vector<std::string> command(const std::string& tag, bool own_namespace, int carriers_first) {
    // The leader names its id and start time as this namespace sees them:
    // /proc is this namespace's, and the shell's own `read` reads its own.
    const std::string script =
        "read -r self < /proc/self/stat; set -- $self; echo \"leader $1 ${22}\"; "
        "i=0; while [ $i -lt " + std::to_string(carriers_first) + " ]; do sleep 600 & i=$((i+1)); done; "
        "sleep 600 & "
        "env -u MIRKEL_RUNTIME_TAG sh -c \"trap '' TERM; exec sleep 600\" & "
        "env -u MIRKEL_RUNTIME_TAG sh -c \"trap 'echo handled' TERM; while :; do sleep 0.05; done\" & "
        "exit 0";
    std::vector<std::string> cmd{PROMPT_REAPER_EXE};
    if (own_namespace) cmd.push_back("--pid-namespace");
    cmd.insert(cmd.end(), {"/usr/bin/env", std::string(process_tree::kTagVariable) + "=" + tag, "/usr/bin/setsid",
                           "/bin/sh", "-c", script});
    return cmd;
  }

  // How a process takes SIGTERM: 'I' ignored, 'C' caught, 'D' the default.
  static char term_action(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    unsigned long long ignored = 0, caught = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    }
    const unsigned long long term = 1ull << (SIGTERM - 1);
    return ignored & term ? 'I' : caught & term ? 'C' : 'D';
  }

  // A carrier with the default action, and the two members without the tag.
  bool complete(const std::string& tag) const {
    bool carrier = false, ignoring = false, handling = false;
    for (pid_t pid : alive()) {
      const auto carried = process_tree::tag_of(static_cast<std::uint32_t>(pid));
      const char action = term_action(pid);
      if (carried == tag && action == 'D') carrier = true;
      if (!carried && action == 'I') ignoring = true;
      if (!carried && action == 'C') handling = true;
    }
    return carrier && ignoring && handling;
  }

  template <typename Keep>
  std::vector<pid_t> members(Keep keep) const {
    std::vector<pid_t> out;
    if (id_ <= 1) return out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      const auto fields = stat_fields(pid);
      if (fields.size() > 2 && std::stol(fields[2]) == id_ && keep(fields[0][0])) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
  }

  Child reaper_;
  pid_t id_ = 0;
  std::uint64_t started_ = 0;
  bool ready_ = false;
};

// Where a reaped group is left, and how many other carriers of its tag run
// in a session beside it, made before the group so that a start lets them
// go on one by one after the group's carrier. Made before the group's own
// carrier and members, so that /proc lists them first: carriers of the tag
// in the group; a group of strangers with this many members (none carrying
// a tag), which a record names too. Then, with `second`, another reaped
// group of another recorded tag.
struct ReapedCase {
  const char* name;
  bool own_namespace;
  int beside;
  int carriers_first = 0;
  int strangers = 0;
  bool second = false;
};

inline void PrintTo(const ReapedCase& row, std::ostream* os) { *os << row.name; }

inline const ReapedCase kReapedCases[] = {
    {"InItsOwnNamespaceBesideManyCarriers", true, 400},
    {"InItsOwnNamespace", true, 0},
    {"UnderASubreaperBesideManyCarriers", false, 400},
    {"UnderASubreaper", false, 0},
    {"InItsOwnNamespaceOfManyMembers300", true, 0, 300},
    {"InItsOwnNamespaceOfManyMembers1000", true, 0, 1000},
    {"UnderASubreaperOfManyMembers300", false, 0, 300},
    {"OfManyMembers1000BesideAnotherRecordedGroup", true, 0, 1000, 0, true},
    {"BesideAStrangersGroupOfManyMembers1000", true, 0, 0, 1000, true},
};

// Hundreds of processes make every other test's sweep over /proc slower:
// those cases run alone, through host_reaped_groups_beside_many_carriers,
// which sets MIRKEL_TEST_ALONE. Why a case does not run here; empty when it
// does.
inline std::string not_here(const ReapedCase& row) {
  if (row.own_namespace && ::geteuid() != 0) return "a pid namespace of its own needs root";
  if ((row.beside > 0 || row.carriers_first > 0 || row.strangers > 0) && std::getenv("MIRKEL_TEST_ALONE") == nullptr)
    return "runs alone, through host_reaped_groups_beside_many_carriers";
  return "";
}

// `count` sleepers carrying `tag` in a session of their own, once they all
// run; none when they did not start.
inline std::unique_ptr<Child> carriers_beside(const std::string& tag, int count) {
  const std::string script = "i=0; while [ $i -lt " + std::to_string(count) +
                             " ]; do sleep 600 & i=$((i+1)); done; echo ready; wait";
  auto beside = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/env", std::string(process_tree::kTagVariable) + "=" + tag, "/usr/bin/setsid", "/bin/sh", "-c", script});
  if (beside->read_line(std::chrono::seconds(30)) != "ready") return nullptr;
  return beside;
}

// A case of the table made: the carriers beside first, so that a start
// lets them go on one by one after the group's carrier, then the strangers'
// group, the group and the second group. Each group a record names has a
// tag of its own: `tag` the group's, and a fresh one for each other.
struct ReapedScene {
  ReapedScene(const std::string& tag, const ReapedCase& row) {
    if (row.beside > 0 && !(beside = carriers_beside(tag, row.beside))) return;
    if (row.strangers > 0) {
      stranger = std::make_unique<StrangerGroup>("", row.strangers - 3);
      if (!stranger->ready()) return;
      stranger_tag = process_tree::new_tag();
    }
    group = std::make_unique<ReapedGroup>(tag, row.own_namespace, row.carriers_first);
    if (row.second) {
      second_tag = process_tree::new_tag();
      second = std::make_unique<ReapedGroup>(second_tag, row.own_namespace);
    }
  }
  ~ReapedScene() {
    if (beside) ::kill(-beside->pid(), SIGKILL);
  }
  ReapedScene(const ReapedScene&) = delete;
  ReapedScene& operator=(const ReapedScene&) = delete;

  bool ready() const {
    return group && group->ready() && (!second || second->ready()) && (!stranger || stranger->ready());
  }

  // Every record's tag and group.
  std::vector<std::pair<std::string, process_tree::LeftGroup>> records(const std::string& tag) const {
    std::vector<std::pair<std::string, process_tree::LeftGroup>> out;
    out.push_back({tag, {static_cast<std::uint32_t>(group->id()), group->leader_started()}});
    if (second) out.push_back({second_tag, {static_cast<std::uint32_t>(second->id()), second->leader_started()}});
    if (stranger)
      out.push_back({stranger_tag, {static_cast<std::uint32_t>(stranger->id()), stranger->leader_started()}});
    return out;
  }

  // Of the runtimes' groups, the members alive now, and those stopped.
  std::vector<pid_t> alive() const { return both(&ReapedGroup::alive); }
  std::vector<pid_t> stopped() const { return both(&ReapedGroup::stopped); }

  std::unique_ptr<Child> beside;
  std::unique_ptr<StrangerGroup> stranger;
  std::string stranger_tag;
  std::unique_ptr<ReapedGroup> group;
  std::unique_ptr<ReapedGroup> second;
  std::string second_tag;

 private:
  std::vector<pid_t> both(std::vector<pid_t> (ReapedGroup::*of)() const) const {
    std::vector<pid_t> out = (group.get()->*of)();
    if (second) {
      const std::vector<pid_t> more = (second.get()->*of)();
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
};

}  // namespace test_support

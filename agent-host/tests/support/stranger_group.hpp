// A process group that is none of a host's: its leader has exited, two of
// its members run and the third was stopped before anything else looked at
// it, and none carries a runtime's tag. A record whose group id names it (an
// id a runtime's group had before it ended) must leave it exactly as it is:
// neither stopped nor let go on.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "proc_stat.hpp"

namespace test_support {

class StrangerGroup {
 public:
  // Run as `user` when one is given (the test then runs as root), with
  // `sleepers` more members made first that only sleep.
  explicit StrangerGroup(const std::string& user = "", int sleepers = 0) : leader_(command(user, sleepers)) {
    if (!leader_.started()) return;
    const pid_t leader = leader_.pid();
    group_ = leader;
    const auto first = leader_.read_line(std::chrono::seconds(10));
    if (!first || first->rfind("leader ", 0) != 0) return;
    started_ = std::stoull(first->substr(7));
    std::vector<pid_t> members;
    while (members.size() < 3) {
      const auto line = leader_.read_line(std::chrono::seconds(120));
      if (!line || line->rfind("up ", 0) != 0) return;
      members.push_back(static_cast<pid_t>(std::stol(line->substr(3))));
    }
    // Gone and reaped: nothing answers to the group's id but its members.
    if (!leader_.wait_exit(std::chrono::seconds(120))) return;
    for (pid_t member : members)
      if (group_of(member) != leader) return;
    // The sleepers, apart from the members and the commands they run.
    const auto is_member = [&](pid_t p) { return std::find(members.begin(), members.end(), p) != members.end(); };
    for (const auto& [pid, parent] : in_group(leader))
      if (!is_member(pid) && !is_member(parent)) sleepers_.push_back(pid);
    if (sleepers_.size() != static_cast<std::size_t>(sleepers)) return;
    stopped_ = members.back();
    members.pop_back();
    running_ = members;
    if (::kill(stopped_, SIGSTOP) != 0) return;
    for (int look = 0; look < 10000 && state_of(stopped_) != 'T'; ++look) ::usleep(1000);
    if (state_of(stopped_) != 'T') return;
    id_ = leader;
  }
  ~StrangerGroup() {
    // Its leader led a session of its own: the group is the strangers'
    // whether or not it came to be ready.
    if (group_ > 1) ::kill(-group_, SIGKILL);
  }
  StrangerGroup(const StrangerGroup&) = delete;
  StrangerGroup& operator=(const StrangerGroup&) = delete;

  bool ready() const { return id_ > 1; }
  // The group's id, which was its leader's, and the leader's start time.
  pid_t id() const { return id_; }
  std::uint64_t leader_started() const { return started_; }

  // What shows that something stopped the group or let it go on since it
  // was made; empty when nothing did. Each running member is probed
  // (SIGWINCH): a shell takes its pending signals in the order of their
  // numbers, so a SIGCONT that came before the probe is told before the
  // probe is answered.
  std::string touched() {
    std::ostringstream out;
    for (pid_t member : running_)
      if (state_of(member) == 'T') out << "member " << member << " was left stopped; ";
    std::size_t sleepers_touched = 0;
    for (pid_t sleeper : sleepers_) {
      const char state = state_of(sleeper);
      if (state == 'T' || state == 0 || state == 'Z') ++sleepers_touched;
    }
    if (sleepers_touched > 0) out << sleepers_touched << " sleepers stopped or ended; ";
    if (state_of(stopped_) != 'T')
      out << "member " << stopped_ << ", stopped beforehand, was let go on (state " << state_of(stopped_) << "); ";
    if (!out.str().empty()) return out.str();
    for (pid_t member : running_) ::kill(member, SIGWINCH);
    std::size_t answered = 0;
    while (answered < running_.size()) {
      const auto line = leader_.read_line(std::chrono::seconds(10));
      if (!line) return "a member did not answer the probe";
      if (line->rfind("probe ", 0) == 0)
        ++answered;
      else
        out << line.value() << "; ";
    }
    return out.str();
  }

  static char state_of(pid_t pid) { return test_support::state_of(pid); }

 private:
  static std::vector<std::string> command(const std::string& user, int sleepers) {
    // Each member says when it is let go on and answers a probe; the leader
    // names its start time, starts them and exits.
    const std::string member =
        "trap 'echo cont $$' CONT; trap 'echo probe $$' WINCH; echo up $$; while :; do sleep 0.01; done";
    const std::string leader = "echo leader $(cut -d' ' -f22 /proc/$$/stat); i=0; while [ $i -lt " +
                               std::to_string(sleepers) +
                               " ]; do sleep 600 & i=$((i+1)); done; for i in 1 2 3; do sh -c \"$1\" & done; exit 0";
    std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_RUNTIME_TAG"};
    if (!user.empty())
      cmd.insert(cmd.end(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"});
    cmd.insert(cmd.end(), {"/usr/bin/setsid", "/bin/sh", "-c", leader, "sh", member});
    return cmd;
  }

  // The processes in `group`, each with its parent, read in one look.
  static std::vector<std::pair<pid_t, pid_t>> in_group(pid_t group) {
    std::vector<std::pair<pid_t, pid_t>> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      const auto fields = stat_fields(pid);
      if (fields.size() > 2 && std::stol(fields[2]) == group)
        out.push_back({pid, static_cast<pid_t>(std::stol(fields[1]))});
    }
    return out;
  }

  Child leader_;
  std::uint64_t started_ = 0;
  pid_t id_ = 0;
  pid_t group_ = 0;
  std::vector<pid_t> running_;
  pid_t stopped_ = 0;
  std::vector<pid_t> sleepers_;
};

}  // namespace test_support

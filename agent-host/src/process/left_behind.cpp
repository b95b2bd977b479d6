#include "left_behind.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fd_read/fd_read.hpp"
#include "process_tree.hpp"
#include "unique_fd.hpp"

namespace process_tree {

void (*after_sweep_signal)(const char* step) = nullptr;

namespace {

void noted(const char* step) noexcept {
  if (after_sweep_signal) after_sweep_signal(step);
}

using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::milliseconds(80);
// How often the grace looks whether anything still carries a tag: it ends
// as soon as nothing does.
constexpr auto kGraceLook = std::chrono::milliseconds(5);
// After the grace, rounds of SIGKILL to whatever is still found, until
// passes a short pause apart find nothing several times in a row: a tree
// that forks and exits as fast as it can may slip past one pass, never
// past all of them. Bounded by time, as a start must go on; a tag still
// carried then stays for the next start.
constexpr auto kKillFor = std::chrono::milliseconds(500);
constexpr auto kPassPause = std::chrono::milliseconds(2);
constexpr int kConfirmingPasses = 3;
// Ids the watch for newcomers looks at before it asks again which was the
// last one given.
constexpr std::uint32_t kNewcomersPerLook = 4096;
// Carriers a pass keeps open to signal, beside the one per named group
// that proves it; any more are left to the next pass.
constexpr std::size_t kMaxKept = 512;
// Descendants of the carriers a pass keeps open to signal one by one; any
// more are reached by their group's signals and by the next passes.
constexpr std::size_t kMaxBelow = 1024;

using Tags = std::unordered_set<std::string>;

// The folder of process `pid` in /proc, which stands for that one process
// from here on. Allocates nothing: it is opened while groups are stopped.
UniqueFd open_process(std::uint32_t pid) noexcept {
  char path[32] = "/proc/";
  const auto [end, ec] = std::to_chars(path + 6, path + sizeof path - 1, pid);
  if (ec != std::errc()) return UniqueFd();
  *end = '\0';
  return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool alive(const StatFields& stat) { return stat.state != 'Z' && stat.state != 'X'; }

// Whether the process open on `proc` may be this user's: its folder in /proc
// belongs to the user the process runs as (or to root, when it may not be
// looked into). Enough to pass over other users' processes in a scan.
bool owned(int proc) {
  struct stat st {};
  return ::fstat(proc, &st) == 0 && st.st_uid == ::geteuid();
}

// Whether the process open on `proc` runs as this user, by its real and its
// effective id: a host run by root must not take another user's process
// whose folder shows as root's for this user's. None when its status can no
// longer be read: it has ended.
std::optional<bool> runs_as_us_known(int proc) {
  const auto status = fd_read::read_small_file_at(proc, "status", 64 * 1024);
  if (!status) return std::nullopt;
  const std::string_view text = *status;
  const auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + 5;
  const char* end = text.data() + text.size();
  uid_t ids[2] = {};
  for (uid_t& id : ids) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const auto [stop, ec] = std::from_chars(p, end, id);
    if (ec != std::errc() || stop == p) return std::nullopt;
    p = stop;
  }
  return ids[0] == ::geteuid() && ids[1] == ::geteuid();
}

bool runs_as_us(int proc) { return runs_as_us_known(proc).value_or(false); }

std::optional<std::uint32_t> pid_named(std::string_view name) noexcept {
  std::uint32_t pid = 0;
  const auto [stop, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || stop != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// The last process id the system gave (in this process's namespace), the
// last field of /proc/loadavg; none when it cannot be read.
std::optional<std::uint32_t> last_id_given() {
  const UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::string_view line(text, static_cast<std::size_t>(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const auto blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return pid_named(line.substr(blank + 1));
}

// The highest process id the system gives: it goes on from 1 after it.
std::uint32_t highest_id() {
  const auto max = fd_read::read_small_file_at(AT_FDCWD, "/proc/sys/kernel/pid_max", 64);
  std::uint32_t value = 0;
  if (max) {
    const std::string_view text = *max;
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || stop == text.data()) value = 0;
  }
  return value > 1 ? value - 1 : 32767;
}

// A process of this user that is alive, looked at through its own folder.
std::optional<StatFields> ours_alive(int proc) {
  auto stat = stat_at(proc);
  if (!stat || !alive(*stat) || !owned(proc) || !runs_as_us(proc)) return std::nullopt;
  return stat;
}

// The signal goes through the process's folder: it reaches that process or,
// once it has ended, nothing.
void signal_through(int proc, std::uint32_t pid, int sig) {
  if (::syscall(SYS_pidfd_send_signal, proc, sig, nullptr, 0) == 0 || errno != ENOSYS) return;
  ::kill(static_cast<pid_t>(pid), sig);  // a kernel older than the call: just looked at
}

struct Kept {
  std::uint32_t pid;
  UniqueFd proc;
};

// A process by its id and start time: once it has ended, another process
// may have the id, never the two.
struct Seen {
  std::uint32_t pid;
  std::uint64_t started;
};

using Groups = std::unordered_set<std::uint32_t>;

// What a pass does with the carriers it finds: only look, stop each, or stop
// each and kill the named group it is found in at once.
enum class Act { Look, Stop, Kill };

// One pass over /proc: every process's parent, and the live processes of
// this user that carry one of the tags. Unless it only looks, each carrier
// (up to kMaxKept) is stopped the moment it is found, kept by its own
// folder: it forks no more, and stays its children's parent until they are
// looked at.
struct Pass {
  ChildLinks links;
  std::vector<Kept> carriers;
  Tags found;
  // Of the named groups: a carrier found in each (its place in `carriers`)
  // and the tag it carries.
  struct Proof {
    std::size_t carrier;
    std::string tag;
  };
  std::unordered_map<std::uint32_t, Proof> proofs;
  // Of the groups proven, when the pass stops what it finds: every live
  // member seen in each, by id and start time, without holding anything
  // open. One still in its group shows that the group never went empty
  // since, so that its id is still the runtime's group's.
  std::unordered_map<std::uint32_t, std::vector<Seen>> members;
  // The last id the system gave before the pass began: what started since
  // may have been given an id the listing had passed already.
  std::optional<std::uint32_t> last_before;
};

// What the looks so far have seen of one named group.
struct Watched {
  std::unordered_set<std::uint32_t> members;  // every process seen in it
  // A live process of this user seen in it with an environment that
  // carries none of the tags: the group's id has gone to other programs.
  bool strangers = false;
  // Killed whole through a carrier found in it.
  bool killed = false;
  // Of the last pass: a member seen at all, and one seen for the first time.
  bool seen = false;
  bool fresh = false;
};

// The state of one start's sweep. A named group is signalled whole only
// through a carrier found in it: a live process of this user carrying a
// tag shows the group to be the runtime's, and for as long as that process
// is in it (alive or not yet reaped) its id cannot go to another group.
struct Sweep {
  const Tags& tags;
  Groups named{};
  // The named groups a member of another user was seen in, by any look so
  // far: never signalled whole. The first pass is looked at whole before
  // any group is signalled.
  Groups mixed{};
  std::unordered_map<std::uint32_t, Watched> watched{};

  // A group the first pass proved, and what became of it. Its carrier is
  // held stopped from the proof until the group's SIGKILL: while it is, the
  // group cannot go empty, its id stays the runtime's group's, and a start
  // killed meanwhile leaves it for the next start to prove again.
  struct Proven {
    std::uint32_t group;
    std::size_t carrier;  // its place in the first pass's carriers
    bool stopped = false;
    // Something in it besides the held carrier was given SIGTERM: it has a
    // grace to wait out. One without is killed at once, as its carrier would
    // be after the grace.
    bool others = false;
    bool done = false;
    // Its kill could not be sent though something is still in it: its tag
    // stays for the next start, unless a later pass kills it whole.
    bool unkilled = false;
  };
  // Sorted by group. Made, with everything the steps up to their SIGCONT
  // need, before any group is stopped: nothing from a stop to its SIGCONT
  // allocates, so nothing there can throw.
  std::vector<Proven> proven{};
  // The carriers held, by id: the grace does not wait for them.
  std::unordered_set<std::uint32_t> held{};
  // /proc, open before the first group stop: read again to let each stopped
  // group go on, member by member.
  std::unique_ptr<DIR, int (*)(DIR*)> listing{nullptr, &::closedir};

  // Notes a process seen in a named group, alive or not.
  void note_member(std::uint32_t pid, std::uint32_t group) {
    Watched& w = watched[group];
    w.seen = true;
    if (w.members.insert(pid).second) w.fresh = true;
  }

  // Looks at the live process open on `proc`: the tag it carries, when it
  // is of this user and carries one. Of a named group's member that carries
  // none, whether it runs as another user (the group is then mixed) or
  // shows an environment without any of the tags (the group is then
  // strangers').
  std::optional<std::string> look(int proc, std::uint32_t group) {
    std::optional<std::string> tag;
    bool other_environment = false;
    if (owned(proc)) {
      // The environment first: it shows only while the process lives, and
      // one that lives for a moment is seen carrying its tag or not at all.
      TagLook env = look_for_tag_at(proc);
      const bool recorded = env.tag && tags.count(*env.tag);
      if (recorded && runs_as_us(proc)) tag = std::move(env.tag);
      other_environment = env.read && !recorded;
    }
    if (!tag && named.count(group)) {
      const auto ours = runs_as_us_known(proc);
      if (ours == false) mixed.insert(group);
      if (ours == true && other_environment) watched[group].strangers = true;
    }
    return tag;
  }

  // Sends `sig` to `group` through the carrier open on `proc` found in it,
  // while the carrier is still in it and the group is not mixed.
  void signal_group(int proc, std::uint32_t group, int sig) {
    if (mixed.count(group)) return;
    const auto stat = stat_at(proc);
    if (!stat || stat->group != group) return;
    if (::kill(-static_cast<pid_t>(group), sig) != 0) return;
    noted("group kill");
    if (sig == SIGKILL) watched[group].killed = true;
  }

  // The proven group of `group`; none when it is not one.
  Proven* proven_of(std::uint32_t group) noexcept {
    const auto at = std::lower_bound(proven.begin(), proven.end(), group,
                                     [](const Proven& p, std::uint32_t g) { return p.group < g; });
    return at != proven.end() && at->group == group ? &*at : nullptr;
  }

  // Whether a named group may hide what a pass cannot see: it still has a
  // member (a look that sends nothing), none of it was ever seen carrying
  // no tag, and the last pass saw none of it or saw a member no look had
  // seen before, as a tree that forks and exits at once leaves. Passes that
  // find no carrier prove nothing then. A group of strangers, one whose
  // members all ended and wait to be reaped, and one killed whole settle.
  bool unsettled() const {
    for (std::uint32_t group : named) {
      if (mixed.count(group)) continue;
      const auto it = watched.find(group);
      const bool seen = it != watched.end() && it->second.seen;
      if (it != watched.end() && (it->second.strangers || it->second.killed || (seen && !it->second.fresh))) continue;
      if (::kill(-static_cast<pid_t>(group), 0) == 0) return true;
    }
    return false;
  }

  void begin_pass() {
    for (auto& [group, w] : watched) w.seen = w.fresh = false;
  }

  Pass scan(Act act);
  bool prepare(const Pass& pass) noexcept;
  void stop_proven(const Pass& pass) noexcept;
  void signal_members(const Pass& pass, int sig, const char* step) noexcept;
  bool kill_through(int proc, std::uint32_t pid, std::uint32_t group) noexcept;
  bool has_live_member(std::uint32_t group) noexcept;
  void kill_proven(Proven& p, const Pass& pass) noexcept;
  void kill_alone(const Pass& pass) noexcept;
  void kill_held(const Pass& pass) noexcept;
  Tags unkilled(const Pass& pass) const;
  Tags kill_newcomers(std::optional<std::uint32_t> from, std::chrono::milliseconds span);
};

Pass Sweep::scan(Act act) {
  Pass pass;
  const auto self = static_cast<std::uint32_t>(::getpid());
  try {
    // Room for every carrier the pass may keep before any is stopped: one
    // stopped must be kept, to be let go on or ended.
    pass.carriers.reserve(kMaxKept + named.size());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return pass;
    pass.last_before = last_id_given();
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto pid = pid_named(entry->d_name);
      if (!pid) continue;
      UniqueFd proc = open_process(*pid);
      if (!proc) continue;
      const auto stat = stat_at(proc.get());
      if (!stat) continue;
      pass.links[stat->parent].push_back(*pid);
      const bool in_named = named.count(stat->group) != 0;
      if (in_named) note_member(*pid, stat->group);
      if (*pid == self || !alive(*stat)) continue;
      if (act == Act::Stop && in_named) pass.members[stat->group].push_back({*pid, stat->started});
      auto tag = look(proc.get(), stat->group);
      if (!tag) continue;
      // A carrier held stopped for its group is waited for by no grace.
      if (act == Act::Look && held.count(*pid)) continue;
      pass.found.insert(*tag);
      if (act == Act::Look) continue;
      const bool proves = in_named && !pass.proofs.count(stat->group);
      if (pass.carriers.size() >= kMaxKept && !proves) continue;
      if (proves) pass.proofs.emplace(stat->group, Pass::Proof{pass.carriers.size(), *tag});
      signal_through(proc.get(), *pid, SIGSTOP);
      noted("carrier stop");
      // Killed whole the moment it is shown to be the runtime's: a tree
      // that forks and exits at once may have moved on by the pass's end.
      if (act == Act::Kill && in_named) signal_group(proc.get(), stat->group, SIGKILL);
      pass.carriers.push_back({*pid, std::move(proc)});
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  std::erase_if(pass.members, [&](const auto& group) { return !pass.proofs.count(group.first); });
  return pass;
}

// Makes, before any group is stopped, what the steps up to each group's
// SIGCONT need: the groups proven and not mixed, their held carriers, and
// /proc open. False when there was no room: then no group is stopped.
bool Sweep::prepare(const Pass& pass) noexcept {
  try {
    proven.reserve(pass.proofs.size());
    held.reserve(pass.proofs.size());
    for (const auto& [group, proof] : pass.proofs) {
      if (mixed.count(group)) continue;
      proven.push_back({group, proof.carrier});
      held.insert(pass.carriers[proof.carrier].pid);
    }
    std::sort(proven.begin(), proven.end(), [](const Proven& a, const Proven& b) { return a.group < b.group; });
    listing.reset(::opendir("/proc"));
    return static_cast<bool>(listing);
  } catch (...) {
    // Only an allocation failure lands here.
    proven.clear();
    held.clear();
    return false;
  }
}

// Stops each proven group whole through its held carrier, while that is
// still alive in it.
void Sweep::stop_proven(const Pass& pass) noexcept {
  for (Proven& p : proven) {
    const Kept& carrier = pass.carriers[p.carrier];
    const auto stat = stat_at(carrier.proc.get());
    if (!stat || !alive(*stat) || stat->group != p.group) continue;
    if (::kill(-static_cast<pid_t>(p.group), SIGSTOP) != 0) continue;
    p.stopped = true;
    noted("group stop");
  }
}

// Whether a process of `group` is still alive. Members that have ended
// and wait to be reaped (all a group holds once its carrier acted on its
// SIGTERM before it could be held) need no kill. Allocates nothing.
bool Sweep::has_live_member(std::uint32_t group) noexcept {
  if (!listing) return ::kill(-static_cast<pid_t>(group), 0) == 0;
  ::rewinddir(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const auto pid = pid_named(entry->d_name);
    if (!pid) continue;
    const UniqueFd proc = open_process(*pid);
    if (!proc) continue;
    const auto stat = stat_at(proc.get());
    if (stat && alive(*stat) && stat->group == group) return true;
  }
  return false;
}

// Sends `sig` to each member of each group stopped whole, each through its
// own folder, but the held carrier: a stopped group takes no new member, so
// what /proc lists now is the whole of it, and whatever ended since (a
// carrier that acted on its SIGTERM and was reaped at once) takes nothing
// with it. Never the group's own signal: a SIGTERM ends a stopped process
// that takes its default action at once, the held carrier too. Allocates
// nothing.
void Sweep::signal_members(const Pass& pass, int sig, const char* step) noexcept {
  if (!listing) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  ::rewinddir(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const auto pid = pid_named(entry->d_name);
    if (!pid || *pid == self) continue;
    const UniqueFd proc = open_process(*pid);
    if (!proc) continue;
    const auto stat = stat_at(proc.get());
    if (!stat || !alive(*stat)) continue;
    Proven* p = proven_of(stat->group);
    if (!p || !p->stopped || pass.carriers[p->carrier].pid == *pid) continue;
    signal_through(proc.get(), *pid, sig);
    p->others = true;
    noted(step);
  }
}

// Kills `group` whole through the process open on `proc`, once that is held
// stopped (it can then neither end by itself nor leave) and seen still
// alive in it. Whether the kill was sent.
bool Sweep::kill_through(int proc, std::uint32_t pid, std::uint32_t group) noexcept {
  signal_through(proc, pid, SIGSTOP);
  noted("hold");
  const auto stat = stat_at(proc);
  if (!stat || !alive(*stat) || stat->group != group) return false;
  if (::kill(-static_cast<pid_t>(group), SIGKILL) != 0) return false;
  noted("group kill");
  return true;
}

// Kills the proven group `p` whole through its held carrier, or else
// through a member seen in it by the proof (by id and start time) that is
// still in it, whether or not anything in it still carries a tag: one that
// ignores SIGTERM ends with the group. The held carrier is then killed
// through its own folder, which pairs its stop with its end. A group whose
// kill could not be sent and that still has a member keeps its tag for the
// next start.
void Sweep::kill_proven(Proven& p, const Pass& pass) noexcept {
  const Kept& carrier = pass.carriers[p.carrier];
  // A group a member of another user was seen in since is ended carrier by
  // carrier, by the passes.
  if (!mixed.count(p.group)) {
    bool sent = kill_through(carrier.proc.get(), carrier.pid, p.group);
    if (const auto seen = pass.members.find(p.group); !sent && seen != pass.members.end()) {
      for (const Seen& member : seen->second) {
        const UniqueFd proc = open_process(member.pid);
        if (!proc) continue;
        const auto stat = stat_at(proc.get());
        if (!stat || stat->started != member.started || !alive(*stat) || stat->group != p.group) continue;
        sent = kill_through(proc.get(), member.pid, p.group);
        if (sent) break;
      }
    }
    if (const auto w = watched.find(p.group); sent && w != watched.end()) w->second.killed = true;
    p.unkilled = !sent && has_live_member(p.group);
  }
  signal_through(carrier.proc.get(), carrier.pid, SIGKILL);
  noted("carrier kill");
  p.done = true;
}

// Before the grace, each proven group stopped whole in which nothing but
// its held carrier was found: no member waits for a grace, and the carrier
// would end by SIGKILL after it anyway. Ending them now lets them end
// while the others' grace runs.
void Sweep::kill_alone(const Pass& pass) noexcept {
  for (Proven& p : proven)
    if (p.stopped && !p.others) kill_proven(p, pass);
}

// After the grace, every proven group not killed yet.
void Sweep::kill_held(const Pass& pass) noexcept {
  for (Proven& p : proven)
    if (!p.done) kill_proven(p, pass);
  held.clear();
}

// The tags of the proven groups whose kill could not be sent and that no
// pass has killed whole since: a carrier that proved its group while it was
// already exiting leaves the rest of the group going on, and the passes
// after the grace may find another carrier in it and end it by that one.
Tags Sweep::unkilled(const Pass& pass) const {
  Tags tags;
  for (const Proven& p : proven) {
    if (!p.unkilled) continue;
    if (const auto w = watched.find(p.group); w != watched.end() && w->second.killed) continue;
    for (const auto& [group, proof] : pass.proofs)
      if (group == p.group) tags.insert(proof.tag);
  }
  return tags;
}

// For `span`, the processes started since the pass began, as the system
// gives them their ids (one after the other, from the last one given,
// wrapping at the highest): each carrier among them is stopped and killed
// the moment it is found, with its named group. A tree that forks and
// exits at once lives in such processes only, each for far less time than
// a whole pass takes. Gives the tags found.
Tags Sweep::kill_newcomers(std::optional<std::uint32_t> from, std::chrono::milliseconds span) {
  Tags found;
  if (!from) return found;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t highest = highest_id();
  const auto until = Clock::now() + span;
  std::uint32_t looked = *from;
  try {
    do {
      const auto last = last_id_given();
      if (!last) break;
      // Bounded, so that a look keeps up with what starts now rather than
      // with everything a busy machine started meanwhile.
      for (std::uint32_t n = 0; looked != *last && n < kNewcomersPerLook; ++n) {
        looked = looked >= highest ? 1 : looked + 1;
        if (looked == self) continue;
        const UniqueFd proc = open_process(looked);
        if (!proc) continue;
        const auto stat = stat_at(proc.get());
        if (!stat) continue;
        const bool in_named = named.count(stat->group) != 0;
        if (in_named) note_member(looked, stat->group);
        if (!alive(*stat)) continue;
        const auto tag = look(proc.get(), stat->group);
        if (!tag) continue;
        signal_through(proc.get(), looked, SIGSTOP);
        if (in_named) signal_group(proc.get(), stat->group, SIGKILL);
        signal_through(proc.get(), looked, SIGKILL);
        found.insert(*tag);
      }
    } while (Clock::now() < until);
  } catch (...) {
    // Only an allocation failure lands here; the next pass goes on.
  }
  return found;
}

// The carriers a pass stopped and their descendants of this user, each
// kept by its own folder: a descendant only while it is still the child of
// a process kept before it. Looked at while the carriers are stopped, so
// that none is handed to another parent by its parent's end before it is
// looked at.
class Below {
 public:
  explicit Below(const Pass& pass) noexcept {
    const auto self = static_cast<std::uint32_t>(::getpid());
    try {
      opened_.reserve(kMaxBelow);
      std::unordered_set<std::uint32_t> looked;
      for (const Kept& carrier : pass.carriers) {
        const std::uint32_t root = carrier.pid;
        if (!looked.insert(root).second) continue;  // kept already, below another carrier
        kept_.push_back({root, carrier.proc.get()});
        // Breadth-first: a parent is always looked at before its children.
        for (std::uint32_t below : descendants_in(pass.links, root)) {
          if (below == self || looked.count(below)) continue;
          UniqueFd child = open_process(below);
          if (!child) continue;
          const auto stat = ours_alive(child.get());
          if (!stat || !looked.count(stat->parent)) continue;
          if (opened_.size() >= kMaxBelow) break;
          looked.insert(below);
          opened_.push_back(std::move(child));
          kept_.push_back({below, opened_.back().get()});
        }
      }
    } catch (...) {
      // Only an allocation failure lands here; what was kept is signalled,
      // and the next pass goes on.
    }
  }

  // Children before their parents; none of `except`.
  void send(int sig, const char* step, const std::unordered_set<std::uint32_t>& except = {}) const noexcept {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (except.count(it->pid)) continue;
      signal_through(it->proc, it->pid, sig);
      noted(step);
    }
  }

 private:
  struct Looked {
    std::uint32_t pid;
    int proc;
  };
  std::vector<Looked> kept_;
  std::vector<UniqueFd> opened_;
};

// The groups records name that may still be the runtime's: not this
// process's own, and not one whose leader's id names another process now
// (the runtime's group then ended before the id went to it). Nothing is
// signalled here.
Groups named_groups(const std::vector<LeftGroup>& groups) {
  Groups named;
  for (const LeftGroup& group : groups) {
    const auto id = static_cast<pid_t>(group.leader);
    if (id <= 1 || id == ::getpgrp()) continue;
    if (const UniqueFd leader = open_process(group.leader)) {
      const auto stat = stat_at(leader.get());
      if (!stat || stat->started != group.started) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    named.insert(group.leader);
  }
  return named;
}

}  // namespace

Tags end_left_behind(const Tags& tags, const std::vector<LeftGroup>& groups) {
  if (tags.empty()) return {};
  Sweep sweep{tags};
  try {
    sweep.named = named_groups(groups);
  } catch (...) {
    // Only an allocation failure lands here; the passes go on without groups.
  }
  // The first pass is whole before any group is signalled: every member of
  // another user in it has been seen.
  Pass first = sweep.scan(Act::Stop);
  // A pass that finds nothing, the first or the grace's last look, is the
  // first of those that confirm.
  int empty = 1;
  if (!first.found.empty()) {
    // Everything has SIGTERM before any of it goes on. All that the steps
    // from a group's stop to its SIGCONT use is made before the first stop,
    // and the held carriers stay stopped until their group's SIGKILL.
    const Below below(first);
    if (sweep.prepare(first)) sweep.stop_proven(first);
    sweep.signal_members(first, SIGTERM, "member term");
    below.send(SIGTERM, "carrier term", sweep.held);
    sweep.signal_members(first, SIGCONT, "member cont");
    below.send(SIGCONT, "carrier cont", sweep.held);
    sweep.kill_alone(first);
    const auto grace_ends = Clock::now() + kGrace;
    bool quiet = false;
    do {
      std::this_thread::sleep_for(kGraceLook);
      quiet = sweep.scan(Act::Look).found.empty();
    } while (!quiet && Clock::now() < grace_ends);
    empty = quiet ? 1 : 0;
  }
  sweep.kill_held(first);
  // A proven group whose kill could not be sent keeps its tag whatever else
  // the passes find, unless one of them kills it whole.
  Tags seen;
  const auto until = Clock::now() + kKillFor;
  for (;;) {
    sweep.begin_pass();
    Pass pass = sweep.scan(Act::Kill);
    Below(pass).send(SIGKILL, "carrier kill");
    // The pause between passes goes to what starts meanwhile.
    const Tags newcomers = sweep.kill_newcomers(pass.last_before, kPassPause);
    pass.found.insert(newcomers.begin(), newcomers.end());
    const bool unsettled = sweep.unsettled();
    if (!pass.found.empty()) {
      empty = 0;
      seen.insert(pass.found.begin(), pass.found.end());
    } else if (unsettled) {
      empty = 0;
    } else if (++empty == kConfirmingPasses) {
      return sweep.unkilled(first);
    }
    // A group that may still hide what carries a tag keeps every tag for
    // the next start.
    if (Clock::now() >= until) {
      if (unsettled) return tags;
      seen.merge(sweep.unkilled(first));
      return seen;
    }
  }
}
}  // namespace process_tree

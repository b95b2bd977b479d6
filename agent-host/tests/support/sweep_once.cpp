// One start's sweep of what a killed host left, run in a process of its own
// so that a test can end it at any of its signals, or make every allocation
// after its first group stop fail, as a start that runs out of memory.
//
//   sweep_once [--end-after N | --fail-after-group-stop] TAG... [-- LEADER STARTED...]
//
// --end-after N: SIGKILLs itself right after the sweep's Nth signal.
// Prints "signals N" with the count of signals sent, then "left TAG" for
// each tag the sweep gives back, or "threw" when it threw.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "left_behind.hpp"

namespace {

long end_after = 0;
long signals = 0;
bool fail_after_group_stop = false;
// Every allocation fails while this is set.
bool failing = false;

void after_signal(const char* step) {
  ++signals;
  if (end_after > 0 && signals >= end_after) ::raise(SIGKILL);
  if (fail_after_group_stop && std::strncmp(step, "group", 5) == 0) failing = true;
}

void* allocate(std::size_t n) {
  if (failing) return nullptr;
  return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv) {
  std::unordered_set<std::string> tags;
  std::vector<process_tree::LeftGroup> groups;
  bool in_groups = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--end-after" && i + 1 < argc) {
      end_after = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--fail-after-group-stop") {
      fail_after_group_stop = true;
    } else if (arg == "--") {
      in_groups = true;
    } else if (in_groups && i + 1 < argc) {
      groups.push_back({static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)),
                        std::strtoull(argv[i + 1], nullptr, 10)});
      ++i;
    } else {
      tags.insert(arg);
    }
  }
  process_tree::after_sweep_signal = after_signal;
  std::unordered_set<std::string> left;
  bool threw = false;
  try {
    left = process_tree::end_left_behind(tags, groups);
  } catch (...) {
    threw = true;
  }
  failing = false;
  std::printf("signals %ld\n", signals);
  if (threw) std::printf("threw\n");
  for (const std::string& tag : left) std::printf("left %s\n", tag.c_str());
  return 0;
}

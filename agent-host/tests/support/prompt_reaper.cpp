// Runs a command below a process that adopts every orphan of it and reaps
// each the moment it ends, as a container's small init does: with
// --pid-namespace, as the first process of a pid namespace of its own,
// otherwise as a subreaper here. A process of what it runs that ends is
// gone from /proc at once, so whatever still held its id can no longer be
// looked at through it.
//
//   prompt_reaper [--pid-namespace] COMMAND [ARG...]
//
// Exits once nothing is left below it; in a namespace of its own, what is
// left there ends with the process that started it.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Ends without the exit handlers: once the pid namespace it made has ended,
// this process can start no other (a sanitizer's leak check would start
// one), and it allocated nothing to look for.
[[noreturn]] void end(int status) { _exit(status); }

[[noreturn]] void reap_until_none() {
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) end(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const bool own_namespace = argc > 1 && std::strcmp(argv[1], "--pid-namespace") == 0;
  if (own_namespace) ++at;
  if (at >= argc) {
    std::fprintf(stderr, "usage: prompt_reaper [--pid-namespace] COMMAND [ARG...]\n");
    return 2;
  }
  if (own_namespace) {
    if (::unshare(CLONE_NEWPID) != 0) {
      std::perror("prompt_reaper: unshare");
      return 3;
    }
    const pid_t init = ::fork();
    if (init < 0) end(3);
    if (init > 0) {
      int status = 0;
      while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      end(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    // The namespace, with all in it, ends with the process that made it
    // (one killed before this line leaves it to end with what runs in it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  } else {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  const pid_t command = ::fork();
  if (command < 0) end(3);
  if (command == 0) {
    ::execvp(argv[at], argv + at);
    _exit(127);
  }
  reap_until_none();
}

// The open-file limit the host raises for itself and gives back, as it found
// it, to every child it starts.
//
// posix_spawn has no step between fork and exec where the child could lower
// its own limit, and lowering it from the host after the spawn races the
// child, which may already have started commands of its own by then. So a
// child is started through the host's own image in a small mode that lowers
// the limit and execs the real program in place: same process, same id and
// group, nothing of the host's run.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace child_limits {

// The first argument of the wrapping mode; never a mode a user names.
inline constexpr std::string_view kExecFlag = "--exec-with-open-files";

// Raises the host's soft open-file limit to its hard one, noting the soft
// limit it found. Call once, at start-up, before any child is started.
void raise_open_files();

// The soft limit a child must get back: the one found at start-up, when the
// host has raised its own since; none when the child inherits it as it is.
std::optional<rlim_t> open_files_to_restore();

// The program and arguments that start `target` with argument list `argv`
// (argv[0] first) under the soft open-file limit `soft`.
struct Wrapped {
  std::string program;
  std::vector<std::string> argv;
};
Wrapped wrap(rlim_t soft, const std::string& target, const std::vector<std::string>& argv);

// Whether a command line is the wrapping mode's.
bool is_exec_mode(int argc, char** argv);

// The wrapping mode: lowers the soft limit and execs the target with the
// environment it was given. Returns only when that fails (status 127).
// Run before anything else of the process: the child's signal dispositions
// and mask are handed on to the target as they came.
int exec_mode(int argc, char** argv);

}  // namespace child_limits

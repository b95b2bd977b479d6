// The open-file limit the host raises for itself and gives back, as it found
// it, to every child it starts; and the host's end, which ends its children
// with it.
//
// posix_spawn has no step between fork and exec where the child could lower
// its own limit or ask to be signalled at its parent's end, and doing either
// from the host after the spawn races the child, which may already have
// started commands of its own by then. So a child is started through the
// host's own image in a small mode that does both and execs the real
// program in place: same process, same id and group, nothing of the host's
// run. The program comes as the descriptor the host opened, never as a path
// looked up again.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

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

// Called by a program whose `main` serves the wrapping mode (`is_exec_mode`
// before anything else): from then on `wrap` may be used. Any other
// program (a test's) starts its children directly, bound to nothing.
void serve_exec_mode();
bool exec_mode_served();

// The program and arguments that start the program open on the child's
// descriptor `program_fd`, with argument list `argv` (argv[0] first), under
// the soft open-file limit `soft` (none: as it is), bound to the end of
// `parent`, the process that starts it.
struct Wrapped {
  std::string program;
  std::vector<std::string> argv;
};
Wrapped wrap(std::optional<rlim_t> soft, pid_t parent, int program_fd, const std::vector<std::string>& argv);

// Whether the file open on `fd` is a script ("#!" first): its interpreter
// is handed a name under /proc/self/fd to open, so the descriptor must stay
// open across the exec. Any other program needs nothing of it once started.
bool is_script(int fd);

// Whether a command line is the wrapping mode's.
bool is_exec_mode(int argc, char** argv);

// The wrapping mode: asks for SIGKILL at the end of its parent, and ends at
// once when that parent is no longer the one that started it (it ended
// before the ask, and no signal is coming); lowers the soft limit; and execs
// the descriptor with the environment it was given (closed on the way
// unless a script's interpreter needs it). Returns only when that fails
// (status 127). Run before anything else of the process: the child's
// signal dispositions and mask are handed on to the target as they came.
// The signal comes at the end of the thread that started the child, not of
// its process: the host starts its children from a thread that lasts as
// long as it does (`process_tree::start_child`).
int exec_mode(int argc, char** argv);

}  // namespace child_limits

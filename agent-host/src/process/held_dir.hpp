// A folder held open by its descriptor, reached whatever it is called now.
// The host keeps its data directory this way: moved away (renamed, a link
// re-pointed), the folder takes the host's files with it, and the folder
// that now bears the old name is never touched.
#pragma once

#include <filesystem>
#include <optional>

namespace held_dir {

// A path that resolves through `fd` itself ("/proc/self/fd/N"), for code
// that takes paths; none when the system does not show the descriptor
// there (no /proc), or it is not a folder.
std::optional<std::filesystem::path> path_through(int fd);

// Whether `path` still names the folder open on `fd`: a path handed to
// another process must be the folder the host holds, not whatever now
// bears its name.
bool still_named(const std::filesystem::path& path, int fd);

}  // namespace held_dir

// The data directory's owner: one host per data directory. The crash
// markers, the key and the journal are shared by whoever opens the folder,
// and a second host would report the first one's crash as a clean stop or
// remove its live marker; the lock keeps a second host out before it looks
// at any of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace data_dir_lock {

inline constexpr std::string_view kLockFile = "host.lock";

enum class Outcome : std::uint8_t { Held, InUse, Failed };

// Takes the exclusive lock on `data_dir` (which must exist) and holds it
// until the process ends: the kernel lets go at exit, after every step of a
// shutdown, so no successor can start while this host still clears its
// markers. InUse when another process holds it; Failed when the lock file
// cannot be opened or locked. A second call for the same folder in one
// process is InUse too.
Outcome hold(const std::filesystem::path& data_dir);

}  // namespace data_dir_lock

// The data directory's owner: one host per data directory. The crash
// markers, the key and the journal are shared by whoever opens the folder,
// and a second host would report the first one's crash as a clean stop or
// remove its live marker; the lock keeps a second host out before it looks
// at any of them.
#pragma once

#include <cstdint>
#include <filesystem>

namespace data_dir_lock {

enum class Outcome : std::uint8_t { Held, InUse, Unlockable, Failed };

// Takes the exclusive lock on `data_dir` (which must exist) and holds it
// until the process ends: the kernel lets go at exit, after every step of a
// shutdown, so no successor can start while this host still clears its
// markers. The lock is on the folder itself, not on a file in it: nothing
// deleted, renamed or restored inside the folder can take it away. InUse
// when another process holds it; Unlockable when the file system cannot
// lock it; Failed when the folder cannot be opened. A second call for the
// same folder in one process is InUse too.
Outcome hold(const std::filesystem::path& data_dir);

// What a failed `flock` with this errno means.
Outcome outcome_of_lock_error(int error);

}  // namespace data_dir_lock

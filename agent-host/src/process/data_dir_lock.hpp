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

// Takes the exclusive locks on `data_dir` (which must exist) and holds them
// until the process ends: the kernel lets go at exit, after every step of a
// shutdown, so no successor can start while this host still clears its
// markers. Two locks, each for what the other cannot do:
// - one on the folder itself: nothing deleted, renamed or restored inside
//   the folder can take it away;
// - one on the file "host.lock" in it, created if missing: a network file
//   system passes it to its server, so a host on another machine sharing
//   the folder is kept out too.
// InUse when another process holds either; Unlockable when the file system
// refuses the lock; Failed when the folder cannot be opened or "host.lock"
// is anything but a regular file. Nothing is held unless both are. A second
// call for the same folder in one process is InUse too.
Outcome hold(const std::filesystem::path& data_dir);

// The descriptor of the folder most recently held, open until the process
// ends; -1 when none is held. The host reaches its files through it, so
// that a folder moved away under it takes them along.
int held_folder();

// What a failed `flock` or record lock with this errno means.
Outcome outcome_of_lock_error(int error);

}  // namespace data_dir_lock

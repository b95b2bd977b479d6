// The tags of the host's runtimes (kTagVariable in process_tree.hpp), kept
// in the data folder for as long as what carries them may run. A host that
// is killed (SIGKILL, the out-of-memory killer, a crash) leaves them there,
// and the next host on the folder ends what still carries one of them
// before it serves: the only record a dead host leaves of whose its
// runtimes' processes are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runtime_tags {

// The folder in the data folder that holds one file per tag, named by it.
inline constexpr std::string_view kFolder = "runtime-tags";

// More than a host ever has runtimes at once: a folder holding more entries
// is read this far at a start, and the rest at the next.
inline constexpr std::size_t kMaxEntries = 4096;

// Once the lock of the data folder open on `data_dir_fd` is this process's,
// so that the host that recorded what is there has ended (a host that still
// runs there keeps the lock, and the start is refused before this): ends
// every process of this user that carries a recorded tag, with its
// descendants, forgets the tags that nothing alive carries any more, and
// records this host's tags there from then on. Holds its thread for the
// grace of the stop, only when there was anything to end.
void take_over(int data_dir_fd);

// Writes `tag` durably (a fresh file of mode 0600, synced, renamed into
// place, the folder synced) before the runtime that carries it starts.
// False when it could not be written: the runtime must then not start,
// since nothing would end what it leaves if the host were killed. True,
// with nothing written, in a process that took over no folder.
bool record(std::string_view tag);

// Removes `tag` once everything that carried it has ended.
void forget(std::string_view tag);

// The tags recorded in the folder open on `tags_dir`, from at most
// kMaxEntries of its entries. Each is a regular file that holds its own
// name and nothing else; anything else there (a link, a pipe, a file
// holding something else or too much, one left half-written) is removed,
// never followed or waited on. A folder is left as it is.
std::vector<std::string> read_recorded(int tags_dir);

}  // namespace runtime_tags

// The tags of the host's runtimes (kTagVariable in process_tree.hpp), kept
// in the data folder for as long as what carries them may run. A host that
// is killed (SIGKILL, the out-of-memory killer, a crash) leaves them there,
// and the next host on the folder ends what still carries one of them
// before it serves: the only record a dead host leaves of whose its
// runtimes' processes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "left_behind.hpp"

namespace runtime_tags {

// The folder in the data folder that holds one file per tag, named by it.
inline constexpr std::string_view kFolder = "runtime-tags";

// More than a host ever has runtimes at once: a folder holding more records
// is read this far at a start, and the rest at the next. Only records count:
// anything else there is removed or passed over as it is met.
inline constexpr std::size_t kMaxEntries = 4096;

// Who wrote a record: the data folder as its host held it (a copy of the
// folder, a backup restored under another name, is another folder; a
// renamed one is the same), and the host by its id, its start time and the
// boot it ran in (its id may have gone to another process since).
struct Writer {
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
  std::string boot;
  std::uint32_t pid = 0;
  std::uint64_t started = 0;

  bool operator==(const Writer&) const = default;
};

struct Record {
  std::string tag;
  Writer writer;
  // The group the runtime that carries the tag leads, once it has started.
  std::optional<process_tree::LeftGroup> group;
};

// This process as the writer of records for the data folder open on
// `data_dir_fd`; none when the system does not tell who it is.
std::optional<Writer> writer_for(int data_dir_fd);

// What a record holds: its tag, its writer and, once known, the group of
// the runtime that carries the tag, one line each.
std::string record_text(std::string_view tag, const Writer& writer,
                        const std::optional<process_tree::LeftGroup>& group = std::nullopt);

// Once the lock of the data folder open on `data_dir_fd` is this process's:
// ends every process of this user that carries a tag recorded there by a
// host of this folder that has ended, with its descendants, forgets those
// tags once nothing alive carries them, and records this host's tags there
// from then on. A record from a copy of the folder or from another boot is
// removed without anything being signalled, and one whose host still runs
// is left as it is. Holds its thread for the stop, only when there was
// anything to end. False when the tags folder is not one the host can use
// (a file or a link stands at its name): no runtime starts then.
bool take_over(int data_dir_fd);

// Writes `tag` durably (a fresh file of mode 0600, synced, renamed into
// place, the folder synced) before the runtime that carries it starts.
// False when it could not be written: the runtime must then not start,
// since nothing would end what it leaves if the host were killed. True,
// with nothing written, in a process that took over no folder.
bool record(std::string_view tag);

// Adds to the record of `tag` the group that the runtime just started with
// it leads, as durably as `record` wrote it: a later start then stops that
// group whole, so that a tree forking and exiting faster than a look over
// every process cannot slip past it. The record as it was stands when this
// fails (the tag still names what carries it), and nothing is written once
// the tag is forgotten.
void record_group(std::string_view tag, const process_tree::LeftGroup& group);

// Removes `tag` once everything that carried it has ended.
void forget(std::string_view tag);

// The records in the folder open on `tags_dir`, at most kMaxEntries of
// them. Each is a regular file named by its tag that holds record_text;
// anything else there (a link, a pipe, a file holding something else or too
// much, one left half-written, a record of an earlier version that names no
// writer) is removed, never followed or waited on. A folder is left as it
// is.
std::vector<Record> read_recorded(int tags_dir);

}  // namespace runtime_tags

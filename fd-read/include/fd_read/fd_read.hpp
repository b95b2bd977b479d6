// Reading a descriptor, bounded: what the host is handed (a key descriptor,
// a policy file) and what it reads back (a marker, a recovery copy, a
// process's stat line). Never more bytes than the caller allows, and a wait
// for them that a second descriptor can end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fd_read {

enum class ReadEnd : std::uint8_t {
  Full,     // the room given is full; the input may hold more, left unread
  End,      // end of input first
  Failed,   // a read or the wait failed
  GivenUp,  // `give_up_fd` turned readable first
};

struct BoundedRead {
  std::size_t got = 0;  // bytes placed at the start of the buffer
  ReadEnd end = ReadEnd::End;
};

// Fills `buf` from `fd`, retrying short and interrupted reads. It waits for
// bytes as long as the writer takes, a descriptor opened without blocking
// (a FIFO that has no writer yet) included. With `give_up_fd` (not -1) the
// wait ends as soon as that descriptor is readable, even when bytes are
// there too; it is never read, so it stays readable for every later wait.
BoundedRead read_bounded(int fd, std::span<std::byte> buf, int give_up_fd = -1);

struct ReadText {
  std::string text;  // the bytes read, also when the read ended otherwise
  ReadEnd end = ReadEnd::End;
};

// Reads `fd` as `read_bounded` does, to its end or to `cap` bytes (Full),
// whichever comes first. The buffer is sized once from `size_hint` (the
// size the caller saw, 0 when none) and grows by doubling only as bytes
// arrive past it: a file of a few hundred bytes costs no megabyte, and an
// endless one no more than `cap`.
ReadText read_text(int fd, std::uint64_t cap, std::uint64_t size_hint = 0, int give_up_fd = -1);

// A small file that the caller wrote itself, read back whole through the
// folder open on `dir`: only a regular file of at most `cap` bytes, reached
// through no link. A pipe at the name is never waited on, an endless device
// or a huge sparse file costs no more than `cap`. None for anything else,
// and for a file that grew past `cap` while it was read.
std::optional<std::string> read_small_file_at(int dir, const char* name, std::uint64_t cap);

}  // namespace fd_read

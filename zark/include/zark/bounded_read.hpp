// One read of something the host is handed (a key descriptor, a policy
// file): never more bytes than the caller's buffer holds, and a wait for them
// that a second descriptor can end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zark {

enum class ReadEnd : std::uint8_t {
  Full,     // the buffer is full; the input may hold more, left unread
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

}  // namespace zark

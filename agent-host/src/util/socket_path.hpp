// What stands where a socket is to be bound. A socket file left by a
// crashed host is replaced; anything else at the path is someone's data and
// is never removed to make room.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace socket_path {

// Seen without following a link.
enum class At : std::uint8_t { Nothing, Socket, Other };

inline At what_is_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? At::Nothing : At::Other;
  return S_ISSOCK(st.st_mode) ? At::Socket : At::Other;
}

// Makes room for a socket at `path` (relative to `dir`): true when nothing
// is there, or only a socket, now removed.
inline bool clear_for_socket(int dir, const char* path) {
  switch (what_is_at(dir, path)) {
    case At::Nothing: return true;
    case At::Socket: return ::unlinkat(dir, path, 0) == 0 || errno == ENOENT;
    case At::Other: return false;
  }
  return false;
}

}  // namespace socket_path

// What stands where a socket is to be bound, and the one way a listening
// socket is put there. Only a stream socket is ever replaced: a stale one of
// a crashed host, or a live host's, which a newer host takes over. Anything
// else at the path (a user's file, a folder, a link, another program's
// datagram or seqpacket socket) is left as it is and the placement fails.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "unique_fd.hpp"

namespace socket_path {

// Seen without following a link.
enum class At : std::uint8_t { Nothing, Socket, Other };

inline At what_is_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? At::Nothing : At::Other;
  return S_ISSOCK(st.st_mode) ? At::Socket : At::Other;
}

enum class Kind : std::uint8_t {
  Nothing,
  LiveStream,   // someone accepts (or would, once its backlog drains)
  StaleSocket,  // a socket file that nobody listens on any more
  OtherSocket,  // a live socket of another type: never a host's
  NotASocket,   // a file, a folder, a link (not followed), a device...
  Unknown,      // a socket that could not be asked (no permission, say)
};

// What a stream socket replaces: a host's socket, live or stale.
inline bool replaceable(Kind k) { return k == Kind::LiveStream || k == Kind::StaleSocket; }

// Fills `addr` with `dir`/`name` as a socket address: the name itself when
// `dir` is AT_FDCWD, else through the folder's descriptor under /proc, which
// is short whatever the folder's own path.
inline bool address_of(int dir, const char* name, sockaddr_un& addr, socklen_t& len) {
  const std::string s = dir == AT_FDCWD ? std::string(name) : "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return true;
}

// Tells the kinds apart by asking: a stream connect to a socket of another
// type fails with EPROTOTYPE, whether that socket listens or is only bound;
// one to a socket that nobody holds any more is refused, whatever its type
// was. The connect does not block, so a full backlog counts as live.
inline Kind classify(int dir, const char* name) {
  switch (what_is_at(dir, name)) {
    case At::Nothing: return Kind::Nothing;
    case At::Other: return Kind::NotASocket;
    case At::Socket: break;
  }
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!address_of(dir, name, addr, len)) return Kind::Unknown;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return Kind::Unknown;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return Kind::LiveStream;
  switch (errno) {
    case EINPROGRESS:
    case EAGAIN: return Kind::LiveStream;
    case ECONNREFUSED: return Kind::StaleSocket;
    case EPROTOTYPE: return Kind::OtherSocket;
    // Gone between the look and the connect: whatever comes next is looked
    // at again by the caller's move.
    case ENOENT: return Kind::Nothing;
    default: return Kind::Unknown;
  }
}

// renameat2's shape, so that a test can stand in for the file system.
using Rename2 = int (*)(int, const char*, int, const char*, unsigned);

struct Placement {
  bool placed = false;
  // What stood at the path, when the exchange moved it aside and it could
  // not be put back: it is now at `staged` in the staging folder.
  bool stranded = false;
};

// An EEXIST from the no-replace move with nothing found at the path
// afterwards means that something came and went in between; the move is
// tried again this many times, never as a plain rename.
inline constexpr int kPlaceAttempts = 8;

// Moves the staged socket `staged` (in the folder `dir`) to `path`. The
// check and the replacement are one exchange: what was displaced is looked
// at afterwards, in the private folder, and put back unless it is a host's
// socket, which is removed. A plain rename is used only on a file system
// that can neither move without replacing nor exchange, and only after the
// path was seen empty or holding a host's socket.
inline Placement place(int dir, const char* staged, const char* path, Rename2 rename2 = ::renameat2) {
  Placement out;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (rename2(dir, staged, AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
      out.placed = true;
      return out;
    }
    // EINVAL: a file system that cannot move without replacing.
    const bool no_replace_unsupported = errno == EINVAL;
    if (errno != EEXIST && !no_replace_unsupported) return out;
    const Kind there = classify(AT_FDCWD, path);
    if (there == Kind::Nothing) {
      if (!no_replace_unsupported) continue;
      out.placed = rename2(dir, staged, AT_FDCWD, path, 0) == 0;
      return out;
    }
    if (!replaceable(there)) return out;
    if (rename2(dir, staged, AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
      out.placed = errno == EINVAL && rename2(dir, staged, AT_FDCWD, path, 0) == 0;
      return out;
    }
    const Kind displaced = classify(dir, staged);
    if (replaceable(displaced)) {
      ::unlinkat(dir, staged, 0);
      out.placed = true;
      return out;
    }
    if (displaced == Kind::Nothing) {
      out.placed = true;
      return out;
    }
    out.stranded = rename2(dir, staged, AT_FDCWD, path, RENAME_EXCHANGE) != 0;
    return out;
  }
  return out;
}

// Binds a listening stream socket at `path` so that it is never reachable
// with other permissions than `mode`: it is bound inside a fresh 0700 folder
// beside the target, given its mode there and only then placed. When the
// staged path is too long for a socket address, the folder is reached
// through its descriptor under /proc, so every path that fits the address
// itself can be bound. The parent folder must exist. Returns the listening
// descriptor (non-blocking, close-on-exec), or -1. Should what stood at the
// path be stranded in the staging folder, a line on standard error says
// where it now is.
inline int bind_listening(const std::filesystem::path& path, mode_t mode, Rename2 rename2 = ::renameat2) {
  sockaddr_un final_addr{};
  socklen_t final_len = 0;
  if (!address_of(AT_FDCWD, path.c_str(), final_addr, final_len)) return -1;
  const std::filesystem::path parent = path.parent_path();
  std::string folder_template = ((parent.empty() ? std::filesystem::path(".") : parent) / ".mirkel-sock-XXXXXX").native();
  if (::mkdtemp(folder_template.data()) == nullptr) return -1;
  const std::filesystem::path folder = folder_template;
  constexpr const char* kStagedName = "s";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only the socket bound here is removed with the folder: anything else
  // that ends up in it (what could not be put back) stays there.
  struct stat own {};
  bool bound = false;
  auto cleanup = [&] {
    struct stat st {};
    if (bound && dir.valid() && ::fstatat(dir.get(), kStagedName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == own.st_dev && st.st_ino == own.st_ino)
      ::unlinkat(dir.get(), kStagedName, 0);
    ::rmdir(folder.c_str());
  };
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  const std::string staged_text = (folder / kStagedName).native();
  const bool addressed = dir.valid() && (address_of(AT_FDCWD, staged_text.c_str(), addr, addr_len) ||
                                         address_of(dir.get(), kStagedName, addr, addr_len));
  UniqueFd sock(addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1);
  if (!sock.valid()) {
    cleanup();
    return -1;
  }
  bound = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 &&
          ::fstatat(dir.get(), kStagedName, &own, AT_SYMLINK_NOFOLLOW) == 0;
  Placement placement;
  if (bound && ::fchmodat(dir.get(), kStagedName, mode, 0) == 0 && ::listen(sock.get(), SOMAXCONN) == 0)
    placement = place(dir.get(), kStagedName, path.c_str(), rename2);
  if (placement.stranded)
    std::fprintf(stderr, "mirkel-agent-host: what stood at %s could not be put back; it is now at %s\n", path.c_str(),
                 staged_text.c_str());
  cleanup();
  if (!placement.placed) return -1;
  return sock.release();
}

}  // namespace socket_path

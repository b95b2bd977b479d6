// What stands where a socket is to be bound, and the one way a listening
// socket is put there. Only a stream socket is ever replaced: a stale one of
// a crashed host, or a live host's, which a newer host takes over. Anything
// else at the path (a user's file, a folder, a link, another program's
// datagram or seqpacket socket) is left as it is and the placement fails.
// What stands there is learnt without ever connecting to a host, and a
// start killed on its way leaves a staging folder that a later one may
// clear (see remove_abandoned_staging).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sock_diag.hpp"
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
  LiveStream,   // someone accepts (or would, once its backlog drains or it listens)
  StaleSocket,  // a socket file that nobody listens on any more
  OtherSocket,  // a live socket of another type: never a host's
  NotASocket,   // a file, a folder, a link (not followed), a device...
  Unknown,      // a socket that could not be asked (no permission, no /proc, say)
};

// What a stream socket replaces: a host's socket, live or stale.
inline bool replaceable(Kind k) { return k == Kind::LiveStream || k == Kind::StaleSocket; }

// Fills `addr` with `dir`/`name` as a socket address: the name itself when
// `dir` is AT_FDCWD; else `dir_path`/`name` when the folder's own path is
// given, still names the folder and fits; else through the folder's
// descriptor under /proc, which is short whatever the folder's own path.
inline bool address_of(int dir, const char* name, sockaddr_un& addr, socklen_t& len,
                       const char* dir_path = nullptr) {
  std::string s;
  if (dir == AT_FDCWD) {
    s = name;
  } else {
    struct stat held {};
    struct stat named {};
    if (dir_path != nullptr && *dir_path != '\0' && ::fstat(dir, &held) == 0 && ::stat(dir_path, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      s = std::string(dir_path) + "/" + name;
    if (s.size() >= sizeof addr.sun_path || s.empty()) s = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  }
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return true;
}

// A connect of a fresh non-blocking socket of `type` to `addr`: 0, or the
// errno it failed with.
inline int connect_error(int type, const sockaddr_un& addr, socklen_t len) {
  UniqueFd probe(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return errno == 0 ? EIO : errno;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 0;
  return errno;
}

// The type of the listening socket bound to the file `st`, as the kernel's
// socket diagnostics list the listening sockets: asking them reaches no
// socket. None when no listening socket of this network namespace is bound
// there, or the diagnostics cannot be asked.
inline std::optional<int> listening_type(const struct stat& st) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  constexpr unsigned kListening = 10;  // the kernel's TCP_LISTEN, which unix sockets share
  request.udiag_states = 1u << kListening;
  request.udiag_show = UDIAG_SHOW_VFS;
  const UniqueFd nl = sock_diag::ask(request, NLM_F_DUMP);
  if (!nl.valid()) return std::nullopt;
  const timeval limit{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The kernel names the file by its own device encoding and the low 32
  // bits of its inode number.
  const auto device = static_cast<std::uint32_t>((major(st.st_dev) << 20) | minor(st.st_dev));
  const auto inode = static_cast<std::uint32_t>(st.st_ino);
  std::optional<int> found;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, attrs);
           a = RTA_NEXT(a, attrs)) {
        if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
        if (vfs.udiag_vfs_ino == inode && vfs.udiag_vfs_dev == device) found = msg->udiag_type;
      }
    }
  }
}

// Tells the kinds apart without ever making a stream connection: a live host
// takes every new connection for its newest client, so a probe of that kind
// would cut off the client it serves. A connect of another type than the
// socket's fails with EPROTOTYPE before anything reaches its owner, whether
// that socket listens or is only bound; one to a socket that nobody holds
// any more is refused, whatever its type was. So a datagram connect answers
// for a datagram socket (it connects only the probe, and nothing is sent);
// the socket diagnostics then tell a listening stream socket from a
// listening seqpacket one. Where they cannot (a socket of another network
// namespace, a system without them), a seqpacket connect tells: it fails
// with EPROTOTYPE on a stream socket, and only a listening seqpacket socket,
// never a host's, sees it, as a connection closed at once. A folder reached
// under /proc that does not answer (no /proc mounted) cannot tell, and that
// is never "nothing there".
inline Kind classify(int dir, const char* name, const char* dir_path = nullptr) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::Nothing : Kind::NotASocket;
  if (!S_ISSOCK(st.st_mode)) return Kind::NotASocket;
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!address_of(dir, name, addr, len, dir_path)) return Kind::Unknown;
  // Gone between the look and the connect, or the address cannot be
  // reached: looked at once more through the folder itself.
  const auto vanished = [&] { return what_is_at(dir, name) == At::Nothing ? Kind::Nothing : Kind::Unknown; };
  switch (connect_error(SOCK_DGRAM, addr, len)) {
    case 0:
    case EPERM:  // a datagram socket that takes only its own peer's messages
      return Kind::OtherSocket;
    case ECONNREFUSED: return Kind::StaleSocket;
    case EPROTOTYPE: break;
    case ENOENT: return vanished();
    default: return Kind::Unknown;
  }
  if (const std::optional<int> type = listening_type(st)) {
    if (*type == SOCK_STREAM) return Kind::LiveStream;
    if (*type == SOCK_SEQPACKET) return Kind::OtherSocket;
  }
  switch (connect_error(SOCK_SEQPACKET, addr, len)) {
    case EPROTOTYPE: return Kind::LiveStream;
    case 0:
    case EINPROGRESS:
    case EAGAIN: return Kind::OtherSocket;
    // A seqpacket socket that is bound but does not listen, or one that
    // went away between the two probes: nothing to take over either way.
    case ECONNREFUSED: return Kind::Unknown;
    case ENOENT: return vanished();
    default: return Kind::Unknown;
  }
}

// Every placement stages its socket in a folder of this name beside the
// path, followed by mkdtemp's six characters.
inline constexpr std::string_view kStagingPrefix = ".mirkel-sock-";
inline constexpr const char* kStagedName = "s";

inline bool staging_name(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + 6 || name.substr(0, kStagingPrefix.size()) != kStagingPrefix)
    return false;
  for (const char c : name.substr(kStagingPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// A placement holds an exclusive lock on its staging folder for as long as
// it uses it; a clean-up takes that lock without waiting before it looks at
// a folder, and leaves one it cannot lock alone.
inline bool lock_staging(int folder, bool wait) {
  for (;;) {
    if (::flock(folder, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether `folder` (open) is still the folder `name` in `dir`.
inline bool still_there(int dir, const char* name, int folder) {
  struct stat held {};
  struct stat named {};
  return ::fstat(folder, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes from the folder `dir` (whose own path is `dir_path`, when known)
// the staging folders that a placement killed on its way left behind: a
// folder of the staging name, this user's, that no placement holds locked,
// holding nothing or only its staged socket with nobody behind it any more.
// Anything else in such a folder (what a placement could not put back)
// keeps the folder. A placement that finds its fresh folder gone before it
// could lock it makes another.
inline void remove_abandoned_staging(int dir, const char* dir_path = nullptr) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (d == nullptr) return;
  listing.release();
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d))
    if (staging_name(e->d_name)) candidates.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) continue;
    // In use, or on a file system that cannot tell: left alone. Held until
    // the folder is gone, so no placement starts using it meanwhile.
    if (!lock_staging(folder.get(), false) || !still_there(dir, name.c_str(), folder.get())) continue;
    UniqueFd inner(::dup(folder.get()));
    DIR* fd_dir = inner.valid() ? ::fdopendir(inner.get()) : nullptr;
    if (fd_dir == nullptr) continue;
    inner.release();
    std::size_t entries = 0;
    bool only_staged = true;
    while (const dirent* e = ::readdir(fd_dir)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      ++entries;
      only_staged = only_staged && n == kStagedName;
    }
    ::closedir(fd_dir);
    if (entries > 1 || !only_staged) continue;
    if (entries == 1) {
      const std::string folder_path = dir_path != nullptr && *dir_path != '\0' ? std::string(dir_path) + "/" + name : "";
      if (classify(folder.get(), kStagedName, folder_path.empty() ? nullptr : folder_path.c_str()) !=
          Kind::StaleSocket)
        continue;
      if (::unlinkat(folder.get(), kStagedName, 0) != 0) continue;
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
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

// Moves the staged socket `staged` (in the folder `dir`, whose own path is
// `dir_path`) to `path`. The check and the replacement are one exchange:
// what was displaced is looked at afterwards, in the private folder, and
// put back unless it is a host's socket, which is removed. A plain rename is
// used only on a file system that can neither move without replacing nor
// exchange, and only after the path was seen empty or holding a host's
// socket.
inline Placement place(int dir, const char* dir_path, const char* staged, const char* path,
                       Rename2 rename2 = ::renameat2) {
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
    const Kind displaced = classify(dir, staged, dir_path);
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

// A clean-up that keeps finding a fresh staging folder before it is locked
// (a start that keeps losing the processor at that moment) is outlasted
// this many times.
inline constexpr int kStagingAttempts = 64;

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
  const std::filesystem::path parent_dir = parent.empty() ? std::filesystem::path(".") : parent;
  // The folder is locked as soon as it is open. A clean-up of another start
  // may come between its making and the lock and remove it, still empty:
  // then it is made again, under a new name.
  std::filesystem::path folder;
  UniqueFd dir;
  for (int attempt = 0; attempt < kStagingAttempts && !dir.valid(); ++attempt) {
    std::string folder_template = (parent_dir / (std::string(kStagingPrefix) + "XXXXXX")).native();
    if (::mkdtemp(folder_template.data()) == nullptr) return -1;
    folder = folder_template;
    dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ENOENT) continue;
      ::rmdir(folder.c_str());
      return -1;
    }
    // A file system that cannot lock leaves the folder unlocked, as before
    // there were locks; a clean-up leaves such a folder alone.
    lock_staging(dir.get(), true);
    if (!still_there(AT_FDCWD, folder.c_str(), dir.get())) dir.reset();
  }
  if (!dir.valid()) return -1;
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
  const bool addressed = dir.valid() && address_of(dir.get(), kStagedName, addr, addr_len, folder.c_str());
  UniqueFd sock(addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1);
  if (!sock.valid()) {
    cleanup();
    return -1;
  }
  bound = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 &&
          ::fstatat(dir.get(), kStagedName, &own, AT_SYMLINK_NOFOLLOW) == 0;
  Placement placement;
  if (bound && ::fchmodat(dir.get(), kStagedName, mode, 0) == 0 && ::listen(sock.get(), SOMAXCONN) == 0)
    placement = place(dir.get(), folder.c_str(), kStagedName, path.c_str(), rename2);
  if (placement.stranded)
    std::fprintf(stderr, "mirkel-agent-host: what stood at %s could not be put back; it is now at %s\n", path.c_str(),
                 staged_text.c_str());
  cleanup();
  if (!placement.placed) return -1;
  return sock.release();
}

}  // namespace socket_path

// The kernel's socket diagnostics: asking them who holds a socket, or what
// stands bound at a file, reaches no socket, so no peer ever sees the
// question.
#pragma once

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdint>

#include "unique_fd.hpp"

namespace sock_diag {

// A request for one family's sockets, as the kernel reads it.
template <class Request>
struct Message {
  nlmsghdr header;
  Request request;
};

// Sends `request` on a new diagnostics socket and returns that socket, from
// which the answer is read; invalid when the diagnostics cannot be asked.
// The kernel answers while the request is sent, so the answer (its first
// part, for a dump) is there when this returns.
template <class Request>
UniqueFd ask(const Request& request, std::uint16_t flags) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fd;
  Message<Request> message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return UniqueFd();
  return fd;
}

}  // namespace sock_diag

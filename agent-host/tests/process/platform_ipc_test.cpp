/*
 * Checks that cancellation_transport returns a separate close-on-exec duplicate, that disconnect
 * on it shuts the connection both ways while the original stays open, and that -1 gives nothing.
 */
#include "platform_ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(PlatformIpc, DisconnectingTheDuplicateCutsTheConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto dup = platform_ipc::cancellation_transport(pair[0]);
  ASSERT_TRUE(dup.has_value());
  EXPECT_NE(*dup, pair[0]);
  EXPECT_TRUE(::fcntl(*dup, F_GETFD) & FD_CLOEXEC);

  platform_ipc::disconnect(*dup);
  // The peer sees the end of the stream although the original descriptor is open.
  char c;
  EXPECT_EQ(::read(pair[1], &c, 1), 0);
  // MSG_NOSIGNAL makes the send on the shut socket fail instead of raising SIGPIPE.
  EXPECT_LT(::send(pair[0], "x", 1, MSG_NOSIGNAL), 0);

  ::close(*dup);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(platform_ipc::cancellation_transport(-1).has_value());
}

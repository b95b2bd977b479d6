/*
 * Checks how default_socket_path builds the socket path from XDG_RUNTIME_DIR: a file under it when
 * set, a bare relative name when empty, and a name carrying the process id when unset or not
 * Unicode. The test restores the variable at the end.
 */
#include "server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

TEST(Server, DefaultSocketPath) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the later setenv calls may overwrite the string getenv pointed to.
  const std::string keep = saved ? saved : "";

  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(server::default_socket_path(), "/run/user/1000/mirkel-agent-host.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(server::default_socket_path(), "mirkel-agent-host.sock");
  ::setenv("XDG_RUNTIME_DIR", "/run/\xff", 1);  // not Unicode: as if unset
  // Only the file name is compared here; the directory it sits in is not checked.
  EXPECT_EQ(server::default_socket_path().filename(), "mirkel-agent-host-" + std::to_string(::getpid()) + ".sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(server::default_socket_path().filename(), "mirkel-agent-host-" + std::to_string(::getpid()) + ".sock");

  // A variable that was unset at the start is already unset again by the unsetenv above.
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(Server, ErrorTexts) {
  EXPECT_EQ(server::error_text(server::ServerError::Bind), "failed to bind local IPC endpoint");
  EXPECT_EQ(server::error_text(server::ServerError::Io), "host I/O failed");
  EXPECT_EQ(server::error_text(server::ServerError::Store), "secure store failed");
}

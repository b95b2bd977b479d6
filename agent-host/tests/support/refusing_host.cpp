// The host started on a file system that refuses some of its calls, for the
// end-to-end tests: `MIRKEL_TEST_REFUSED_CALLS` names them, as "link,linkat"
// (no hard links) or "fdatasync" (a device whose syncs fail), and the errno
// they fail with after a colon ("link,linkat:EPERM"). The filter is
// installed and the host executed in its place with the same arguments, so
// that a test starts and stops it by its pid as any host. A filter that
// cannot be installed exits with status 125 and writes nothing.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "refused_call.hpp"

namespace {

long call_number(std::string_view name) {
  if (name == "link") return SYS_link;
  if (name == "linkat") return SYS_linkat;
  if (name == "fdatasync") return SYS_fdatasync;
  if (name == "fsync") return SYS_fsync;
  return -1;
}

int error_number(std::string_view name) {
  if (name == "EPERM") return EPERM;
  if (name == "EIO") return EIO;
  if (name == "ENOSPC") return ENOSPC;
  return -1;
}

}  // namespace

int main(int, char** argv) {
  const char* spec = std::getenv("MIRKEL_TEST_REFUSED_CALLS");
  if (spec == nullptr) return 125;
  const std::string_view text(spec);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 125;
  const int error = error_number(text.substr(colon + 1));
  std::vector<long> calls;
  for (std::string_view names = text.substr(0, colon); !names.empty();) {
    const std::size_t comma = names.find(',');
    calls.push_back(call_number(names.substr(0, comma)));
    if (calls.back() < 0) return 125;
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  if (error < 0 || !test_support::refuse_calls(calls, error)) return 125;
  ::unsetenv("MIRKEL_TEST_REFUSED_CALLS");
  argv[0] = const_cast<char*>(MIRKEL_HOST_EXE);
  ::execv(MIRKEL_HOST_EXE, argv);
  return 127;
}

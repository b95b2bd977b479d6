// A test-only runtime peer that performs undefined behaviour on purpose: at
// its first line of input it adds to the largest int, which overflows. Built
// only for `make asan SANITIZER_CONTROL=1`, to show that such a finding in a
// process the suite starts reaches reports/ and fails the target. With
// --full-table it first fills its descriptor table, as a test that fills a
// host's leaves the host, so that the report has no descriptor to be opened
// with. With --wrong-type after it, the finding is instead a member call
// through a pointer to a polymorphic type the object is not of, a check that
// goes on after its report.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr int kFewDescriptors = 64;

bool fill_descriptor_table() {
  const rlimit few{kFewDescriptors, kFewDescriptors};
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return false;
  for (;;) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) continue;
    return errno == EMFILE;
  }
}

// As a test frees the table it filled before the host ends: the leak check
// at exit needs descriptors too. The report's own lies above the limit.
void free_descriptor_table() {
  for (int fd = 3; fd < kFewDescriptors; ++fd) ::close(fd);
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};
struct Note {
  virtual ~Note() = default;
  virtual int length() const { return 1; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  if (!std::getline(std::cin, line)) line = "no input";
  if (argc > 1 && std::strcmp(argv[1], "--full-table") == 0 && !fill_descriptor_table()) return 3;
  if (argc > 2 && std::strcmp(argv[2], "--wrong-type") == 0) {
    {
      Note note;
      // Read back through a volatile: the compiler cannot see the object's type.
      Shape* volatile shape = reinterpret_cast<Shape*>(&note);
      std::printf("%d\n", shape->sides());
    }
    free_descriptor_table();
    return 0;
  }
  // Never zero, and known only at run time: the compiler cannot fold it away.
  volatile int largest = INT_MAX;
  const int overflowed = largest + static_cast<int>(line.size() + 1);
  std::printf("%d\n", overflowed);
  return 0;
}

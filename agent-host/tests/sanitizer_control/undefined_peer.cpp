// A test-only runtime peer that performs undefined behaviour on purpose: at
// its first line of input it adds to the largest int, which overflows. Built
// only for `make asan SANITIZER_CONTROL=1`, to show that such a finding in a
// process the suite starts reaches reports/ and fails the target.
#include <climits>
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) line = "no input";
  // Never zero, and known only at run time: the compiler cannot fold it away.
  volatile int largest = INT_MAX;
  const int overflowed = largest + static_cast<int>(line.size() + 1);
  std::printf("%d\n", overflowed);
  return 0;
}

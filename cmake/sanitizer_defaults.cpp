// Linked into every executable of a sanitizer build. Every process of a test
// run writes its reports into the build's reports folder, also the ones that
// start with a cleared environment (the runtime children); the options in
// the environment still come after these. Weak, because every library of
// the build brings a copy along.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#define MIRKEL_STR2(x) #x
#define MIRKEL_STR(x) MIRKEL_STR2(x)
#define MIRKEL_REPORTS_DIR MIRKEL_STR(MIRKEL_REPORTS)

#if defined(__SANITIZE_THREAD__)
#define MIRKEL_REPORT_TOOL "tsan"
#else
#define MIRKEL_REPORT_TOOL "asan"
#endif

extern "C" {
void __sanitizer_set_report_fd(void* fd);

__attribute__((weak)) const char* __tsan_default_options() {
  return "log_path=" MIRKEL_REPORTS_DIR "/tsan second_deadlock_stack=1";
}
__attribute__((weak)) const char* __asan_default_options() { return "log_path=" MIRKEL_REPORTS_DIR "/asan"; }
// The suppressions file only where this process can read it: the checks end
// a process whose suppressions file is named but unreadable.
__attribute__((weak)) const char* __ubsan_default_options() {
#ifdef MIRKEL_UBSAN_SUPPRESSIONS
  if (::access(MIRKEL_STR(MIRKEL_UBSAN_SUPPRESSIONS), R_OK) == 0)
    return "log_path=" MIRKEL_REPORTS_DIR "/ubsan print_stacktrace=1 suppressions=" MIRKEL_STR(
        MIRKEL_UBSAN_SUPPRESSIONS);
#endif
  return "log_path=" MIRKEL_REPORTS_DIR "/ubsan print_stacktrace=1";
}
__attribute__((weak)) const char* __lsan_default_options() { return "log_path=" MIRKEL_REPORTS_DIR "/lsan"; }
// The leak check reads the process's threads from /proc, and the runtimes
// read their options from there too, so a process started without /proc (as
// a test starts a host to show it needs none) cannot even be told to skip
// it: the check would end the process as a failure of its own.
__attribute__((weak)) int __lsan_is_turned_off() { return ::access("/proc/self/task", R_OK) == 0 ? 0 : 1; }

// The descriptor this process's reports go to, or -1 where the runtimes open
// their files by name when the first report comes. One for the process,
// however many copies of this file the link took in: each copy's
// constructor runs, and only the first opens it.
__attribute__((weak)) int mirkel_sanitizer_report_fd = -1;
__attribute__((weak)) bool mirkel_sanitizer_reports_set = false;
}

namespace {

// g++ brings the address and the undefined-behaviour checks as two shared
// runtimes, each with its own report file. The latter sets its file from
// its options through an exported call that the loader binds to the first
// runtime's copy, so its own file stays standard error, and the reports of
// a runtime child (whose standard error goes into a pipe nobody reads) or
// of a host whose standard error a test drops would be lost. Its own copy
// is set here, reached through its own library.
int find_ubsan(dl_phdr_info* info, std::size_t, void* found) {
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libubsan.so") != nullptr) {
    *static_cast<const char**>(found) = info->dlpi_name;
    return 1;
  }
  return 0;
}

// A runtime opens its report file when its first report comes, which is
// often when the process is short of what the report is about: a test that
// fills the descriptor table leaves none for the file, the report is lost
// and the process ends as if for nothing. So the file is opened now, for
// both runtimes, and kept open for good, at a number high in the table
// where a process that counts on the low numbers being free (a descriptor
// handed in on the command line) never meets it. It stays empty unless a
// report comes; the Makefile disregards empty ones. A forked child's
// reports still go to a file of its own, which the runtime opens by name.
int open_report_file() {
  char path[4096];
  const int n = std::snprintf(path, sizeof path, "%s/%s.%ld", MIRKEL_REPORTS_DIR, MIRKEL_REPORT_TOOL,
                              static_cast<long>(::getpid()));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return -1;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  rlimit limit{};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
  const int high = top > 1 ? ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 1)) : -1;
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

void* as_report_fd(int fd) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)); }

#ifdef MIRKEL_UBSAN_SUPPRESSIONS
// The undefined-behaviour runtime starts itself at its first finding: it
// reads its suppressions file then, and names its report file through the
// address runtime's copy, which closes the descriptor set below. At a full
// descriptor table the suppressions cannot be read and the process ends
// with no report at all. So it is started here, by a finding of a kind and
// place that the suppressions file names and that nothing else can have
// (only where this process can read the file: the finding would otherwise
// be reported).
struct UbsanLocation {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};
struct UbsanType {
  std::uint16_t kind;  // 0: an integer
  std::uint16_t info;  // log2 of its width, shifted, and whether it is signed
  char name[4];
};
struct UbsanOverflow {
  UbsanLocation location;
  const UbsanType* type;
};
extern "C" void __ubsan_handle_add_overflow(UbsanOverflow*, std::uintptr_t, std::uintptr_t);

void start_undefined_behaviour_checks() {
  if (::access(MIRKEL_STR(MIRKEL_UBSAN_SUPPRESSIONS), R_OK) != 0) return;
  static const UbsanType kInt{0, (5 << 1) | 1, "int"};
  static UbsanOverflow starts{{"mirkel-ubsan-starts-here", 1, 1}, &kInt};
  __ubsan_handle_add_overflow(&starts, 0x7fffffff, 1);
}
#else
void start_undefined_behaviour_checks() {}
#endif

__attribute__((constructor)) void reports_to_their_folder() {
  if (mirkel_sanitizer_reports_set) return;
  mirkel_sanitizer_reports_set = true;
  start_undefined_behaviour_checks();
  const int report_fd = mirkel_sanitizer_report_fd = open_report_file();
  if (report_fd >= 0) __sanitizer_set_report_fd(as_report_fd(report_fd));
  const char* name = nullptr;
  ::dl_iterate_phdr(find_ubsan, &name);
  if (name == nullptr) return;
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return;
  using SetReportPath = void (*)(const char*);
  using SetReportFd = void (*)(void*);
  // The name too, for a forked child's reports.
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(lib, "__sanitizer_set_report_path")))
    set(MIRKEL_REPORTS_DIR "/ubsan");
  if (report_fd >= 0)
    if (auto set = reinterpret_cast<SetReportFd>(::dlsym(lib, "__sanitizer_set_report_fd"))) set(as_report_fd(report_fd));
  ::dlclose(lib);
}

}  // namespace

// Linked into every executable of a sanitizer build. Every process of a test
// run writes its reports into the build's reports folder, also the ones that
// start with a cleared environment (the runtime children); the options in
// the environment still come after these. Weak, because every library of
// the build brings a copy along.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#define MIRKEL_STR2(x) #x
#define MIRKEL_STR(x) MIRKEL_STR2(x)

extern "C" {
__attribute__((weak)) const char* __tsan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/tsan second_deadlock_stack=1"; }
__attribute__((weak)) const char* __asan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/asan"; }
__attribute__((weak)) const char* __ubsan_default_options() {
  return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/ubsan print_stacktrace=1";
}
__attribute__((weak)) const char* __lsan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/lsan"; }
// The leak check reads the process's threads from /proc, and the runtimes
// read their options from there too, so a process started without /proc (as
// a test starts a host to show it needs none) cannot even be told to skip
// it: the check would end the process as a failure of its own.
__attribute__((weak)) int __lsan_is_turned_off() { return ::access("/proc/self/task", R_OK) == 0 ? 0 : 1; }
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

__attribute__((constructor)) void undefined_behaviour_reports_to_their_folder() {
  const char* name = nullptr;
  ::dl_iterate_phdr(find_ubsan, &name);
  if (name == nullptr) return;
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(lib, "__sanitizer_set_report_path")))
    set(MIRKEL_STR(MIRKEL_REPORTS) "/ubsan");
  ::dlclose(lib);
}

}  // namespace

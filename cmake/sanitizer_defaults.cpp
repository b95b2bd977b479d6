// Linked into every executable of a sanitizer build. Every process of a test
// run writes its reports into the build's reports folder, also the ones that
// start with a cleared environment (the runtime children); the options in
// the environment still come after these. Weak, because every library of
// the build brings a copy along.
#define MIRKEL_STR2(x) #x
#define MIRKEL_STR(x) MIRKEL_STR2(x)

extern "C" {
__attribute__((weak)) const char* __tsan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/tsan second_deadlock_stack=1"; }
__attribute__((weak)) const char* __asan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/asan"; }
__attribute__((weak)) const char* __ubsan_default_options() {
  return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/ubsan print_stacktrace=1";
}
__attribute__((weak)) const char* __lsan_default_options() { return "log_path=" MIRKEL_STR(MIRKEL_REPORTS) "/lsan"; }
}

// Whether the tests run in a sanitizer build, and the limits that follow from
// it: a sanitizer's runtime does work of its own at every start and exit (the
// leak check above all), keeps shadow memory beside every byte, and runs
// everything slower.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The address build also runs the undefined-behaviour checks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

// `plain` in a build without a sanitizer, `sanitized` in one with.
template <class T>
constexpr T sanitized_or(T plain, T sanitized) {
  return kSanitized ? sanitized : plain;
}

}  // namespace test_support

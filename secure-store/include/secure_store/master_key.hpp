// The journal's master key: where it comes from and how long it lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secure_store/error.hpp"

namespace secure_store {

// Looks up one environment variable; the raw bytes, or none when unset.
// Resolution takes it as a parameter so that tests never touch the real
// environment of their process.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Environment process_environment();

class MasterKey {
 public:
  static constexpr std::size_t kSize = 32;

  // The key for this host, from the first source that applies: on a cloud
  // desktop only the wrap-key descriptor (3 or higher); elsewhere the test key
  // variable, then the descriptor, then "master.key" in `data_dir` (only
  // read, never created; a FIFO, a link or anything else that is not a
  // regular file is refused with Io). `give_up_fd`, when not -1, ends a
  // wait for the descriptor's bytes once it turns readable (KeyUnavailable):
  // the desktop may keep the descriptor open and send nothing, and a host
  // told to stop must not wait for ever.
  static StoreResult<MasterKey> resolve(const std::filesystem::path& data_dir, std::optional<std::int32_t> wrap_fd,
                                        const Environment& env = process_environment(), int give_up_fd = -1);
  // 64 hexadecimal digits, either case, with white space around them allowed.
  static StoreResult<MasterKey> from_hex(std::string_view text);
  // The first 32 bytes readable from `fd`; later bytes stay unread. The
  // descriptor is closed once reading has begun, whatever the outcome; one of
  // 0, 1 or 2 is replaced by /dev/null instead so that the number cannot be
  // reused by a later file. With `give_up_fd` (not -1) the wait for bytes
  // ends once that descriptor turns readable: KeyUnavailable, and `fd` is
  // closed all the same.
  static StoreResult<MasterKey> from_wrap_fd(int fd, int give_up_fd = -1);
  // Whether `resolve` under `env` would read the wrap-key descriptor
  // `wrap_fd`, rather than refuse its number untouched or take the key from
  // elsewhere.
  static bool uses_wrap_fd(std::optional<std::int32_t> wrap_fd, const Environment& env = process_environment());

  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&& other) noexcept;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  MasterKey() = default;
  static StoreResult<MasterKey> from_key_file(const std::filesystem::path& path);
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace secure_store

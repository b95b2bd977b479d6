#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fd_read/fd_read.hpp"
#include "sealing.hpp"
#include "secure_store/master_key.hpp"
#include "zark/unicode.hpp"

namespace secure_store {

namespace {

constexpr std::string_view kTestKeyVar = "MIRKEL_AGENT_HOST_TEST_KEY";
constexpr std::string_view kCloudVar = "MIRKEL_DESKTOP_CLOUD";

void wipe(std::string& s) {
  if (!s.empty()) ::sodium_memzero(s.data(), s.size());
}

bool is_cloud_desktop(const Environment& env) {
  const auto v = env(kCloudVar);
  return v && *v == "1";
}

// Gives the descriptor up once the key has been read from it. The standard
// stream numbers get /dev/null instead of a hole, so that no file opened
// later takes the number and receives what was meant for that stream.
void release_descriptor(int fd) {
  if (fd <= STDERR_FILENO) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      const bool replaced = ::dup2(null_fd, fd) == fd;
      ::close(null_fd);
      if (replaced) return;
    }
  }
  ::close(fd);
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

StoreResult<MasterKey> MasterKey::resolve(const std::filesystem::path& data_dir, std::optional<std::int32_t> wrap_fd,
                                          const Environment& env, int give_up_fd) {
  try {
    if (is_cloud_desktop(env)) {
      // A cloud desktop takes its key only from the desktop.
      if (auto test = env(kTestKeyVar)) {
        wipe(*test);
        return StoreError::InvalidKey;
      }
      if (wrap_fd && *wrap_fd >= 3) return from_wrap_fd(*wrap_fd, give_up_fd);
      return StoreError::KeyUnavailable;
    }
    if (auto test = env(kTestKeyVar); test && !test->empty() && zark::unicode::is_valid_utf8(*test)) {
      auto key = from_hex(*test);
      wipe(*test);
      return key;
    } else if (test) {
      wipe(*test);
    }
    if (wrap_fd) return from_wrap_fd(*wrap_fd, give_up_fd);
    return from_key_file(data_dir / "master.key");
  } catch (...) {
    return StoreError::Io;
  }
}

StoreResult<MasterKey> MasterKey::from_key_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return StoreError::KeyUnavailable;
  // Only a regular file of its own is read: a FIFO would block start-up
  // until someone wrote to it, and a link could stand for any file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return StoreError::Io;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return StoreError::Io;
  }
  // A valid file is 32 or 64 bytes; one byte more is enough to refuse any
  // other length without reading a large file into memory.
  std::uint8_t buf[65];
  const fd_read::BoundedRead read = fd_read::read_bounded(fd, std::as_writable_bytes(std::span(buf)));
  ::close(fd);
  struct Wipe {
    std::uint8_t* p;
    std::size_t n;
    ~Wipe() { ::sodium_memzero(p, n); }
  } wipe_buf{buf, sizeof buf};
  if (read.end == fd_read::ReadEnd::Failed) return StoreError::Io;
  const std::size_t got = read.got;
  if (got == 64) {
    const std::string_view text(reinterpret_cast<const char*>(buf), got);
    if (!zark::unicode::is_valid_utf8(text)) return StoreError::InvalidKey;
    return MasterKey::from_hex(text);
  }
  if (got == MasterKey::kSize) {
    MasterKey key;
    std::memcpy(key.bytes_.data(), buf, kSize);
    return key;
  }
  return StoreError::InvalidKey;
}

StoreResult<MasterKey> MasterKey::from_hex(std::string_view text) {
  const std::string_view hex = zark::unicode::trim(text);
  if (hex.size() != 2 * kSize) return StoreError::InvalidKey;
  MasterKey key;
  std::size_t decoded = 0;
  const char* end = nullptr;
  if (::sodium_hex2bin(key.bytes_.data(), kSize, hex.data(), hex.size(), nullptr, &decoded, &end) != 0 ||
      decoded != kSize || end != hex.data() + hex.size())
    return StoreError::InvalidKey;
  return key;
}

StoreResult<MasterKey> MasterKey::from_wrap_fd(int fd, int give_up_fd) {
  if (fd < 0) return StoreError::InvalidKey;
  MasterKey key;
  // Exactly the key's bytes: whatever the desktop wrote after them stays in
  // the descriptor.
  const fd_read::BoundedRead read =
      fd_read::read_bounded(fd, std::as_writable_bytes(std::span(key.bytes_)), give_up_fd);
  release_descriptor(fd);
  // A short key is wiped by the destructor on the way out.
  if (read.end == fd_read::ReadEnd::GivenUp) return StoreError::KeyUnavailable;
  if (read.end != fd_read::ReadEnd::Full) return StoreError::InvalidKey;
  return key;
}

bool MasterKey::uses_wrap_fd(std::optional<std::int32_t> wrap_fd, const Environment& env) {
  if (!wrap_fd || *wrap_fd < 0) return false;
  const bool cloud = is_cloud_desktop(env);
  auto test = env(kTestKeyVar);
  // On a cloud desktop a test key in the environment at all refuses the
  // start; elsewhere only a usable one takes the descriptor's place.
  const bool test_key = test && (cloud || (!test->empty() && zark::unicode::is_valid_utf8(*test)));
  if (test) wipe(*test);
  return !test_key && (!cloud || *wrap_fd >= 3);
}

MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) {
  ::sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    ::sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

MasterKey::~MasterKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }

}  // namespace secure_store

/*
 * Reads regular files whole under a byte limit, opening them without following links, and refuses
 * the content if the file's size or modification time changed during the read. bounded_read checks
 * the final name with lstat and opens it with O_NOFOLLOW, while bounded_read_within walks down
 * from root one component at a time with openat so that no component can be a link. Both hand the
 * open descriptor to detail::read_opened, which owns and closes it. path_components splits paths
 * for the prefix tests here and in same_path and starts_with_path; sha256_hex and lossy_utf8 are
 * standalone text helpers.
 */
#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sodium.h>

namespace recovery {

namespace fs = std::filesystem;

namespace {

// Closes on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Moving leaves the source at -1, so only one object ever closes a given descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands ownership out without closing; the caller becomes responsible for the close.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// With kMaxFileBytes as the limit, a file of exactly that size takes 128 full reads and then a
// one-byte request that returns 0.
constexpr std::size_t kReadChunk = 64 * 1024;

// A path with a NUL byte would be cut short by the system call and name
// another file.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

namespace detail {

// Wraps raw_fd at once, so every return closes it. The first fstat must show a regular file no
// larger than limit; the loop then reads to end of file or to cap, and the second fstat must agree
// on size and modification time.
std::optional<std::string> read_opened(int raw_fd, std::uint64_t limit, const std::function<void()>& after_read) {
  Fd fd(raw_fd);
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return std::nullopt;
  if (!S_ISREG(first.st_mode) || first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > limit)
    return std::nullopt;

  const std::uint64_t size = static_cast<std::uint64_t>(first.st_size);
  // One byte past the limit is enough to see that the file grew.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string buf;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap)));
  std::uint64_t total = 0;
  while (total < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, cap - total));
    const std::size_t old = buf.size();
    // The buffer grows by one chunk before each read and shrinks back to the bytes actually read,
    // so buf holds only file data; on EINTR the chunk is dropped and the read retried.
    buf.resize(old + want);
    ssize_t n = ::read(fd.get(), buf.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        buf.resize(old);
        continue;
      }
      return std::nullopt;
    }
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }

  if (after_read) after_read();

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return std::nullopt;
  // Example: limit 10, first size 5, and the file grows to 8 bytes before the read; total is 8,
  // not 5, so the result is none. Growth past limit stops at cap and also fails this test.
  if (total != size || second.st_size != first.st_size) return std::nullopt;
  if (first.st_mtim.tv_sec != second.st_mtim.tv_sec || first.st_mtim.tv_nsec != second.st_mtim.tv_nsec)
    return std::nullopt;
  return buf;
}

}  // namespace detail

// The lstat refuses a final link or non-regular file; O_NOFOLLOW refuses a link swapped in after
// it, and O_NONBLOCK keeps a FIFO swapped in from blocking the open. read_opened checks the type
// again on the descriptor.
std::optional<std::string> bounded_read(const fs::path& path, std::uint64_t limit) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return detail::read_opened(fd, limit);
}

std::optional<std::string> bounded_read_within(const fs::path& path, std::uint64_t limit, const fs::path& root) {
  const auto parts = path_components(path.native());
  const auto base = path_components(root.native());
  // Comparing whole components means root "/data" does not admit "/database/f". A path equal to
  // root is refused because no file name would be left to open.
  if (base.size() > parts.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  if (parts.size() == base.size() || has_nul(root)) return std::nullopt;

  // O_NOFOLLOW refuses a root whose last component is a link; earlier components of root resolve
  // normally.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) return std::nullopt;

  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // path_components keeps "..", so it must be refused here or the walk could climb out of root.
    if (name == "." || name == ".." || name == "/" || name.empty()) return std::nullopt;
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const bool last = i + 1 == parts.size();
    int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // Every component but the last must be a directory; read_opened then requires the last to be a
    // regular file.
    if (!last) flags |= O_DIRECTORY;
    Fd next(::openat(dir.get(), name.c_str(), flags));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }

  struct stat st {};
  // A link count of 1 refuses a file that also has a name elsewhere, possibly outside root.
  if (::fstat(dir.get(), &st) != 0 || st.st_nlink != 1) return std::nullopt;
  // release is needed because read_opened closes the descriptor itself; otherwise it would be
  // closed twice.
  return detail::read_opened(dir.release(), limit);
}

// ------------------------------------------------------------------ helpers

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof digest, '\0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    // Each digest byte becomes two characters, high nibble first: 0x3c becomes "3c", giving 64
    // characters for SHA-256.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

// Accepts only the well-formed UTF-8 ranges: lead bytes C2 to F4, with the second byte's range
// narrowed after E0 and F0 (no overlong forms), ED (no surrogates) and F4 (nothing above
// U+10FFFF).
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced as one unit.
    std::size_t good = 1;
    // Stops at the first byte out of range or at the end of input, so a sequence cut off at the
    // end also becomes one replacement.
    while (good < len && i + good < n) {
      const unsigned char c = byte(i + good);
      const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Advancing by good rather than len re-examines the byte that broke the sequence as a new
    // lead: E2 28 gives U+FFFD followed by "(".
    i += good;
  }
  return out;
}

// Leading slashes collapse into one "/" component, so "//a/" gives ["/", "a"]. "." survives only
// as the very first component of a relative path: "./a/./b" gives [".", "a", "b"], while "/./a"
// gives ["/", "a"].
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (!name.empty() && !(name == "." && !(first && out.empty()))) out.emplace_back(name);
    if (!name.empty()) first = false;
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // ".." is not resolved, so "/a/../b" and "/b" are not the same path, while "/a//b/" and "/a/b"
  // are.
  return path_components(a.native()) == path_components(b.native());
}

bool starts_with_path(const fs::path& path, const fs::path& root) {
  const auto p = path_components(path.native());
  const auto r = path_components(root.native());
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace recovery

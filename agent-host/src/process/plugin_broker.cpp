/*
 * Reads a JSON descriptor once from an inherited descriptor, checks it, and stores it in a
 * process-wide cell. The cell is filled under a mutex, and later calls read it through an atomic
 * flag without locking. `initialize` owns the descriptor from the range check on, so every later
 * failure path still closes it.
 */
#include "plugin_broker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "unique_fd.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace plugin_broker {

namespace json = zark::json;
namespace errc = boost::system::errc;

namespace {

constexpr std::size_t kMaxBytes = 4096;

// The process-wide once-cell: filled at most once, never emptied.
struct Cell {
  std::mutex fill;
  // Stored with release only after `value` is written, so a reader that sees true through acquire
  // also sees the whole descriptor. `value` is never written again after that.
  std::atomic<bool> filled{false};
  Descriptor value;
};

Cell& cell() {
  static Cell c;
  return c;
}


json::Status read_port(const json::Node& n, std::uint16_t& out) {
  std::uint32_t v = 0;
  if (auto s = json::read_value(n, v); !s) return s;
  if (v > UINT16_MAX) return json::invalid_value(n, "u16");
  out = static_cast<std::uint16_t>(v);
  return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits in either case; any version.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

boost::system::error_code os_error(int e) { return {e, boost::system::system_category()}; }

}  // namespace

// Found by argument-dependent lookup from the JSON layer.
static json::Status read_value(const json::Node& n, Descriptor& d) {
  // With Reject, any unknown key fails the parse. `artifactDrafts` and `required` keep their
  // struct defaults when absent.
  return json::Fields(json::Unknown::Reject)
      .required("port", d.port, &read_port)
      .required("token", d.token)
      .defaulted("artifactDrafts", d.artifact_drafts)
      .defaulted("required", d.required)
      .read(n);
}

boost::system::result<void> initialize(int fd) {
  // The low numbers belong to the standard streams and the host's own start;
  // such a descriptor is refused without being closed.
  if (fd < kLowestFd) return make_error_code(errc::invalid_argument);
  UniqueFd owned(fd);

  std::string text;
  char buf[1024];
  while (text.size() <= kMaxBytes) {
    // Asks for at most one byte past the limit, so an overlong input is caught without reading it
    // whole. With 4096 bytes held, `want` is 1; any byte read then ends the loop and fails the
    // size check.
    const std::size_t want = std::min(sizeof buf, kMaxBytes + 1 - text.size());
    ssize_t n = ::read(owned.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!zark::unicode::is_valid_utf8(text)) return make_error_code(errc::illegal_byte_sequence);
  if (text.size() > kMaxBytes) return make_error_code(errc::invalid_argument);

  auto parsed = json::read_text<Descriptor>(text);
  if (!parsed) return make_error_code(errc::invalid_argument);
  if (parsed->port == 0 || !is_hyphenated_uuid(parsed->token)) return make_error_code(errc::invalid_argument);

  Cell& c = cell();
  std::lock_guard lock(c.fill);
  // Read under the mutex, so relaxed is enough. A second call leaves the first descriptor in
  // place.
  if (c.filled.load(std::memory_order_relaxed)) return make_error_code(errc::file_exists);
  c.value = std::move(*parsed);
  c.filled.store(true, std::memory_order_release);
  return {};
}

const Descriptor* descriptor() {
  Cell& c = cell();
  return c.filled.load(std::memory_order_acquire) ? &c.value : nullptr;
}

std::optional<std::string> token() {
  if (const Descriptor* d = descriptor()) return d->token;
  return std::nullopt;
}

}  // namespace plugin_broker

// Finding the pinned runtime on disk and checking it against its digests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "adapter.hpp"
#include "adapter_stamp.hpp"
#include "unique_fd.hpp"
#include "zark/hex.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace json = zark::json;
namespace fs = std::filesystem;

namespace {

// Hashing reads the file in pieces of this many bytes, so memory use stays the same whatever the
// file's size.
constexpr std::size_t kHashPiece = 65'536;
// A SHA-256 digest is 32 bytes, which is 64 hex characters; `verify_pinned_file` refuses any
// digest text of another length.
constexpr std::size_t kDigestHexLength = 64;

// Reads `fd` to its end. An interrupted read counts as a failed one.
AdapterResult<std::string> sha256_fd_hex(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> piece(kHashPiece);
  for (;;) {
    // Reads from the descriptor's current offset, so a descriptor that was already read from would
    // hash only the rest of the file.
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) return AdapterError::Spawn;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, piece.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return zark::to_hex(digest);
}

// The `error_code` overload turns any failure to look at the path, such as a missing file or a
// denied directory, into `false` rather than a throw; symlinks are followed.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// ------------------------------------------------------------- manifests

const json::Value& manifest_json() {
  // Parsed on the first call only; C++ initializes a function-local static once even when callers
  // race, so every later call returns the same value.
  static const json::Value manifest = [] {
    auto doc = json::parse(embedded_runtime_manifest());
    if (!doc) {
      // The build checks the manifest before embedding it; reaching this
      // means the executable itself is broken.
      std::fputs("embedded runtime/codex/manifest.json\n", stderr);
      std::abort();
    }
    return json::to_value(*doc);
  }();
  return manifest;
}

// Follows manifest.platforms[platform].binarySha256; a missing key or a wrong type at any step
// gives nullopt, and the caller maps that to an error. Upper-case letters are folded to lower
// case, e.g. "AB12" becomes "ab12", because the comparisons that follow are exact.
std::optional<std::string> expected_pinned_sha256(std::string_view platform, const json::Value& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return std::nullopt;
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  auto digest = entry->find("binarySha256");
  if (digest == entry->end() || !digest->is_string()) return std::nullopt;
  std::string text = digest->get<std::string>();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// ---------------------------------------------------------- verification

AdapterResult<std::string> sha256_file_hex(const fs::path& path) {
  // `O_CLOEXEC` keeps the descriptor from leaking into a child started while it is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return AdapterError::Spawn;
  return sha256_fd_hex(fd.get());
}

// Three digests must agree: the manifest's entry, the compiled-in one and the file's actual hash.
// The open descriptor and its stat stamp are returned so that the start can run this same file and
// see whether it changed since.
AdapterResult<VerifiedFile> verify_pinned_file(const fs::path& path, const json::Value& manifest,
                                               std::string_view compiled_sha256) {
  if (!regular_file_at(path)) return AdapterError::Spawn;
  // The file is opened once: the digest, the stamp and the start all come
  // from this descriptor, whatever the path names by then.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return AdapterError::Spawn;
  struct stat st;
  // The regular-file check is repeated on the descriptor, because the path checked above may name
  // a different file by the time it is opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return AdapterError::Spawn;
  auto actual = sha256_fd_hex(fd.get());
  if (!actual) return actual.error();
  const auto expected = expected_pinned_sha256(kPlatformKey, manifest);
  if (!expected) return AdapterError::Spawn;
  // Comparing the manifest's digest with the compiled-in one means a changed manifest alone cannot
  // change which binary passes. The length checks keep two equal strings of the wrong length from
  // passing.
  const bool verified = expected->size() == kDigestHexLength && *expected == compiled_sha256 &&
                        actual->size() == kDigestHexLength && *actual == *expected;
  // `Integrity` marks a digest mismatch, while `Spawn` covers failures to find, open or read the
  // file.
  if (!verified) return AdapterError::Integrity;
  return VerifiedFile{std::move(fd), stamp_of(st)};
}

AdapterResult<void> verify_pinned_exe(const fs::path& path, const json::Value& manifest,
                                      std::string_view compiled_sha256) {
  // Only the yes or no is kept; the descriptor in the result closes when `verified` goes out of
  // scope.
  auto verified = verify_pinned_file(path, manifest, compiled_sha256);
  if (!verified) return verified.error();
  return {};
}

// ---------------------------------------------------------------- lookup

std::optional<fs::path> current_executable() {
  std::error_code ec;
  // Without /proc the link cannot be read and the result is nullopt, which leaves the search to
  // the working directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

PinSearch PinSearch::from_process() {
  PinSearch where;
  if (const char* value = std::getenv("MIRKEL_CODEX_APP_SERVER")) where.override_value = value;
  where.executable = current_executable();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be read, `working_dir` stays unset and the search from it
  // finds nothing.
  if (!ec) where.working_dir = std::move(cwd);
  return where;
}

// Tries `start/kRelativeInstallPath`, then the same under each parent; e.g. from /a/b it tries
// /a/b/…, /a/…, /…. It stops at the root, where `parent_path` returns itself, or when a relative
// path runs out of parents.
std::optional<fs::path> walk_ancestors_for_pin(const std::optional<fs::path>& start) {
  if (!start) return std::nullopt;
  fs::path dir = *start;
  for (;;) {
    fs::path candidate = dir / kRelativeInstallPath;
    if (regular_file_at(candidate)) return candidate;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<fs::path> find_pinned_app_server(const PinSearch& where) {
  // An override that is not valid UTF-8, or is blank once trimmed, counts as unset, and the normal
  // search runs.
  if (where.override_value && zark::unicode::is_valid_utf8(*where.override_value)) {
    const std::string_view trimmed = zark::unicode::trim(*where.override_value);
    if (!trimmed.empty()) {
      // A set override is the only candidate: a wrong one finds nothing
      // rather than quietly starting some other runtime.
      fs::path candidate{std::string(trimmed)};
      if (regular_file_at(candidate)) return candidate;
      return std::nullopt;
    }
  }
  // The search order is: beside the executable, then the executable's ancestors, then the working
  // directory's ancestors. Without a known executable, only the working directory is searched.
  if (!where.executable) return walk_ancestors_for_pin(where.working_dir);
  const fs::path dir = where.executable->parent_path();
  fs::path beside = dir / kInstallName;
  if (regular_file_at(beside)) return beside;
  if (auto found = walk_ancestors_for_pin(dir)) return found;
  return walk_ancestors_for_pin(where.working_dir);
}

std::vector<std::string> pinned_stdio_args() { return {"--listen", "stdio://"}; }

// ------------------------------------------------------------ directories

namespace {

// Refuses ids that could reach outside their kind's folder when joined as a path, e.g. "..",
// "a/b", or a NUL that would cut the path short.
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Gives data_dir/runtime/<kind>/<session_id>, so home and workspace of one session sit in separate
// trees.
std::optional<fs::path> session_dir(const fs::path& data_dir, std::string_view kind, std::string_view session_id) {
  if (!plain_component(session_id)) return std::nullopt;
  return data_dir / "runtime" / kind / session_id;
}

}  // namespace

std::optional<fs::path> runtime_home_dir(const fs::path& data_dir, std::string_view session_id) {
  return session_dir(data_dir, "codex-home", session_id);
}

std::optional<fs::path> runtime_workspace_dir(const fs::path& data_dir, std::string_view session_id) {
  return session_dir(data_dir, "workspace", session_id);
}

}  // namespace adapter

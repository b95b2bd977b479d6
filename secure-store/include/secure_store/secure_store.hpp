// The encrypted journal: one SQLite database whose content columns are sealed
// with ChaCha20-Poly1305 under the master key. One store serves the whole
// process; every call is synchronous and holds the store's one mutex for its
// whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secure_store/error.hpp"
#include "secure_store/master_key.hpp"

namespace secure_store {

namespace detail {
struct StoreAccess;
}

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A sealed value is the nonce, the ciphertext and the tag.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// $XDG_DATA_HOME/mirkel-agent-host, else $HOME/.local/share/mirkel-agent-host,
// else mirkel-agent-host in the temporary directory.
std::filesystem::path default_data_dir(const Environment& env = process_environment());

// Current UTC time in RFC 3339 ("Z", fraction only when not whole).
std::string now_rfc3339();

// The string member `name` of the JSON object in `json`; none when the bytes
// are not a JSON object or the member is missing or not a string.
std::optional<std::string> json_string_field(std::string_view json, std::string_view name);

class SecureStore {
 public:
  // Opens (creating when missing) "journal.sqlite" in `data_dir`.
  static StoreResult<SecureStore> open_in_data_dir(const std::filesystem::path& data_dir, const MasterKey& key);
  // Opens the journal at `path`, creating its folder, bringing the schema up
  // to date. The store keeps its own copy of the key.
  static StoreResult<SecureStore> open(const std::filesystem::path& path, const MasterKey& key);

  SecureStore(SecureStore&&) noexcept;
  SecureStore& operator=(SecureStore&&) noexcept;
  ~SecureStore();

  // Seals under the store's key with a fresh random nonce; 28 bytes longer
  // than the plaintext. Needs no lock.
  StoreResult<Bytes> encrypt(ByteView plaintext) const;
  StoreResult<Bytes> decrypt(ByteView sealed) const;

  struct Impl;

 private:
  friend struct detail::StoreAccess;
  explicit SecureStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace secure_store

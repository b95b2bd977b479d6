// Sealed values: 12-byte random nonce || ChaCha20-Poly1305 (IETF) ciphertext
// || 16-byte tag. Shared by every module of the store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "secure_store/secure_store.hpp"

namespace secure_store::detail {

using Key = std::array<std::uint8_t, MasterKey::kSize>;

// Fills `out` with `n` bytes; false when the source fails.
using NonceSource = bool (*)(std::uint8_t* out, std::size_t n);

// The operating system's random source (getrandom); no fallback.
bool os_random(std::uint8_t* out, std::size_t n);

// Encrypt when the nonce source fails or the value is too large to seal.
StoreResult<Bytes> seal(const Key& key, ByteView plaintext, ByteView associated_data = {},
                        NonceSource nonce_source = &os_random);
// Decrypt unless the value is longer than the nonce and its tag verifies.
StoreResult<Bytes> open(const Key& key, ByteView sealed, ByteView associated_data = {});
// Whether `sealed` opens, checking its tag alone: nothing is decrypted or
// allocated, for going through many values where only the verdict counts.
bool opens(const Key& key, ByteView sealed, ByteView associated_data = {});
// As `open`, into the start of `room`, which only ever grows: for going
// through many values one after another, each opened where the last was.
// The plaintext is valid until `room` is used again.
StoreResult<std::string_view> open_into(const Key& key, ByteView sealed, std::string& room,
                                        ByteView associated_data = {});
// As `open`, into a string; the bytes are not checked.
StoreResult<std::string> open_string(const Key& key, ByteView sealed, ByteView associated_data = {});
// As `open`, and the plaintext must be UTF-8 (else Decrypt).
StoreResult<std::string> open_text(const Key& key, ByteView sealed, ByteView associated_data = {});

}  // namespace secure_store::detail

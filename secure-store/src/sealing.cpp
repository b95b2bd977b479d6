#include "sealing.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

#include "zark/unicode.hpp"

namespace secure_store::detail {

namespace {

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// libsodium reads no bytes for an empty buffer, but wants a valid pointer.
const std::uint8_t* data_or_empty(ByteView v) {
  static const std::uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

}  // namespace

bool os_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

StoreResult<Bytes> seal(const Key& key, ByteView plaintext, ByteView associated_data, NonceSource nonce_source) {
  if (!sodium_ready()) return StoreError::Encrypt;
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) return StoreError::Encrypt;
  Bytes out;
  try {
    out.resize(kNonceSize + plaintext.size() + kTagSize);
  } catch (...) {
    return StoreError::Encrypt;
  }
  // A nonce must never repeat under one key, so a failing source fails the
  // seal rather than falling back to anything predictable.
  if (nonce_source == nullptr || !nonce_source(out.data(), kNonceSize)) return StoreError::Encrypt;
  unsigned long long written = 0;
  const int rc = ::crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data() + kNonceSize, &written, data_or_empty(plaintext), plaintext.size(), data_or_empty(associated_data),
      associated_data.size(), nullptr, out.data(), key.data());
  if (rc != 0 || written != plaintext.size() + kTagSize) return StoreError::Encrypt;
  return out;
}

namespace {

// Opens `sealed` into the first bytes of `out`, which holds at least as
// many once `fit(out, n)` has made room for `n`.
template <class Out, class Fit>
StoreResult<std::size_t> open_to(const Key& key, ByteView sealed, ByteView associated_data, Out& out, Fit&& fit) {
  if (!sodium_ready()) return StoreError::Decrypt;
  if (sealed.size() <= kNonceSize) return StoreError::Decrypt;
  const ByteView body = sealed.subspan(kNonceSize);
  if (body.size() < kTagSize) return StoreError::Decrypt;
  const std::size_t n = body.size() - kTagSize;
  try {
    fit(out, n);
  } catch (...) {
    return StoreError::Decrypt;
  }
  // libsodium writes nothing of the plaintext unless the tag verifies.
  unsigned long long written = 0;
  const int rc = ::crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, body.data(), body.size(),
      data_or_empty(associated_data), associated_data.size(), sealed.data(), key.data());
  if (rc != 0 || written != n) return StoreError::Decrypt;
  return n;
}

template <class Out>
StoreResult<Out> open_new(const Key& key, ByteView sealed, ByteView associated_data) {
  Out out;
  auto n = open_to(key, sealed, associated_data, out, [](Out& o, std::size_t size) { o.resize(size); });
  if (!n) return n.error();
  return out;
}

}  // namespace

StoreResult<Bytes> open(const Key& key, ByteView sealed, ByteView associated_data) {
  return open_new<Bytes>(key, sealed, associated_data);
}

StoreResult<std::string_view> open_into(const Key& key, ByteView sealed, std::string& room,
                                        ByteView associated_data) {
  // Room is only added, never given back, so most values need no new bytes
  // (nor the zeros a string's growth writes).
  auto n = open_to(key, sealed, associated_data, room, [](std::string& r, std::size_t size) {
    if (r.size() < size) r.resize(size);
  });
  if (!n) return n.error();
  return std::string_view(room.data(), *n);
}

bool opens(const Key& key, ByteView sealed, ByteView associated_data) {
  if (!sodium_ready()) return false;
  if (sealed.size() < kNonceSize + kTagSize) return false;
  const ByteView body = sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // With no room for the plaintext libsodium verifies the tag and stops.
  return ::crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             nullptr, nullptr, data_or_empty(body), body.size(), sealed.data() + kNonceSize + body.size(),
             data_or_empty(associated_data), associated_data.size(), sealed.data(), key.data()) == 0;
}

StoreResult<std::string> open_string(const Key& key, ByteView sealed, ByteView associated_data) {
  return open_new<std::string>(key, sealed, associated_data);
}

StoreResult<std::string> open_text(const Key& key, ByteView sealed, ByteView associated_data) {
  auto text = open_new<std::string>(key, sealed, associated_data);
  if (text && !zark::unicode::is_valid_utf8(*text)) return StoreError::Decrypt;
  return text;
}

}  // namespace secure_store::detail

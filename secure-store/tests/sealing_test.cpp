/*
 * Tests the store's authenticated sealing, in which each sealed value is a 12-byte nonce, then the
 * ciphertext, then a 16-byte tag. Free tests call the sealing functions directly with a fixed key
 * and, where needed, an injected nonce source. The `SealingTest` fixture checks the same rules
 * through an open `SecureStore`'s `encrypt` and `decrypt`. Failures surface as
 * `StoreError::Encrypt` when sealing and as `StoreError::Decrypt` when opening.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "sealing.hpp"
#include "test_support.hpp"

using secure_store::Bytes;
using secure_store::ByteView;
using secure_store::SecureStore;
using secure_store::StoreError;
namespace detail = secure_store::detail;

namespace {

// Reads two hex digits per output byte, so the input must have an even number of valid digits;
// every caller here passes such literals.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Twelve bytes, the nonce length that `rfc_nonce` insists on.
const Bytes kRfcNonce = from_hex("070000004041424344454647");

// Stands in as the random source that `seal` draws its nonce from. It refuses any request whose
// size is not the nonce length, so a seal asking for anything else fails rather than getting a
// short or partial nonce.
bool rfc_nonce(std::uint8_t* out, std::size_t n) {
  if (n != kRfcNonce.size()) return false;
  std::memcpy(out, kRfcNonce.data(), n);
  return true;
}

// A random source that always reports failure, used to check that `seal` does not go on without a
// nonce.
bool failing_source(std::uint8_t*, std::size_t) { return false; }

// Byte i of the key holds 0x80 + i, so byte 0 is 0x80 and byte 1 is 0x81.
detail::Key rfc_key() {
  detail::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}

// Opens a store in a fresh temporary directory with the shared test key. The store sits in an
// optional so that it can be built in `SetUp` once opening has succeeded.
class SealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
  }
  store_test::TempDir dir_;
  std::optional<SecureStore> store_;
};

}  // namespace

// The AEAD example of RFC 8439, section 2.8.2, through the store's own format.
TEST(Sealing, Rfc8439AeadVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes expected_ct = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116");
  const Bytes expected_tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

  // Injecting `rfc_nonce` makes the output deterministic, so it can be compared byte for byte with
  // the published ciphertext and tag.
  auto sealed = detail::seal(rfc_key(), secure_store::as_bytes(plaintext), aad, &rfc_nonce);
  ASSERT_TRUE(sealed.has_value());
  // The expected sealed form is nonce, then ciphertext, then tag, with nothing else around them.
  Bytes expected = kRfcNonce;
  expected.insert(expected.end(), expected_ct.begin(), expected_ct.end());
  expected.insert(expected.end(), expected_tag.begin(), expected_tag.end());
  EXPECT_EQ(*sealed, expected);

  auto opened = detail::open_text(rfc_key(), *sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
  // The associated data is part of what the tag covers.
  auto no_aad = detail::open(rfc_key(), *sealed);
  // Opening without the associated data is reported as a plain decrypt failure, the same as a bad
  // tag.
  ASSERT_FALSE(no_aad.has_value());
  EXPECT_EQ(no_aad.error(), StoreError::Decrypt);
}

TEST(Sealing, FailingRandomSourceFailsTheSeal) {
  // Without a nonce the seal is reported as `Encrypt` and no sealed value is returned.
  auto sealed = detail::seal(rfc_key(), secure_store::as_bytes("x"), {}, &failing_source);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), StoreError::Encrypt);
}

TEST(Sealing, OpenTextRefusesInvalidUtf8) {
  // The three inputs are a lone 0xff byte, a two-byte sequence cut after its lead byte, and an
  // encoded surrogate.
  for (const std::string& bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
    auto sealed = detail::seal(rfc_key(), secure_store::as_bytes(bad));
    ASSERT_TRUE(sealed.has_value());
    // The raw bytes open, so the later failure comes only from the text check in `open_text`. That
    // failure is reported as `Decrypt`, the same as a damaged value.
    EXPECT_TRUE(detail::open(rfc_key(), *sealed).has_value());
    auto text = detail::open_text(rfc_key(), *sealed);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), StoreError::Decrypt);
  }
}

// Covers four sizes and seals each one twice. All eight sealed values must differ, which holds
// only if each seal draws a fresh nonce.
TEST_F(SealingTest, AddsExactly28BytesAndNeverRepeatsANonce) {
  std::set<Bytes> seen;
  for (std::size_t n : {0u, 1u, 13u, 1000u}) {
    const Bytes plain(n, 0x41);
    for (int round = 0; round < 2; ++round) {
      auto sealed = store_->encrypt(plain);
      ASSERT_TRUE(sealed.has_value());
      // The overhead is 12 nonce bytes plus 16 tag bytes, so the empty plaintext seals to 28 bytes
      // and a 1000-byte plaintext to 1028.
      EXPECT_EQ(sealed->size(), n + 28);
      EXPECT_TRUE(seen.insert(*sealed).second) << "same sealed value twice";
      auto opened = store_->decrypt(*sealed);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST_F(SealingTest, AnyFlippedByteFailsToOpen) {
  auto sealed = store_->encrypt(secure_store::as_bytes("hello, journal"));
  ASSERT_TRUE(sealed.has_value());
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // Flipping the lowest and the highest bit at every position covers the nonce, the ciphertext
    // and the tag. For the 14-byte text that is 42 positions and 84 attempts to open.
    for (std::uint8_t mask : {0x01, 0x80}) {
      Bytes bad = *sealed;
      bad[i] ^= mask;
      auto opened = store_->decrypt(bad);
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      EXPECT_EQ(opened.error(), StoreError::Decrypt);
    }
  }
  // Cut or lengthened values fail too.
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(store_->decrypt(longer).has_value());
  Bytes shorter(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(store_->decrypt(shorter).has_value());
}

TEST_F(SealingTest, ValuesShorterThanNonceAndTagFail) {
  // 28 bytes is the smallest sealed value (the empty plaintext).
  for (std::size_t n = 0; n < 28; ++n) {
    // Seals afresh on each pass, so each prefix comes from a different nonce. Every prefix from 0
    // to 27 bytes must be refused as `Decrypt`.
    auto sealed = store_->encrypt(Bytes{});
    ASSERT_TRUE(sealed.has_value());
    const Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(n));
    auto opened = store_->decrypt(cut);
    ASSERT_FALSE(opened.has_value()) << n;
    EXPECT_EQ(opened.error(), StoreError::Decrypt);
  }
}

TEST_F(SealingTest, AnotherKeyCannotOpen) {
  auto sealed = store_->encrypt(secure_store::as_bytes("secret"));
  ASSERT_TRUE(sealed.has_value());
  // The test relies on the store's key differing from `rfc_key`.
  auto opened = detail::open(rfc_key(), *sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), StoreError::Decrypt);
}

// Checking the tag alone, as the key proof goes through a journal, agrees
// with opening on every value: whole ones, damaged ones, cut ones, ones
// bound to other associated data or sealed under another key.
TEST(Sealing, CheckingTheTagAloneAgreesWithOpening) {
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  auto empty = detail::seal(rfc_key(), {});
  auto bound = detail::seal(rfc_key(), secure_store::as_bytes("bound to its record"), aad);
  auto plain = detail::seal(rfc_key(), secure_store::as_bytes("journal value"));
  ASSERT_TRUE(empty && bound && plain);
  detail::Key other = rfc_key();
  // Differs from `rfc_key` only in the low bit of byte 0.
  other[0] ^= 1;
  struct Case {
    const char* name;
    Bytes sealed;
    Bytes aad;
    detail::Key key;
    bool opens;
  };
  std::vector<Case> cases = {
      {"empty plaintext", *empty, {}, rfc_key(), true},
      {"no associated data", *plain, {}, rfc_key(), true},
      {"its associated data", *bound, aad, rfc_key(), true},
      {"without its associated data", *bound, {}, rfc_key(), false},
      {"associated data it was not bound to", *plain, aad, rfc_key(), false},
      {"another key", *plain, {}, other, false},
      {"one byte longer", *plain, {}, rfc_key(), false},
  };
  // At this point the last case is "one byte longer", so the extra zero byte goes onto that value
  // alone.
  cases.back().sealed.push_back(0);
  // The cut lengths are: nothing, exactly the nonce, the nonce plus one byte, and one byte short
  // of the 28-byte minimum.
  for (std::size_t n : {0u, 12u, 13u, 27u})
    cases.push_back({"cut short", Bytes(plain->begin(), plain->begin() + n), {}, rfc_key(), false});
  // "journal value" is 13 bytes, so its sealed form has 41 bytes and yields 41 flipped cases.
  for (std::size_t i = 0; i < plain->size(); ++i) {
    Bytes flipped = *plain;
    flipped[i] ^= 0x80;
    cases.push_back({"one byte flipped", flipped, {}, rfc_key(), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `opens` must give the same answer as `open` for every case.
    EXPECT_EQ(detail::opens(c.key, c.sealed, c.aad), c.opens);
    EXPECT_EQ(detail::open(c.key, c.sealed, c.aad).has_value(), c.opens);
  }
}

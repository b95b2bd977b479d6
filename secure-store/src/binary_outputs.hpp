// Binary outputs inside the store: the JSON form of the sealed metadata and
// the limits every output, chunk and listing is held to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "secure_store/secure_store.hpp"
#include "zark/json.hpp"

namespace secure_store {

// Seven keys in this order; reading wants all seven, refuses a repeated key
// and skips unknown ones.
zark::json::Status read_value(const zark::json::Node& node, BinaryOutput& out);
void write_value(zark::json::Writer& w, const BinaryOutput& v);

namespace binary_outputs {

inline constexpr std::uint64_t kChunkSize = 262144;
inline constexpr std::uint64_t kMaxContentBytes = 33554432;
// Pending outputs of the whole store, receipts of one turn, and what one
// listing may return.
inline constexpr std::int64_t kMaxOutputs = 256;
inline constexpr std::uint64_t kMaxTotalBytes = 536870912;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxPathBytes = 240;
inline constexpr std::size_t kMaxMimeBytes = 128;
inline constexpr std::int64_t kMaxSealedMetadata = 4096;
inline constexpr std::int64_t kMaxSealedChunk = kChunkSize + kSealOverhead;
// Keeps index x chunk size inside 64 bits.
inline constexpr std::uint64_t kChunkIndexLimit = std::uint64_t{1} << 46;

}  // namespace binary_outputs

}  // namespace secure_store

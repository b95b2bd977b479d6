// Binary outputs: files a turn publishes, kept as a sealed metadata record and
// sealed chunks of 256 KiB until the client has fetched and acknowledged them;
// an acknowledged output leaves a receipt holding only its metadata. Every
// sealed part carries its output, thread and turn as associated data, so a
// blob moved to another row or index fails to open.
#include "binary_outputs.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "store_impl.hpp"
#include "zark/hex.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace secure_store {

namespace json = zark::json;

// Reads the seven fields of a metadata record, all required; keys it does not know are skipped
// rather than refused.
json::Status read_value(const json::Node& node, BinaryOutput& out) {
  return json::Fields(json::Unknown::Skip)
      .required("id", out.id)
      .required("thread_id", out.thread_id)
      .required("turn_id", out.turn_id)
      .required("relative_path", out.relative_path)
      .required("mime_type", out.mime_type)
      .required("size_bytes", out.size_bytes)
      .required("sha256", out.sha256)
      .read(node);
}

// Writes the same seven keys that read_value requires, so a record written here reads back through
// read_value.
void write_value(json::Writer& w, const BinaryOutput& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("thread_id", v.thread_id);
  w.field("turn_id", v.turn_id);
  w.field("relative_path", v.relative_path);
  w.field("mime_type", v.mime_type);
  w.field("size_bytes", v.size_bytes);
  w.field("sha256", v.sha256);
  w.end_object();
}

namespace binary_outputs {

namespace {

// The binding written into `out`, whose room is kept.
void bind_into(std::string& out, std::string_view output_id, std::string_view thread_id, std::string_view turn_id,
               std::string_view part) {
  // Domain prefix that starts every binding, ahead of the four NUL-separated pieces.
  static constexpr std::string_view kDomain = "mirkel-output-v1";
  out.clear();
  // The 4 extra bytes are the four NUL separators pushed in the loop below.
  out.reserve(kDomain.size() + output_id.size() + thread_id.size() + turn_id.size() + part.size() + 4);
  out.append(kDomain);
  // Example: output "o1", thread "t", turn "u", part "metadata" gives the domain followed by
  // "\0o1\0t\0u\0metadata". The ids can hold no NUL, so no two id tuples give the same string;
  // only a part could still contain one.
  for (const std::string_view piece : {output_id, thread_id, turn_id, part}) {
    out.push_back('\0');
    out.append(piece);
  }
}

}  // namespace

// Public form of bind_into that returns a fresh string. Sealing and opening must both build it
// from the same four values, or the tag check fails.
std::string binding(std::string_view output_id, std::string_view thread_id, std::string_view turn_id,
                    std::string_view part) {
  std::string out;
  bind_into(out, output_id, thread_id, turn_id, part);
  return out;
}

}  // namespace binary_outputs

namespace {

using detail::Connection;
using detail::Statement;
using namespace binary_outputs;

// Part label for the metadata record. Chunks use their decimal index as the part, so this label
// never equals a chunk's.
constexpr std::string_view kMetadataPart = "metadata";

// Ids must be non-empty, at most kMaxIdBytes, and free of NUL, since NUL separates the pieces of a
// binding.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes && id.find('\0') == std::string_view::npos;
}

// Refuses C0 controls, DEL and the C1 range, plus '#', '%', ':', '?' and backslash.
bool refused_path_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '%' || c == ':' || c == '?' || c == '\\';
}

// The path a published output will take inside its task folder: it must not
// be able to climb out of it, be absolute, or be read as anything but a plain
// relative path (no drive letters, URL parts or escapes).
bool valid_relative_path(std::string_view path) {
  // Every scalar is checked first. The path is then split on '/', and each segment must be
  // non-empty and neither "." nor "..".
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (!zark::unicode::all_scalars(path, [](char32_t c) { return !refused_path_char(c); })) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/b.txt" passes. "/a" (leading empty segment), "a/" (trailing empty segment), "a//b" and
    // "../x" are all refused here.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Accepts only printable ASCII without space, so "text/plain" passes but "text/plain;
// charset=utf-8" is refused for its space.
bool valid_mime_type(std::string_view mime) {
  if (mime.empty() || mime.size() > kMaxMimeBytes) return false;
  return std::all_of(mime.begin(), mime.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x21 && b <= 0x7E;
  });
}

std::string sha256_hex(ByteView content) {
  // The static makes sodium_init run once per process, on the first hash.
  static const bool ready [[maybe_unused]] = ::sodium_init() >= 0;
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(digest, content.data(), content.size());
  // Hex text of the 32-byte SHA-256 digest. Acknowledgements are compared against this exact text.
  return zark::to_hex(digest);
}

// Clamps at the maximum instead of wrapping. Example: max-1 plus 5 gives max, which then fails any
// quota test below max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whether `count` outputs of `sum` bytes leave room for one more of `size`.
bool within_quota(std::int64_t count, std::uint64_t sum, std::uint64_t size) {
  // The count test is strict: with kMaxOutputs outputs already stored, one more is refused. The
  // byte test allows the sum to land exactly on kMaxTotalBytes.
  return count < kMaxOutputs && saturating_add(sum, size) <= kMaxTotalBytes;
}

// Result of count_and_sum: the row count and the byte total of the queried table.
struct CountAndSum {
  std::int64_t count = 0;
  std::uint64_t sum = 0;
};

// Runs a "count(*), coalesce(sum(size_bytes),0)" query. A sum that is not a
// non-negative integer (a stored size of the wrong shape) is Database.
template <class Bind>
StoreResult<CountAndSum> count_and_sum(Connection& c, std::string_view sql, Bind&& bind) {
  // The caller's bind callback fills any parameters before the single step.
  auto st = c.prepare(sql);
  if (!st) return st.error();
  bind(*st);
  auto row = st->step();
  if (!row) return row.error();
  // An aggregate query always yields one row, so a missing row is treated as a database fault.
  if (!*row) return StoreError::Database;
  const std::int64_t count = st->int64(0);
  const auto sum = st->stored_int64(1);
  if (!sum || count < 0 || *sum < 0) return StoreError::Database;
  // The sum is non-negative by the check above, so the cast keeps its value.
  return CountAndSum{count, static_cast<std::uint64_t>(*sum)};
}

// Opens a sealed metadata record and checks that it names the ids and size of
// the row it was read from.
StoreResult<BinaryOutput> open_metadata(const SecureStore& store, ByteView sealed, std::string_view output_id,
                                        std::string_view thread_id, std::string_view turn_id,
                                        std::uint64_t size_bytes) {
  // Rebuilds the metadata binding from the row's own ids. A record sealed for another output,
  // thread or turn fails to decrypt here.
  const std::string ad = binding(output_id, thread_id, turn_id, kMetadataPart);
  auto opened = store.decrypt_output(sealed, as_bytes(ad));
  if (!opened) return opened.error();
  // The opened bytes are parsed as JSON text. Any parse failure is reported as InvalidOutput, not
  // as a database error.
  auto record = json::read_text<BinaryOutput>(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!record) return StoreError::InvalidOutput;
  // Only the ids and the size are compared with the row. Path, MIME type and digest are trusted
  // from the sealed record.
  if (record->id != output_id || record->thread_id != thread_id || record->turn_id != turn_id ||
      record->size_bytes != size_bytes)
    return StoreError::InvalidOutput;
  return std::move(*record);
}

// Steps until the statement is exhausted, passing each row through `read`. The first step or read
// error is returned, and rows gathered so far are dropped.
template <class Row>
StoreResult<std::vector<Row>> collect(Statement& st, StoreResult<Row> (*read)(const Statement&)) {
  std::vector<Row> out;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto value = read(st);
    if (!value) return value.error();
    out.push_back(std::move(*value));
  }
}

// Row reader for single-column text queries, used to gather output ids.
StoreResult<std::string> text_column(const Statement& st) { return st.text(0); }

}  // namespace

// Seals under the store key. The associated data is authenticated but not encrypted.
StoreResult<Bytes> SecureStore::encrypt_output(ByteView plaintext, ByteView associated_data) const {
  return detail::seal(impl_->key, plaintext, associated_data);
}

// Fails unless `associated_data` equals what was bound when the blob was sealed.
StoreResult<Bytes> SecureStore::decrypt_output(ByteView sealed, ByteView associated_data) const {
  return detail::open(impl_->key, sealed, associated_data);
}

// Loads and opens one output by all three ids. An empty optional means no such row; a present row
// that fails any check is an error, not empty.
StoreResult<std::optional<BinaryOutput>> SecureStore::output_record(Connection& c, std::string_view thread_id,
                                                                    std::string_view turn_id,
                                                                    std::string_view output_id) const {
  // SQLite hands back NULL rather than an oversized blob, so a tampered row
  // cannot make this load megabytes.
  auto st = c.prepare(
      "SELECT size_bytes,CASE WHEN length(metadata_enc)<=4096 THEN metadata_enc ELSE NULL END "
      "FROM binary_outputs WHERE id=?1 AND thread_id=?2 AND turn_id=?3");
  // Binding order: ?1 is the output id, ?2 the thread and ?3 the turn.
  if (!st) return st.error();
  st->bind_text(1, output_id);
  st->bind_text(2, thread_id);
  st->bind_text(3, turn_id);
  auto row = st->step();
  if (!row) return row.error();
  // No row means no output with those three ids.
  if (!*row) return std::optional<BinaryOutput>();
  const auto size = st->stored_int64(0);
  // A size of the wrong type or a negative size is Database. So is NULL metadata, which is also
  // what the CASE yields for a blob over 4096 bytes.
  if (!size || *size < 0 || st->is_null(1)) return StoreError::Database;
  // A size of 0 or above kMaxContentBytes is InvalidOutput. Saving never stores either.
  if (*size < 1 || static_cast<std::uint64_t>(*size) > kMaxContentBytes) return StoreError::InvalidOutput;
  // The size passed here is later checked against the size inside the sealed record.
  auto record = open_metadata(*this, st->blob(1), output_id, thread_id, turn_id, static_cast<std::uint64_t>(*size));
  if (!record) return record.error();
  return std::optional<BinaryOutput>(std::move(*record));
}

// Validates the inputs and hashes the content outside the lock. Then, in one transaction, it
// checks that the turn exists, returns a matching earlier output if one is found, applies the
// store-wide quota, and inserts the metadata row followed by each sealed chunk.
StoreResult<BinaryOutput> SecureStore::save_binary_output(std::string_view thread_id, std::string_view turn_id,
                                                          std::string_view relative_path, std::string_view mime_type,
                                                          ByteView content) const {
  // The order of checks decides the error. Bad ids, path or MIME type, or empty content, give
  // InvalidOutput; content over kMaxContentBytes gives QuotaExceeded.
  if (!valid_id(thread_id) || !valid_id(turn_id)) return StoreError::InvalidOutput;
  if (!valid_relative_path(relative_path)) return StoreError::InvalidOutput;
  if (!valid_mime_type(mime_type)) return StoreError::InvalidOutput;
  if (content.empty()) return StoreError::InvalidOutput;
  if (content.size() > kMaxContentBytes) return StoreError::QuotaExceeded;
  // Hashing 32 MiB is the slow part; nobody waits on the mutex for it.
  const std::string digest = sha256_hex(content);

  // Everything below runs under the store mutex on one connection.
  return impl_->locked([&](Connection& c) -> StoreResult<BinaryOutput> {
    // Each early return below happens before commit, so none of this call's writes are committed.
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    {
      // The turn must belong to the given thread, not merely exist; otherwise the call returns
      // NotFound.
      auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM turns WHERE id=?1 AND thread_id=?2)");
      if (!st) return st.error();
      st->bind_text(1, turn_id);
      st->bind_text(2, thread_id);
      auto exists = st->single_int64();
      if (!exists) return exists.error();
      if (*exists == 0) return StoreError::NotFound;
    }

    // A publisher that hands over the same file twice gets the first output
    // back rather than a second copy.
    std::vector<std::string> same_turn;
    {
      // Ids are gathered fully before any is opened, so this statement is finished before
      // output_record prepares its own.
      auto st = c.prepare("SELECT id FROM binary_outputs WHERE thread_id=?1 AND turn_id=?2");
      if (!st) return st.error();
      st->bind_text(1, thread_id);
      st->bind_text(2, turn_id);
      auto ids = collect<std::string>(*st, &text_column);
      if (!ids) return ids.error();
      same_turn = std::move(*ids);
    }
    // Every output of the turn is decrypted to compare. A match needs the same path, MIME type and
    // digest; a different path with the same bytes makes a new output.
    for (const std::string& id : same_turn) {
      auto existing = output_record(c, thread_id, turn_id, id);
      if (!existing) return existing.error();
      // The size needs no separate comparison, since equal digests come from the content itself.
      if (*existing && (*existing)->relative_path == relative_path && (*existing)->mime_type == mime_type &&
          (*existing)->sha256 == digest)
        return std::move(**existing);
    }

    // No WHERE clause, so the quota covers every pending output in the store, across all threads
    // and turns.
    auto pending = count_and_sum(c, "SELECT count(*),coalesce(sum(size_bytes),0) FROM binary_outputs",
                                 [](Statement&) {});
    if (!pending) return pending.error();
    if (!within_quota(pending->count, pending->sum, content.size())) return StoreError::QuotaExceeded;

    // A fresh id from the id generator. The digest was computed before the lock.
    BinaryOutput record{zark::ids::new_message_id(),
                        std::string(thread_id),
                        std::string(turn_id),
                        std::string(relative_path),
                        std::string(mime_type),
                        content.size(),
                        digest};
    // Serialisation failure is reported as InvalidOutput.
    auto metadata = json::to_text(record);
    if (!metadata) return StoreError::InvalidOutput;
    // The metadata is bound to the new id, so it can only open from this row.
    const std::string metadata_ad = binding(record.id, thread_id, turn_id, kMetadataPart);
    auto metadata_enc = encrypt_output(as_bytes(*metadata), as_bytes(metadata_ad));
    if (!metadata_enc) return metadata_enc.error();

    {
      // created_at orders outputs in the listing queries below; ties fall back to the id.
      const std::string now = now_rfc3339();
      auto st = c.prepare(
          "INSERT INTO binary_outputs(id,thread_id,turn_id,size_bytes,metadata_enc,created_at) "
          "VALUES(?1,?2,?3,?4,?5,?6)");
      if (!st) return st.error();
      st->bind_text(1, record.id);
      st->bind_text(2, thread_id);
      st->bind_text(3, turn_id);
      // The cast is safe because content.size() was capped at kMaxContentBytes above.
      st->bind_int64(4, static_cast<std::int64_t>(content.size()));
      st->bind_blob(5, *metadata_enc);
      st->bind_text(6, now);
      if (auto r = st->run(); !r) return r.error();
    }

    // One chunk sealed at a time, so the call never holds a second copy of
    // the whole content.
    for (std::uint64_t index = 0, offset = 0; offset < content.size(); ++index, offset += kChunkSize) {
      const ByteView chunk = content.subspan(offset, std::min<std::uint64_t>(kChunkSize, content.size() - offset));
      // The part is the index in decimal, such as "2". The key check in ChunkJudge must rebuild
      // this exact text.
      const std::string ad = binding(record.id, thread_id, turn_id, std::to_string(index));
      auto sealed = encrypt_output(chunk, as_bytes(ad));
      if (!sealed) return sealed.error();
      auto st = c.prepare("INSERT INTO binary_output_chunks(output_id,chunk_index,content_enc) VALUES(?1,?2,?3)");
      if (!st) return st.error();
      st->bind_text(1, record.id);
      st->bind_int64(2, static_cast<std::int64_t>(index));
      st->bind_blob(3, *sealed);
      if (auto r = st->run(); !r) return r.error();
    }

    // Only after commit do the metadata row and all chunks become visible together.
    if (auto r = tx->commit(); !r) return r.error();
    return record;
  });
}

// Returns the decrypted bytes of one chunk after confirming the output exists under all three ids.
StoreResult<Bytes> SecureStore::read_binary_output_chunk(std::string_view thread_id, std::string_view turn_id,
                                                         std::string_view output_id,
                                                         std::uint64_t chunk_index) const {
  return impl_->locked([&](Connection& c) -> StoreResult<Bytes> {
    auto record = output_record(c, thread_id, turn_id, output_id);
    if (!record) return record.error();
    if (!*record) return StoreError::NotFound;
    const std::uint64_t size = (*record)->size_bytes;
    // The limit test runs first, so the product is formed only for indexes below kChunkIndexLimit.
    // Example: for 600 KiB, index 2 starts at 512 KiB and passes, while index 3 starts at 768 KiB
    // and is refused.
    if (chunk_index >= kChunkIndexLimit || chunk_index * kChunkSize >= size) return StoreError::InvalidOutput;

    // As with metadata, an oversized blob comes back as NULL instead of being loaded.
    auto st = c.prepare(
        "SELECT CASE WHEN length(content_enc)<=?3 THEN content_enc ELSE NULL END FROM binary_output_chunks "
        "WHERE output_id=?1 AND chunk_index=?2");
    if (!st) return st.error();
    st->bind_text(1, output_id);
    st->bind_int64(2, static_cast<std::int64_t>(chunk_index));
    st->bind_int64(3, kMaxSealedChunk);
    auto row = st->step();
    if (!row) return row.error();
    // A chunk inside the output's size that is missing or oversized is a database fault.
    if (!*row || st->is_null(0)) return StoreError::Database;
    const std::string ad = binding(output_id, thread_id, turn_id, std::to_string(chunk_index));
    auto opened = decrypt_output(st->blob(0), as_bytes(ad));
    if (!opened) return opened.error();
    // The expected length is a full chunk, or the remainder for the last one. Example: chunk 2 of
    // 600 KiB must be exactly 88 KiB.
    if (opened->size() != std::min(kChunkSize, size - chunk_index * kChunkSize)) return StoreError::InvalidOutput;
    return std::move(*opened);
  });
}

// Moves a fetched output to a receipt when the caller's digest matches. Returns false if no such
// output exists, and true only if exactly one pending row was deleted.
StoreResult<bool> SecureStore::acknowledge_binary_output(std::string_view thread_id, std::string_view turn_id,
                                                         std::string_view output_id, std::string_view sha256) const {
  return impl_->locked([&](Connection& c) -> StoreResult<bool> {
    auto tx = detail::Transaction::begin(c);
    if (!tx) return tx.error();
    auto record = output_record(c, thread_id, turn_id, output_id);
    if (!record) return record.error();
    // An unknown or already acknowledged output gives false, not an error.
    if (!*record) return false;
    // The digest must match the stored hex text exactly, including letter case.
    if (sha256 != (*record)->sha256) return StoreError::InvalidOutput;
    const std::uint64_t size = (*record)->size_bytes;

    // The receipt keeps the sealed metadata exactly as stored: it still
    // opens under the output's own binding.
    Bytes metadata_enc;
    {
      // output_record returns only the opened record, so the sealed bytes are read again here to
      // copy them unchanged into the receipt.
      auto st = c.prepare("SELECT metadata_enc FROM binary_outputs WHERE id=?1 AND thread_id=?2 AND turn_id=?3");
      if (!st) return st.error();
      st->bind_text(1, output_id);
      st->bind_text(2, thread_id);
      st->bind_text(3, turn_id);
      auto row = st->step();
      if (!row) return row.error();
      if (!*row || st->is_null(0)) return StoreError::Database;
      const ByteView blob = st->blob(0);
      metadata_enc.assign(blob.begin(), blob.end());
    }

    // Receipt quota is counted per thread and turn, unlike the store-wide quota on pending
    // outputs.
    auto receipts = count_and_sum(c,
                                  "SELECT count(*),coalesce(sum(size_bytes),0) "
                                  "FROM binary_output_receipts WHERE thread_id=?1 AND turn_id=?2",
                                  [&](Statement& st) {
                                    st.bind_text(1, thread_id);
                                    st.bind_text(2, turn_id);
                                  });
    if (!receipts) return receipts.error();
    if (!within_quota(receipts->count, receipts->sum, size)) return StoreError::QuotaExceeded;

    {
      const std::string now = now_rfc3339();
      // OR REPLACE overwrites an existing receipt with the same key instead of failing.
      auto st = c.prepare(
          "INSERT OR REPLACE INTO binary_output_receipts(id,thread_id,turn_id,size_bytes,metadata_enc,created_at) "
          "VALUES(?1,?2,?3,?4,?5,?6)");
      if (!st) return st.error();
      st->bind_text(1, output_id);
      st->bind_text(2, thread_id);
      st->bind_text(3, turn_id);
      st->bind_int64(4, static_cast<std::int64_t>(size));
      st->bind_blob(5, metadata_enc);
      st->bind_text(6, now);
      if (auto r = st->run(); !r) return r.error();
    }
    std::int64_t deleted = 0;
    {
      auto st = c.prepare("DELETE FROM binary_outputs WHERE id=?1 AND thread_id=?2 AND turn_id=?3");
      if (!st) return st.error();
      st->bind_text(1, output_id);
      st->bind_text(2, thread_id);
      st->bind_text(3, turn_id);
      if (auto r = st->run(); !r) return r.error();
      // Rows deleted by the DELETE just run; the result of the call depends on this count.
      deleted = c.changes();
    }
    if (auto r = tx->commit(); !r) return r.error();
    return deleted == 1;
  });
}

// Lists the pending outputs of one turn in creation order. Each record is opened and verified, and
// the call fails if the count or byte total is over quota.
StoreResult<std::vector<BinaryOutput>> SecureStore::binary_outputs_for_turn(std::string_view thread_id,
                                                                            std::string_view turn_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<BinaryOutput>> {
    std::vector<std::string> ids;
    {
      auto st = c.prepare("SELECT id FROM binary_outputs WHERE thread_id=?1 AND turn_id=?2 ORDER BY created_at,id");
      if (!st) return st.error();
      st->bind_text(1, thread_id);
      st->bind_text(2, turn_id);
      auto rows = collect<std::string>(*st, &text_column);
      if (!rows) return rows.error();
      ids = std::move(*rows);
    }
    // Too many rows is refused before any is decrypted.
    if (ids.size() > static_cast<std::size_t>(kMaxOutputs)) return StoreError::QuotaExceeded;
    std::vector<BinaryOutput> out;
    out.reserve(ids.size());
    std::uint64_t total = 0;
    for (const std::string& id : ids) {
      auto record = output_record(c, thread_id, turn_id, id);
      if (!record) return record.error();
      // Gone only if the row vanished under the mutex, which cannot happen.
      if (!*record) return StoreError::Database;
      // The running total uses the same clamp as the save quota, so an overflowing sum still fails
      // the test below.
      total = saturating_add(total, (*record)->size_bytes);
      if (total > kMaxTotalBytes) return StoreError::QuotaExceeded;
      out.push_back(std::move(**record));
    }
    return out;
  });
}

// Lists up to 256 pending outputs of a thread, in creation order, with each turn id read from its
// own row. No count or byte quota is applied here.
StoreResult<std::vector<BinaryOutput>> SecureStore::binary_outputs_for_thread(std::string_view thread_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<BinaryOutput>> {
    using Pair = std::pair<std::string, std::string>;
    std::vector<Pair> rows;
    {
      auto st = c.prepare(
          "SELECT id,turn_id FROM binary_outputs WHERE thread_id=?1 ORDER BY created_at,id LIMIT 256");
      if (!st) return st.error();
      st->bind_text(1, thread_id);
      // The unary plus turns the captureless lambda into the function pointer that collect takes.
      auto collected = collect<Pair>(*st, +[](const Statement& s) -> StoreResult<Pair> {
        return Pair(s.text(0), s.text(1));
      });
      if (!collected) return collected.error();
      rows = std::move(*collected);
    }
    std::vector<BinaryOutput> out;
    out.reserve(rows.size());
    for (const auto& [id, turn_id] : rows) {
      auto record = output_record(c, thread_id, turn_id, id);
      if (!record) return record.error();
      if (!*record) return StoreError::Database;
      out.push_back(std::move(**record));
    }
    return out;
  });
}

namespace {

// One receipt row as read, before its metadata is opened.
struct ReceiptRow {
  std::string id;
  std::uint64_t size_bytes = 0;
  bool metadata_fits = false;  // at most 4096 sealed bytes; kept only then
  Bytes metadata_enc;
};

// The id, size or blob stored with the wrong type, or a negative size, makes the row a Database
// error.
StoreResult<ReceiptRow> read_receipt_row(const Statement& st) {
  auto id = st.stored_text(0);
  const auto size = st.stored_int64(1);
  const auto blob = st.stored_blob(2);
  if (!id || !size || !blob || *size < 0) return StoreError::Database;
  ReceiptRow row;
  row.id = std::move(*id);
  row.size_bytes = static_cast<std::uint64_t>(*size);
  row.metadata_fits = blob->size() <= static_cast<std::size_t>(kMaxSealedMetadata);
  // An oversized blob is not copied. The row keeps only the flag, and the caller rejects it.
  if (row.metadata_fits) row.metadata_enc.assign(blob->begin(), blob->end());
  return row;
}

}  // namespace

// Lists acknowledged outputs of a turn from their receipts. Each receipt's sealed metadata opens
// under the original output's binding, since the receipt keeps the output's id.
StoreResult<std::vector<BinaryOutput>> SecureStore::published_binary_outputs_for_turn(
    std::string_view thread_id, std::string_view turn_id) const {
  return impl_->locked([&](Connection& c) -> StoreResult<std::vector<BinaryOutput>> {
    std::vector<ReceiptRow> rows;
    {
      auto st = c.prepare(
          "SELECT id,size_bytes,metadata_enc "
          "FROM binary_output_receipts WHERE thread_id=?1 AND turn_id=?2 ORDER BY created_at,id");
      if (!st) return st.error();
      st->bind_text(1, thread_id);
      st->bind_text(2, turn_id);
      auto collected = collect<ReceiptRow>(*st, &read_receipt_row);
      if (!collected) return collected.error();
      rows = std::move(*collected);
    }
    // Applies the same count limit as pending outputs before anything is decrypted.
    if (rows.size() > static_cast<std::size_t>(kMaxOutputs)) return StoreError::QuotaExceeded;
    std::vector<BinaryOutput> out;
    out.reserve(rows.size());
    std::uint64_t total = 0;
    for (const ReceiptRow& row : rows) {
      // A bad size or oversized metadata in any row fails the whole listing.
      if (row.size_bytes < 1 || row.size_bytes > kMaxContentBytes || !row.metadata_fits)
        return StoreError::InvalidOutput;
      total = saturating_add(total, row.size_bytes);
      if (total > kMaxTotalBytes) return StoreError::QuotaExceeded;
      // The receipt row's size is checked against the size sealed in its metadata.
      auto record = open_metadata(*this, row.metadata_enc, row.id, thread_id, turn_id, row.size_bytes);
      if (!record) return record.error();
      out.push_back(std::move(*record));
    }
    return out;
  });
}

namespace binary_outputs {

namespace {

// The text of a column as the store wrote it (an id, a thread, a turn);
// none for a value of another kind, which no sealed part is bound to.
std::optional<std::string_view> text_of(const detail::Field& f) {
  // Integers or blobs in an id column yield no text, so the row counts as holding nothing sealed.
  if (f.kind != detail::Field::Kind::Text) return std::nullopt;
  return f.text();
}

// Whether `sealed` opens bound to the output, thread and turn and `part`.
// The tag alone decides: a chunk of 256 KiB is neither copied nor
// decrypted.
detail::KeyVerdict bound_value_opens(const detail::Field& sealed, std::string_view output_id,
                                     std::string_view thread_id, std::string_view turn_id, std::string_view part,
                                     const detail::Key& key, std::string& scratch) {
  // The scratch buffer is reused from row to row, so building a binding does not allocate a new
  // string each time.
  bind_into(scratch, output_id, thread_id, turn_id, part);
  return detail::opens(key, sealed.bytes, as_bytes(scratch)) ? detail::KeyVerdict::Opens
                                                             : detail::KeyVerdict::DoesNotOpen;
}

// Columns: id, thread_id, turn_id, metadata_enc.
detail::KeyVerdict metadata_opens(detail::Fields row, const detail::Key& key, std::string& scratch) {
  // Shared by the outputs and receipts tables: both hold these columns, and both seal metadata
  // under the output's own binding.
  const auto id = text_of(row[0]);
  const auto thread = text_of(row[1]);
  const auto turn = text_of(row[2]);
  // Rows with non-text ids, a non-blob value or an oversized blob give NothingSealed rather than
  // DoesNotOpen.
  if (!id || !thread || !turn || !row[3].is_bytes() || row[3].bytes.size() > kMaxSealedMetadata)
    return detail::KeyVerdict::NothingSealed;
  return bound_value_opens(row[3], *id, *thread, *turn, kMetadataPart, key, scratch);
}

// A chunk is bound to its output's thread and turn, which its row does not
// hold: they are looked up by the output's id, once for the chunks of one
// output side by side.
class ChunkJudge {
 public:
  // Keeps a reference to the connection, which must outlive the judge.
  explicit ChunkJudge(detail::Connection& c) : c_(c) {}

  // Columns: output_id, chunk_index, content_enc.
  detail::KeyVerdict operator()(detail::Fields row, const detail::Key& key, std::string& scratch) {
    // The id must be text, and the content must be a blob within kMaxSealedChunk; otherwise
    // nothing is judged.
    const auto id = text_of(row[0]);
    if (!id || !row[2].is_bytes() || row[2].bytes.size() > static_cast<std::size_t>(kMaxSealedChunk))
      return detail::KeyVerdict::NothingSealed;
    // 24 bytes holds any 64-bit integer in decimal, sign included.
    char digits[24];
    std::string_view index;
    if (row[1].kind == detail::Field::Kind::Integer) {
      // Prints the integer index in decimal, matching the std::to_string text used when sealing.
      index = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, row[1].integer).ptr);
    } else if (auto text = text_of(row[1])) {
      index = *text;
    } else {
      return detail::KeyVerdict::NothingSealed;
    }
    // The lookup is skipped only while the id is the same and the last lookup succeeded. After a
    // failed lookup, every row triggers a fresh lookup, even with the same id.
    if (!found_ || *id != output_id_) {
      found_ = look_up(*id);
      // The id is recorded even when the lookup fails, so the cache always names the id last
      // looked up.
      output_id_.assign(*id);
    }
    // A chunk whose output row is gone, or has NULL ids, cannot be bound and is reported as
    // NothingSealed.
    if (!found_) return detail::KeyVerdict::NothingSealed;
    return bound_value_opens(row[2], *id, thread_id_, turn_id_, index, key, scratch);
  }

 private:
  // A lookup by the output's key: a few pages at most, however damaged.
  bool look_up(std::string_view id) {
    // The statement is prepared on first use and reused after that. If preparing fails, the flag
    // stays false and the next call tries again.
    if (!prepared_) {
      auto st = c_.prepare("SELECT thread_id,turn_id FROM binary_outputs WHERE id=?1");
      if (!st) return false;
      lookup_ = std::move(*st);
      prepared_ = true;
    }
    // Resetting before binding and again after the step leaves the statement idle between rows.
    lookup_.reset();
    lookup_.bind_text(1, id);
    auto row = lookup_.step();
    // A step error, no row, or a NULL thread or turn all count as not found.
    const bool found = row && *row && !lookup_.is_null(0) && !lookup_.is_null(1);
    if (found) {
      // The texts are copied into the members before the reset that follows.
      thread_id_.assign(lookup_.text_view(0));
      turn_id_.assign(lookup_.text_view(1));
    }
    lookup_.reset();
    return found;
  }

  detail::Connection& c_;
  detail::Statement lookup_;
  bool prepared_ = false;
  // True only when thread_id_ and turn_id_ hold the ids for output_id_.
  bool found_ = false;
  std::string output_id_;
  std::string thread_id_;
  std::string turn_id_;
};

}  // namespace

// Returns three samples: metadata checks for the outputs and receipts tables, and a chunk check
// for the chunks table.
std::vector<detail::KeySample> key_samples(detail::Connection& connection) {
  std::vector<detail::KeySample> out;
  for (const std::string_view table : {"binary_outputs", "binary_output_receipts"})
    out.push_back({table, {"id", "thread_id", "turn_id", "metadata_enc"}, &metadata_opens});
  // The judge sits behind a shared_ptr, so every copy of this callable shares one cache and one
  // prepared statement.
  out.push_back(
      {"binary_output_chunks",
       {"output_id", "chunk_index", "content_enc"},
       [judge = std::make_shared<ChunkJudge>(connection)](
           detail::Fields row, const detail::Key& key, std::string& scratch) { return (*judge)(row, key, scratch); }});
  return out;
}

}  // namespace binary_outputs

}  // namespace secure_store

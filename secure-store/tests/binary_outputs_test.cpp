/*
 * Tests the store's binary outputs through its public calls and through a separate raw connection
 * to the journal file. Content is sealed in chunks and checked on the way in. An identical pending
 * output is found again, quotas hold store-wide and per turn, acknowledgement turns an output into
 * a receipt, and damaged rows are refused. The fixture opens a store in a temporary directory with
 * threads t and u, turns r and r2 under t, and q under u. planted_row and plant write rows sealed
 * as the store seals them but with no chunks, so listings and quotas reach their limits without
 * writing gigabytes. Tests then compare results and raw row counts, which come back as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "binary_outputs.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/hex.hpp"

using secure_store::BinaryOutput;
using secure_store::Bytes;
using secure_store::ByteView;
using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::binary_outputs::binding;
using store_test::RawDb;
using store_test::TempDir;

namespace {

// The chunk size, the largest single content and the largest pending total, as the tests below
// check: 256 KiB, 32 MiB and 512 MiB. 128 chunks make the largest content, and 16 largest contents
// make the total.
constexpr std::uint64_t kChunk = 262144;
constexpr std::uint64_t kMaxContent = 33554432;
constexpr std::uint64_t kMaxTotal = 536870912;

// Bytes that differ from chunk to chunk, so a chunk read from the wrong place
// never compares equal by accident.
Bytes content_of(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  // The seed is spread by one multiply-add. Each byte is then the top eight bits of the state
  // after a further multiply-add step, so seeds 1 and 2 give different streams of the same length.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class T>
::testing::AssertionResult fails_with(const secure_store::StoreResult<T>& r, StoreError kind) {
  // Kinds are printed as integers, so a failure message shows both the expected and the actual
  // value.
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded, expected kind " << static_cast<int>(kind);
  if (r.error() != kind)
    return ::testing::AssertionFailure() << "kind " << static_cast<int>(r.error()) << ", expected "
                                         << static_cast<int>(kind);
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ids_of(const std::vector<BinaryOutput>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) out.push_back(o.id);
  return out;
}

class BinaryOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before its body when the store cannot be opened or the
    // fixture rows cannot be written.
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    ASSERT_TRUE(s.has_value());
    store_.emplace(std::move(*s));
    ASSERT_TRUE(store().insert_thread("t", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(store().insert_thread("u", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(store().insert_turn("r", "t", std::nullopt).has_value());
    ASSERT_TRUE(store().insert_turn("r2", "t", std::nullopt).has_value());
    ASSERT_TRUE(store().insert_turn("q", "u", std::nullopt).has_value());
  }

  SecureStore& store() { return *store_; }
  // Each call opens a separate raw connection on the store's journal file, so rows changed through
  // it are seen by the store's next read.
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }
  std::string scalar(const std::string& sql) { return raw().scalar(sql); }
  // Counts come back as text, so they compare against strings such as "0".
  std::string rows_in(const char* table) { return scalar(std::string("SELECT count(*) FROM ") + table); }

  secure_store::StoreResult<BinaryOutput> save(ByteView content, std::string_view path = "out/report.pdf",
                                               std::string_view mime = "application/pdf",
                                               std::string_view thread = "t", std::string_view turn = "r") {
    // Reorders the arguments into the store's order: thread, turn, path, MIME type, content.
    return store().save_binary_output(thread, turn, path, mime, content);
  }

  BinaryOutput saved(ByteView content, std::string_view path = "out/report.pdf", std::string_view turn = "r") {
    auto r = save(content, path, "application/pdf", "t", turn);
    // EXPECT rather than ASSERT keeps the calling test running; a failed save yields an empty
    // record whose id matches nothing.
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : BinaryOutput{};
  }

  // A row with metadata sealed exactly as the store seals it, but without
  // content: the listings and quota checks read only the rows, so planted
  // rows stand in for outputs far larger than a test should write.
  std::string planted_row(const char* table, const std::string& id, const std::string& thread,
                          const std::string& turn, std::uint64_t size, const std::string& created_at) {
    // Path and MIME type are fixed and the digest is 64 zeros. The record is sealed under its
    // metadata binding, so the store opens it. The statement is built by string concatenation, so
    // ids must contain no quote, and the sealed bytes go in as an X'...' hex literal.
    const BinaryOutput record{id, thread, turn, "planted/" + id, "application/octet-stream", size,
                              std::string(64, '0')};
    const std::string json = *zark::json::to_text(record);
    const std::string ad = binding(id, thread, turn, "metadata");
    auto sealed = store().encrypt_output(secure_store::as_bytes(json), secure_store::as_bytes(ad));
    EXPECT_TRUE(sealed.has_value());
    return std::string("INSERT INTO ") + table +
           "(id,thread_id,turn_id,size_bytes,metadata_enc,created_at) VALUES('" + id + "','" + thread + "','" +
           turn + "'," + std::to_string(size) + ",X'" + zark::to_hex(*sealed) + "','" + created_at + "');";
  }

  void plant(const char* table, const std::string& thread, const std::string& turn,
             const std::vector<std::uint64_t>& sizes, const std::string& prefix = "p") {
    // All rows go in one transaction. Ids are the prefix plus a four-digit index, for example
    // p0000 to p0249 for 250 rows. Every row gets the same old timestamp, so ties fall back to id
    // order.
    std::string sql = "BEGIN;";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%s%04zu", prefix.c_str(), i);
      sql += planted_row(table, id, thread, turn, sizes[i], "2000-01-01T00:00:00Z");
    }
    sql += "COMMIT;";
    // exec returns an empty string on success, as every raw statement here checks.
    ASSERT_EQ(raw().exec(sql), "");
  }

  // dir_ is declared before store_, so the store is destroyed first and the directory only
  // afterwards.
  TempDir dir_;
  // Held in an optional because the store is built in SetUp from the result of open_in_data_dir.
  std::optional<SecureStore> store_;
};

}  // namespace

TEST(BinaryOutputRecord, JsonFormHasSevenSnakeCaseKeysInOrder) {
  // Checks key order, snake_case names and escaping: the UTF-8 in the path is written as raw bytes
  // and only the quotes are escaped. The text must also read back to an equal record.
  const BinaryOutput record{"0190a5c2-7d1e-7abc-8def-0123456789ab", "t", "r", "dir/na\xc3\xafve \"q\".png",
                            "image/png", 5, std::string(64, 'a')};
  const auto text = zark::json::to_text(record);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"id\":\"0190a5c2-7d1e-7abc-8def-0123456789ab\",\"thread_id\":\"t\",\"turn_id\":\"r\","
            "\"relative_path\":\"dir/na\xc3\xafve \\\"q\\\".png\",\"mime_type\":\"image/png\",\"size_bytes\":5,"
            "\"sha256\":\"" +
                std::string(64, 'a') + "\"}");
  auto back = zark::json::read_text<BinaryOutput>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);

  const std::string tail = R"("mime_type":"m","size_bytes":1,"sha256":"s")";
  struct Case {
    std::string text;
    bool reads;
  };
  // Reading tolerates unknown keys, even nested ones. It refuses a missing or duplicated key, a
  // size given as a string or a negative number, a null path, and anything that is not an object.
  const Case cases[] = {
      {R"({"id":"i","thread_id":"t","turn_id":"r","relative_path":"p",)" + tail + "}", true},
      {R"({"extra":[1,{}],"id":"i","thread_id":"t","turn_id":"r","relative_path":"p",)" + tail + "}", true},
      {R"({"id":"i","thread_id":"t","turn_id":"r",)" + tail + "}", false},  // no relative_path
      {R"({"id":"i","id":"i","thread_id":"t","turn_id":"r","relative_path":"p",)" + tail + "}", false},
      {R"({"id":"i","thread_id":"t","turn_id":"r","relative_path":"p","mime_type":"m","size_bytes":"1","sha256":"s"})",
       false},
      {R"({"id":"i","thread_id":"t","turn_id":"r","relative_path":"p","mime_type":"m","size_bytes":-1,"sha256":"s"})",
       false},
      {R"({"id":"i","thread_id":"t","turn_id":"r","relative_path":null,)" + tail + "}", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zark::json::read_text<BinaryOutput>(c.text).has_value(), c.reads) << c.text;
}

TEST(BinaryOutputRecord, BindingNamesOutputThreadTurnAndPart) {
  using namespace std::string_literals;
  // The s suffix makes std::string literals that keep their embedded NULs; a plain literal would
  // end at the first one. A fixed prefix is followed by the output, thread and turn ids, each
  // ended by NUL. The part comes last with no terminator: a chunk index as decimal text, or the
  // word metadata.
  EXPECT_EQ(binding("U", "T", "R", "10"), "mirkel-output-v1\0U\0T\0R\0"s + "10");
  EXPECT_EQ(binding("out", "thread", "turn", "metadata"), "mirkel-output-v1\0out\0thread\0turn\0metadata"s);
}

TEST_F(BinaryOutputsTest, RelativePathRule) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::string nul_path("a\0b", 3);
  // The limit is 240 bytes, not characters: 238 letters plus a two-byte character are accepted at
  // 240, and 239 plus the same character are refused at 241. Dots may appear inside a segment, but
  // an empty, . or .. segment is refused. So are a leading or trailing slash, the characters : ? #
  // % and backslash, ASCII and C1 controls, DEL, and ill-formed UTF-8.
  const Case cases[] = {
      {"a", true},
      {"a/b.txt", true},
      {"..x/y", true},
      {"x../y..", true},
      {"dir/na\xc3\xafve.png", true},
      {"with space/\"quoted\".txt", true},
      {"nbsp\xc2\xa0here", true},  // U+00A0, the first character past the C1 controls
      {std::string(240, 'a'), true},
      {std::string(238, 'a') + "\xc3\xa9", true},  // 240 bytes ending in a two-byte character
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"./a", false},
      {"a/./b", false},
      {"a/..", false},
      {"../a", false},
      {"a:b", false},
      {"a?b", false},
      {"a#b", false},
      {"50%", false},
      {"a\\b", false},
      {"..\\a", false},
      {"a\tb", false},
      {"a\nb", false},
      {nul_path, false},
      {"a\x7f", false},      // DEL
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\x9f", false},  // U+009F
      {"a\xff", false},      // not UTF-8
      {"a\xc3", false},      // cut short
      {"a\xc0\xaf..", false},   // overlong "/"
      {"a\xed\xa0\x80", false},  // surrogate
      {std::string(241, 'a'), false},
      {std::string(239, 'a') + "\xc3\xa9", false},
  };
  const Bytes content = text_bytes("x");
  for (const auto& c : cases) {
    auto r = save(content, c.path);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(r->relative_path, c.path);
      // Each accepted path is a new output, since the paths differ, and it appears last in the
      // turn's listing, which is oldest first.
      auto listed = store().binary_outputs_for_turn("t", "r");
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(listed->back().relative_path, c.path);
    } else {
      EXPECT_TRUE(fails_with(r, StoreError::InvalidOutput)) << c.path;
    }
  }
  int accepted = 0;
  for (const auto& c : cases) accepted += c.accepted;
  // Every accepted path added exactly one row and every refused one added none.
  EXPECT_EQ(rows_in("binary_outputs"), std::to_string(accepted));
}

TEST_F(BinaryOutputsTest, MimeTypeRule) {
  struct Case {
    std::string mime;
    bool accepted;
  };
  // Accepted types run from 1 to 128 bytes. ! and ~, the lowest and highest visible ASCII
  // characters, both pass, while space, tab, DEL, NUL and non-ASCII bytes are refused.
  const Case cases[] = {
      {"image/png", true},
      {"x", true},
      {"!~", true},
      {std::string(128, 'm'), true},
      {"", false},
      {"image/png; charset=x", false},
      {"image/png;charset=\xc3\xa9", false},
      {"a\tb", false},
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
      {std::string(129, 'm'), false},
  };
  const Bytes content = text_bytes("x");
  for (const auto& c : cases) {
    auto r = save(content, "f.bin", c.mime);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.mime;
      EXPECT_EQ(r->mime_type, c.mime);
    } else {
      EXPECT_TRUE(fails_with(r, StoreError::InvalidOutput)) << c.mime;
    }
  }
}

TEST_F(BinaryOutputsTest, ArgumentsAreCheckedBeforeTheJournalIsRead) {
  const Bytes x = text_bytes("x");
  const Bytes empty;
  const std::string long_id(129, 'i');
  const std::string nul_id("r\0", 2);
  // Thread and turn ids must be 1 to 128 bytes with no NUL, and content must not be empty; each
  // violation is InvalidOutput.
  struct Case {
    std::string thread, turn;
    ByteView content;
    StoreError kind;
  };
  // The turns of these cases do not exist: a check that read the journal
  // first would answer NotFound.
  const Case cases[] = {
      {"", "r", x, StoreError::InvalidOutput},
      {long_id, "r", x, StoreError::InvalidOutput},
      {"t", "", x, StoreError::InvalidOutput},
      {"t", long_id, x, StoreError::InvalidOutput},
      {"t", nul_id, x, StoreError::InvalidOutput},
      {std::string("t\0", 2), "r", x, StoreError::InvalidOutput},
      {"t", "missing", empty, StoreError::InvalidOutput},
      {"t", std::string(128, 'i'), x, StoreError::NotFound},  // 128 bytes pass the check
      {"t", "q", x, StoreError::NotFound},                      // a turn of another thread
      {"t", "missing", x, StoreError::NotFound},
  };
  // Sizes rather than ids go into the message, since some ids hold NULs or are 129 bytes long.
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(save(c.content, "a.txt", "text/plain", c.thread, c.turn), c.kind))
        << c.thread.size() << "/" << c.turn.size();
  // No case wrote a row.
  EXPECT_EQ(rows_in("binary_outputs"), "0");
}

TEST_F(BinaryOutputsTest, DigestIsLowerCaseSha256AndNothingIsStoredInTheClear) {
  auto r = save(text_bytes("abc"), "secret-name.txt", "text/plain");
  ASSERT_TRUE(r.has_value());
  // The well-known SHA-256 of abc, in lower-case hex.
  EXPECT_EQ(r->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(r->size_bytes, 3u);
  EXPECT_EQ(r->thread_id, "t");
  EXPECT_EQ(r->turn_id, "r");
  // A UUIDv7 in lower-case hyphenated form.
  ASSERT_EQ(r->id.size(), 36u);
  // In the hyphenated form, index 14 is the first digit of the third group, the version digit.
  EXPECT_EQ(r->id[14], '7');
  EXPECT_EQ(r->id.find_first_not_of("0123456789abcdef-"), std::string::npos);

  RawDb db = raw();
  // Only the ids and the size are kept in clear columns.
  EXPECT_EQ(db.scalar("SELECT id||','||thread_id||','||turn_id||','||size_bytes FROM binary_outputs"),
            r->id + ",t,r,3");
  // Neither the path nor the digest appears in the sealed metadata bytes.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM binary_outputs WHERE instr(metadata_enc, CAST('secret' AS BLOB)) > 0 "
                      "OR instr(metadata_enc, CAST('ba7816bf' AS BLOB)) > 0"),
            "0");
  // Three content bytes seal to 31, that is 28 bytes of overhead, the same overhead the chunk and
  // sealing tests check.
  EXPECT_EQ(db.scalar("SELECT length(content_enc) FROM binary_output_chunks"), "31");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM binary_output_chunks WHERE instr(content_enc, CAST('abc' AS BLOB)) > 0"),
            "0");
}

TEST_F(BinaryOutputsTest, ContentIsCutInto256KiBChunksThatReadBackExactly) {
  struct Case {
    std::size_t size;
    std::uint64_t chunks;
    std::uint64_t last_chunk;
  };
  // Sizes around the chunk boundary: one byte short, exactly one chunk, and one byte over. 600000
  // needs three chunks, the last holding 600000 - 524288 = 75712 bytes.
  const Case cases[] = {
      {1, 1, 1},
      {262143, 1, 262143},
      {262144, 1, 262144},
      {262145, 2, 1},
      {600000, 3, 600000 - 2 * kChunk},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh seed and path per case mean no save is found identical to an earlier one.
    const Bytes content = content_of(c.size, seed++);
    auto out = save(content, "f" + std::to_string(c.size));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size_bytes, c.size);
    RawDb db = raw();
    const std::string where = " FROM binary_output_chunks WHERE output_id='" + out->id + "'";
    EXPECT_EQ(db.scalar("SELECT count(*)" + where), std::to_string(c.chunks));
    // Chunk indices start at 0 and leave no gap.
    EXPECT_EQ(db.scalar("SELECT group_concat(chunk_index) FROM (SELECT chunk_index" + where + " ORDER BY 1)"),
              c.chunks == 1 ? "0" : c.chunks == 2 ? "0,1" : "0,1,2");
    // The last chunk's sealed length is its content length plus 28.
    EXPECT_EQ(db.scalar("SELECT length(content_enc)" + where + " AND chunk_index=" + std::to_string(c.chunks - 1)),
              std::to_string(c.last_chunk + 28));

    Bytes joined;
    for (std::uint64_t i = 0; i < c.chunks; ++i) {
      auto chunk = store().read_binary_output_chunk("t", "r", out->id, i);
      ASSERT_TRUE(chunk.has_value()) << i;
      EXPECT_EQ(chunk->size(), i + 1 == c.chunks ? c.last_chunk : kChunk);
      joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(joined, content);
    // Indices at or past the chunk count are InvalidOutput, from the first missing index up to the
    // largest uint64.
    for (const std::uint64_t past : {c.chunks, c.chunks + 1, (std::uint64_t{1} << 46) - 1, std::uint64_t{1} << 46,
                                     std::numeric_limits<std::uint64_t>::max()})
      EXPECT_TRUE(fails_with(store().read_binary_output_chunk("t", "r", out->id, past), StoreError::InvalidOutput))
          << past;
  }
}

TEST_F(BinaryOutputsTest, ThirtyTwoMiBIsTheLargestContent) {
  const Bytes big = content_of(kMaxContent + 1, 7);
  const ByteView all(big);
  // One byte over 32 MiB is refused as a quota, not as invalid input, and leaves no row.
  EXPECT_TRUE(fails_with(save(all), StoreError::QuotaExceeded));
  EXPECT_EQ(rows_in("binary_outputs"), "0");

  auto out = save(all.first(kMaxContent));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size_bytes, kMaxContent);
  // 32 MiB is 128 full chunks, each sealed to 262144 + 28 = 262172 bytes.
  EXPECT_EQ(rows_in("binary_output_chunks"), "128");
  EXPECT_EQ(scalar("SELECT max(chunk_index) || ',' || min(length(content_enc)) || ',' || max(length(content_enc)) "
                   "FROM binary_output_chunks"),
            "127,262172,262172");
  // The first, second, middle and last chunks are compared with the matching 256 KiB slice of the
  // source.
  for (const std::uint64_t i : {0u, 1u, 64u, 127u}) {
    auto chunk = store().read_binary_output_chunk("t", "r", out->id, i);
    ASSERT_TRUE(chunk.has_value()) << i;
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), big.begin() + static_cast<std::ptrdiff_t>(i * kChunk),
                           big.begin() + static_cast<std::ptrdiff_t>((i + 1) * kChunk)))
        << i;
  }
  EXPECT_TRUE(fails_with(store().read_binary_output_chunk("t", "r", out->id, 128), StoreError::InvalidOutput));
}

TEST_F(BinaryOutputsTest, SameOutputOfTheSameTurnIsStoredOnce) {
  // 300000 bytes make two chunks, so an identical save that wrote anything would raise the chunk
  // count above 2.
  const Bytes content = content_of(300000);
  const BinaryOutput first = saved(content, "a/report.pdf");
  auto again = save(content, "a/report.pdf");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
  EXPECT_EQ(rows_in("binary_outputs"), "1");
  EXPECT_EQ(rows_in("binary_output_chunks"), "2");

  // Any difference makes a new output.
  std::vector<std::string> ids{first.id};
  // Path, MIME type, turn and content each change once against the first save; sorting and unique
  // show the five ids all differ.
  ids.push_back(saved(content, "a/other.pdf").id);
  ids.push_back(save(content, "a/report.pdf", "application/x-pdf")->id);
  ids.push_back(saved(content, "a/report.pdf", "r2").id);
  ids.push_back(saved(content_of(300000, 2), "a/report.pdf").id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(rows_in("binary_outputs"), "5");

  // Once acknowledged it is no longer pending: the same file is a new output.
  ASSERT_TRUE(*store().acknowledge_binary_output("t", "r", first.id, first.sha256));
  // After acknowledgement the first output is no longer pending, so the identical search misses it
  // and a new id is issued.
  auto after = save(content, "a/report.pdf");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->id, first.id);
}

// Each save is its own durable commit; planted rows (counted like any
// pending output) bring the store near the limit quickly.
TEST_F(BinaryOutputsTest, AtMost256PendingOutputsInTheWholeStore) {
  // 250 one-byte rows in u/q, then six saves spread over three turns, bring the store to 256
  // pending.
  plant("binary_outputs", "u", "q", std::vector<std::uint64_t>(250, 1));
  const char* turns[][2] = {{"t", "r"}, {"t", "r2"}, {"u", "q"}};
  std::vector<BinaryOutput> outputs;
  for (int i = 0; i < 6; ++i) {
    // Each turn gets two saves; t/r, for example, gets the contents "0" and "3".
    const auto& [thread, turn] = turns[i % 3];
    auto r = save(text_bytes(std::to_string(i)), "f.txt", "text/plain", thread, turn);
    ASSERT_TRUE(r.has_value()) << i;
    outputs.push_back(*r);
  }
  EXPECT_EQ(rows_in("binary_outputs"), "256");
  for (const auto& [thread, turn] : turns)
    EXPECT_TRUE(fails_with(save(text_bytes("new"), "f.txt", "text/plain", thread, turn), StoreError::QuotaExceeded));
  // The identical search comes first: its own turn's copy is still returned.
  auto same = save(text_bytes("0"), "f.txt", "text/plain", "t", "r");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->id, outputs[0].id);
  // Not in another turn, where it would be a new output.
  EXPECT_TRUE(fails_with(save(text_bytes("0"), "f.txt", "text/plain", "u", "q"), StoreError::QuotaExceeded));
  EXPECT_EQ(rows_in("binary_outputs"), "256");

  // Acknowledging outputs[2], content "2" in u/q, frees one slot store-wide, which a save in
  // another turn can take; the next save is refused again.
  ASSERT_TRUE(*store().acknowledge_binary_output("u", "q", outputs[2].id, outputs[2].sha256));
  EXPECT_TRUE(save(text_bytes("new"), "f.txt", "text/plain", "t", "r").has_value());
  EXPECT_TRUE(fails_with(save(text_bytes("newer"), "f.txt", "text/plain", "t", "r"), StoreError::QuotaExceeded));
}

// Filling 512 MiB for real would take seconds and half a gigabyte of disk.
// The limit is checked from the sizes recorded in the pending rows, before
// anything is sealed, so rows planted with large sizes (in another thread,
// where the identical search never opens them) bring the store to the edge.
TEST_F(BinaryOutputsTest, PendingBytesOfTheWholeStoreStayWithin512MiB) {
  // Fifteen 32 MiB rows plus one of 32 MiB - 10, all in u/q, leave exactly 10 bytes of room.
  std::vector<std::uint64_t> sizes(15, kMaxContent);
  sizes.push_back(kMaxContent - 10);  // 512 MiB - 10 in all
  plant("binary_outputs", "u", "q", sizes);

  // 11 bytes would pass the total by one; 10 bytes land exactly on 512 MiB and are accepted, so
  // the limit is inclusive.
  EXPECT_TRUE(fails_with(save(content_of(11)), StoreError::QuotaExceeded));
  EXPECT_TRUE(save(content_of(10)).has_value());  // exactly 512 MiB
  EXPECT_TRUE(fails_with(save(content_of(1, 3), "g.bin"), StoreError::QuotaExceeded));
  // 16 planted rows plus the one accepted save.
  EXPECT_EQ(rows_in("binary_outputs"), "17");

  // A recorded size near the top of 64 bits: the addition saturates rather
  // than wrapping round to a small number.
  ASSERT_EQ(raw().exec("DELETE FROM binary_outputs"), "");
  plant("binary_outputs", "u", "q", {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())});
  EXPECT_TRUE(fails_with(save(content_of(1)), StoreError::QuotaExceeded));

  // Sizes that are not non-negative integers are a damaged journal.
  for (const char* bad : {"-1", "'abc'", "1.5"}) {
    // The update hits the only row left, the planted one, and each bad value makes the next save
    // fail as a database error.
    ASSERT_EQ(raw().exec(std::string("UPDATE binary_outputs SET size_bytes=") + bad), "");
    EXPECT_TRUE(fails_with(save(content_of(1)), StoreError::Database)) << bad;
  }
}

TEST_F(BinaryOutputsTest, SealedPartsOpenOnlyWhereTheyWereStored) {
  const Bytes other_content = content_of(100, 9);
  // other sits in turn r2 with a single chunk; several cases copy its sealed parts into the
  // victim.
  const BinaryOutput other = saved(other_content, "other.bin", "r2");

  using Mutation = std::function<std::string(const BinaryOutput& victim)>;
  struct Case {
    const char* name;
    Mutation sql;
    std::uint64_t read_chunk;
    StoreError kind;
  };
  // Seals plain text under the given binding with the store's own key, giving hex ready for an
  // X'...' literal.
  auto seal = [&](std::string_view plain, const std::string& ad) {
    return zark::to_hex(*store().encrypt_output(secure_store::as_bytes(plain), secure_store::as_bytes(ad)));
  };
  const std::string chunks = "UPDATE binary_output_chunks SET content_enc=";
  const std::string outputs = "UPDATE binary_outputs SET ";
  // Parts moved between indices or outputs fail to open, because each part's binding names its
  // output and index. Parts that open but hold the wrong contents are InvalidOutput. Over-long
  // blobs, sizes that are not non-negative integers, and a missing chunk row are Database errors.
  const Case cases[] = {
      {"chunk moved to another index",
       [&](const BinaryOutput& v) {
         return chunks + "(SELECT content_enc FROM binary_output_chunks WHERE output_id='" + v.id +
                "' AND chunk_index=1) WHERE output_id='" + v.id + "' AND chunk_index=0";
       },
       0, StoreError::Decrypt},
      {"chunk of another output",
       [&](const BinaryOutput& v) {
         return chunks + "(SELECT content_enc FROM binary_output_chunks WHERE output_id='" + other.id +
                "') WHERE output_id='" + v.id + "' AND chunk_index=1";
       },
       1, StoreError::Decrypt},
      {"metadata of another output",
       [&](const BinaryOutput& v) {
         return outputs + "metadata_enc=(SELECT metadata_enc FROM binary_outputs WHERE id='" + other.id +
                "') WHERE id='" + v.id + "'";
       },
       0, StoreError::Decrypt},
      {"metadata too short to hold a tag",
       [&](const BinaryOutput& v) { return outputs + "metadata_enc=X'00' WHERE id='" + v.id + "'"; }, 0,
       StoreError::Decrypt},
      {"metadata over 4096 sealed bytes",
       [&](const BinaryOutput& v) { return outputs + "metadata_enc=zeroblob(4097) WHERE id='" + v.id + "'"; }, 0,
       StoreError::Database},
      {"metadata that is not the record",
       [&](const BinaryOutput& v) {
         return outputs + "metadata_enc=X'" + seal("not json", binding(v.id, "t", "r", "metadata")) + "' WHERE id='" +
                v.id + "'";
       },
       0, StoreError::InvalidOutput},
      {"metadata naming another turn",
       [&](const BinaryOutput& v) {
         BinaryOutput moved = v;
         moved.turn_id = "r2";
         // Sealed correctly for this output, so it opens, yet the record names r2 while the row
         // lives under r.
         return outputs + "metadata_enc=X'" + seal(*zark::json::to_text(moved), binding(v.id, "t", "r", "metadata")) +
                "' WHERE id='" + v.id + "'";
       },
       0, StoreError::InvalidOutput},
      {"row size differs from the record",
       [&](const BinaryOutput& v) { return outputs + "size_bytes=size_bytes+1 WHERE id='" + v.id + "'"; }, 0,
       StoreError::InvalidOutput},
      {"row size zero", [&](const BinaryOutput& v) { return outputs + "size_bytes=0 WHERE id='" + v.id + "'"; }, 0,
       StoreError::InvalidOutput},
      {"row size over 32 MiB",
       [&](const BinaryOutput& v) { return outputs + "size_bytes=33554433 WHERE id='" + v.id + "'"; }, 0,
       StoreError::InvalidOutput},
      {"row size negative",
       [&](const BinaryOutput& v) { return outputs + "size_bytes=-1 WHERE id='" + v.id + "'"; }, 0,
       StoreError::Database},
      {"row size not a number",
       [&](const BinaryOutput& v) { return outputs + "size_bytes='many' WHERE id='" + v.id + "'"; }, 0,
       StoreError::Database},
      {"chunk row missing",
       [&](const BinaryOutput& v) {
         return "DELETE FROM binary_output_chunks WHERE output_id='" + v.id + "' AND chunk_index=1";
       },
       1, StoreError::Database},
      {"chunk over 262172 sealed bytes",
       [&](const BinaryOutput& v) {
         return chunks + "zeroblob(262173) WHERE output_id='" + v.id + "' AND chunk_index=0";
       },
       0, StoreError::Database},
      {"chunk of the largest size but not sealed",
       [&](const BinaryOutput& v) {
         return chunks + "zeroblob(262172) WHERE output_id='" + v.id + "' AND chunk_index=0";
       },
       0, StoreError::Decrypt},
      {"chunk of the wrong length under its own binding",
       [&](const BinaryOutput& v) {
         // Sealed under index 1's own binding, so it opens, but it holds ten bytes where the
         // output's size leaves one.
         return chunks + "X'" + seal("ten bytes!", binding(v.id, "t", "r", "1")) + "' WHERE output_id='" + v.id +
                "' AND chunk_index=1";
       },
       1, StoreError::InvalidOutput},
  };
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two chunks: a full one and one byte.
    const BinaryOutput victim = saved(content_of(kChunk + 1, seed++), std::string("v/") + c.name);
    // Each case damages a fresh victim under its own path, so no case sees another's damage.
    ASSERT_EQ(raw().exec(c.sql(victim)), "");
    EXPECT_TRUE(fails_with(store().read_binary_output_chunk("t", "r", victim.id, c.read_chunk), c.kind));
    // Chunk damage is found only by reading that chunk; damage to the row
    // fails everything that reads the record.
    if (std::string_view(c.name).starts_with("chunk")) {
      // 1 - read_chunk names the undamaged chunk, 0 or 1.
      EXPECT_TRUE(store().read_binary_output_chunk("t", "r", victim.id, 1 - c.read_chunk).has_value());
      EXPECT_TRUE(store().binary_outputs_for_turn("t", "r").has_value());
    } else {
      EXPECT_TRUE(fails_with(store().binary_outputs_for_turn("t", "r"), c.kind));
      EXPECT_TRUE(fails_with(store().binary_outputs_for_thread("t"), c.kind));
      EXPECT_TRUE(fails_with(store().acknowledge_binary_output("t", "r", victim.id, victim.sha256), c.kind));
      // The identical search opens every pending output of the turn.
      EXPECT_TRUE(fails_with(save(content_of(5), "new.bin"), c.kind));
      // The failed save wrote no row: the victim is still the only pending output of r.
      EXPECT_EQ(scalar("SELECT count(*) FROM binary_outputs WHERE turn_id='r'"), "1");
      // Other turns are not affected.
      EXPECT_TRUE(store().binary_outputs_for_turn("t", "r2").has_value());
    }
    // SQLite enforces foreign keys per connection, so this raw connection turns them on before
    // removing the victim, and the delete applies the journal's foreign-key actions.
    ASSERT_EQ(raw().exec("PRAGMA foreign_keys=ON; DELETE FROM binary_outputs WHERE id='" + victim.id + "'"), "");
  }
  // other's content is unchanged after every case.
  auto chunk = store().read_binary_output_chunk("t", "r2", other.id, 0);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, other_content);
}

TEST_F(BinaryOutputsTest, AFailureWhileStoringLeavesNoRows) {
  // The last of three chunks is refused after the row and two chunks went in.
  ASSERT_EQ(raw().exec("CREATE TRIGGER fail_chunk BEFORE INSERT ON binary_output_chunks WHEN NEW.chunk_index = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'injected'); END;"),
            "");
  // 600000 bytes need three chunks, so the trigger fires on the last one.
  const Bytes content = content_of(600000);
  EXPECT_TRUE(fails_with(save(content), StoreError::Database));
  // The output row and the first two chunks were undone with it, so the whole save is one
  // transaction.
  EXPECT_EQ(rows_in("binary_outputs"), "0");
  EXPECT_EQ(rows_in("binary_output_chunks"), "0");
  auto listed = store().binary_outputs_for_turn("t", "r");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  ASSERT_EQ(raw().exec("DROP TRIGGER fail_chunk"), "");
  // With the trigger dropped, the same content saves and writes all three chunks.
  auto out = save(content);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(rows_in("binary_output_chunks"), "3");
}

TEST_F(BinaryOutputsTest, AcknowledgingTurnsTheOutputIntoAReceipt) {
  const Bytes content = content_of(kChunk + 1);
  const BinaryOutput out = saved(content);
  const BinaryOutput kept = saved(content_of(10), "kept.txt");
  // Kept as hex to compare with the receipt later.
  const std::string sealed_metadata = scalar("SELECT hex(metadata_enc) FROM binary_outputs WHERE id='" + out.id + "'");

  std::string upper = out.sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
  // Guards against a digest with no hex letters, which upper case would leave unchanged.
  ASSERT_NE(upper, out.sha256);
  std::string other_digest = out.sha256;
  // Swapping the first character between 0 and 1 always gives a different digest.
  other_digest[0] = other_digest[0] == '0' ? '1' : '0';
  // Digests are compared exactly: case, a single character, emptiness and a trailing space all
  // fail as InvalidOutput. None of them writes a receipt, and the chunks stay readable.
  for (const std::string& wrong : {upper, other_digest, std::string(), out.sha256 + " "}) {
    EXPECT_TRUE(fails_with(store().acknowledge_binary_output("t", "r", out.id, wrong), StoreError::InvalidOutput));
    EXPECT_EQ(rows_in("binary_output_receipts"), "0");
    auto chunk = store().read_binary_output_chunk("t", "r", out.id, 1);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->size(), 1u);
  }
  // The ids must all match; a wrong one answers false and changes nothing.
  EXPECT_FALSE(*store().acknowledge_binary_output("t", "r2", out.id, out.sha256));
  EXPECT_FALSE(*store().acknowledge_binary_output("u", "r", out.id, out.sha256));
  EXPECT_FALSE(*store().acknowledge_binary_output("t", "r", "no-such-output", out.sha256));
  EXPECT_EQ(rows_in("binary_output_receipts"), "0");

  auto first = store().acknowledge_binary_output("t", "r", out.id, out.sha256);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  const std::string receipt = scalar("SELECT created_at FROM binary_output_receipts WHERE id='" + out.id + "'");
  // A second acknowledgement answers false and keeps the first receipt's time.
  auto second = store().acknowledge_binary_output("t", "r", out.id, out.sha256);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(rows_in("binary_output_receipts"), "1");
  EXPECT_EQ(scalar("SELECT created_at FROM binary_output_receipts WHERE id='" + out.id + "'"), receipt);

  // The receipt keeps the sealed metadata unchanged and no content.
  EXPECT_EQ(scalar("SELECT hex(metadata_enc) || ',' || size_bytes || ',' || thread_id || ',' || turn_id "
                   "FROM binary_output_receipts"),
            sealed_metadata + "," + std::to_string(kChunk + 1) + ",t,r");
  // The content chunks are gone, so a read answers NotFound.
  EXPECT_EQ(scalar("SELECT count(*) FROM binary_output_chunks WHERE output_id='" + out.id + "'"), "0");
  EXPECT_TRUE(fails_with(store().read_binary_output_chunk("t", "r", out.id, 0), StoreError::NotFound));
  EXPECT_EQ(ids_of(*store().binary_outputs_for_turn("t", "r")), std::vector<std::string>{kept.id});
  auto published = store().published_binary_outputs_for_turn("t", "r");
  ASSERT_TRUE(published.has_value());
  ASSERT_EQ(published->size(), 1u);
  // The published record is the whole original record, opened from the receipt.
  EXPECT_EQ(published->front(), out);
  EXPECT_TRUE(store().published_binary_outputs_for_turn("t", "r2")->empty());

  // Outputs and receipts go with their thread.
  ASSERT_TRUE(*store().delete_thread("t"));
  // Each count is the text "0", so the three concatenate to "000".
  EXPECT_EQ(rows_in("binary_outputs") + rows_in("binary_output_chunks") + rows_in("binary_output_receipts"), "000");
}

TEST_F(BinaryOutputsTest, ChunksAreReadOnlyUnderTheirOwnIds) {
  const BinaryOutput out = saved(content_of(10));
  EXPECT_TRUE(store().read_binary_output_chunk("t", "r", out.id, 0).has_value());
  // The last tuple's id is a std::string so that every tuple has the same type and the braced list
  // deduces. The others pair the id with the wrong turn or thread.
  for (const auto& [thread, turn, id] : {std::tuple{"t", "r2", out.id}, std::tuple{"u", "r", out.id},
                                         std::tuple{"u", "q", out.id}, std::tuple{"t", "r", std::string("x")}})
    EXPECT_TRUE(fails_with(store().read_binary_output_chunk(thread, turn, id, 0), StoreError::NotFound));
}

TEST_F(BinaryOutputsTest, ReceiptsOfOneTurnStayWithin256And512MiB) {
  // Receipts are counted from their rows only; planted ones stand in for
  // outputs acknowledged earlier.
  plant("binary_output_receipts", "t", "r", std::vector<std::uint64_t>(256, 1));
  // With 256 receipts already in t/r, saving a new pending output still works, but acknowledging
  // it is refused; the output stays pending and readable.
  const BinaryOutput blocked = saved(content_of(10));
  EXPECT_TRUE(fails_with(store().acknowledge_binary_output("t", "r", blocked.id, blocked.sha256),
                         StoreError::QuotaExceeded));
  EXPECT_EQ(ids_of(*store().binary_outputs_for_turn("t", "r")), std::vector<std::string>{blocked.id});
  EXPECT_TRUE(store().read_binary_output_chunk("t", "r", blocked.id, 0).has_value());

  // Per turn: another turn of the same thread has room.
  std::vector<std::uint64_t> sizes(15, kMaxContent);
  sizes.push_back(kMaxContent - 10);
  // These receipts in r2 total 16 × 32 MiB - 10 bytes. The prefix big keeps their ids apart from
  // the p rows already in the same table.
  plant("binary_output_receipts", "t", "r2", sizes, "big");
  const BinaryOutput too_big = saved(content_of(11), "a", "r2");
  const BinaryOutput fits = saved(content_of(10), "b", "r2");
  // 11 bytes would exceed 512 MiB; the 10-byte output reaches it exactly and is accepted.
  EXPECT_TRUE(fails_with(store().acknowledge_binary_output("t", "r2", too_big.id, too_big.sha256),
                         StoreError::QuotaExceeded));
  EXPECT_TRUE(*store().acknowledge_binary_output("t", "r2", fits.id, fits.sha256));
  EXPECT_EQ(scalar("SELECT sum(size_bytes) FROM binary_output_receipts WHERE turn_id='r2'"), std::to_string(kMaxTotal));
  // Once the turn is at the limit, the 11-byte output stays refused and pending.
  EXPECT_TRUE(fails_with(store().acknowledge_binary_output("t", "r2", too_big.id, too_big.sha256),
                         StoreError::QuotaExceeded));
  EXPECT_EQ(ids_of(*store().binary_outputs_for_turn("t", "r2")), std::vector<std::string>{too_big.id});
}

TEST_F(BinaryOutputsTest, PendingListingsAreOldestFirstAndBounded) {
  std::vector<std::string> in_t;
  std::uint32_t seed = 1;
  // Turns alternate r, r2, r, r2, then one more save goes to r. Each content differs, so no save
  // is found identical.
  for (const char* turn : {"r", "r2", "r", "r2"}) in_t.push_back(saved(content_of(5, seed++), "f", turn).id);
  const std::string other_thread = save(content_of(7), "h", "text/plain", "u", "q")->id;
  in_t.push_back(saved(content_of(6), "g").id);

  // The thread listing keeps save order across turns.
  EXPECT_EQ(ids_of(*store().binary_outputs_for_thread("t")), in_t);
  EXPECT_EQ(ids_of(*store().binary_outputs_for_turn("t", "r")),
            (std::vector<std::string>{in_t[0], in_t[2], in_t[4]}));
  EXPECT_EQ(ids_of(*store().binary_outputs_for_thread("u")), std::vector<std::string>{other_thread});
  EXPECT_TRUE(store().binary_outputs_for_thread("nobody")->empty());
  // A turn id paired with the wrong thread lists nothing.
  EXPECT_TRUE(store().binary_outputs_for_turn("u", "r")->empty());

  // Ties on time go by id; older rows come first whatever their id.
  ASSERT_EQ(raw().exec(planted_row("binary_outputs", "zz", "t", "r", 1, "2000-01-01T00:00:00Z") +
                       planted_row("binary_outputs", "b", "t", "r", 1, "2000-01-01T00:00:01Z") +
                       planted_row("binary_outputs", "a", "t", "r", 1, "2000-01-01T00:00:01Z")),
            "");
  // The planted rows are dated 2000, older than any saved one, so they lead the listing: zz first
  // by time, then a before b on the id tie.
  auto listed = ids_of(*store().binary_outputs_for_turn("t", "r"));
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(listed.begin(), listed.begin() + 3)), (std::vector<std::string>{"zz", "a", "b"}));
}

// The store-wide quota keeps saves below these bounds; planted rows show what
// the listings do with a journal that holds more.
TEST_F(BinaryOutputsTest, PendingListingsRefuseOrCutWhatIsTooMuch) {
  // 257 one-byte pending rows in one turn, one more than the limit.
  plant("binary_outputs", "u", "q", std::vector<std::uint64_t>(257, 1));
  // The turn listing refuses outright, while the thread listing returns the first 256 in id order.
  EXPECT_TRUE(fails_with(store().binary_outputs_for_turn("u", "q"), StoreError::QuotaExceeded));
  auto first = store().binary_outputs_for_thread("u");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 256u);
  EXPECT_EQ(first->front().id, "p0000");
  EXPECT_EQ(first->back().id, "p0255");

  ASSERT_EQ(raw().exec("DELETE FROM binary_outputs"), "");
  std::vector<std::uint64_t> sizes(15, kMaxContent);
  sizes.push_back(kMaxContent);  // exactly 512 MiB
  plant("binary_outputs", "u", "q", sizes);
  // 16 rows of 32 MiB sum to exactly 512 MiB and are listed; one more byte, planted as x0000,
  // makes the turn listing refuse.
  EXPECT_EQ(store().binary_outputs_for_turn("u", "q")->size(), 16u);
  plant("binary_outputs", "u", "q", {1}, "x");
  EXPECT_TRUE(fails_with(store().binary_outputs_for_turn("u", "q"), StoreError::QuotaExceeded));
  EXPECT_EQ(store().binary_outputs_for_thread("u")->size(), 17u);  // takes no sum
}

TEST_F(BinaryOutputsTest, PublishedListingIsInAcknowledgementOrderAndChecked) {
  std::vector<BinaryOutput> outs;
  for (int i = 0; i < 3; ++i) outs.push_back(saved(content_of(5, i + 1), "f" + std::to_string(i)));
  // Acknowledged in the order 2, 0, 1, which the published listing keeps instead of save order.
  for (const int i : {2, 0, 1}) ASSERT_TRUE(*store().acknowledge_binary_output("t", "r", outs[i].id, outs[i].sha256));
  EXPECT_EQ(*store().published_binary_outputs_for_turn("t", "r"),
            (std::vector<BinaryOutput>{outs[2], outs[0], outs[1]}));

  struct Case {
    const char* name;
    std::string sql;
    StoreError kind;
  };
  const std::string update = "UPDATE binary_output_receipts SET ";
  const std::string victim = " WHERE id='" + outs[0].id + "'";
  // Here metadata over 4096 bytes is InvalidOutput, where the pending case gave Database. Sizes
  // that are not non-negative integers, and metadata stored as text, are Database.
  const Case cases[] = {
      {"metadata of another receipt",
       update + "metadata_enc=(SELECT metadata_enc FROM binary_output_receipts WHERE id='" + outs[1].id + "')" + victim,
       StoreError::Decrypt},
      {"metadata of 12 bytes", update + "metadata_enc=zeroblob(12)" + victim, StoreError::Decrypt},
      {"metadata over 4096 bytes", update + "metadata_enc=zeroblob(4097)" + victim, StoreError::InvalidOutput},
      {"size differs from the record", update + "size_bytes=6" + victim, StoreError::InvalidOutput},
      {"size zero", update + "size_bytes=0" + victim, StoreError::InvalidOutput},
      {"size negative", update + "size_bytes=-5" + victim, StoreError::Database},
      {"size not a number", update + "size_bytes='five'" + victim, StoreError::Database},
      {"metadata not a blob", update + "metadata_enc='text'" + victim, StoreError::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // quote() yields SQL literals, an integer and an X'...' blob, that can be pasted back to
    // restore the row. The integer holds no comma, so the first comma splits the two.
    const std::string saved_row =
        scalar("SELECT quote(size_bytes) || ',' || quote(metadata_enc) FROM binary_output_receipts" + victim);
    ASSERT_EQ(raw().exec(c.sql), "");
    EXPECT_TRUE(fails_with(store().published_binary_outputs_for_turn("t", "r"), c.kind));
    const auto comma = saved_row.find(',');
    ASSERT_EQ(raw().exec(update + "size_bytes=" + saved_row.substr(0, comma) +
                         ",metadata_enc=" + saved_row.substr(comma + 1) + victim),
              "");
    // Once the row is restored the listing opens again, so each case sees only its own damage.
    ASSERT_TRUE(store().published_binary_outputs_for_turn("t", "r").has_value());
  }

  // Too many receipts, or too many bytes, fail the whole listing.
  plant("binary_output_receipts", "t", "r2", std::vector<std::uint64_t>(257, 1));
  // 257 receipts in r2 fail the whole published listing.
  EXPECT_TRUE(fails_with(store().published_binary_outputs_for_turn("t", "r2"), StoreError::QuotaExceeded));
  ASSERT_EQ(raw().exec("DELETE FROM binary_output_receipts WHERE turn_id='r2'"), "");
  plant("binary_output_receipts", "t", "r2", std::vector<std::uint64_t>(16, kMaxContent));
  // Exactly 512 MiB across 16 receipts still lists; one extra byte makes it refuse.
  EXPECT_EQ(store().published_binary_outputs_for_turn("t", "r2")->size(), 16u);
  plant("binary_output_receipts", "t", "r2", {1}, "x");
  EXPECT_TRUE(fails_with(store().published_binary_outputs_for_turn("t", "r2"), StoreError::QuotaExceeded));
}

TEST_F(BinaryOutputsTest, SealingWithAssociatedDataNeedsTheSameBytes) {
  const Bytes plain = text_bytes("payload");
  const std::string ad = binding("o", "t", "r", "0");
  auto sealed = store().encrypt_output(plain, secure_store::as_bytes(ad));
  ASSERT_TRUE(sealed.has_value());
  // Sealing adds 28 bytes: 7 bytes of payload seal to 35.
  EXPECT_EQ(sealed->size(), plain.size() + 28);
  EXPECT_EQ(*store().decrypt_output(*sealed, secure_store::as_bytes(ad)), plain);
  // A binding with a different part, turn or output, or no binding at all, fails to open.
  for (const std::string& other :
       {binding("o", "t", "r", "1"), binding("o", "t", "r2", "0"), binding("o2", "t", "r", "0"), std::string()})
    EXPECT_TRUE(fails_with(store().decrypt_output(*sealed, secure_store::as_bytes(other)), StoreError::Decrypt));
  // Without associated data it does not open as a plain journal value either.
  EXPECT_TRUE(fails_with(store().decrypt(*sealed), StoreError::Decrypt));
  // The first 12 bytes alone do not open either.
  EXPECT_TRUE(fails_with(store().decrypt_output(ByteView(*sealed).first(12), secure_store::as_bytes(ad)),
                         StoreError::Decrypt));
}

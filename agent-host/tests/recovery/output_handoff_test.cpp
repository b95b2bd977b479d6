/*
 * Tests output handoff, which captures a file from a task folder into the secure store as a
 * pending output of a thread and turn, then serves output.list, output.read and output.ack
 * commands for it. The fixture makes a temporary directory holding a task folder and pins a
 * grant-root identity for that folder. It opens a secure store under data and inserts thread "th"
 * with turn "tu", which every capture and command here refers to. Scope problems of any kind come
 * back as one identical INVALID_ENVELOPE validation error. Storage failures other than NotFound
 * and InvalidOutput become a retryable OUTPUT_UNAVAILABLE error.
 */
#include "output_handoff.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "recovery.hpp"

namespace fs = std::filesystem;
namespace zc = zark::commands;
using secure_store::StoreError;

namespace {

// Creates any missing parent folders and truncates, so writing to an existing path replaces its
// content instead of extending it.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Compares the whole error, including its non-retryable flag and message, so a refusal from a
// different cause with other fields set would not match.
bool is_scope_refusal(const zark::ZarkError& e) {
  return e == zark::ZarkError::make("INVALID_ENVELOPE", zark::ErrorCategory::Validation, false,
                                    "output scope is unavailable");
}

class OutputHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "handoff-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; canonical then resolves any links in the temporary
    // path so later path comparisons see one spelling.
    dir_ = fs::canonical(::mkdtemp(t.data()));
    task_ = dir_ / "task";
    fs::create_directories(task_);
    // The identity is pinned once per test; capture receives it and compares the task folder
    // against it.
    identity_ = result_snapshot::grant_root_identity(task_);
    auto key = secure_store::MasterKey::from_hex(std::string(64, '5'));
    ASSERT_TRUE(key.has_value());
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_ / "data", *key);
    ASSERT_TRUE(opened.has_value());
    // The store lives in an optional so TearDown can close it before the directory holding its
    // data is removed.
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(store_->insert_thread("th", std::nullopt, std::nullopt));
    ASSERT_TRUE(store_->insert_turn("tu", "th", std::nullopt));
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The turn defaults to "tu"; CaptureRefusals passes a turn the thread does not hold.
  output_handoff::CaptureResult capture(const std::string& rel, std::string turn = "tu") {
    return output_handoff::capture(*store_, task_, identity_, zc::OutputCapture{"th", std::move(turn), rel});
  }
  // The session defaults to "s-1"; the cloud desktop test passes an empty session id to show that
  // cloud handling depends on it.
  static zark::EnvelopeHeader header(std::optional<std::string> thread, std::optional<std::string> turn,
                                     std::string session = "s-1") {
    auto h = zark::EnvelopeHeader::make(zark::MessageKind::Command, "output.list", std::move(session));
    h.thread_id = std::move(thread);
    h.turn_id = std::move(turn);
    return h;
  }
  output_handoff::HandleResult handle(const zark::EnvelopeHeader& h, zc::CommandPayload p, bool cloud = false) {
    return output_handoff::handle(*store_, h, std::move(p), cloud);
  }

  fs::path dir_;
  fs::path task_;
  std::optional<result_snapshot::GrantRootIdentity> identity_;
  std::optional<secure_store::SecureStore> store_;
};

TEST_F(OutputHandoff, CaptureListReadAck) {
  write_file(task_ / "sub" / "r.pdf", "0123456789");
  // The path is relative to the task folder; the record keeps it as given and derives the mime
  // type, size and SHA-256 from the file.
  const auto saved = capture("sub/r.pdf");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->thread_id, "th");
  EXPECT_EQ(saved->turn_id, "tu");
  EXPECT_EQ(saved->relative_path, "sub/r.pdf");
  EXPECT_EQ(saved->mime_type, "application/pdf");
  EXPECT_EQ(saved->size_bytes, 10u);
  EXPECT_EQ(saved->sha256, recovery::sha256_hex("0123456789"));
  // The identical file of the same turn is the same output.
  const auto again = capture("sub/r.pdf");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *saved);
  // The cloud variant takes the same inputs and, for this file, yields a record equal to the plain
  // capture's.
  const auto cloud = output_handoff::capture_cloud(*store_, task_, identity_, zc::OutputCapture{"th", "tu", "sub/r.pdf"});
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(*cloud, *saved);

  // "output.list" names the thread only.
  const auto refused = handle(header("th", "tu"), zc::CommandPayload{zc::OutputList{"th"}});
  // A list command whose envelope also carries a turn is refused, even though thread and turn are
  // valid.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_scope_refusal(refused.error()));
  const auto listed = handle(header("th", std::nullopt), zc::CommandPayload{zc::OutputList{"th"}});
  ASSERT_TRUE(listed.has_value());
  const auto& list = std::get<zc::ResponsePayload::OutputList>(listed->value);
  // Outputs are served in chunks of 262144 bytes (256 KiB), so the 10-byte file fits entirely in
  // chunk 0 and chunk 1 lies past the end.
  EXPECT_EQ(list.chunk_bytes, 262144u);
  ASSERT_EQ(list.outputs.size(), 1u);
  EXPECT_EQ(list.outputs[0], *saved);

  const auto chunk = handle(header("th", "tu"), zc::CommandPayload{zc::OutputRead{"th", "tu", saved->output_id, 0}});
  ASSERT_TRUE(chunk.has_value());
  const auto& read = std::get<zc::ResponsePayload::OutputRead>(chunk->value);
  EXPECT_EQ(read.output_id, saved->output_id);
  EXPECT_EQ(read.chunk_index, 0u);
  // Chunks are sent as lowercase hex: the ASCII digits 0 to 9 are bytes 0x30 to 0x39.
  EXPECT_EQ(read.hex, "30313233343536373839");
  const auto past = handle(header("th", "tu"), zc::CommandPayload{zc::OutputRead{"th", "tu", saved->output_id, 1}});
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(is_scope_refusal(past.error()));

  const auto ack = [&](const std::string& digest) {
    return handle(header("th", "tu"), zc::CommandPayload{zc::OutputAck{"th", "tu", saved->output_id, digest}});
  };
  // A well-formed digest that does not match the stored SHA-256 is refused like any other scope
  // problem.
  const auto wrong = ack(std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(is_scope_refusal(wrong.error()));
  // The first matching ack reports acknowledged true; a second ack of the same output still
  // succeeds but reports false.
  for (bool expected : {true, false}) {
    const auto r = ack(saved->sha256);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<zc::ResponsePayload::OutputAck>(r->value),
              (zc::ResponsePayload::OutputAck{saved->output_id, expected}));
  }
  // Once acknowledged, the output no longer appears in the thread's list, so the list holds only
  // pending outputs.
  const auto after = handle(header("th", std::nullopt), zc::CommandPayload{zc::OutputList{"th"}});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::get<zc::ResponsePayload::OutputList>(after->value).outputs.empty());
}

TEST_F(OutputHandoff, ScopeChecks) {
  // Thread ids of up to 128 characters are accepted and 129 are refused; empty or absent ids, and
  // an envelope thread that differs from the payload's, are refused too.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  EXPECT_TRUE(handle(header(id128, std::nullopt), zc::CommandPayload{zc::OutputList{id128}}));
  EXPECT_FALSE(handle(header(id129, std::nullopt), zc::CommandPayload{zc::OutputList{id129}}));
  EXPECT_FALSE(handle(header("", std::nullopt), zc::CommandPayload{zc::OutputList{""}}));
  EXPECT_FALSE(handle(header(std::nullopt, std::nullopt), zc::CommandPayload{zc::OutputList{"th"}}));
  EXPECT_FALSE(handle(header("other", std::nullopt), zc::CommandPayload{zc::OutputList{"th"}}));

  // Read and ack need the turn in the envelope as well; an unknown output is
  // the store's NotFound, which is the same refusal.
  const zc::CommandPayload read{zc::OutputRead{"th", "tu", "missing", 0}};
  const zc::CommandPayload ack{zc::OutputAck{"th", "tu", "missing", std::string(64, 'a')}};
  // Every header below is wrong for read and ack: turn absent, a different turn, thread absent, or
  // a 129-character turn.
  for (const auto& p : {read, ack}) {
    for (const auto& h : {header("th", std::nullopt), header("th", "other"), header(std::nullopt, "tu"),
                          header("th", std::string(129, 'u'))}) {
      const auto r = handle(h, p);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(is_scope_refusal(r.error()));
    }
  }
  const auto unknown = handle(header("th", "tu"), read);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(is_scope_refusal(unknown.error()));
  // Acknowledging an output that is not pending is not an error.
  const auto not_pending = handle(header("th", "tu"), ack);
  ASSERT_TRUE(not_pending.has_value());
  EXPECT_FALSE(std::get<zc::ResponsePayload::OutputAck>(not_pending->value).acknowledged);

  // Other commands are not served here.
  const auto other = handle(header("th", "tu"), zc::CommandPayload{zc::OutputCapture{"th", "tu", "r.pdf"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(is_scope_refusal(other.error()));
}

TEST_F(OutputHandoff, CloudDesktopNeedsASessionId) {
  write_file(task_ / "r.png", "png");
  const auto saved = capture("r.png");
  ASSERT_TRUE(saved.has_value());
  const zc::CommandPayload payloads[] = {zc::CommandPayload{zc::OutputList{"th"}},
                                         zc::CommandPayload{zc::OutputRead{"th", "tu", saved->output_id, 0}},
                                         zc::CommandPayload{zc::OutputAck{"th", "tu", saved->output_id, saved->sha256}}};
  for (const auto& p : payloads) {
    const bool is_list = std::holds_alternative<zc::OutputList>(p.value);
    // List envelopes carry no turn while read and ack carry "tu", as the scope checks require.
    const auto turn = is_list ? std::nullopt : std::optional<std::string>("tu");
    // On a cloud desktop, an envelope with an empty session id is refused for all three commands.
    const auto cloud = handle(header("th", turn, ""), p, true);
    ASSERT_FALSE(cloud.has_value());
    EXPECT_TRUE(is_scope_refusal(cloud.error()));
    // Off a cloud desktop the same command is served.
    EXPECT_TRUE(handle(header("th", turn, ""), p, false));
  }
}

TEST_F(OutputHandoff, CaptureRefusals) {
  write_file(task_ / "r.txt", "text");
  write_file(task_ / "r.pdf", "pdf");
  {
    // resize_file extends the empty file to 33554433 bytes, one byte over 32 MiB, without writing
    // content.
    std::ofstream(task_ / "big.pdf").close();
    fs::resize_file(task_ / "big.pdf", 33554433);
  }
  // A text file, the oversized file, a missing file and paths with "." or ".." components are all
  // refused with the same scope error.
  for (const char* rel : {"r.txt", "big.pdf", "missing.pdf", "./r.pdf", "../r.pdf"}) {
    const auto r = capture(rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_TRUE(is_scope_refusal(r.error())) << rel;
  }
  // A turn the thread does not hold: the store's NotFound.
  const auto wrong_turn = capture("r.pdf", "not-a-turn");
  ASSERT_FALSE(wrong_turn.has_value());
  EXPECT_TRUE(is_scope_refusal(wrong_turn.error()));
  // No pinned identity: nothing is read.
  EXPECT_FALSE(output_handoff::capture(*store_, task_, std::nullopt, zc::OutputCapture{"th", "tu", "r.pdf"}));
}

TEST_F(OutputHandoff, PendingOutputQuotaIsAStorageFailure) {
  // 256 pending outputs are saved directly through the store; the next capture is refused by the
  // store's quota, which surfaces as a retryable storage failure rather than a scope refusal.
  for (int i = 0; i < 256; ++i) {
    const std::string content = "output " + std::to_string(i);
    ASSERT_TRUE(store_->save_binary_output("th", "tu", "o" + std::to_string(i) + ".png", "image/png",
                                           secure_store::as_bytes(content)))
        << i;
  }
  write_file(task_ / "last.png", "one more");
  const auto r = capture("last.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            zark::ZarkError::make("OUTPUT_UNAVAILABLE", zark::ErrorCategory::Internal, true, "output could not be read"));
}

TEST(OutputHandoffErrors, StorageErrorKinds) {
  // Walks every StoreError value from 0 through RevertPending; only NotFound and InvalidOutput
  // become the scope refusal, and no kind sets a diagnostic id or details.
  for (int k = 0; k <= static_cast<int>(StoreError::RevertPending); ++k) {
    const auto kind = static_cast<StoreError>(k);
    const auto e = output_handoff::storage_error(kind);
    const bool scope = kind == StoreError::NotFound || kind == StoreError::InvalidOutput;
    EXPECT_EQ(is_scope_refusal(e), scope) << k;
    if (!scope) {
      EXPECT_EQ(e.code, "OUTPUT_UNAVAILABLE");
      EXPECT_EQ(e.category, zark::ErrorCategory::Internal);
      EXPECT_TRUE(e.retryable);
      EXPECT_EQ(e.safe_message, "output could not be read");
    }
    EXPECT_FALSE(e.local_diagnostic_id);
    EXPECT_FALSE(e.details);
  }
}

}  // namespace

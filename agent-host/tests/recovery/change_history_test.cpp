/*
 * Tests change_history against a real journal store. `authorize` records a prepared file change as
 * a new Authorized record whose metadata is `ChangeData` JSON. `confirm`, given a thread, turn,
 * item id and reported paths, looks at that turn's Authorized records, compares the files on disk
 * with each target's planned post-image, and moves matching records to Confirmed with an `after`
 * fingerprint list, or to Conflict. `Journal` owns a `SecureStore` in its own temp folder holding
 * the threads the tests use. `ConfirmTest` prepares changes with `PreparedFileChanges::prepare`,
 * edits files as the runtime would, and then reads states, revisions and decoded metadata back.
 * The `ChangeData` tests pin the metadata's golden text, its decoding defaults and refusals, and a
 * full round trip, and `observe` is tested directly on in-memory data.
 */
#include "change_history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery.hpp"

namespace change_history {
// Readable states in failure messages.
void PrintTo(RecoveryState s, std::ostream* os) {
  // Indexed by the enum's integer value, so this order must follow `RecoveryState`'s declaration.
  // gtest finds `PrintTo` in the enum's namespace when it prints a failing value.
  static constexpr const char* kNames[] = {"authorized", "confirmed", "restoring", "restored", "conflict"};
  *os << kNames[static_cast<int>(s)];
}
}  // namespace change_history

namespace fs = std::filesystem;
namespace json = zark::json;
using change_history::ChangeData;
using change_history::RecoveryChange;
using change_history::RecoveryState;
using recovery_guard::FileState;
using recovery_guard::FileTarget;
using recovery_guard::Fingerprint;
using recovery_guard::PostimagePlan;
using recovery_guard::PreparedFileChanges;
using recovery_guard::PreparedTarget;

namespace {

fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // An empty path signals failure; `ConfirmTest::SetUp` asserts against it.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  // Canonical, so paths built on it equal those the prepared fingerprints record, as
  // `NewFileAfterRecordsItsNewParent` compares.
  return fs::canonical(tmpl);
}

// A real journal in a folder of its own, holding the threads the tests use.
class Journal {
 public:
  Journal() : dir_(make_temp_dir("history-journal")) {
    // A fixed test key. Failures are reported with `EXPECT` because gtest's fatal assertions
    // cannot be used in a constructor.
    auto key = secure_store::MasterKey::from_hex(std::string(64, '7'));
    EXPECT_TRUE(key.has_value());
    auto opened = secure_store::SecureStore::open_in_data_dir(dir_, *key);
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    // The journal refuses records for threads it does not know, so the threads used by `authorize`
    // and `put_raw` are inserted here. "T" differs from "t" only in case, which lets tests check
    // that thread matching is byte-exact.
    for (const char* thread : {"t", "thread-1", "T"}) EXPECT_TRUE(store_->insert_thread(thread, std::nullopt, std::nullopt));
  }
  ~Journal() {
    // Closes the store before its folder is deleted.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const secure_store::SecureStore& store() const { return *store_; }

  // Each call lists the store afresh. On failure it records a test failure and returns an empty
  // list.
  std::vector<RecoveryChange> rows() const {
    auto listed = store_->list_recovery_changes();
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<RecoveryChange>{};
  }
  std::optional<RecoveryChange> find(std::string_view id) const {
    // Moving out of the element is fine because `rows()` returned a temporary vector that this
    // loop alone uses.
    for (RecoveryChange& r : rows())
      if (r.id == id) return std::move(r);
    return std::nullopt;
  }
  ChangeData data_of(std::string_view id) const {
    const auto r = find(id);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    // The metadata bytes are decoded as JSON text. A decode failure is reported with its
    // description and yields a default `ChangeData`.
    auto d = ChangeData::decode(std::string_view(reinterpret_cast<const char*>(r->metadata.data()), r->metadata.size()));
    EXPECT_TRUE(d) << d.error().description;
    return d ? *d : ChangeData{};
  }
  // A record with metadata that `authorize` never writes.
  void put_raw(std::string_view id, std::string_view thread, std::string_view turn, std::string_view metadata,
               RecoveryState state = RecoveryState::Authorized) const {
    EXPECT_TRUE(store_->insert_recovery_change(id, thread, turn, state, secure_store::as_bytes(metadata), false));
  }

 private:
  fs::path dir_;
  std::optional<secure_store::SecureStore> store_;
};

std::string text_of(const secure_store::Bytes& b) { return std::string(b.begin(), b.end()); }

// Creates missing parent folders and replaces any existing content.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ------------------------------------------------------------- change data

PreparedFileChanges sample_prepared() {
  PreparedFileChanges p;
  Fingerprint fp;
  fp.parent = "/w";
  fp.parent_identity = {1, 2};
  fp.file = recovery_guard::FileFacts{{1, 3}, 3, {1700000000, 5}, std::string(64, 'a')};
  fp.permissions = 0644;
  p.targets.push_back(PreparedTarget{"/w/a.txt", "a.txt", fp, std::string("snap-1"),
                                     FileState::file(4, std::string(64, 'b'))});
  p.root = fs::path("/w");
  return p;
}

// Keys follow field order, not alphabetical order. `file` is encoded as an array of identity,
// size, time and hash, the time as seconds and nanoseconds, and permissions 0644 as decimal 420.
constexpr std::string_view kSamplePrepared =
    R"({"targets":[{"path":"/w/a.txt","display_name":"a.txt","fingerprint":{"parent":"/w",)"
    R"("parent_identity":{"device":1,"inode":2},"file":[{"device":1,"inode":3},3,)"
    R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5},"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],)"
    R"("permissions":420},"snapshot_id":"snap-1","postimage":{"kind":"file","bytes":4,)"
    R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}}],"root":"/w","broad":false})";

TEST(ChangeData, AuthorizeRecordsTheGoldenLine) {
  Journal journal;
  const auto id =
      change_history::authorize(journal.store(), sample_prepared(), "thread-1", "turn-1", std::string("item-1"));
  ASSERT_TRUE(id);
  const auto rows = journal.rows();
  ASSERT_EQ(rows.size(), 1u);
  const RecoveryChange& r = rows[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.thread_id, "thread-1");
  EXPECT_EQ(r.turn_id, "turn-1");
  EXPECT_EQ(r.state, RecoveryState::Authorized);
  // A new record starts at revision 1 and is not retained.
  EXPECT_EQ(r.revision, 1u);
  EXPECT_FALSE(r.retained);
  // A lowercase hyphenated UUID version 7.
  ASSERT_EQ(id->size(), 36u);
  // Index 14 is the UUID version digit in the 8-4-4-4-12 layout.
  EXPECT_EQ((*id)[14], '7');
  EXPECT_EQ(std::count(id->begin(), id->end(), '-'), 4);
  EXPECT_TRUE(std::none_of(id->begin(), id->end(), [](char c) { return c >= 'A' && c <= 'Z'; }));

  // The golden metadata: version 1, the item id, the prepared change, then `after`, `undo_of` and
  // `restored_by` as null, no slots, `touched` true, and an empty `saved_exports`.
  EXPECT_EQ(text_of(r.metadata), R"({"version":1,"runtime_item_id":"item-1","prepared":)" + std::string(kSamplePrepared) +
                                     R"(,"after":null,"undo_of":null,"restored_by":null,"slots":[],"touched":true,)"
                                     R"("saved_exports":{}})");

  // Every authorization is a new record under a new id.
  const auto second =
      change_history::authorize(journal.store(), sample_prepared(), "thread-1", "turn-1", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
  EXPECT_EQ(journal.data_of(*second).runtime_item_id, std::nullopt);
}

TEST(ChangeData, RuntimeItemIdLimits) {
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> recorded;
  } cases[] = {
      {std::string(200, 'i'), std::string(200, 'i')},
      {std::string(201, 'i'), std::nullopt},
      {std::string(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  Journal journal;
  for (const auto& c : cases) {
    const auto id = change_history::authorize(journal.store(), sample_prepared(), "t", "u", c.given);
    ASSERT_TRUE(id);
    EXPECT_EQ(journal.data_of(*id).runtime_item_id, c.recorded) << (c.given ? c.given->size() : 0);
  }
}

TEST(ChangeData, AuthorizeFailsWhenTheStoreOrEncodingRefuses) {
  Journal journal;
  const auto& store = journal.store();
  // An empty thread or turn is refused.
  EXPECT_FALSE(change_history::authorize(store, sample_prepared(), "", "u", std::string("i")));
  EXPECT_FALSE(change_history::authorize(store, sample_prepared(), "t", "", std::string("i")));
  // A thread the journal does not know.
  EXPECT_FALSE(change_history::authorize(store, sample_prepared(), "no-such-thread", "u", std::string("i")));
  PreparedFileChanges bad = sample_prepared();
  // Byte 0xFF is not valid UTF-8, so encoding the path fails.
  bad.targets[0].path = "/w/\xff";
  EXPECT_FALSE(change_history::authorize(store, bad, "t", "u", std::string("i")));
  // Metadata past the journal's limit.
  PreparedFileChanges huge = sample_prepared();
  // A 262144-byte name alone pushes the metadata past the journal's size limit.
  huge.targets[0].display_name = std::string(262144, 'd');
  EXPECT_FALSE(change_history::authorize(store, huge, "t", "u", std::string("i")));
  // None of the refused calls left a partial record behind.
  EXPECT_TRUE(journal.rows().empty());
}

TEST(ChangeData, ReaderDefaultsAndRefusals) {
  const std::string prepared(kSamplePrepared);
  {
    // Only `version` and `prepared` are required; every other field takes the defaults checked
    // below.
    auto d = ChangeData::decode(R"({"version":7,"prepared":)" + prepared + "}");
    ASSERT_TRUE(d) << d.error().description;
    EXPECT_EQ(d->version, 7u);  // the reader leaves the version to its users
    EXPECT_EQ(d->prepared, sample_prepared());
    EXPECT_EQ(d->runtime_item_id, std::nullopt);
    EXPECT_EQ(d->after, std::nullopt);
    EXPECT_EQ(d->undo_of, std::nullopt);
    EXPECT_EQ(d->restored_by, std::nullopt);
    EXPECT_TRUE(d->slots.empty());
    EXPECT_FALSE(d->touched);
    EXPECT_TRUE(d->saved_exports.empty());
  }
  {
    // Surrounding whitespace and unknown fields are accepted, and a null `runtime_item_id` reads
    // as absent.
    auto d = ChangeData::decode(" {\"prepared\":" + prepared +
                                R"(,"mystery":{"x":[1]},"version":1,"runtime_item_id":null,"undo_of":"u1"} )" "\n");
    ASSERT_TRUE(d) << d.error().description;
    EXPECT_EQ(d->undo_of, "u1");
  }
  const struct {
    std::string text;
    const char* message_part;
  } refusals[] = {
      {R"({"version":1})", "missing field `prepared`"},
      {R"({"prepared":)" + prepared + "}", "missing field `version`"},
      {R"({"version":1,"version":1,"prepared":)" + prepared + "}", "duplicate field `version`"},
      {R"({"version":1,"x":1,"x":2,"prepared":)" + prepared + "}", "duplicate field `x`"},
      {R"({"version":1,"prepared":)" + prepared + "} x", ""},
      {R"({"version":1,"prepared":)" + prepared + "}{}", ""},
      {R"({"version":-1,"prepared":)" + prepared + "}", "invalid"},
      {R"({"version":4294967296,"prepared":)" + prepared + "}", "invalid"},
      {R"({"version":1,"touched":"yes","prepared":)" + prepared + "}", "invalid type"},
      {R"({"version":1,"slots":null,"prepared":)" + prepared + "}", "invalid type"},
      {R"({"version":1,"saved_exports":{"k":1},"prepared":)" + prepared + "}", "invalid type"},
      {R"({"version":1,"after":{},"prepared":)" + prepared + "}", "invalid type"},
      {"[1]", "invalid type"},
  };
  for (const auto& c : refusals) {
    auto d = ChangeData::decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().description.find(c.message_part), std::string::npos) << d.error().description;
  }
}

TEST(ChangeData, FullRoundTrip) {
  ChangeData d;
  d.runtime_item_id = "item";
  d.prepared = sample_prepared();
  d.after = std::vector<Fingerprint>{d.prepared.targets[0].fingerprint};
  d.undo_of = "u";
  d.restored_by = "r";
  d.slots.push_back(restore_files::RestoreSlot{"/b/s.tmp", "/b/s.saved", "/b/s.conflict", {4, 5}});
  d.touched = true;
  // "Alpha" is listed before "alpha" and "zeta" in the encoded text because upper-case letters
  // come first in byte order.
  d.saved_exports = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}};
  const auto text = d.encode();
  ASSERT_TRUE(text);
  // The encoding is compact: no spaces anywhere.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_NE(text->find(R"("slots":[{"staged":"/b/s.tmp","saved":"/b/s.saved","conflict":"/b/s.conflict",)"
                       R"("identity":{"device":4,"inode":5}}],"touched":true,)"
                       R"("saved_exports":{"Alpha":"2","alpha":"3","zeta":"1"}})"),
            std::string::npos)
      << *text;
  auto back = ChangeData::decode(*text);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, d);

  // Slots also read in their array form.
  std::string as_array = *text;
  const std::string object_form =
      R"({"staged":"/b/s.tmp","saved":"/b/s.saved","conflict":"/b/s.conflict","identity":{"device":4,"inode":5}})";
  as_array.replace(as_array.find(object_form), object_form.size(),
                   R"(["/b/s.tmp","/b/s.saved","/b/s.conflict",{"device":4,"inode":5}])");
  back = ChangeData::decode(as_array);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, d);

  // A slot path that is not valid UTF-8 makes `encode` fail rather than write bad JSON.
  d.slots[0].saved = "/b/\xfe";
  EXPECT_FALSE(d.encode());
}

// ------------------------------------------------------------------ confirm

class ConfirmTest : public ::testing::Test {
 protected:
  // `data_` is passed to `prepare` as its data folder, and `work_` is the root of every target.
  void SetUp() override {
    base_ = make_temp_dir("history-test");
    ASSERT_FALSE(base_.empty());
    data_ = base_ / "data";
    work_ = base_ / "work";
    fs::create_directories(data_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The display name is the file name alone. Every target uses the kind "update".
  static FileTarget target(const fs::path& path, PostimagePlan plan) {
    return FileTarget{path.native(), path.filename().native(), "update", std::move(plan)};
  }
  static PostimagePlan content(std::string text) { return {PostimagePlan::Content{std::move(text)}}; }
  static PostimagePlan deletion() { return {PostimagePlan::Delete{}}; }
  // A default plan leaves the target's post-image unspecified.
  static PostimagePlan unspecified() { return {}; }

  // Prepares and authorizes a change under thread "t".
  std::string authorize(const std::vector<FileTarget>& targets, const std::string& item = "item",
                        const std::string& turn = "u") {
    // Prepares against the current files, so tests must create the "old" state before calling
    // this.
    auto prepared = PreparedFileChanges::prepare(data_, targets, work_, false);
    EXPECT_TRUE(prepared.has_value());
    if (!prepared) return {};
    auto id = change_history::authorize(journal_.store(), *prepared, "t", turn, item);
    EXPECT_TRUE(id);
    // Returns an empty id when preparing or authorizing fails, after recording the failure.
    return id.value_or("");
  }
  void confirm(std::vector<std::string> paths, const std::string& item = "item", const std::string& turn = "u") {
    change_history::confirm(journal_.store(), "t", turn, item, paths);
  }
  RecoveryState state(const std::string& id) const {
    const auto r = journal_.find(id);
    EXPECT_TRUE(r.has_value());
    // If the record is missing, this returns `Restoring`, a state `confirm` does not produce in
    // these tests, so the comparison fails visibly.
    return r ? r->state : RecoveryState::Restoring;
  }
  std::uint64_t revision(const std::string& id) const {
    const auto r = journal_.find(id);
    // Zero means the record was not found.
    return r ? r->revision : 0;
  }

  Journal journal_;
  fs::path base_, data_, work_;
};

// The reported paths must match the set of targets. Order and repeats do not matter, and doubled
// separators, `.` components and a trailing slash are normalized. A missing or extra path leaves
// the record Authorized and untouched.
TEST_F(ConfirmTest, ReportedPathsMustBeTheTargets) {
  const struct {
    const char* name;
    std::vector<std::string> paths;  // "A" and "B" stand for the two targets
    RecoveryState expected;
  } cases[] = {
      {"exact", {"A", "B"}, RecoveryState::Confirmed},
      {"twice", {"A", "B", "A", "B"}, RecoveryState::Confirmed},
      {"reordered", {"B", "A"}, RecoveryState::Confirmed},
      {"doubled separators and dots", {"//A", "B/"}, RecoveryState::Confirmed},
      {"one fewer", {"A"}, RecoveryState::Authorized},
      {"one more", {"A", "B", "C"}, RecoveryState::Authorized},
      {"none", {}, RecoveryState::Authorized},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder so cases share no files or records.
    const fs::path dir = work_ / ("case" + std::to_string(n++));
    const fs::path a = dir / "a.txt";
    const fs::path b = dir / "b.txt";
    put(a, "a old");
    put(b, "b old");
    const std::string id = authorize({target(a, content("a new")), target(b, content("b new"))});
    // The runtime's edit happens after authorization, so on disk the files now match their planned
    // content.
    put(a, "a new");
    put(b, "b new");
    std::vector<std::string> reported;
    for (const std::string& p : c.paths) {
      if (p == "//A") {
        reported.push_back(dir.native() + "//./a.txt");
      } else if (p == "B/") {
        reported.push_back(b.native() + "/");
      } else {
        reported.push_back((p == "A" ? a : p == "B" ? b : dir / "c.txt").native());
      }
    }
    confirm(reported);
    EXPECT_EQ(state(id), c.expected);
    const ChangeData d = journal_.data_of(id);
    if (c.expected == RecoveryState::Confirmed) {
      ASSERT_TRUE(d.after);
      ASSERT_EQ(d.after->size(), 2u);
      // `after` lists one fingerprint per target, in target order, taken from the new content.
      EXPECT_EQ((*d.after)[0].file->sha256, recovery::sha256_hex("a new"));
      EXPECT_EQ((*d.after)[1].file->sha256, recovery::sha256_hex("b new"));
      // Confirming is a single update, so the revision goes from 1 to 2.
      EXPECT_EQ(revision(id), 2u);
      // Everything else of the record is kept.
      EXPECT_EQ(d.runtime_item_id, "item");
      EXPECT_TRUE(d.touched);
    } else {
      EXPECT_FALSE(d.after);
      EXPECT_EQ(revision(id), 1u);
    }
  }
}

TEST_F(ConfirmTest, ObservationOutcomes) {
  struct Outcome {
    RecoveryState state;
    bool has_after;
  };
  // Each case sets up its files, returns the targets, then acts as the runtime.
  const struct {
    const char* name;
    std::function<std::vector<FileTarget>(const fs::path&)> setup;
    std::function<void(const fs::path&)> act;
    Outcome expected;
  } cases[] = {
      {"expected deletion done",
       [](const fs::path& d) {
         put(d / "a", "x");
         return std::vector<FileTarget>{target(d / "a", deletion())};
       },
       [](const fs::path& d) { fs::remove(d / "a"); },
       {RecoveryState::Confirmed, true}},
      {"expected deletion but the file is still there",
       [](const fs::path& d) {
         put(d / "a", "x");
         return std::vector<FileTarget>{target(d / "a", deletion())};
       },
       [](const fs::path&) {},
       {RecoveryState::Conflict, false}},
      {"content differs",
       [](const fs::path& d) {
         put(d / "a", "x");
         return std::vector<FileTarget>{target(d / "a", content("y"))};
       },
       [](const fs::path& d) { put(d / "a", "z"); },
       {RecoveryState::Conflict, false}},
      {"second of three without post-image, first matches",
       [](const fs::path& d) {
         put(d / "a", "1");
         put(d / "b", "2");
         // A target with no post-image plan ends the comparison. Targets before it must match,
         // targets after it are not checked, and the record is confirmed without an `after`.
         return std::vector<FileTarget>{target(d / "a", content("1!")), target(d / "b", unspecified()),
                                        target(d / "c", content("mismatch is never looked at"))};
       },
       [](const fs::path& d) { put(d / "a", "1!"); },
       {RecoveryState::Confirmed, false}},
      {"second of three without post-image, first differs",
       [](const fs::path& d) {
         put(d / "a", "1");
         put(d / "b", "2");
         return std::vector<FileTarget>{target(d / "a", content("1!")), target(d / "b", unspecified()),
                                        target(d / "c", content("3"))};
       },
       [](const fs::path& d) { put(d / "a", "other"); },
       {RecoveryState::Conflict, false}},
      {"new file in new folders below the recorded parent",
       [](const fs::path& d) {
         // Only `d` exists at authorization; `confirm` still accepts the new folders created below
         // it.
         fs::create_directories(d);
         return std::vector<FileTarget>{target(d / "new" / "deeper" / "f.txt", content("hello"))};
       },
       [](const fs::path& d) { put(d / "new" / "deeper" / "f.txt", "hello"); },
       {RecoveryState::Confirmed, true}},
      {"existing file whose parent was replaced by a new folder",
       [](const fs::path& d) {
         put(d / "sub" / "f.txt", "old");
         return std::vector<FileTarget>{target(d / "sub" / "f.txt", content("new"))};
       },
       [](const fs::path& d) {
         // The content matches, but the parent folder is a different one than recorded, so the
         // change is reported as Conflict.
         fs::rename(d / "sub", d / "sub-gone");
         put(d / "sub" / "f.txt", "new");
       },
       {RecoveryState::Conflict, false}},
      {"new file whose recorded parent was replaced",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         return std::vector<FileTarget>{target(d / "sub" / "f.txt", content("new"))};
       },
       [](const fs::path& d) {
         fs::rename(d / "sub", d / "sub-gone");
         put(d / "sub" / "f.txt", "new");
       },
       {RecoveryState::Conflict, false}},
      {"parent path now a link to another folder",
       [](const fs::path& d) {
         put(d / "sub" / "f.txt", "old");
         return std::vector<FileTarget>{target(d / "sub" / "f.txt", content("new"))};
       },
       [](const fs::path& d) {
         fs::rename(d / "sub", d / "real");
         put(d / "real" / "f.txt", "new");
         // The path now passes through a link, which counts as a Conflict even though the content
         // matches.
         fs::create_directory_symlink(d / "real", d / "sub");
       },
       {RecoveryState::Conflict, false}},
      {"target replaced by a link to matching content",
       [](const fs::path& d) {
         put(d / "f.txt", "old");
         return std::vector<FileTarget>{target(d / "f.txt", content("new"))};
       },
       [](const fs::path& d) {
         put(d / "elsewhere", "new");
         fs::remove(d / "f.txt");
         // A link at the target path is a Conflict even when the linked file holds the planned
         // content.
         fs::create_symlink(d / "elsewhere", d / "f.txt");
       },
       {RecoveryState::Conflict, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / ("case" + std::to_string(n++));
    // Setup runs before authorization and `act` runs after, so the fingerprints describe the state
    // before the change.
    const std::vector<FileTarget> targets = c.setup(dir);
    const std::string id = authorize(targets);
    ASSERT_FALSE(id.empty());
    c.act(dir);
    std::vector<std::string> paths;
    for (const FileTarget& t : targets) paths.push_back(t.path);
    confirm(paths);
    EXPECT_EQ(state(id), c.expected.state);
    const ChangeData d = journal_.data_of(id);
    EXPECT_EQ(d.after.has_value(), c.expected.has_after);
    if (d.after) {
      // A recorded `after` has exactly one fingerprint per target.
      EXPECT_EQ(d.after->size(), targets.size());
    }
  }
}

TEST_F(ConfirmTest, NewFileAfterRecordsItsNewParent) {
  const fs::path f = work_ / "new" / "f.txt";
  const std::string id = authorize({target(f, content("hi"))});
  put(f, "hi");
  confirm({f.native()});
  ASSERT_EQ(state(id), RecoveryState::Confirmed);
  const ChangeData d = journal_.data_of(id);
  ASSERT_TRUE(d.after);
  const Fingerprint& after = (*d.after)[0];
  // The prepared fingerprint records the nearest folder that existed (`work_`), while `after`
  // records the folder the file was actually created in. A size of 2 is the length of "hi".
  EXPECT_EQ(after.parent, work_ / "new");
  EXPECT_EQ(d.prepared.targets[0].fingerprint.parent, work_);
  ASSERT_TRUE(after.file);
  EXPECT_EQ(after.file->size, 2u);
}

TEST_F(ConfirmTest, IdsAndGates) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = authorize({target(a, content("new"))});
  put(a, "new");
  const std::vector<std::string> paths{a.native()};
  const auto& store = journal_.store();

  // Thread, turn and item must match byte for byte; without an item id or a
  // path list nothing happens.
  change_history::confirm(store, "T", "u", std::string("item"), paths);
  change_history::confirm(store, "t", "u ", std::string("item"), paths);
  change_history::confirm(store, "t", "U", std::string("item"), paths);
  change_history::confirm(store, "t", "u", std::string("Item"), paths);
  change_history::confirm(store, "t", "u", std::string("item "), paths);
  change_history::confirm(store, "t", "u", std::string(""), paths);
  change_history::confirm(store, "t", "u", std::nullopt, paths);
  change_history::confirm(store, "t", "u", std::string("item"), std::nullopt);
  // None of the calls above changed the record, not even its revision.
  EXPECT_EQ(state(id), RecoveryState::Authorized);
  EXPECT_EQ(revision(id), 1u);

  change_history::confirm(store, "t", "u", std::string("item"), paths);
  EXPECT_EQ(state(id), RecoveryState::Confirmed);
  // Only authorized records are looked at: a second report changes nothing.
  put(a, "changed later");
  change_history::confirm(store, "t", "u", std::string("item"), paths);
  EXPECT_EQ(state(id), RecoveryState::Confirmed);
  // The second report did not update the record, so the revision stays at 2.
  EXPECT_EQ(revision(id), 2u);
}

TEST_F(ConfirmTest, ItemIdThatWasNotRecordedNeverConfirms) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string long_item(201, 'i');
  // A 201-byte item id was stored as null, so a report with the same long id has nothing to match.
  const std::string id = authorize({target(a, content("new"))}, long_item);
  put(a, "new");
  confirm({a.native()}, long_item);
  EXPECT_EQ(state(id), RecoveryState::Authorized);
}

TEST_F(ConfirmTest, TwoChangesOfOneItemBothConfirm) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string first = authorize({target(a, content("new"))});
  const std::string second = authorize({target(a, content("new"))});
  // A change of another item with the same path is left alone.
  const std::string other = authorize({target(a, content("new"))}, "other-item");
  put(a, "new");
  // One report confirms every Authorized record of the same thread, turn and item.
  confirm({a.native()});
  EXPECT_EQ(state(first), RecoveryState::Confirmed);
  EXPECT_EQ(state(second), RecoveryState::Confirmed);
  EXPECT_EQ(state(other), RecoveryState::Authorized);
}

TEST_F(ConfirmTest, BadRecordOfTheSameTurnStopsConfirm) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string sample = authorize({target(a, content("new"))}, "item", "sample-turn");
  put(a, "new");

  // The good sample's prepared text is reused, so each bad record differs only in the field its
  // case names.
  const std::string prepared = *json::to_text(journal_.data_of(sample).prepared);
  const std::string too_many = [&] {
    ChangeData d = journal_.data_of(sample);
    // Seventeen copies of the one target, a count that `confirm` refuses.
    d.prepared.targets.resize(17, d.prepared.targets[0]);
    return *d.encode();
  }();
  const struct {
    const char* name;
    std::string metadata;
  } bad[] = {
      {"not JSON", "not json"},
      {"no prepared", R"({"version":1,"runtime_item_id":"other"})"},
      {"version 2", R"({"version":2,"runtime_item_id":"other","prepared":)" + prepared + "}"},
      {"after of the wrong length", R"({"version":1,"after":[],"prepared":)" + prepared + "}"},
      {"no targets", R"({"version":1,"prepared":{"targets":[],"root":null,"broad":false}})"},
      {"seventeen targets", too_many},
  };
  // Newer records are listed first; each of these stops the pass before the
  // good record of its turn is reached, whatever item it belongs to.
  int n = 0;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string turn = "turn-" + std::to_string(n);
    const std::string good = authorize({target(a, content("new"))}, "item", turn);
    // The raw bad record is written after the good record of the same turn, with an id that
    // differs per case.
    journal_.put_raw("ffffffff-0000-7000-8000-00000000000" + std::to_string(n++), "t", turn, c.metadata);
    confirm({a.native()}, "item", turn);
    // The good record, although it matches, is left Authorized because the bad record stopped the
    // pass.
    EXPECT_EQ(state(good), RecoveryState::Authorized);
  }

  // The same bad records in another turn, or no longer authorized, are not read.
  const std::string good = authorize({target(a, content("new"))}, "item", "last-turn");
  // The bad records are skipped when they are of another turn, of thread "T" instead of "t", or in
  // the Restoring state.
  journal_.put_raw("ffffffff-0000-7000-8000-00000000000a", "t", "other-turn", "not json");
  journal_.put_raw("ffffffff-0000-7000-8000-00000000000b", "T", "last-turn", "not json");
  journal_.put_raw("ffffffff-0000-7000-8000-00000000000c", "t", "last-turn", "not json", RecoveryState::Restoring);
  confirm({a.native()}, "item", "last-turn");
  EXPECT_EQ(state(good), RecoveryState::Confirmed);
}

TEST_F(ConfirmTest, StoreRefusalEndsConfirm) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string older = authorize({target(a, content("new"))});
  // A newer record of the same change that just fits the journal, and no
  // longer does once its `after` is added: the store refuses the update.
  ChangeData big = journal_.data_of(older);
  big.saved_exports["pad"] = "";
  // Encoding with an empty pad measures everything else. Each 'p' adds one byte, so filling the
  // remaining room brings the metadata to exactly 262144 bytes; for example, a 1000-byte encoding
  // leaves a room of 261144.
  const std::size_t room = 262144 - big.encode()->size();
  big.saved_exports["pad"] = std::string(room, 'p');
  ASSERT_EQ(big.encode()->size(), 262144u);
  // Inserting at exactly the limit is accepted. Adding `after` at confirm pushes the metadata past
  // it, so the store refuses that update.
  journal_.put_raw("ffffffff-0000-7000-8000-000000000000", "t", "u", *big.encode());
  put(a, "new");

  confirm({a.native()});
  EXPECT_EQ(state("ffffffff-0000-7000-8000-000000000000"), RecoveryState::Authorized);
  // The failed update ends `confirm`, so the older record is left Authorized as well.
  EXPECT_EQ(state(older), RecoveryState::Authorized);
}

// `observe` only compares `ChangeData` with the disk and returns a state and an `after`, without
// touching the store.
TEST_F(ConfirmTest, ObserveKeepsAnEarlierAfterOnConflict) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  auto prepared = PreparedFileChanges::prepare(data_, std::vector<FileTarget>{target(a, content("new"))}, work_, false);
  ASSERT_TRUE(prepared.has_value());
  ChangeData d;
  d.prepared = *prepared;
  d.after = std::vector<Fingerprint>{prepared->targets[0].fingerprint};
  const auto seen = change_history::observe(d);  // still "old": no match
  EXPECT_EQ(seen.state, RecoveryState::Conflict);
  // On Conflict, the earlier `after` is returned unchanged.
  EXPECT_EQ(seen.after, d.after);
  put(a, "new");
  const auto matched = change_history::observe(d);
  EXPECT_EQ(matched.state, RecoveryState::Confirmed);
  ASSERT_TRUE(matched.after);
  // A match returns a fresh `after` taken from disk. It differs from the earlier one, which came
  // from the "old" content.
  EXPECT_NE(*matched.after, *d.after);
}

}  // namespace

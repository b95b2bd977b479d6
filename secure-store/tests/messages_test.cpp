#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <random>

#include "folded_search.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/unicode.hpp"

using secure_store::JournalMessage;
using secure_store::SearchHit;
using secure_store::SecureStore;
using secure_store::StoreError;
using secure_store::ThreadRecord;
using store_test::RawDb;
using store_test::TempDir;

namespace {

const std::string kCut = "\n\n\xE2\x80\xA6";  // line feed, line feed, U+2026
const std::string kEllipsis = "\xE2\x80\xA6";

std::string text_payload(std::string_view text) { return nlohmann::json{{"text", text}}.dump(); }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

struct Ev {
  std::string type;
  std::string payload;
};

Ev delta(std::string_view text) { return {"message.delta", text_payload(text)}; }
Ev user(std::string_view text) { return {"journal.user_message", text_payload(text)}; }
Ev answer(std::string_view text) { return {"message.completed", text_payload(text)}; }

struct TurnSpec {
  std::string id;
  std::string status;
  std::vector<Ev> events;  // message ids are "<turn>-<n>", n counted from 1
};

class StoreFixture {
 public:
  StoreFixture() {
    auto s = SecureStore::open_in_data_dir(dir_.path(), store_test::test_key());
    if (!s) std::abort();
    store_.emplace(std::move(*s));
  }
  SecureStore& store() { return *store_; }
  RawDb raw() { return RawDb(dir_ / "journal.sqlite"); }

  // A thread with its turns. Times are made unique and readable: every event
  // is stamped "at-<row id>", turns follow in the order given.
  void add_thread(const std::string& thread, std::optional<std::string> title, const std::vector<TurnSpec>& turns) {
    ASSERT_TRUE(store().insert_thread(thread, title, std::nullopt).has_value());
    for (const auto& t : turns) {
      ASSERT_TRUE(store().insert_turn(t.id, thread, std::nullopt).has_value());
      int n = 0;
      for (const auto& e : t.events)
        ASSERT_TRUE(store().append_event(t.id, t.id + "-" + std::to_string(++n), e.type, e.payload).has_value());
      ASSERT_TRUE(store().set_turn_status(t.id, t.status).has_value());
    }
    RawDb db = raw();
    ASSERT_EQ(db.exec("UPDATE events SET created_at = 'at-' || id"), "");
    ASSERT_EQ(db.exec("UPDATE turns SET created_at = printf('2024-01-01T00:00:%05dZ', rowid)"), "");
  }

 private:
  TempDir dir_;
  std::optional<SecureStore> store_;
};

// ------------------------------------------------------------ projection

struct Want {
  std::string id;
  std::string role;
  std::string text;
  int at;  // row id of the event whose time the message carries
  std::string turn;
  bool partial = false;
  bool plan_only = false;
  std::optional<std::string> question = std::nullopt;
};

struct ProjectionCase {
  std::string name;
  std::vector<TurnSpec> turns;
  std::vector<Want> want;
};

std::vector<ProjectionCase> projection_cases() {
  const std::string big = repeat("x", 35000);
  const std::string full_with_suffix = repeat("a", 65531) + kCut;
  return {
      {"leftover stream of a completed turn follows its messages",
       {{"a", "completed", {user("hi"), delta("Hel"), delta("lo"), {"turn.completed", "{}"}}}},
       {{"a-1", "user", "hi", 1, "a"}, {"a:partial-0", "assistant", "Hello", 3, "a", true}}},
      {"only finished statuses keep leftovers",
       {{"a", "running", {delta("1")}},
        {"b", "Completed", {delta("2")}},
        {"c", "pending", {delta("3")}},
        {"d", "cancelled", {delta("4")}},
        {"e", "failed", {delta("5")}},
        {"f", "interrupted", {delta("6")}},
        {"g", "completed", {delta("7")}}},
       {{"d:partial-0", "assistant", "4", 4, "d", true},
        {"e:partial-0", "assistant", "5", 5, "e", true},
        {"f:partial-0", "assistant", "6", 6, "f", true},
        {"g:partial-0", "assistant", "7", 7, "g", true}}},
      {"completed message replaces the stream",
       {{"a", "completed", {delta("Hel"), delta("lo"), answer("Hello")}}},
       {{"a-3", "assistant", "Hello", 3, "a"}}},
      {"overflow is cut and marked",
       {{"a", "cancelled", {delta(big), delta(big)}}},
       {{"a:partial-0", "assistant", repeat("x", 65531) + kCut, 2, "a", true}}},
      {"append stops before a character that does not fit",
       // 7 bytes of room: the e-acute and the euro sign fit, the emoji not.
       {{"a", "failed", {delta(repeat("a", 65529)), delta("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}}},
       {{"a:partial-0", "assistant", repeat("a", 65529) + "\xC3\xA9" + kCut, 2, "a", true}}},
      {"shortening for the suffix removes whole characters",
       // Byte 65531 falls inside the first euro sign, which goes whole.
       {{"a", "failed", {delta(repeat("a", 65530)), delta("\xE2\x82\xAC\xE2\x82\xAC" "x")}}},
       {{"a:partial-0", "assistant", repeat("a", 65530) + kCut, 2, "a", true}}},
      {"cut mark outlives a completed message in its turn",
       {{"a", "failed", {delta(big + big), answer("done"), delta("new")}}},
       {{"a-2", "assistant", "done", 2, "a"}, {"a:partial-0", "assistant", "new" + kCut, 3, "a", true}}},
      {"cut mark from text read early and text read late",
       // The first payload is escaped to three times its text's bytes.
       {{"a",
         "failed",
         {{"message.delta", R"({"text":")" + repeat("\\u00e9", 25000) + R"("})"},
          delta(repeat("x", 20000)),
          answer("done"),
          delta("new")}}},
       {{"a-3", "assistant", "done", 3, "a"}, {"a:partial-0", "assistant", "new" + kCut, 4, "a", true}}},
      {"cut mark stays in its turn",
       {{"a", "completed", {delta(big + big), answer("done")}}, {"b", "completed", {delta("hi")}}},
       {{"a-2", "assistant", "done", 2, "a"}, {"b:partial-0", "assistant", "hi", 3, "b", true}}},
      {"suffix already at the end is not added again",
       {{"a", "completed", {delta(full_with_suffix), delta("z")}}},
       {{"a:partial-0", "assistant", full_with_suffix, 2, "a", true}}},
      {"leftovers of an unfinished turn are dropped",
       {{"a", "running", {delta("lost")}}, {"b", "completed", {delta("kept")}}},
       {{"b:partial-0", "assistant", "kept", 2, "b", true}}},
      {"plan only is the JSON value true on user messages",
       {{"a",
         "completed",
         {{"journal.user_message", R"({"text":"p","planOnly":true})"},
          {"journal.user_message", R"({"text":"q","planOnly":"true"})"},
          {"task.question.submitted", R"({"text":"r","planOnly":true})"},
          {"message.completed", R"({"text":"s","planOnly":true})"}}}},
       {{"a-1", "user", "p", 1, "a", false, true},
        {"a-2", "user", "q", 2, "a"},
        {"a-3", "user", "r", 3, "a", false, true},
        {"a-4", "assistant", "s", 4, "a"}}},
      {"questions carry the request id only when asked",
       {{"a",
         "running",
         {{"task.question.requested", R"({"text":"Which?","requestId":"r1"})"},
          {"task.question.submitted", R"({"text":"That","requestId":"r1"})"}}}},
       {{"a-1", "assistant", "Which?", 1, "a", false, false, "r1"}, {"a-2", "user", "That", 2, "a"}}},
      {"payloads without a text string make no message",
       {{"a",
         "completed",
         {delta("x"),
          {"message.completed", "{}"},
          {"journal.user_message", "not json"},
          {"journal.user_message", R"(["text"])"},
          {"message.delta", R"({"text":5})"},
          {"turn.started", text_payload("skipped")},
          user("kept")}}},
       {{"a-7", "user", "kept", 7, "a"}}},
  };
}

TEST(MessagesProjection, Cases) {
  for (const auto& c : projection_cases()) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.add_thread("t", std::nullopt, c.turns);
    auto got = f.store().messages_for_thread("t");
    ASSERT_TRUE(got.has_value());
    std::vector<JournalMessage> want;
    for (const auto& w : c.want)
      want.push_back(JournalMessage{w.id, w.role, w.text, "at-" + std::to_string(w.at), w.question, w.turn, w.partial,
                                    w.plan_only});
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& g = (*got)[i];
      EXPECT_EQ(g.id, want[i].id);
      EXPECT_EQ(g.role, want[i].role);
      EXPECT_EQ(g.text.size(), want[i].text.size());
      EXPECT_TRUE(g.text == want[i].text);  // not printed: may be 64 KiB
      EXPECT_LE(g.text.size(), 65536u);
      EXPECT_TRUE(zark::unicode::is_valid_utf8(g.text));
      EXPECT_EQ(g.created_at, want[i].created_at);
      EXPECT_EQ(g.question_request_id, want[i].question_request_id);
      EXPECT_EQ(g.turn_id, want[i].turn_id);
      EXPECT_EQ(g.partial, want[i].partial);
      EXPECT_EQ(g.plan_only, want[i].plan_only);
    }
  }
}

TEST(MessagesProjection, UnknownThreadIsEmptyAndUnreadablePayloadFails) {
  StoreFixture f;
  EXPECT_TRUE(f.store().messages_for_thread("nobody")->empty());
  f.add_thread("t", std::nullopt, {{"a", "completed", {user("hi")}}});
  ASSERT_EQ(f.raw().exec("UPDATE events SET payload_enc = zeroblob(40)"), "");
  auto r = f.store().messages_for_thread("t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Decrypt);
}

// ------------------------------------------------------------ import

TEST(MessagesImport, CopiesOnceAsACompletedTurnOfItsOwn) {
  StoreFixture f;
  f.add_thread("t", std::nullopt, {});
  const std::string payload = text_payload("copied words");
  auto r = f.store().import_journal_message("t", "imp-1", "m1", "journal.user_message", payload,
                                            " 2024-05-01T10:00:00Z\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // The same message again, even under a fresh turn id, is skipped.
  r = f.store().import_journal_message("t", "imp-2", "m1", "message.completed", payload, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  RawDb db = f.raw();
  EXPECT_EQ(db.rows("SELECT id, thread_id, created_at, status, upstream_id_enc, upstream_thread_id_enc FROM turns"),
            (std::vector<std::vector<std::string>>{
                {"imp-1", "t", "2024-05-01T10:00:00Z", "completed", "NULL", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT turn_id, sequence, message_id, type, created_at FROM events"),
            (std::vector<std::vector<std::string>>{
                {"imp-1", "1", "m1", "journal.user_message", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(db.scalar("SELECT instr(payload_enc, CAST('copied' AS BLOB)) FROM events"), "0");

  auto messages = f.store().messages_for_thread("t");
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0], (JournalMessage{"m1", "user", "copied words", "2024-05-01T10:00:00Z", std::nullopt,
                                            "imp-1", false, false}));
}

TEST(MessagesImport, BlankTimeStoresNow) {
  StoreFixture f;
  f.add_thread("t", std::nullopt, {});
  auto r = f.store().import_journal_message("t", "imp", "m", "message.completed", "{}", " \t\u3000 ");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  const std::string at = f.raw().scalar("SELECT created_at FROM events");
  EXPECT_EQ(at, f.raw().scalar("SELECT created_at FROM turns"));
  EXPECT_EQ(at.substr(0, 2), "20");
  EXPECT_EQ(at.back(), 'Z');
}

TEST(MessagesImport, RefusalsWriteNothing) {
  StoreFixture f;
  f.add_thread("t", std::nullopt, {{"used", "running", {user("x")}}});
  struct Case {
    const char* name;
    const char* thread;
    const char* turn;
    const char* message;
    std::optional<StoreError> error;  // none: false
  };
  const Case cases[] = {
      {"empty thread", "", "n1", "m9", std::nullopt},
      {"empty turn", "t", "", "m9", std::nullopt},
      {"empty message", "t", "n1", "", std::nullopt},
      {"message already there (any event type counts)", "t", "n1", "used-1", std::nullopt},
      {"thread missing", "ghost", "n1", "m9", StoreError::Database},
      {"turn id already used", "t", "used", "m9", StoreError::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.store().import_journal_message(c.thread, c.turn, c.message, "journal.user_message",
                                              text_payload("x"), "2024-01-01T00:00:00Z");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(*r);
    }
    RawDb db = f.raw();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM turns"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "1");
  }
}

TEST(MessagesImport, MessageExistsLooksOnlyInTheThread) {
  StoreFixture f;
  f.add_thread("t", std::nullopt, {{"a", "running", {{"turn.started", "{}"}}}});
  f.add_thread("u", std::nullopt, {});
  EXPECT_TRUE(*f.store().message_exists("t", "a-1"));
  EXPECT_FALSE(*f.store().message_exists("u", "a-1"));
  EXPECT_FALSE(*f.store().message_exists("t", "a-2"));
  EXPECT_FALSE(*f.store().message_exists("", "a-1"));
  EXPECT_FALSE(*f.store().message_exists("t", ""));
}

// ------------------------------------------------------------ query, path, snippet

TEST(SearchText, ClipSearchQuery) {
  const std::string c1_next_line = "\xC2\x85";
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a", std::nullopt},
      {"  a \t", std::nullopt},
      {"ab", "ab"},
      {"\thel\x01lo ", "hello"},
      {"he" + c1_next_line + "l\x7Flo", "hello"},
      {"\xC2\xA0 ab \xE3\x80\x80", "ab"},  // no-break and ideographic spaces
      {repeat("q", 120), repeat("q", 120)},
      {repeat("q", 121), std::nullopt},
      {repeat("\xC3\xA9", 120), repeat("\xC3\xA9", 120)},  // characters, not bytes
      {"a" + std::string(1, '\0') + "\x1F", std::nullopt},
      {"src/main", std::nullopt},
      {"C:\\dir", std::nullopt},
      {"see FILE:x", std::nullopt},
      {"two words", "two words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(secure_store::clip_search_query(c.in), c.out);
  }
}

TEST(SearchText, LooksPathLike) {
  const struct {
    const char* in;
    bool path;
  } cases[] = {
      {"a\\b", true},     {"x/y", true},      {"FILE:thing", true}, {"go to File:", true},
      {"profile", false}, {"   ", false},     {"", false},          {"plain words", false},
      {" file :", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(secure_store::looks_path_like(c.in), c.path);
  }
}

TEST(SearchText, SnippetWindows) {
  const std::string q = "QxYz";
  const std::string a200 = repeat("a", 200);
  const std::string at200 = a200 + q + repeat("b", 96);  // 300 characters, match at 200
  const std::string at10 = repeat("a", 10) + q + repeat("b", 286);
  const std::string at290 = repeat("a", 290) + q + repeat("b", 6);
  const std::string hundred = repeat("a", 50) + q + repeat("b", 46);
  // The window counts characters, not bytes.
  const std::string e = "\xC3\xA9";
  const std::string wide = repeat(e, 200) + q + repeat(e, 96);
  const struct {
    const char* name;
    std::string text;
    std::string query;
    std::optional<std::string> out;
  } cases[] = {
      {"middle: cut at both ends", at200, "qxyz", kEllipsis + at200.substr(132, 140) + kEllipsis},
      {"near the start", at10, "qxyz", at10.substr(0, 140) + kEllipsis},
      {"near the end: window pulled back", at290, "qxyz", kEllipsis + at290.substr(160, 140)},
      {"short text whole", hundred, "qxyz", hundred},
      {"multi-byte characters", wide, "qxyz", kEllipsis + repeat(e, 68) + q + repeat(e, 68) + kEllipsis},
      {"white space collapsed, query trimmed", " alpha  \n\t beta ", "  ALPHA BETA ", "alpha beta"},
      {"full lower-case mapping", "\xC3\x84RGER gro\xC3\x9F", "\xC3\xA4rg", "\xC3\x84RGER gro\xC3\x9F"},
      // A capital I with a dot lowers to an i and a dot: the match is taken
      // back to the text's own letters, also when it starts between the two.
      {"lower-casing changes the length", "\xC4\xB0stanbul", "stanbul", "\xC4\xB0stanbul"},
      {"match starts between an i and its dot", "Bu \xC4\xB0stanbul", "\xCC\x87stanbul", "Bu \xC4\xB0stanbul"},
      {"window counted in the text's characters", repeat("\xC4\xB0", 200) + q + repeat("\xC4\xB0", 96), "qxyz",
       kEllipsis + repeat("\xC4\xB0", 68) + q + repeat("\xC4\xB0", 68) + kEllipsis},
      {"query longer than text", "ab", "abc", std::nullopt},
      {"no match", "alpha", "beta", std::nullopt},
      {"blank query", "alpha", " \t", std::nullopt},
      {"blank text", " \n ", "al", std::nullopt},
      {"snippet looks like a path", "see a/b here", "see", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secure_store::snippet_around(c.text, c.query), c.out);
  }
}

// ------------------------------------------------------------ search

class SearchTest : public ::testing::Test {
 protected:
  StoreFixture f_;
  SecureStore& store() { return f_.store(); }
  // Newest activity first follows the order in which threads were added.
  void order_by_insertion() {
    ASSERT_EQ(f_.raw().exec("UPDATE threads SET created_at = printf('2023-01-01T00:00:%05dZ', rowid)"), "");
  }
  std::vector<SearchHit> search(std::string_view q, std::size_t limit) {
    auto r = store().search_messages(q, limit);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::vector<SearchHit>{};
  }
};

TEST_F(SearchTest, LimitIsClampedToOneThroughForty) {
  for (int i = 0; i < 45; ++i)
    ASSERT_TRUE(store().insert_thread("t" + std::to_string(i), "Alpha " + std::to_string(i), std::nullopt).has_value());
  EXPECT_EQ(search("alpha", 100).size(), 40u);
  EXPECT_EQ(search("alpha", 41).size(), 40u);
  EXPECT_EQ(search("alpha", 0).size(), 1u);
  EXPECT_EQ(search("alpha", 3).size(), 3u);
}

TEST_F(SearchTest, HitsByTitleAndByMessage) {
  f_.add_thread("title-only", "Quarterly Report", {{"a", "completed", {user("nothing here")}}});
  f_.add_thread("by-message", std::nullopt,
                {{"b", "completed", {user("see src/quarterly.txt"), answer("Here is the QUARTERLY   summary")}}});
  f_.add_thread("both", "quarterly plans", {{"c", "completed", {delta("the quarterly leftovers")}}});
  f_.add_thread("neither", "Other", {{"d", "completed", {user("unrelated")}}});
  order_by_insertion();

  EXPECT_EQ(search(" Quarterly\x01 ", 10),
            (std::vector<SearchHit>{
                {"both", "quarterly plans", "c:partial-0", "the quarterly leftovers"},
                // The path-like first message is passed over for the answer.
                {"by-message", std::nullopt, "b-2", "Here is the QUARTERLY summary"},
                {"title-only", "Quarterly Report", "", ""},
            }));
  EXPECT_EQ(search("quarterly", 2).size(), 2u);
}

TEST_F(SearchTest, MessagesAreMatchedWithWhiteSpaceCollapsedTitlesAsWritten) {
  f_.add_thread("m", std::nullopt, {{"a", "completed", {user("alpha  \nbeta")}}});
  f_.add_thread("t", "alpha  beta", {});
  f_.add_thread("u", "\xC3\x9C" "BER alles", {});
  order_by_insertion();
  EXPECT_EQ(search("alpha beta", 10), (std::vector<SearchHit>{{"m", std::nullopt, "a-1", "alpha beta"}}));
  EXPECT_EQ(search("\xC3\xBC" "ber", 10), (std::vector<SearchHit>{{"u", "\xC3\x9C" "BER alles", "", ""}}));
}

// A capital I with a dot above lowers to two characters; a message that
// holds one is found all the same, its snippet the message's own letters,
// and so is a title.
TEST_F(SearchTest, FindsTextsThatHoldACapitalIWithADot) {
  const std::string welcome = "Welcome to \xC4\xB0stanbul, my friend";
  const std::string run = repeat("\xC4\xB0", 300) + " and the quantum zebra";
  f_.add_thread("w", std::nullopt, {{"a", "completed", {user(welcome)}}});
  f_.add_thread("r", std::nullopt, {{"b", "completed", {answer(run)}}});
  f_.add_thread("t", "\xC4\xB0zmir notes", {});
  order_by_insertion();
  EXPECT_EQ(search("welcome", 10), (std::vector<SearchHit>{{"w", std::nullopt, "a-1", welcome}}));
  EXPECT_EQ(search("\xC4\xB0stanbul", 10), (std::vector<SearchHit>{{"w", std::nullopt, "a-1", welcome}}));
  EXPECT_EQ(search("quantum zebra", 10),
            (std::vector<SearchHit>{{"r", std::nullopt, "b-1", "\xE2\x80\xA6" + repeat("\xC4\xB0", 118) + " and the quantum zebra"}}));
  EXPECT_EQ(search("\xC4\xB0zmir", 10), (std::vector<SearchHit>{{"t", "\xC4\xB0zmir notes", "", ""}}));
}

TEST_F(SearchTest, RefusedQueryFindsNothing) {
  f_.add_thread("t", "a/b x", {{"a", "completed", {user("a/b x")}}});
  EXPECT_TRUE(search("a", 10).empty());
  EXPECT_TRUE(search("a/b", 10).empty());
  EXPECT_TRUE(search(repeat("x", 121), 10).empty());
}

TEST_F(SearchTest, LooksAtTheNewestThousandThreadsOnly) {
  ASSERT_TRUE(store().insert_thread("needle", "the needle", std::nullopt).has_value());
  RawDb db = f_.raw();
  ASSERT_EQ(db.exec("UPDATE threads SET created_at = '2000-01-01T00:00:00Z'"), "");
  ASSERT_EQ(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                    "INSERT INTO threads (id, created_at) SELECT 'hay' || i, '2024-01-01T00:00:00Z' FROM n"),
            "");
  EXPECT_TRUE(search("needle", 40).empty());
  ASSERT_EQ(db.exec("DELETE FROM threads WHERE id = 'hay1'"), "");
  EXPECT_EQ(search("needle", 40), (std::vector<SearchHit>{{"needle", "the needle", "", ""}}));
}

// A search reads the whole journal; it must not keep appends (every event
// the host sends) waiting for its whole length. It runs to the end while the
// store's lock is held elsewhere, and sees what was committed before it.
TEST_F(SearchTest, RunsWithoutTheStoreLock) {
  f_.add_thread("a", std::nullopt, {{"a1", "completed", {user("find the needle here")}}});
  f_.add_thread("b", "needle in the title", {});
  order_by_insertion();
  auto* impl = secure_store::detail::StoreAccess::impl(store());
  std::unique_lock held(impl->mutex);
  auto search = std::async(std::launch::async, [&] { return store().search_messages("needle", 10); });
  // A watchdog, not a measure: a search that waits for the lock never ends.
  const bool finished = search.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(finished);
  auto hits = search.get();
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, (std::vector<SearchHit>{{"a", std::nullopt, "a1-1", "find the needle here"},
                                           {"b", "needle in the title", "", ""}}));
}

// Turns of one instant are read in their ids' order, whatever order they
// were written in; so are turns whose times were written by hand as blobs.
TEST_F(SearchTest, TurnsOfOneInstantAreReadByTheirIds) {
  f_.add_thread("text", std::nullopt,
                {{"b", "completed", {user("needle in b")}}, {"a", "completed", {user("needle in a")}}});
  f_.add_thread("blobs", std::nullopt,
                {{"d", "completed", {user("needle in d")}}, {"c", "completed", {user("needle in c")}}});
  RawDb db = f_.raw();
  ASSERT_EQ(db.exec("UPDATE turns SET created_at = '2024-01-01T00:00:00Z' WHERE thread_id = 'text';"
                    "UPDATE turns SET created_at = x'35' WHERE thread_id = 'blobs';"
                    "UPDATE threads SET created_at = '2020-01-01T00:00:00Z'"),
            "");
  auto hits = search("needle", 10);
  std::sort(hits.begin(), hits.end(), [](const SearchHit& x, const SearchHit& y) { return x.thread_id < y.thread_id; });
  EXPECT_EQ(hits, (std::vector<SearchHit>{{"blobs", std::nullopt, "c-1", "needle in c"},
                                          {"text", std::nullopt, "a-1", "needle in a"}}));
}

// The search stops looking at a thread's messages at its first match, and
// reads no text of an event the projection skips; a damaged value there
// still fails it, as it fails reading the thread.
TEST(SearchDamage, DamagedValueAnywhereInAnExaminedThreadFailsTheSearch) {
  for (const char* damaged : {"a-2", "a-3", "b-1"}) {
    SCOPED_TRACE(damaged);
    StoreFixture f;
    f.add_thread("t", std::nullopt,
                 {{"a", "completed", {user("the needle first"), {"turn.started", "{}"}, answer("after the match")}},
                  {"b", "running", {delta("later turn")}}});
    auto before = f.store().search_messages("needle", 10);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(*before, (std::vector<SearchHit>{{"t", std::nullopt, "a-1", "the needle first"}}));
    ASSERT_EQ(f.raw().exec("UPDATE events SET payload_enc = zeroblob(40) WHERE message_id = '" +
                           std::string(damaged) + "'"),
              "");
    auto r = f.store().search_messages("needle", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::Decrypt);
  }
}

TEST_F(SearchTest, UnreadableThreadFailsTheWholeSearch) {
  f_.add_thread("good", "match me", {});
  f_.add_thread("bad", std::nullopt, {{"a", "completed", {user("x")}}});
  ASSERT_EQ(f_.raw().exec("UPDATE events SET payload_enc = zeroblob(40)"), "");
  auto r = store().search_messages("match", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Decrypt);
}

// ------------------------------------------------------------ the rules, plainly
//
// The search and its snippets as the rules state them, step by step, over
// whole strings of Unicode characters, with ICU decoding and lower-casing
// whole texts. Slow and obvious on purpose: the store takes shortcuts (plain
// ASCII, buffers kept between values, work only for what matches) and must
// give what this gives for every text and query.
namespace plain {

using Chars = std::u32string;

Chars from_icu(const icu::UnicodeString& u) {
  Chars out(static_cast<std::size_t>(u.countChar32()), U'\0');
  UErrorCode error = U_ZERO_ERROR;
  u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), error);
  EXPECT_TRUE(U_SUCCESS(error));
  return out;
}

icu::UnicodeString to_icu(const Chars& c) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(c.data()), static_cast<int32_t>(c.size()));
}

// Ill-formed bytes read as U+FFFD, one for each longest start of a
// character, as everywhere in the host.
Chars chars(std::string_view utf8) {
  return from_icu(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))));
}

std::string utf8(const Chars& c) {
  std::string out;
  to_icu(c).toUTF8String(out);
  return out;
}

// The full lower-case mapping of the whole text, context included (a final
// sigma), in no language's tailoring.
Chars lower(const Chars& c) {
  icu::UnicodeString u = to_icu(c);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

Chars trim(Chars c) {
  while (!c.empty() && white(c.back())) c.pop_back();
  std::size_t i = 0;
  while (i < c.size() && white(c[i])) ++i;
  return c.substr(i);
}

// Split at white space, drop the empty pieces, join them with single spaces.
Chars normalise(const Chars& text) {
  std::vector<Chars> pieces(1);
  for (char32_t c : text) {
    if (white(c))
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  Chars out;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(U' ');
    out += p;
  }
  return out;
}

bool looks_path_like(std::string_view text) {
  Chars t = trim(chars(text));
  if (t.empty()) return false;
  if (t.find_first_of(U"/\\") != Chars::npos) return true;
  for (char32_t& c : t)
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  return t.find(U"file:") != Chars::npos;
}

std::optional<std::string> clip(std::string_view query) {
  Chars kept;
  for (char32_t c : chars(query))
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) kept.push_back(c);
  kept = trim(kept);
  if (kept.size() < 2 || kept.size() > 120) return std::nullopt;
  std::string out = utf8(kept);
  if (looks_path_like(out)) return std::nullopt;
  return out;
}

constexpr std::size_t kWindow = 140;

// For each character of the lower-cased text, the text's character it came
// from: each character lowered on its own gives as many as it gives in the
// whole text (a final sigma changes which one, not how many).
std::vector<std::size_t> lowered_from(const Chars& text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) out.insert(out.end(), lower(Chars(1, text[i])).size(), i);
  return out;
}

// `mapped`: positions in the lower-cased text are taken back to the text's
// characters; without, a text whose length lowering changes gives nothing,
// as the search did before it mapped them.
std::optional<std::string> snippet(std::string_view text_bytes, std::string_view query_bytes, bool mapped = true) {
  const Chars text = normalise(chars(text_bytes));
  const Chars query = trim(chars(query_bytes));
  if (text.empty() || query.empty()) return std::nullopt;
  const Chars low_text = lower(text);
  const Chars low_query = lower(query);
  const std::vector<std::size_t> from = lowered_from(text);
  EXPECT_EQ(from.size(), low_text.size());
  if (from.size() != low_text.size()) return std::nullopt;
  if (!mapped && low_text.size() != text.size()) return std::nullopt;
  if (low_query.size() > low_text.size()) return std::nullopt;
  const std::size_t found = low_text.find(low_query);
  if (found == Chars::npos) return std::nullopt;
  // The window is set around the match in the text: from the character its
  // first lower-cased character came from to the one its last came from.
  const std::size_t at = from[found];
  const std::size_t q = from[found + low_query.size() - 1] + 1 - at;
  const std::size_t lead = q <= kWindow ? (kWindow - q) / 2 : 0;
  std::size_t start = at >= lead ? at - lead : 0;
  const std::size_t end = std::min(start + kWindow, text.size());
  if (end - start < kWindow) start = end >= kWindow ? end - kWindow : 0;
  std::string out;
  if (start > 0) out += kEllipsis;
  out += utf8(text.substr(start, end - start));
  if (start + kWindow < text.size()) out += kEllipsis;
  if (looks_path_like(out)) return std::nullopt;
  return out;
}

struct Message {
  std::string id;
  std::string role;
  std::string text;
};

bool finished(const std::string& status) {
  return status == "completed" || status == "cancelled" || status == "failed" || status == "interrupted";
}

// The thread's messages, from its events and its turns' statuses.
std::vector<Message> project(const SecureStore& store, RawDb& db, const std::string& thread) {
  auto events = store.events_for_thread(thread);
  EXPECT_TRUE(events.has_value());
  if (!events) return {};
  std::map<std::string, std::string> status;
  for (const auto& row : db.rows("SELECT id, status FROM turns")) status[row[0]] = row[1];

  std::vector<Message> out;
  std::optional<std::string> turn;
  std::string buffer;
  bool cut = false;
  int counter = 0;
  auto flush = [&] {
    if (buffer.empty()) return;
    if (cut && !buffer.ends_with(kCut)) {
      // Whole characters go from the end: continuation bytes, then the lead.
      while (buffer.size() > 65536 - kCut.size()) {
        while ((static_cast<unsigned char>(buffer.back()) & 0xC0) == 0x80) buffer.pop_back();
        buffer.pop_back();
      }
      buffer += kCut;
    }
    out.push_back({*turn + ":partial-" + std::to_string(counter), "assistant", buffer});
    buffer.clear();
    cut = false;
    ++counter;
  };
  for (const auto& e : *events) {
    if (!turn || e.turn_id != *turn) {
      if (turn && finished(status[*turn])) flush();
      // What was cut in one turn does not mark the next one's stream.
      buffer.clear();
      cut = false;
      turn = e.turn_id;
      counter = 0;
    }
    const auto text = secure_store::json_string_field(e.payload, "text");
    const std::string& type = e.event_type;
    if (type == "message.delta") {
      if (!text) continue;
      // JSON texts are well-formed: a character is its lead byte and the
      // continuation bytes after it.
      for (std::size_t i = 0; i < text->size();) {
        std::size_t n = 1;
        while (i + n < text->size() && (static_cast<unsigned char>((*text)[i + n]) & 0xC0) == 0x80) ++n;
        if (buffer.size() + n > 65536) {
          cut = true;
          break;
        }
        buffer.append(*text, i, n);
        i += n;
      }
    } else if (type == "journal.user_message" || type == "task.question.submitted") {
      if (text) out.push_back({e.message_id, "user", *text});
    } else if (type == "message.completed" || type == "task.question.requested") {
      if (text) out.push_back({e.message_id, "assistant", *text});
      if (type == "message.completed") buffer.clear();
    }
  }
  if (turn && finished(status[*turn])) flush();
  return out;
}

// The journal does not change while the tests search it: each thread is
// projected once.
using Projections = std::map<std::string, std::vector<Message>>;

std::vector<SearchHit> search(const SecureStore& store, RawDb& db, Projections& projected, std::string_view query,
                              std::size_t limit) {
  const auto cleaned = clip(query);
  if (!cleaned) return {};
  limit = std::clamp<std::size_t>(limit, 1, 40);
  const Chars low_query = lower(chars(*cleaned));
  auto threads = store.list_threads();
  EXPECT_TRUE(threads.has_value());
  if (!threads) return {};
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < threads->size() && i < 1000 && hits.size() < limit; ++i) {
    const ThreadRecord& t = (*threads)[i];
    const bool title = lower(chars(t.title.value_or(""))).find(low_query) != Chars::npos;
    SearchHit hit{t.id, t.title, "", ""};
    bool found = false;
    auto it = projected.find(t.id);
    if (it == projected.end()) it = projected.emplace(t.id, project(store, db, t.id)).first;
    for (const auto& m : it->second) {
      if ((m.role != "user" && m.role != "assistant") || looks_path_like(m.text)) continue;
      if (auto s = snippet(m.text, *cleaned)) {
        hit.message_id = m.id;
        hit.snippet = *s;
        found = true;
        break;
      }
    }
    if (title || found) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace plain

// ------------------------------------------------------------ generated texts

// The kinds of text a journal mostly holds, each searched for what its
// reader would type.
enum class TextShape {
  Hostile,
  Code,
  ShortCjk,
  ShortLatin,
  LongCjk,
  LetterRun,
  // English with two spaces between words, or after sentences only.
  Prose,
  IndentedCode,
  French,
  // Common CJK words; in a journal, also written with every character
  // escaped.
  CommonCjk,
  Greek,
  Polish,
  // Letters whose folded form is longer in UTF-8 than they are.
  LongerFolded,
  WordPerLine,
  // A run of one ideograph.
  CjkRun,
};
const TextShape kShapes[] = {TextShape::Hostile,    TextShape::Code,         TextShape::ShortCjk,
                             TextShape::ShortLatin, TextShape::LongCjk,      TextShape::LetterRun,
                             TextShape::Prose,      TextShape::IndentedCode, TextShape::French,
                             TextShape::CommonCjk,  TextShape::Greek,        TextShape::Polish,
                             TextShape::LongerFolded, TextShape::WordPerLine, TextShape::CjkRun};

// Shapes whose texts run to many kilobytes: fewer of them are made.
bool long_shape(TextShape shape) { return shape == TextShape::LongCjk; }

// Texts made of pieces that each stand for a way the search can go wrong.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  // A text as its pieces, so that a query can be taken from it.
  // `ill_formed`: it may hold bytes that are not UTF-8 (never through JSON).
  std::vector<std::string> pieces(bool ill_formed) {
    const bool pathy = chance(15);
    const bool broken = ill_formed && chance(30);
    const std::size_t n = chance(30) ? below(90) : below(25);
    std::vector<std::string> out;
    if (chance(10)) out.push_back(space_run());
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(chance(75) ? std::string(" ") : space_run());
      const std::size_t r = below(100);
      if (r < 68)
        out.push_back(pick(kWords));
      else if (r < 92)
        out.push_back(pick(kOdd));
      else if (r < 96 && pathy)
        out.push_back(pick(kPaths));
      else if (broken)
        out.push_back(pick(kBroken));
      else
        out.push_back(pick(kWords));
    }
    if (chance(10)) out.push_back(space_run());
    return out;
  }

  static std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }

  // A query taken from the text and changed as a user would type it: other
  // letter case, other white space, an upper-case letter whose lower case
  // is longer, white space and control characters around it.
  std::string query_from(const std::vector<std::string>& pieces) {
    if (pieces.empty()) return pick(kWords);
    const std::size_t a = below(pieces.size());
    const std::size_t b = std::min(pieces.size(), a + 1 + below(6));
    plain::Chars q;
    for (std::size_t i = a; i < b; ++i) q += plain::chars(pieces[i]);
    // Start or end inside a piece now and then.
    if (q.size() > 2 && chance(30)) q = q.substr(below(q.size() / 2));
    if (q.size() > 2 && chance(30)) q.resize(q.size() - below(q.size() / 2));
    for (char32_t& c : q) {
      if (c < 0x80 && std::isalpha(static_cast<int>(c)) && chance(40)) c ^= 0x20;
      if (c == U'\u00DF' && chance(50)) c = U'\u1E9E';  // sharp s, capital
      if (c == U'\u03C3' && chance(50)) c = U'\u03A3';  // sigma, capital
      if (c == U'k' && chance(20)) c = U'\u212A';        // Kelvin sign
      if (plain::white(c) && chance(50)) c = U' ';
    }
    std::string out = plain::utf8(q);
    // A dotted capital I stands for "i" with its combining dot.
    for (std::size_t at; chance(50) && (at = out.find("i\xCC\x87")) != std::string::npos;)
      out.replace(at, 3, "\xC4\xB0");
    if (chance(15)) out = space_run() + out;
    if (chance(15)) out += chance(50) ? space_run() : std::string("\x01");
    return out;
  }

  // A text of one of the kinds a journal mostly holds, as its pieces; of
  // the new kinds, one in ten is long unless `short_only`.
  std::vector<std::string> shaped(TextShape shape, bool short_only = false) {
    auto count = [&](std::size_t long_n, std::size_t short_n) {
      return 1 + below(!short_only && chance(10) ? long_n : short_n);
    };
    std::vector<std::string> out;
    auto words = [&](std::size_t n, const std::vector<std::string>& from, auto&& gap) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(gap());
        out.push_back(pick(from));
      }
    };
    auto space = [&] { return chance(85) ? std::string(" ") : space_run(); };
    switch (shape) {
      case TextShape::Hostile:
        return pieces(false);
      case TextShape::Code:
        // A line break or a quotation mark every few words, which JSON
        // holds as escapes; a backslash now and then.
        words(5 + below(40), kCode, [&] {
          const std::size_t r = below(50);
          return r < 10 ? std::string("\n") : r < 15 ? std::string("\" ") : r < 16 ? std::string(" \\") : std::string(" ");
        });
        break;
      case TextShape::ShortCjk:
        words(1 + below(12), kCjk, [&] { return chance(70) ? std::string() : space(); });
        break;
      case TextShape::ShortLatin:
        words(1 + below(12), kLatin, space);
        break;
      case TextShape::LongCjk:
        // About 100 KB, with a hostile piece now and then.
        while (out.size() < 2400)
          out.push_back(below(200) == 0 ? pick(kOdd) : chance(3) ? pick(kWords) : pick(kCjk) + pick(kCjk) + pick(kCjk));
        break;
      case TextShape::LetterRun: {
        std::string run(1 + below(3000), chance(20) ? 'Z' : 'z');
        if (chance(30)) run[below(run.size())] = 'Z';
        out.push_back(run);
        if (chance(60)) {
          out.push_back(space());
          out.push_back(chance(70) ? "word" : pick(kWords));
        }
        break;
      }
      case TextShape::Prose: {
        const bool twin = chance(50);
        words(count(1500, 150), kEnglish, [&] {
          if (chance(12)) {
            out.back() += ".";
            return std::string("  ");
          }
          return std::string(twin ? "  " : " ");
        });
        break;
      }
      case TextShape::IndentedCode: {
        std::size_t depth = 0;
        for (std::size_t lines = count(300, 30); lines > 0; --lines) {
          if (depth > 0) out.push_back(std::string(4 * depth, ' '));
          words(1 + below(6), kCode, [] { return std::string(" "); });
          out.push_back(chance(10) ? "\r\n" : "\n");
          if (chance(30)) depth = (depth + 1) % 5;
        }
        break;
      }
      case TextShape::French:
        words(count(1500, 40), kFrench, space);
        break;
      case TextShape::CommonCjk:
        for (std::size_t n = count(4000, 60); n > 0; --n) {
          out.push_back(below(300) == 0 ? pick(kOdd) : chance(12) ? pick(kCjkMarks) : pick(kCommonCjk));
          if (chance(2)) out.push_back(space_run());
        }
        break;
      case TextShape::Greek:
        words(count(1500, 40), kGreek, space);
        break;
      case TextShape::Polish:
        words(count(1500, 40), kPolish, space);
        break;
      case TextShape::LongerFolded:
        words(count(1500, 40), kLongerFolded, space);
        break;
      case TextShape::WordPerLine:
        words(count(3000, 60), kEnglish, [&] {
          return chance(5) ? std::string("\r\n") : chance(5) ? std::string("\n\n") : std::string("\n");
        });
        break;
      case TextShape::CjkRun: {
        const std::string zhong = "\xE4\xB8\xAD";
        std::string run = repeat(zhong, count(1500, 200));
        // Now and then another ideograph, or a fullwidth capital, which folds.
        if (chance(30))
          run.replace(zhong.size() * below(run.size() / zhong.size()), zhong.size(),
                      chance(50) ? "\xE5\x9B\xBD" : "\xEF\xBC\xA1");
        out.push_back(run);
        if (chance(60)) {
          out.push_back(space());
          out.push_back(chance(70) ? "\xE6\x96\x87" : pick(kWords));
        }
        break;
      }
    }
    return out;
  }

  // A query a user searching such texts would type.
  std::string shaped_query(TextShape shape, const std::vector<std::string>& pieces) {
    if (shape == TextShape::LetterRun && chance(70)) {
      std::string q(chance(50) ? 60 : 1 + below(118), 'z');
      if (chance(20)) q[below(q.size())] = 'Z';
      return chance(60) ? q + " word" : q;
    }
    if (shape == TextShape::CjkRun && chance(70)) {
      std::string q = repeat("\xE4\xB8\xAD", chance(50) ? 60 : 1 + below(118));
      if (chance(20)) q += "\xEF\xBD\x81";  // a fullwidth small a
      return chance(60) ? q + (chance(50) ? " word" : "\xE6\x96\x87") : q;
    }
    return query_from(pieces);
  }

  std::string space_run() {
    std::string out;
    for (std::size_t n = 1 + below(4); n > 0; --n) out += pick(kSpaces);
    return out;
  }

  // Every White_Space character.
  inline static const std::vector<std::string> kSpaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  inline static const std::vector<std::string> kWords = {
      "alpha", "Alpha", "ALPHA", "bEtA", "gamma", "Delta", "quick", "Fox", "the", "THE", "x", "Zz", "42", "o'clock",
      "na\xC3\xAFve", "NA\xC3\x8FVE", "Stra\xC3\x9F" "e", "STRASSE", "@home", "snake_case", "[x]", "^up"};
  inline static const std::vector<std::string> kOdd = {
      "\xC4\xB0",                  // capital I with dot: lower case is two characters
      "i\xCC\x87",                 // i and a combining dot above
      "\xE1\xBA\x9E",              // capital sharp s: lower case is shorter in bytes
      "\xC3\x9F",                  // sharp s
      "\xCE\xA3", "\xCF\x83", "\xCF\x82",  // sigma: capital, small, final
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // a Greek word ending in capital sigma
      "\xE2\x84\xAA", "k",         // Kelvin sign: lower case is one byte
      "\xE2\x84\xAB",              // Angstrom sign
      "\xC8\xBA", "\xE2\xB1\xA5",  // capital and small a with stroke: lower case is longer in bytes
      "\xC7\x85",                  // a title-case digraph
      "\xC3\xA9", "e\xCC\x81", "\xCC\x81",  // precomposed, combining, a mark alone
      "\xF0\x9F\x98\x80",          // four bytes
      "\xE2\x80\x8B", "\xE1\xA0\x8E", "\xC2\xAD",  // zero width space, Mongolian vowel separator, soft hyphen: not white space
      "\xE2\x80\xA6",              // the ellipsis itself
      std::string("\0", 1), "\x01", "\x1C", "\x7F"};
  inline static const std::vector<std::string> kCode = {
      "int", "x", "=", "42;", "return", "value;", "if", "(ok)", "{", "}", "std::string", "make", "Build", "FAILS",
      "the", "alpha", "quick", "'single'", "o'clock", "word", "zebra", "quantum", "a_b", "[x]", "^up", "<tag>"};
  inline static const std::vector<std::string> kCjk = {
      "\xE4\xB8\xAD\xE6\x96\x87",  // two ideographs
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xE3\x81\x93\xE3\x82\x8C",  // hiragana
      "\xE3\x82\xAB\xE3\x83\xBC",  // katakana and the prolonged sound mark, which case mapping passes over
      "\xE3\x80\x82", "\xEF\xBC\x8C",  // full stop and comma
      "\xEF\xBC\xA1\xEF\xBD\x82",  // fullwidth capital A and small b
      "\xED\x95\x9C\xEA\xB5\xAD",  // hangul
      "\xE3\x80\x80",  // ideographic space
      "\xF0\xA0\x80\x80",  // an ideograph beyond the first plane
      "\xE4\xB8\x80", "\xE4\xBA\x8C"};
  inline static const std::vector<std::string> kLatin = {
      "caf\xC3\xA9", "CAF\xC3\x89", "d\xC3\xA9j\xC3\xA0", "\xC3\xA9l\xC3\xA8ve", "na\xC3\xAFve",
      "\xC3\xBC" "ber", "\xC3\x9C" "BER", "Stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E", "gr\xC3\xB6\xC3\x9F" "er",
      "fa\xC3\xA7" "ade", "r\xC3\xA9" "sume\xCC\x81", "\xC3\x85ngstr\xC3\xB6m", "\xC4\xB0stanbul",
      "\xC4\xB1s\xC4\xB1k", "\xC3\xA9t\xC3\xA9", "\xC5\x93uvre", "\xC3\x86sir", "se\xC3\xB1or", "und"};
  inline static const std::vector<std::string> kEnglish = {
      "the", "The", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are",
      "with", "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word",
      "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "When", "up", "use",
      "quantum", "zebra", "ZEBRA", "Quantum"};
  inline static const std::vector<std::string> kFrench = {
      "le", "la", "les", "de", "et", "est", "un", "tr\xC3\xA8s", "TR\xC3\x88S", "\xC3\xA9t\xC3\xA9",
      "\xC3\x89T\xC3\x89", "\xC3\xA0", "\xC3\x80", "o\xC3\xB9", "d\xC3\xA9j\xC3\xA0", "fran\xC3\xA7" "ais",
      "gar\xC3\xA7on", "GAR\xC3\x87ON", "m\xC3\xA8re", "\xC3\xAAtre", "fen\xC3\xAAtre", "na\xC3\xAFve",
      "No\xC3\xABl", "c\xC5\x93ur", "C\xC5\x92UR", "apr\xC3\xA8s", "zebra", "avec", "pour", "nous"};
  inline static const std::vector<std::string> kCommonCjk = {
      "\xE7\x9A\x84", "\xE4\xB8\x80", "\xE6\x98\xAF", "\xE4\xB8\x8D", "\xE4\xBA\x86", "\xE4\xBA\xBA",
      "\xE6\x88\x91", "\xE5\x9C\xA8", "\xE6\x9C\x89", "\xE4\xBB\x96", "\xE8\xBF\x99", "\xE4\xB8\xAD",
      "\xE6\x88\x91\xE4\xBB\xAC", "\xE4\xBB\x96\xE4\xBB\xAC", "\xE5\x8F\xAF\xE4\xBB\xA5",
      "\xE6\x88\x91\xE4\xBB\xAC\xE7\x9A\x84", "\xE9\x87\x8F\xE5\xAD\x90", "\xE6\x96\x91\xE9\xA9\xAC",
      "\xF0\xA0\x80\x80",  // beyond the first plane
      "\xEF\xBC\xA1",       // a fullwidth capital, which folds
      "\xE3\x81\x93\xE3\x82\x8C", "\xED\x95\x9C\xEA\xB5\xAD"};
  inline static const std::vector<std::string> kCjkMarks = {"\xE3\x80\x82", "\xEF\xBC\x8C", "\xE3\x80\x80"};
  inline static const std::vector<std::string> kGreek = {
      "\xCE\xBA\xCE\xB1\xCE\xB9", "\xCF\x84\xCE\xBF", "\xCE\xB7", "\xCF\x84\xCE\xB7\xCF\x82",
      "\xCE\xA4\xCE\x97\xCE\xA3", "\xCE\xB5\xCE\xAF\xCE\xBD\xCE\xB1\xCE\xB9",
      "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3",
      "\xCF\x83\xCE\xB5", "\xCE\xA3\xCE\x95", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
      "\xCE\xB6\xCE\xAD\xCE\xB2\xCF\x81\xCE\xB1", "\xCE\xB8\xCF\x8D", "\xCF\x91",  // theta and its symbol
      "\xCE\x90", "\xE1\xBE\xBE"};  // iota with two marks, and the prosgegrammeni
  inline static const std::vector<std::string> kPolish = {
      "i", "w", "nie", "si\xC4\x99", "\xC5\xBC" "e", "\xC5\xBB" "E", "ju\xC5\xBC", "by\xC4\x87",
      "\xC5\xBA" "r\xC3\xB3" "d\xC5\x82" "o", "\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\xBC\xC3\xB3\xC5\x82w",
      "g\xC4\x99\xC5\x9B", "\xC5\x9Alad", "\xC4\x86ma", "\xC5\x81ukasz", "zebra", "kwantowa"};
  inline static const std::vector<std::string> kLongerFolded = {
      "\xC8\xBA", "\xE2\xB1\xA5", "\xC8\xBE", "\xE2\xB1\xA6",  // a and t with a stroke, capital and small
      "\xC8\xBA\xE2\xB1\xA6" "el", "\xE2\xB1\xA5\xC8\xBE" "a", "s\xE2\xB1\xA5\xE2\xB1\xA6",
      "\xE2\xB1\xAF", "\xC9\x90",  // turned a: its capital is longer than its small letter
      "\xE1\xBA\x9E", "\xC3\x9F", "k", "\xE2\x84\xAA", "sa", "ti"};
  inline static const std::vector<std::string> kPaths = {"/", "\\", "FILE:", "file:", "fIlE:x", "src/main.cpp",
                                                         "C:\\temp", "profile"};
  inline static const std::vector<std::string> kBroken = {
      "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\x80", "\xF0\x9F\x98", "\xC3(", "\xE2\x28\xA1"};

 private:
  std::mt19937_64 rng_;
};

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Compares at most a few failures in detail, so that a fault shows its first
// cases rather than thousands.
struct Mismatches {
  int count = 0;
  template <class A, class B>
  void check(const A& got, const B& want, const std::string& what) {
    if (got == want) return;
    if (++count <= 5) ADD_FAILURE() << what;
  }
};

std::string shown_maybe(const std::optional<std::string>& s) { return s ? "\"" + shown(*s) + "\"" : "none"; }

// The search set against the plain implementation of its rules for one query
// and limit; returns what the plain one found, so that a caller can count the
// kinds of hit its texts gave.
std::vector<SearchHit> compare_search(StoreFixture& f, RawDb& db, plain::Projections& projected, const std::string& q,
                                      std::size_t limit, Mismatches& bad) {
  auto want = plain::search(f.store(), db, projected, q, limit);
  auto got = f.store().search_messages(q, limit);
  EXPECT_TRUE(got.has_value());
  if (!got) return want;
  std::string detail = "query \"" + shown(q) + "\" limit " + std::to_string(limit) + ":";
  for (std::size_t k = 0; k < std::max(got->size(), want.size()); ++k) {
    auto line = [](const std::vector<SearchHit>& v, std::size_t k) {
      return k < v.size() ? v[k].thread_id + " " + v[k].message_id + " " + shown(v[k].snippet) : "-";
    };
    detail += "\n  got  " + line(*got, k) + "\n  want " + line(want, k);
  }
  bad.check(*got, want, detail);
  return want;
}

// The payload {"text": text} with characters written as escapes at random,
// their codes' letters in either case, as any writer may: each one of them
// with `percent` chance, and those JSON requires always.
std::string escaped_payload(TextMaker& make, std::string_view text, int percent) {
  static const std::map<char32_t, char> kShort = {{U'"', '"'},  {U'\\', '\\'}, {U'/', '/'},  {U'\b', 'b'},
                                                  {U'\f', 'f'}, {U'\n', 'n'},  {U'\r', 'r'}, {U'\t', 't'}};
  std::string out = "{\"text\":\"";
  auto hex = [&](std::uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, make.chance(50) ? "\\u%04x" : "\\u%04X", unit);
    out += buf;
  };
  for (char32_t c : plain::chars(text)) {
    const auto short_form = kShort.find(c);
    if (c >= 0x20 && c != U'"' && c != U'\\' && !make.chance(percent)) {
      out += plain::utf8(plain::Chars(1, c));
    } else if (short_form != kShort.end() && make.chance(50)) {
      out += '\\';
      out += short_form->second;
    } else if (c < 0x10000) {
      hex(c);
    } else {
      hex(0xD800 + ((c - 0x10000) >> 10));
      hex(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out + "\"}";
}

// ------------------------------------------------------------ the first look

using secure_store::detail::BytePattern;
using secure_store::detail::FoldedSearch;
using secure_store::detail::fold_char;

// The first look may pass a text the rule refuses, never the reverse: a
// character and its lower case, alone or as a final sigma, fold alike; the
// characters that fold to one are all known, so that a match can start at
// none of the others; and no character but white space folds to white
// space. Over every character of the ICU in use.
TEST(FoldedSearch, FoldingAgreesWithLowerCaseForEveryCharacter) {
  Mismatches bad;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto cp = static_cast<char32_t>(c);
    const char32_t f = fold_char(cp);
    icu::UnicodeString lowered(c);
    lowered.toLower(icu::Locale::getRoot());
    const secure_store::detail::LongerLower* longer = secure_store::detail::longer_lower(cp);
    if (lowered.countChar32() == 1) {
      bad.check(fold_char(static_cast<char32_t>(lowered.char32At(0))), f, "lower case of " + std::to_string(c));
      bad.check(longer == nullptr, true, "listed as lowering to several: " + std::to_string(c));
    } else {
      // Read as the characters of its lower case, each folded.
      plain::Chars want;
      for (char32_t l : plain::from_icu(lowered)) want.push_back(fold_char(l));
      bad.check(longer != nullptr ? plain::Chars(longer->folded, longer->length) : plain::Chars(), want,
                "lower case of " + std::to_string(c));
      for (char32_t l : want) bad.check(secure_store::detail::in_longer_lower(l), true, "part of " + std::to_string(c));
    }
    if (f != cp) {
      const auto& from = secure_store::detail::folded_from(f);
      bad.check(std::find(from.begin(), from.end(), cp) != from.end(), true, "not listed: " + std::to_string(c));
    }
    bad.check(plain::white(f), plain::white(cp), "white space " + std::to_string(c));
  }
  EXPECT_EQ(fold_char(U'\u03C2'), fold_char(U'\u03C3'));
  EXPECT_EQ(fold_char(U'\u03A3'), fold_char(U'\u03C3'));
  const secure_store::detail::LongerLower* dotted = secure_store::detail::longer_lower(U'\u0130');
  ASSERT_NE(dotted, nullptr);
  EXPECT_EQ(plain::Chars(dotted->folded, dotted->length), U"i\u0307");
  EXPECT_EQ(bad.count, 0);
}

// Against the standard library's search, on texts of two letters, where
// a pattern's borders are many.
TEST(FoldedSearch, BytePatternFindsTheFirstPlace) {
  std::mt19937_64 rng(0xb0a7);
  auto word = [&](std::size_t max) {
    std::string out(rng() % (max + 1), 'a');
    for (char& c : out) c = rng() % 3 == 0 ? 'b' : 'a';
    return out;
  };
  Mismatches bad;
  auto check = [&](const std::string& pattern, const std::string& text) {
    bad.check(BytePattern(pattern).find(text), std::string_view(text).find(pattern),
              "\"" + pattern.substr(0, 80) + "\" in \"" + text.substr(0, 80) + "\"");
  };
  for (int i = 0; i < 20000; ++i) check(word(8), word(i % 20 == 0 ? 600 : 60));
  // Runs of one letter, where the first and last bytes agree nearly
  // everywhere and a match is found, if at all, past where comparing
  // whole gives way.
  for (std::size_t k : {1, 2, 15, 16, 17, 60, 200}) {
    const std::string run(k, 'a');
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{3000}, std::size_t{9990}}) {
      std::string text(10000, 'a');
      text[at] = 'b';
      check(run + "b" + run, text);
      check(run + "b", text);
      check("b" + run, text);
      check(run + run, text);
    }
  }
  EXPECT_EQ(bad.count, 0);
}

TEST(FoldedSearch, JsonIsReadAsItsStrings) {
  struct Case {
    std::string payload;
    std::string lowered_query;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"text":"Zebra  Quantum"})", "zebra quantum", true},
      {R"({"text":"zebra\nquantum"})", "zebra quantum", true},
      {R"({"text":"zebra\t\r\n quantum"})", "zebra quantum", true},
      {R"({"text":"zebra\\nquantum"})", "zebra quantum", false},  // a backslash and an n
      {R"({"text":"zebra\\nquantum"})", "zebra\\nquantum", true},
      {R"({"text":"say \"hi\""})", "say \"hi\"", true},
      {R"({"text":"say","x":"hi"})", "say\",\"x", false},  // across the document's own marks
      {R"({"text":"\u005Aebra \u0051uantum"})", "zebra quantum", true},
      {R"({"text":"\u00c9T\u00C9"})", "\xC3\xA9t\xC3\xA9", true},
      {R"({"text":"\ud83d\ude00!"})", "\xF0\x9F\x98\x80!", true},
      {R"({"text":"\u2003zebra\u3000\u00a0quantum"})", "zebra quantum", true},
      {R"({"text":"\u039f\u03b4\u03bf\u03a3"})", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // final sigma
      {R"({"text":"\u212Aelvin"})", "kelvin", true},
      // A capital I with a dot above reads as an i and a combining dot: a
      // match may hold it, or begin or end between the two.
      {R"({"text":"\u0130stanbul"})", "i\xCC\x87stanbul", true},
      {"{\"text\":\"Welcome to \xC4\xB0stanbul\"}", "i\xCC\x87stanbul", true},
      {"{\"text\":\"Welcome to \xC4\xB0stanbul\"}", "welcome", true},
      {R"({"text":"Istanbul"})", "i\xCC\x87stanbul", false},
      {"{\"text\":\"merhaba \xC4\xB0yi\"}", "merhaba i", true},
      {R"({"text":"merhaba \u0130yi"})", "merhaba i", true},
      {"{\"text\":\"\xC4\xB0yi\"}", "\xCC\x87yi", true},
      {"{\"text\":\"\xC4\xB0yi\"}", "iyi", false},
      {"{\"text\":\"\xC4\xB0\xC4\xB0\"}", "i\xCC\x87i", true},
      {"{\"text\":\"\xC4\xB0\xC4\xB0\"}", "ii", false},
      {R"({"text":"xii"})", "ii", true},
      {R"({"text":"k\u212A"})", "kk", true},
      {R"({"text":"\/x"})", "/x", true},
      {R"({"text":"\\u0041"})", "\\u0041", true},
      {R"({"text":"\\u0041"})", "a", false},
      // The JSON layer refuses a document with these escapes, which then
      // holds no text: away from where the query could stand, they change
      // nothing.
      {R"({"text":"\udc00 none"})", "zebra", false},
      {R"({"text":"\q none"})", "zebra", false},
      {R"({"text":"\u12"})", "zebra", false},
      // Escapes and the characters around them, the query's characters
      // written either way.
      {R"({"text":"zebr\u0041 quantum"})", "zebra quantum", true},
      {R"({"text":"\u007Aebra\u0020\n\tquantum"})", "zebra quantum", true},
      {R"({"text":"\u6211\u4EEC\u7684"})", "\xE6\x88\x91\xE4\xBB\xAC\xE7\x9A\x84", true},
      {R"({"text":"\u6211\u4eec\u7685"})", "\xE6\x88\x91\xE4\xBB\xAC\xE7\x9A\x84", false},
      {R"({"text":"\u6211\u4eec\u7684"})", "\xE4\xBB\xAC\xE7\x9A\x84", true},
      {R"({"text":"x\ud840\udc00y"})", "\xF0\xA0\x80\x80y", true},
      {R"({"text":"x\ud840\udc00y"})", "x\xF0\xA0\x80\x80", true},
      // What looks like the query inside an escape is no character of the text.
      {R"({"text":"\u2d65 x"})", "d6", false},
      {R"({"text":"\\u2d65 x"})", "u2d65", true},  // a backslash, then plain letters
      {R"({"text":"\\\u0064\u0036"})", "\\d6", true},
      {R"({"text":"a\\\"b"})", "\\\"b", true},
      {R"({"text":"a\\","b":1})", "\\\"b", false},  // a backslash ends the text
      // Backslashes in runs too long to pair up cheaply.
      {"{\"text\":\"" + repeat("\\\\", 40) + "\\u0041q\"}", "aq", true},
      {"{\"text\":\"" + repeat("\\\\", 40) + "\\u0041q\"}", "\\aq", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + " / " + c.lowered_query);
    EXPECT_EQ(FoldedSearch(c.lowered_query).in_json(c.payload), c.want);
  }
}

// The first look at a text that stops short of its end, inside a character
// or an escape, and at every way a match can begin: in the last bytes of a
// block of sixteen, or after white space.
TEST(FoldedSearch, MatchesNearTheEndsOfBlocks) {
  for (std::size_t lead = 0; lead < 40; ++lead) {
    SCOPED_TRACE(lead);
    const std::string pad(lead, 'x');
    EXPECT_TRUE(FoldedSearch("zq").in_text(pad + "ZQ"));
    EXPECT_TRUE(FoldedSearch("zq").in_json(pad + "\\u005aq"));
    EXPECT_TRUE(FoldedSearch("z q").in_text(pad + "z\xE3\x80\x80 \tq"));
    EXPECT_TRUE(FoldedSearch("\xE4\xB8\xAD").in_text(pad + "\xE4\xB8\xAD"));
    EXPECT_FALSE(FoldedSearch("\xE4\xB8\xAD").in_text(pad + "\xE4\xB8"));
    EXPECT_FALSE(FoldedSearch("zq").in_text(pad + "z"));
    EXPECT_TRUE(FoldedSearch("zq").in_json(pad + "z\\u0051"));
    EXPECT_FALSE(FoldedSearch("zq").in_json(pad + "z\\u00"));  // cut inside an escape
    EXPECT_TRUE(FoldedSearch("\xEF\xBF\xBDq").in_text(pad + "\x80q"));
  }
}

// The text as the first look reads it: each run of white space as one
// space, every other character's lower case folded, one character at a time.
plain::Chars whole_fold(const plain::Chars& text) {
  static std::map<char32_t, plain::Chars> lowered;
  plain::Chars out;
  bool gap = false;
  for (char32_t c : text) {
    if (plain::white(c)) {
      if (!gap) out.push_back(U' ');
      gap = true;
      continue;
    }
    gap = false;
    if (c < 0x80) {
      out.push_back(fold_char(c));
      continue;
    }
    auto it = lowered.find(c);
    if (it == lowered.end()) it = lowered.emplace(c, plain::lower(plain::Chars(1, c))).first;
    for (char32_t l : it->second) out.push_back(fold_char(l));
  }
  return out;
}

// Where a query's candidates are too many to check one by one, the text is
// folded whole: over every character of two and three bytes (and some of
// four), in runs that make every place a candidate, the fold agrees with
// folding each character.
TEST(FoldedSearch, TheWholeFoldAgreesWithEachCharacterFolded) {
  Mismatches bad;
  for (char32_t c = 0x80; c < 0x20000; c += c < 0x10000 ? 1 : 97) {
    if ((c >= 0xD800 && c <= 0xDFFF) || plain::white(c)) continue;
    plain::Chars runs;
    for (int k = 0; k < 4; ++k) runs += plain::Chars(12, c) + U" ";
    runs += plain::Chars(13, c);
    const std::string text = plain::utf8(runs);
    const plain::Chars lowered = plain::lower(plain::Chars(13, c));
    FoldedSearch look(plain::utf8(lowered));
    const bool want = whole_fold(runs).find(whole_fold(lowered)) != plain::Chars::npos;
    bad.check(look.in_text(text), want, "text of " + std::to_string(c));
    bad.check(look.in_json(text_payload(text)), want, "JSON of " + std::to_string(c));
  }
  EXPECT_EQ(bad.count, 0);
}

// The first look set against the whole text folded, on texts of every shape,
// long ones too, and on their payloads written by the JSON layer, with every
// character beyond ASCII escaped, and with characters escaped at random. One
// look per query goes from text to text, as in a search, so that it changes
// the anchor it looks for on the way; it must agree both ways.
TEST(FoldedSearch, AgreesWithTheWholeFoldedText) {
  TextMaker make(0xf01ded);
  Mismatches bad;
  int held = 0;
  int checked = 0;
  for (TextShape shape : kShapes) {
    for (int q = 0; q < 10; ++q) {
      std::vector<std::vector<std::string>> texts;
      for (int t = 0; t < (long_shape(shape) ? 3 : 30); ++t) texts.push_back(make.shaped(shape));
      // The query as the search hands it over: lower-cased, its white space
      // single spaces.
      const plain::Chars lowered = plain::normalise(plain::lower(plain::chars(make.shaped_query(shape, make.pick(texts)))));
      if (lowered.empty()) continue;
      const plain::Chars want_query = whole_fold(lowered);
      FoldedSearch look(plain::utf8(lowered));
      for (const auto& pieces : texts) {
        const std::string text = TextMaker::join(pieces);
        const bool want = whole_fold(plain::chars(text)).find(want_query) != plain::Chars::npos;
        held += want;
        ++checked;
        const std::string what = "shape " + std::to_string(static_cast<int>(shape)) + " query \"" +
                                 shown(plain::utf8(lowered)) + "\" text \"" + shown(text.substr(0, 200)) + "\"";
        bad.check(look.in_text(text), want, "text: " + what);
        // The document's own strings beside the text: the key, and the
        // marks between its quotation marks.
        bool want_json = want;
        for (const char* other : {"{", "text", ":", "}"})
          want_json |= whole_fold(plain::chars(other)).find(want_query) != plain::Chars::npos;
        bad.check(look.in_json(text_payload(text)), want_json, "JSON layer: " + what);
        bad.check(look.in_json(nlohmann::json{{"text", text}}.dump(-1, ' ', true)), want_json, "ASCII: " + what);
        bad.check(look.in_json(escaped_payload(make, text, 20)), want_json, "escapes: " + what);
      }
    }
  }
  EXPECT_EQ(bad.count, 0);
  // Not a vacuous table: many texts hold their query, many do not.
  EXPECT_GT(held, checked / 5);
  EXPECT_LT(held, checked * 4 / 5);
}

TEST(SearchDifferential, SnippetsOfGeneratedTexts) {
  TextMaker make(0x5eed77);
  Mismatches bad;
  int found = 0;
  constexpr int kCases = 20000;
  for (int i = 0; i < kCases; ++i) {
    const auto pieces = make.pieces(/*ill_formed=*/true);
    const std::string text = TextMaker::join(pieces);
    const std::string query = make.chance(85) ? make.query_from(pieces) : make.pick(TextMaker::kWords);
    const auto want = plain::snippet(text, query);
    const auto got = secure_store::snippet_around(text, query);
    found += want.has_value();
    bad.check(got, want,
              "text \"" + shown(text) + "\" query \"" + shown(query) + "\": got " + shown_maybe(got) + ", want " + shown_maybe(want));
  }
  EXPECT_EQ(bad.count, 0);
  // Not a vacuous table: many texts give a snippet, many do not.
  EXPECT_GT(found, kCases / 4);
  EXPECT_LT(found, kCases * 3 / 4);
}

// The same on texts of every kind a journal mostly holds.
TEST(SearchDifferential, SnippetsOfEveryShape) {
  TextMaker make(0x5ba9e5);
  Mismatches bad;
  for (TextShape shape : kShapes) {
    int found = 0;
    const int cases = long_shape(shape) ? 40 : shape > TextShape::LetterRun ? 500 : 2000;
    for (int i = 0; i < cases; ++i) {
      const auto pieces = make.shaped(shape);
      const std::string text = TextMaker::join(pieces);
      const std::string query = make.chance(85) ? make.shaped_query(shape, pieces) : make.pick(TextMaker::kWords);
      const auto want = plain::snippet(text, query);
      const auto got = secure_store::snippet_around(text, query);
      found += want.has_value();
      bad.check(got, want,
                "shape " + std::to_string(static_cast<int>(shape)) + " text \"" + shown(text.substr(0, 300)) +
                    "\" query \"" + shown(query) + "\": got " + shown_maybe(got) + ", want " + shown_maybe(want));
    }
    EXPECT_GT(found, cases / 10) << static_cast<int>(shape);
  }
  EXPECT_EQ(bad.count, 0);
}

// Texts that hold a capital I with a dot above, whose lower case is two
// characters (an i and a combining dot): around the match, in runs of up to
// hundreds before it, and inside it, with queries typed with the capital or
// with what it lowers to, and matches that begin or end between the two.
// The snippet is the rule's with positions taken back through the lowering
// to the text's own characters; a text without such a letter gives what the
// rule gave before positions were mapped. The first look passes every text
// the rule finds, its payload's characters escaped or not.
TEST(SearchDifferential, SnippetsAroundACapitalIWithADot) {
  TextMaker make(0x0130);
  const std::string dotted = "\xC4\xB0";
  const std::vector<std::string> kTurkish = {
      "\xC4\xB0stanbul", "\xC4\xB0yi", "g\xC3\xBCnler", "merhaba", "d\xC3\xBCnya", "\xC4\xB0Y\xC4\xB0",
      "Welcome", "friend", "i\xCC\x87" "ki", "bir", "\xC4\xB1s\xC4\xB1k", "kal\xC4\xB1n", "\xC4\xB0\xC4\xB0",
      "si\xC4\xB0r", "\xCE\x9F\xCE\xA3\xC4\xB0"};
  Mismatches bad;
  int found = 0;
  int found_mapped = 0;
  constexpr int kCases = 20000;
  for (int i = 0; i < kCases; ++i) {
    std::vector<std::string> pieces;
    const std::size_t n = 1 + make.below(make.chance(20) ? 80 : 12);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) pieces.push_back(make.chance(80) ? std::string(" ") : make.space_run());
      const std::size_t r = make.below(100);
      if (r < 12)
        pieces.push_back(repeat(dotted, 1 + make.below(make.chance(20) ? 300 : 4)));
      else if (r < 55)
        pieces.push_back(make.pick(kTurkish));
      else if (r < 85)
        pieces.push_back(make.pick(TextMaker::kWords));
      else
        pieces.push_back(make.pick(TextMaker::kOdd));
    }
    const std::string text = TextMaker::join(pieces);
    std::string query;
    if (make.chance(40)) {
      // A stretch of the lower-cased text, which may begin or end between
      // an i and its dot.
      const plain::Chars low = plain::lower(plain::normalise(plain::chars(text)));
      if (low.empty()) continue;
      const std::size_t from = make.below(low.size());
      query = plain::utf8(low.substr(from, 1 + make.below(30)));
    } else {
      query = make.query_from(pieces);
    }
    const auto want = plain::snippet(text, query);
    const auto got = secure_store::snippet_around(text, query);
    const plain::Chars normal = plain::normalise(plain::chars(text));
    const bool longer = plain::lower(normal).size() != normal.size();
    found += want.has_value();
    found_mapped += want.has_value() && longer;
    bad.check(got, want,
              "text \"" + shown(text.substr(0, 400)) + "\" query \"" + shown(query) + "\": got " + shown_maybe(got) +
                  ", want " + shown_maybe(want));
    if (!longer) {
      bad.check(want, plain::snippet(text, query, /*mapped=*/false), "unchanged: " + shown(text.substr(0, 400)));
    }
    if (want) {
      const plain::Chars lowered = plain::normalise(plain::lower(plain::trim(plain::chars(query))));
      FoldedSearch look(plain::utf8(lowered));
      bad.check(look.in_text(text), true, "first look: " + shown(text.substr(0, 400)) + " / " + shown(query));
      bad.check(look.in_json(escaped_payload(make, text, 30)), true,
                "first look, escaped: " + shown(text.substr(0, 400)) + " / " + shown(query));
    }
  }
  EXPECT_EQ(bad.count, 0);
  // Not a vacuous table: many texts holding the letter give a snippet.
  EXPECT_GT(found_mapped, kCases / 10);
  EXPECT_LT(found, kCases * 9 / 10);
}

// The match at every place the window can meet it: at the start, at the
// end, and one character either side of where the window stops moving.
TEST(SearchDifferential, SnippetWindowEdges) {
  Mismatches bad;
  int checked = 0;
  for (const std::string fill : {"a", "\xC3\xA9", "i\xCC\x87", " a"}) {
    for (std::size_t n : {2, 3, 139, 140, 141, 142, 281, 300}) {
      for (std::size_t q : {1, 2, 3, 4, 138, 139, 140, 141, 150}) {
        if (q > n) continue;
        const std::size_t lead = q <= 140 ? (140 - q) / 2 : 0;
        std::vector<std::size_t> places = {0, 1, lead - 1, lead, lead + 1, n - q};
        for (std::size_t back : {lead + 1, lead, lead - 1, std::size_t{1}})
          if (n - q >= back) places.push_back(n - q - back);
        for (std::size_t at : places) {
          if (at > n - q) continue;
          // The match is the only run of "Q"s and the one "Z" that ends it.
          plain::Chars text;
          const plain::Chars f = plain::chars(fill);
          while (text.size() < n) text += f;
          text.resize(n);
          for (std::size_t k = 0; k < q; ++k) text[at + k] = k + 1 == q ? U'Z' : U'Q';
          const std::string t = plain::utf8(text);
          plain::Chars query_chars(q - 1, U'q');
          query_chars.push_back(U'z');
          for (const std::string& query : {plain::utf8(query_chars), " " + plain::utf8(query_chars) + "\t"}) {
            const auto want = plain::snippet(t, query);
            const auto got = secure_store::snippet_around(t, query);
            ++checked;
            bad.check(got, want,
                      "n " + std::to_string(n) + " q " + std::to_string(q) + " at " + std::to_string(at) + " fill " +
                          shown(fill) + ": got " + shown_maybe(got) + ", want " + shown_maybe(want));
          }
        }
      }
    }
  }
  EXPECT_EQ(bad.count, 0);
  EXPECT_GT(checked, 1000);
}

// Whole threads in a journal: turns of every status, streamed and whole
// messages, payloads that are not what the projection reads, and titles.
class SearchDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  std::string event_payload(std::string_view text) {
    if (make_.chance(8)) return make_.pick(kOddPayloads);
    return text_payload(text);
  }

  void build() {
    RawDb db = f_.raw();
    std::string sql = "BEGIN;";
    int when = 0;
    auto stamp = [&] {
      char buf[32];
      std::snprintf(buf, sizeof buf, "2024-01-01T00:%02d:%02dZ", when / 60, when % 60);
      ++when;
      return std::string(buf);
    };
    auto quoted = [](std::string_view s) {
      std::string out = "'";
      for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    const std::vector<std::string> statuses = {"completed", "completed", "running", "failed", "cancelled",
                                               "interrupted", "pending"};
    const std::vector<std::string> types = {"journal.user_message",    "message.delta",      "message.delta",
                                            "message.completed",       "message.delta",      "task.question.requested",
                                            "task.question.submitted", "turn.started",       "subagent.transcript",
                                            "message.completed"};
    for (int t = 0; t < kThreads; ++t) {
      const std::string thread = "th" + std::to_string(t);
      std::string title = "NULL";
      if (make_.chance(70)) {
        auto pieces = make_.pieces(false);
        pieces.resize(std::min<std::size_t>(pieces.size(), 9));
        std::string text = TextMaker::join(pieces);
        // Double spaces in titles, which only a query that keeps them finds.
        if (make_.chance(40)) text += "  Twin  Spaces";
        titles_.push_back(text);
        title = "X'" + store_test::sealed_hex(text) + "'";
      }
      sql += "INSERT INTO threads (id, created_at, title_enc) VALUES (" + quoted(thread) + ", " + quoted(stamp()) +
             ", " + title + ");";
      std::string turn_at;
      for (std::size_t u = make_.below(5); u > 0; --u) {
        // Turns are written in the reverse of their ids' order, and some in
        // the same instant as the one before, which their ids then order.
        const std::string turn = thread + "-u" + std::to_string(u);
        if (turn_at.empty() || !make_.chance(30)) turn_at = stamp();
        sql += "INSERT INTO turns (id, thread_id, created_at, status) VALUES (" + quoted(turn) + ", " +
               quoted(thread) + ", " + quoted(turn_at) + ", " + quoted(make_.pick(statuses)) + ");";
        const std::size_t events = make_.below(9);
        for (std::size_t e = 1; e <= events; ++e) {
          auto pieces = make_.pieces(false);
          texts_.push_back(pieces);
          std::string payload = event_payload(TextMaker::join(pieces));
          std::string type = make_.pick(types);
          // Two streams too long for their buffer.
          if ((t == 7 || t == 60) && e == 1) {
            type = "message.delta";
            payload = text_payload(repeat("long stream ", 6000));
          }
          sql += "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) VALUES (" +
                 quoted(turn) + ", " + std::to_string(e) + ", " + quoted(turn + "-" + std::to_string(e)) + ", " +
                 quoted(type) + ", X'" + store_test::sealed_hex(payload) + "', " + quoted(stamp()) + ");";
        }
      }
    }
    sql += "COMMIT;";
    ASSERT_EQ(db.exec(sql), "");
  }

  // Payloads the projection must read exactly as the JSON layer does.
  inline static const std::vector<std::string> kOddPayloads = {
      "not json",
      R"({"text":5})",
      R"({"text":"first","text":"second alpha"})",
      R"({"other":{"text":"nested alpha"}})",
      R"(["text","alpha"])",
      R"({"text":"esc\u00e9 \"quoted\" alpha\nnext\u2003line \ud83d\ude00"})",
      R"({"text":"lone \udc00 alpha"})",
      " \t{ \"text\" : \"spaced alpha\" }\n",
      R"({"text":"trailing alpha"} x)",
      R"({"text":"alpha \/ escaped slash"})",
      R"({"text":"half)",
      R"({})",
      R"({"planOnly":true,"text":"plan alpha","requestId":"r"})",
      R"({"text":null})",
      "{\"text\":\"raw \xC3 byte alpha\"}",
  };

  static constexpr int kThreads = 90;
  StoreFixture f_;
  TextMaker make_{0xa1fa77};
  std::vector<std::string> titles_;
  std::vector<std::vector<std::string>> texts_;
};

TEST_F(SearchDifferentialTest, HitsAndSnippetsOfGeneratedThreads) {
  RawDb db = f_.raw();
  std::vector<std::string> queries = {"alpha", "zebra quantum", "twin  spaces", "Twin Spaces", "long stream",
                                      "stream long stream \xE2\x80\xA6", "\xC4\xB0", "\xE1\xBA\x9E", "\xCF\x83\xCF\x82",
                                      "esc\xC3\xA9", "nested alpha", "second alpha", "first"};
  for (int i = 0; i < 160; ++i) queries.push_back(make_.query_from(make_.pick(texts_)));
  for (int i = 0; i < 20; ++i) queries.push_back(make_.pick(titles_).substr(make_.below(4)));
  plain::Projections projected;
  Mismatches bad;
  int with_message = 0;
  int title_only = 0;
  for (const auto& q : queries) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
      const auto want = compare_search(f_, db, projected, q, limit, bad);
      for (const auto& h : want) (h.message_id.empty() ? title_only : with_message) += limit == 40;
    }
  }
  EXPECT_EQ(bad.count, 0);
  EXPECT_GT(with_message, 100);
  EXPECT_GT(title_only, 10);
}

// Journals of every kind of text: payloads as the JSON layer writes them or
// with every character beyond ASCII escaped (a pair of surrogates beyond the
// first plane), and streams of two-, three- and four-byte characters cut at
// the buffer's end inside a character.
class ShapedSearchDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RawDb db = f_.raw();
    std::string sql = "BEGIN;";
    int when = 0;
    auto stamp = [&] {
      char buf[32];
      std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:%02dZ", when / 3600, when / 60 % 60, when % 60);
      ++when;
      return std::string(buf);
    };
    auto quoted = [](std::string_view s) {
      std::string out = "'";
      for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    const std::vector<std::string> statuses = {"completed", "completed", "running", "failed", "interrupted"};
    const std::vector<std::string> types = {"journal.user_message", "message.delta", "message.completed",
                                            "message.delta", "task.question.requested", "turn.started"};
    const std::vector<std::string> stream_chars = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    int thread_count = 0;
    for (TextShape shape : kShapes) {
      // The shapes added last are looked at closely by the first look's own
      // comparison; here they need only be there.
      const int threads = shape == TextShape::LongCjk ? 2 : shape > TextShape::LetterRun ? 4 : 14;
      for (int t = 0; t < threads; ++t, ++thread_count) {
        const std::string thread = "s" + std::to_string(thread_count);
        std::string title = "NULL";
        if (make_.chance(60)) {
          auto pieces = make_.shaped(shape == TextShape::LongCjk ? TextShape::ShortCjk : shape, true);
          pieces.resize(std::min<std::size_t>(pieces.size(), 9));
          title = "X'" + store_test::sealed_hex(TextMaker::join(pieces)) + "'";
        }
        sql += "INSERT INTO threads (id, created_at, title_enc) VALUES (" + quoted(thread) + ", " +
               quoted(stamp()) + ", " + title + ");";
        const std::size_t turns = shape == TextShape::LongCjk ? 1 : 1 + make_.below(3);
        for (std::size_t u = 1; u <= turns; ++u) {
          const std::string turn = thread + "-u" + std::to_string(u);
          sql += "INSERT INTO turns (id, thread_id, created_at, status) VALUES (" + quoted(turn) + ", " +
                 quoted(thread) + ", " + quoted(stamp()) + ", " + quoted(make_.pick(statuses)) + ");";
          const std::size_t events = shape == TextShape::LongCjk ? 3 : 1 + make_.below(6);
          for (std::size_t e = 1; e <= events; ++e) {
            std::string type = make_.pick(types);
            std::string text;
            if (shape == TextShape::LongCjk && e < 3) {
              type = e == 1 ? "journal.user_message" : "message.completed";
              auto pieces = make_.shaped(e == 1 ? TextShape::ShortCjk : TextShape::LongCjk);
              texts_[shape].push_back(pieces);
              text = TextMaker::join(pieces);
            } else if (u == 1 && e == 1 && shape <= TextShape::LetterRun && make_.chance(25)) {
              // A stream longer than its buffer, which ends inside a character.
              type = "message.delta";
              const std::string& c = make_.pick(stream_chars);
              text = repeat(c, 70000 / c.size()) + "tail";
            } else {
              auto pieces = make_.shaped(shape == TextShape::LongCjk ? TextShape::ShortCjk : shape, true);
              texts_[shape].push_back(pieces);
              text = TextMaker::join(pieces);
            }
            // The JSON layer writes characters beyond ASCII as they are; other
            // writers escape them, or some of them. Common CJK is also
            // written with every character escaped.
            const bool escaped = shape == TextShape::CommonCjk && make_.chance(50);
            const std::string payload = escaped           ? escaped_payload(make_, text, 100)
                                        : make_.chance(30) ? nlohmann::json{{"text", text}}.dump(-1, ' ', true)
                                        : make_.chance(10) ? escaped_payload(make_, text, 20)
                                                           : text_payload(text);
            sql += "INSERT INTO events (turn_id, sequence, message_id, type, payload_enc, created_at) VALUES (" +
                   quoted(turn) + ", " + std::to_string(e) + ", " + quoted(turn + "-" + std::to_string(e)) + ", " +
                   quoted(type) + ", X'" + store_test::sealed_hex(payload) + "', " + quoted(stamp()) + ");";
          }
        }
      }
    }
    sql += "COMMIT;";
    ASSERT_EQ(db.exec(sql), "");
  }

  StoreFixture f_;
  TextMaker make_{0x5a9ed};
  std::map<TextShape, std::vector<std::vector<std::string>>> texts_;
};

TEST_F(ShapedSearchDifferentialTest, HitsAndSnippetsOfEveryShape) {
  RawDb db = f_.raw();
  std::vector<std::string> queries = {std::string(60, 'z') + " word", "zz", "zebra quantum", "\xE4\xB8\xAD\xE4\xB8\xAD",
                                      "\xE3\x82\xAB\xE3\x83\xBC", "\xEF\xBD\x81\xEF\xBD\x82", "CAF\xC3\x89",
                                      "stra\xC3\x9F" "e", "\xC3\xA9\xC3\xA9\xC3\xA9", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80tail",
                                      "\"x\"", "alpha", "the zebra quantum", "tr\xC3\xA8s zebra",
                                      "\xE6\x88\x91\xE4\xBB\xAC\xE7\x9A\x84\xE9\x87\x8F\xE5\xAD\x90\xE6\x96\x91\xE9\xA9\xAC",
                                      repeat("\xE4\xB8\xAD", 60) + "\xE6\x96\x87"};
  for (TextShape shape : kShapes)
    for (int i = 0; i < (shape == TextShape::LongCjk || shape > TextShape::LetterRun ? 6 : 14); ++i)
      queries.push_back(make_.shaped_query(shape, make_.pick(texts_[shape])));
  plain::Projections projected;
  Mismatches bad;
  int with_message = 0;
  for (const auto& q : queries) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{40}}) {
      const auto want = compare_search(f_, db, projected, q, limit, bad);
      for (const auto& h : want) with_message += limit == 40 && !h.message_id.empty();
    }
  }
  EXPECT_EQ(bad.count, 0);
  EXPECT_GT(with_message, 50);
}

}  // namespace

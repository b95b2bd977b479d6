#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

#include "store_impl.hpp"
#include "test_support.hpp"
#include "zark/unicode.hpp"

using secure_store::JournalMessage;
using secure_store::SearchHit;
using secure_store::SecureStore;
using secure_store::StoreError;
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
      {"lower-casing changes the length", "\xC4\xB0stanbul", "stanbul", std::nullopt},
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

TEST_F(SearchTest, UnreadableThreadFailsTheWholeSearch) {
  f_.add_thread("good", "match me", {});
  f_.add_thread("bad", std::nullopt, {{"a", "completed", {user("x")}}});
  ASSERT_EQ(f_.raw().exec("UPDATE events SET payload_enc = zeroblob(40)"), "");
  auto r = store().search_messages("match", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StoreError::Decrypt);
}

}  // namespace

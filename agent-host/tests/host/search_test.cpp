// Search through the host over its socket, with the built-in mock runtime:
// messages the user wrote are found by what they hold, whatever letters
// they are written in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host_process.hpp"
#include "zark/unicode.hpp"

namespace {

using nlohmann::json;
using test_support::ZarkSession;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A capital I with a dot above lowers to two characters (an i and a
// combining dot), so a text that holds one is no longer as long once
// lower-cased: it is found all the same, by a query in any case and around,
// before or after such letters, and its snippet is the text's own
// characters around the match, 140 of them at most and an ellipsis at each
// end that was cut.
TEST(HostSearch, FindsMessagesThatHoldACapitalIWithADot) {
  const std::string dotted_i = "\xC4\xB0";  // U+0130
  const std::string welcome = "Welcome to " + dotted_i + "stanbul, my friend";
  const std::string greeting = dotted_i + "yi g\xC3\xBCnler, merhaba d\xC3\xBCnya";
  std::string after_run;
  for (int i = 0; i < 300; ++i) after_run += dotted_i;
  after_run += " and then, after all of them, the quantum zebra answers at last";
  struct Case {
    std::string text;
    std::string query;
    std::string shown;  // the words matched, as the text writes them
  };
  const std::vector<Case> cases = {
      {welcome, "welcome", "Welcome"},
      {welcome, dotted_i + "stanbul", dotted_i + "stanbul"},
      {greeting, "merhaba d\xC3\xBCnya", "merhaba d\xC3\xBCnya"},
      {after_run, "quantum zebra", "quantum zebra"},
  };
  test_support::HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  // Each text a chat of its own, brought in as a user's message.
  std::vector<std::string> chats;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    chats.push_back("search-chat-" + std::to_string(1000 + k));
    const json message = {{"id", "message-" + std::to_string(1000 + k)},
                          {"role", "user"},
                          {"text", cases[k].text},
                          {"createdAt", "2026-01-01T00:00:00Z"},
                          {"planOnly", false}};
    const json r = s.call("thread.merge", {{"threadId", chats.back()}, {"messages", json::array({message})}});
    ASSERT_EQ(r["payload"]["imported"], 1) << r.dump();
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.query);
    const json r = s.call("thread.search", {{"query", c.query}});
    ASSERT_EQ(r["type"], "thread.search") << r.dump();
    const json* hit = nullptr;
    for (const json& h : r["payload"]["hits"])
      if (h["threadId"] == chats[k]) hit = &h;
    ASSERT_NE(hit, nullptr) << r.dump();
    ASSERT_TRUE(hit->contains("snippet")) << hit->dump();
    std::string snippet = (*hit)["snippet"];
    EXPECT_NE(snippet.find(c.shown), std::string::npos) << snippet;
    // The snippet is a stretch of the text, an ellipsis where it was cut.
    const bool cut_before = snippet.starts_with(kEllipsis);
    const bool cut_after = snippet.ends_with(kEllipsis);
    if (cut_before) snippet.erase(0, kEllipsis.size());
    if (cut_after) snippet.erase(snippet.size() - kEllipsis.size());
    EXPECT_LE(zark::unicode::scalar_count(snippet), 140u);
    const std::size_t at = c.text.find(snippet);
    ASSERT_NE(at, std::string::npos) << snippet;
    EXPECT_EQ(cut_before, at > 0);
    EXPECT_EQ(cut_after, at + snippet.size() < c.text.size());
  }
}

}  // namespace

/*
 * Checks the id and time helpers against fixed expectations. new_message_id must give lowercase
 * version-7 UUID text that sorts strictly upward within each thread and never repeats across
 * threads. format_rfc3339 and parse_rfc3339 must convert between Unix seconds plus nanoseconds and
 * RFC 3339 text, with the year held between 0000 and 9999. MessageIdSet::observe must report
 * repeats. The parse test also feeds now_rfc3339 back into parse_rfc3339, so the formatter's
 * output is checked against the grammar the parser accepts.
 */
#include "zark/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using zark::ids::format_rfc3339;

TEST(MessageId, IsCanonicalUuidV7Text) {
  // Only lowercase hex passes; the version digit must be 7 and the variant digit one of 8, 9, a or
  // b.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) {
    std::string id = zark::ids::new_message_id();
    // 36 is 32 hex digits plus four hyphens; the ASSERT stops at the first wrong length, before
    // the regex runs.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(MessageId, StrictlyIncreasingAcrossThreads) {
  // Four threads of 20000 ids each make 80000 ids, the exact size the merged set must reach below.
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only to its own slot made[t], and the outer vector is sized before any
    // thread starts, so no slot is moved or shared while the threads run.
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(zark::ids::new_message_id());
    });
  }
  // Joining every thread before reading made orders all the pushes before the checks.
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& ids : made) {
    // Within one thread, later ids sort after earlier ones (also within a millisecond).
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // With is_sorted, finding no equal neighbours makes each thread's sequence strictly
    // increasing, not just non-decreasing.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so reaching exactly kThreads * kPerThread proves no id was made
  // twice, across threads as well as within one.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // And an id made after all of them sorts last.
  EXPECT_GT(zark::ids::new_message_id(), *all.rbegin());
}

TEST(Rfc3339, FractionRuleAndRange) {
  // Each case gives seconds, nanoseconds and the expected text. Zero nanos gives no fraction, and
  // trailing zeros are dropped: 120000000 gives ".12", while 1 keeps all nine digits. When the
  // year would fall outside 0000 to 9999, or nanos reach 1000000000, the result is the epoch text
  // instead of an error. For example, 253402300800 is one second past 9999-12-31T23:59:59, so it
  // prints as 1970-01-01T00:00:00Z.
  struct Case {
    std::int64_t sec;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 120'000'000, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000, 1, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000, 999'999'999, "2023-11-14T22:13:20.999999999Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-86'400 * 365, 250'000'000, "1969-01-01T00:00:00.25Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {253'402'300'800, 0, "1970-01-01T00:00:00Z"},   // year 10000
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, 0, "1970-01-01T00:00:00Z"},   // year -1
      {-62'162'121'600, 0, "0000-02-29T00:00:00Z"},   // year 0 is a leap year
      {-2'203'891'201, 0, "1900-02-28T23:59:59Z"},    // 1900 is not
      {-2'203'891'200, 0, "1900-03-01T00:00:00Z"},
      {951'868'799, 0, "2000-02-29T23:59:59Z"},
      {4'107'542'399, 0, "2100-02-28T23:59:59Z"},
      {4'107'542'400, 0, "2100-03-01T00:00:00Z"},
      {0, 1'000'000'000, "1970-01-01T00:00:00Z"},     // nanos out of range
      {std::numeric_limits<std::int64_t>::max(), 0, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), 999'999'999, "1970-01-01T00:00:00Z"},
  };
  // Streaming seconds and nanos names the failing case, because several cases expect the same
  // epoch text.
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.sec, c.nanos), c.text) << c.sec << "." << c.nanos;
}

// Accepted: lowercase t and z; more than nine fraction digits, cut to nine (.1234567899 reads as
// 123456789 nanos); and numeric offsets, which are subtracted from the local time. Second 60 reads
// as the next second: 2016-12-31T23:59:60Z gives 1483228800. An offset may also carry the instant
// past 9999: 23:59:60-23:59 gives 253402300800 + 86340 = 253402387140. Refused: impossible days,
// out-of-range fields, a missing zone, an empty fraction, a one-digit offset hour, a space
// separator, trailing text and empty input.
TEST(Rfc3339, ParsesWhatItFormatsAndRefusesNonDays) {
  struct Case {
    std::string text;
    // nullopt marks a text that must be refused; otherwise the pair is the expected seconds and
    // nanoseconds.
    std::optional<std::pair<std::int64_t, std::uint32_t>> instant;  // none: refused
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", std::pair<std::int64_t, std::uint32_t>{1'700'000'000, 0}},
      {"2023-11-14t22:13:20.5z", std::pair<std::int64_t, std::uint32_t>{1'700'000'000, 500'000'000}},
      {"2023-11-14T22:13:20.1234567899Z", std::pair<std::int64_t, std::uint32_t>{1'700'000'000, 123'456'789}},
      {"2023-11-15T00:13:20+02:00", std::pair<std::int64_t, std::uint32_t>{1'700'000'000, 0}},
      {"2023-11-14T21:13:20-01:00", std::pair<std::int64_t, std::uint32_t>{1'700'000'000, 0}},
      {"2000-02-29T00:00:00Z", std::pair<std::int64_t, std::uint32_t>{951'782'400, 0}},
      {"1969-12-31T23:59:59Z", std::pair<std::int64_t, std::uint32_t>{-1, 0}},
      {"2016-12-31T23:59:60Z", std::pair<std::int64_t, std::uint32_t>{1'483'228'800, 0}},  // a leap second
      {"2023-06-30T23:59:60Z", std::pair<std::int64_t, std::uint32_t>{1'688'169'600, 0}},
      {"1970-01-01T00:00:00Z", std::pair<std::int64_t, std::uint32_t>{0, 0}},
      {"9999-12-31T23:59:59Z", std::pair<std::int64_t, std::uint32_t>{253'402'300'799, 0}},
      {"0000-01-01T00:00:00Z", std::pair<std::int64_t, std::uint32_t>{-62'167'219'200, 0}},
      {"0000-02-29T00:00:00Z", std::pair<std::int64_t, std::uint32_t>{-62'162'121'600, 0}},
      // Offsets that move the instant into another day and year.
      {"2024-01-01T01:00:00+02:00", std::pair<std::int64_t, std::uint32_t>{1'704'063'600, 0}},
      {"1999-12-31T23:30:00-01:00", std::pair<std::int64_t, std::uint32_t>{946'686'600, 0}},
      {"0000-01-01T00:00:00+00:01", std::pair<std::int64_t, std::uint32_t>{-62'167'219'260, 0}},
      {"9999-12-31T23:59:60-23:59", std::pair<std::int64_t, std::uint32_t>{253'402'387'140, 0}},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2000-02-30T00:00:00Z", std::nullopt},
      {"2023-04-31T00:00:00Z", std::nullopt},
      {"2023-00-10T00:00:00Z", std::nullopt},
      {"2023-11-00T00:00:00Z", std::nullopt},
      {"2023-11-14T22:60:00Z", std::nullopt},
      {"2023-11-14T22:13:61Z", std::nullopt},
      {"2023-11-14T22:13:20+23:60", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+2:00", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = zark::ids::parse_rfc3339(c.text);
    // ASSERT stops the loop before got or c.instant is dereferenced when acceptance differs from
    // the expectation.
    ASSERT_EQ(got.has_value(), c.instant.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->seconds, c.instant->first) << c.text;
      EXPECT_EQ(got->nanos, c.instant->second) << c.text;
    }
  }
  // Whatever the clock reads, the current time's text must be accepted by the parser.
  auto now = zark::ids::parse_rfc3339(zark::ids::now_rfc3339());
  EXPECT_TRUE(now.has_value());
}

TEST(Rfc3339, NowIsWellFormed) {
  // Matches the fraction rule above: if there is a fraction, it has 1 to 9 digits and ends in a
  // nonzero digit, and the zone is always Z.
  static const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");
  EXPECT_TRUE(std::regex_match(zark::ids::now_rfc3339(), form));
}

TEST(MessageIdSet, ObserveReportsRepeats) {
  // observe returns false on the first sight of an id and true on a repeat; size counts distinct
  // ids, so the second "a" leaves it at 1.
  zark::ids::MessageIdSet set;
  EXPECT_FALSE(set.observe("a"));
  EXPECT_TRUE(set.observe("a"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.observe("b"));
  EXPECT_EQ(set.size(), 2u);
}

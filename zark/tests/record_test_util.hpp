// Helpers shared by the record tests: read, write and round-trip a record
// through the JSON layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zark/json.hpp"

namespace record_test {

// "<ok>" or the read's failure description.
template <class T>
std::string read_error(std::string_view text) {
  auto r = zark::json::read_text<T>(text);
  return r ? std::string("<ok>") : r.error().description;
}

template <class T>
std::string written(const T& v) {
  auto t = zark::json::to_text(v);
  return t ? *t : std::string("<invalid>");
}

// Read `in`, write it (must give `out`), read that back (must give the same
// record) and write again (must be stable).
template <class T>
void expect_round_trip(std::string_view in, std::string_view out) {
  SCOPED_TRACE(std::string(in));
  auto first = zark::json::read_text<T>(in);
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(written(*first), out);
  auto second = zark::json::read_text<T>(out);
  ASSERT_TRUE(second) << second.error().description;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(written(*second), out);
}

template <class T>
T read_ok(std::string_view text) {
  auto r = zark::json::read_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().description);
  return r ? *r : T{};
}

}  // namespace record_test

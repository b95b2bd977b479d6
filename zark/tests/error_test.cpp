/*
 * Checks how ZarkError is written as JSON text. The four fixed members come first in a set order,
 * and localDiagnosticId and details are appended only when set. The prebuilt library errors and
 * the nine category wire names must match exact strings.
 */
#include "zark/error.hpp"

#include <gtest/gtest.h>

using zark::ErrorCategory;
using zark::ZarkError;

TEST(ZarkError, WrittenInTableOrder) {
  auto e = ZarkError::make("TASK_BUSY", ErrorCategory::Runtime, true, "busy");
  EXPECT_EQ(*zark::json::to_text(e), R"({"code":"TASK_BUSY","category":"runtime","retryable":true,"safeMessage":"busy"})");

  e.local_diagnostic_id = "diag";
  // The keys are inserted as b, a, c, but the expected text lists them as a, b, c, so the written
  // details are ordered by key and not by insertion.
  e.details.emplace();
  (*e.details)["b"] = true;
  (*e.details)["a"] = "x";
  (*e.details)["c"] = std::int64_t{-5};
  EXPECT_EQ(*zark::json::to_text(e),
            R"({"code":"TASK_BUSY","category":"runtime","retryable":true,"safeMessage":"busy",)"
            R"("localDiagnosticId":"diag","details":{"a":"x","b":true,"c":-5}})");

  // A details map that is present but empty is still written as {} rather than dropped. The last
  // 13 characters are exactly "details":{} plus the record's closing brace.
  e.details->clear();
  EXPECT_EQ(zark::json::to_text(e)->substr(zark::json::to_text(e)->size() - 13), R"("details":{}})");
}

TEST(ZarkError, LibraryErrors) {
  EXPECT_EQ(*zark::json::to_text(ZarkError::handshake_required()),
            R"({"code":"HANDSHAKE_REQUIRED","category":"auth","retryable":true,"safeMessage":)"
            R"("only client.hello, health.check, and session.close are allowed before host.hello"})");
  EXPECT_EQ(*zark::json::to_text(ZarkError::duplicate_message_id()),
            R"({"code":"DUPLICATE_MESSAGE_ID","category":"validation","retryable":false,"safeMessage":)"
            R"("messageId was already processed; command was not re-executed"})");
}

TEST(ZarkError, CategoryWireNames) {
  const char* names[] = {"validation", "policy", "runtime", "provider", "network",
                         "storage",    "auth",   "sync",    "internal"};
  // Casting 0 through 8 relies on the nine categories being numbered consecutively from zero in
  // the order of the names array.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(zark::json::wire_name(static_cast<ErrorCategory>(i)), names[i]);
}

// Peak memory of the JSON reader on the largest inputs the host reads: a
// frame body of 1 MiB. Every allocation of this executable goes through the
// counting operator new below, so the figures cover the reader, its result
// and anything it allocates on the way.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "zark/ids.hpp"
#include "zark/json.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Allocations larger than this fail, as they would with memory exhausted.
std::atomic<std::size_t> g_fail_above{SIZE_MAX};

void note_allocated(void* p) {
  const std::size_t now = g_live.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_freed(void* p) {
  if (p != nullptr) g_live.fetch_sub(::malloc_usable_size(p));
}

}  // namespace

// The sized and nothrow forms of the library forward to these.
void* operator new(std::size_t n) {
  if (n > g_fail_above.load()) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void* operator new(std::size_t n, std::align_val_t al) {
  if (n > g_fail_above.load()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(al);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

// A sanitizer's runtime brings array forms of its own that would bypass the
// counting; these keep every form here.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, std::align_val_t al) { return ::operator new(n, al); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t al) noexcept { ::operator delete(p, al); }

void operator delete(void* p) noexcept {
  note_freed(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  note_freed(p);
  std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
  note_freed(p);
  std::free(p);
}

namespace {

constexpr std::size_t kFrameLimit = 1 << 20;
constexpr std::size_t kPeakLimit = 16 << 20;

// The most bytes allocated at once while `f` ran, beyond what was live when
// it started.
template <class F>
std::size_t peak_of(F&& f) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

// A JSON array of `element` repeated, padded with spaces to exactly `size` bytes.
std::string array_of(std::string_view element, std::size_t size) {
  std::string s = "[";
  s.reserve(size);
  while (s.size() + element.size() + 2 <= size) {
    if (s.size() > 1) s += ',';
    s += element;
  }
  s += ']';
  s.resize(size, ' ');
  return s;
}

std::string object_of(std::string_view member, std::size_t size) {
  std::string s = array_of(member, size);
  s.front() = '{';
  s[s.find_last_of(']')] = '}';
  return s;
}

TEST(JsonMemory, AOneMebibyteDocumentOfAnyShapeStaysUnderSixteenMebibytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t values;  // in the root container
  } cases[] = {
      // The worst case: as many values as a mebibyte can hold.
      {"single digits", array_of("0", kFrameLimit), 524287},
      {"empty lists", array_of("[]", kFrameLimit), 349525},
      {"empty objects", array_of("{}", kFrameLimit), 349525},
      {"escaped texts", array_of(R"("\n")", kFrameLimit), 209715},
      {"small objects", array_of(R"({"a":0})", kFrameLimit), 131071},
      {"members", object_of(R"("":0)", kFrameLimit), 209715},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.text.size(), kFrameLimit);
    std::size_t values = 0;
    const std::size_t peak = peak_of([&] {
      auto doc = zark::json::parse(c.text);
      ASSERT_TRUE(doc) << doc.error().description;
      values = doc->kind == zark::json::Kind::Object ? doc->members().size() : doc->items().size();
    });
    EXPECT_EQ(values, c.values);
    EXPECT_LE(peak, kPeakLimit);
  }
}

TEST(JsonMemory, AOneMebibyteFrameOfSingleDigitsStaysUnderSixteenMebibytes) {
  // The digits as the payload of a whole frame body, for each kind of
  // message: a response keeps its payload text, an event and a command read it.
  for (std::string_view kind : {"response", "event", "command"}) {
    SCOPED_TRACE(std::string(kind));
    std::string head = R"({"protocol":"zark","version":"1.1","messageId":"m","kind":")" + std::string(kind) +
                       R"(","type":"browser.op.result","timestamp":"t","sessionId":"s","payload":{"ok":true,"x":)";
    std::string body = head + array_of("0", kFrameLimit - head.size() - 2) + "}}";
    ASSERT_EQ(body.size(), kFrameLimit);
    const std::size_t peak = peak_of([&] {
      auto parsed = zark::ids::parse_json_body(body);
      ASSERT_TRUE(parsed) << parsed.error().safe_message;
    });
    EXPECT_LE(peak, kPeakLimit);
  }
}

// Texts that are not JSON stay within the bound of valid ones: the first
// pass plans no more children than the bytes could hold.
TEST(JsonMemory, AnInvalidMebibyteStaysUnderSixteenMebibytes) {
  auto filled = [](std::string head, std::string_view unit) {
    while (head.size() + unit.size() <= kFrameLimit) head += unit;
    head.resize(kFrameLimit, ' ');
    return head;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"list of commas", filled("[", ",")},
      {"object of commas", filled("{", ",")},
      {"spaced commas in a list", filled("[", " ,")},
      {"spaced commas in an object", filled("{", "   ,")},
      {"bare words in an object", filled("{", "a,")},
      {"lists of commas", filled("[", "[,,,,,,],")},
      {"objects of commas", filled("[", "{,,,,,,},")},
      {"lists side by side", filled("", "[0]")},
      {"keys alone", filled("[", R"({""},)")},
      {"empty keys", filled("{", R"("",)")},
      {"lists of one", filled("[", "[,],")},
      {"unclosed lists", filled("", "[0,")},
      {"comma frame", filled(R"({"protocol":"zark","payload":{"x":[)", ",")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.text.size(), kFrameLimit);
    const std::size_t peak = peak_of([&] {
      auto doc = zark::json::parse(c.text);
      EXPECT_FALSE(doc);
    });
    EXPECT_LE(peak, kPeakLimit);
  }
}

// Memory running short is a refusal, not an exception through the caller.
TEST(JsonMemory, AnAllocationFailureIsARefusal) {
  const std::string big = array_of("0", kFrameLimit);
  g_fail_above.store(4096);
  std::optional<zark::json::ReadResult<zark::json::Document>> doc;
  EXPECT_NO_THROW(doc.emplace(zark::json::parse(big)));
  g_fail_above.store(SIZE_MAX);
  ASSERT_TRUE(doc.has_value());
  ASSERT_FALSE(*doc);
  EXPECT_EQ(doc->error().description, "out of memory");
  // With memory back, the same text reads.
  EXPECT_TRUE(zark::json::parse(big));
}

}  // namespace

/*
 * Tests the policy engine end to end: canonical JSON and its SHA-256 digest, which texts give
 * settings and which fall back to the deny-all policy, how files, FIFOs and oversized inputs are
 * read, and the profile words. consumer_content and write_consumer rebuild the built-in consumer
 * policy in several layouts, so the pinned consumer digest can be shown to ignore formatting. The
 * PolicyFiles fixture gives each file test its own temporary folder. alias_bomb and nested build
 * inputs whose sizes sit just below or just above kMaxNodes and kMaxDepth.
 */
#include "policy_engine/canonical.hpp"
#include "policy_engine/policy.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pe = policy_engine;
namespace fs = std::filesystem;

namespace {

// Pinned digests: the first must equal what deny_all_policy reports, and the second what the
// embedded consumer text and every rewritten layout of it below produce.
constexpr std::string_view kDenyAllDigest = "a979c991af43fdb2cd149bca32d99363a600b7f0db7df942ffd3565b2f2e0273";
constexpr std::string_view kConsumerDigest = "52aab8dbdb1585d11a6ac60af8fe143ba1fbde503f2644d8658ff9ba39d7554e";

// Failure becomes the text "<invalid>", which no compact JSON output can equal, so EXPECT_EQ
// prints a readable mismatch instead of needing a has_value check.
std::string canonical(std::string_view yaml) {
  auto r = pe::canonical_json_text(yaml);
  return r ? *r : std::string("<invalid>");
}

// As with canonical above; "<invalid>" is not 64 hex digits, so it never equals a real digest.
std::string digest(std::string_view yaml) {
  auto r = pe::canonical_digest(yaml);
  return r ? *r : std::string("<invalid>");
}

// The consumer policy's content, to write out in other layouts.
struct Entry {
  // Entry only feeds write_consumer: key and value are written as they stand, and text decides
  // whether quoting is allowed.
  std::string key;
  std::string value;    // scalar as plain text
  // Only values that are texts either way are marked: quoting local keeps a text, but quoting
  // false or 7 would turn a boolean or integer into a text and change the digest.
  bool text = false;    // a text value (may be quoted without changing the digest)
};
struct Section {
  std::string key;
  // Only schemaVersion uses the scalar form; every other section lists its entries.
  std::vector<Entry> entries;  // empty: `key` is a top-level scalar given by `scalar`
  std::string scalar;
};

// Same keys and values as the embedded consumer policy, so any layout of them must hash to
// kConsumerDigest; the order here does not matter, as the reversed layout shows.
std::vector<Section> consumer_content() {
  return {
      {"schemaVersion", {}, "1"},
      {"profile", {{"initialMode", "local", true}, {"accountRequired", "false"}}, ""},
      {"privacy",
       {{"telemetryEnabled", "false"},
        {"crashUploadEnabled", "false"},
        {"remoteFeatureFlagsEnabled", "false"},
        {"remoteAssetsEnabled", "false"},
        {"linkPreviewEnabled", "false"}},
       ""},
      {"network",
       {{"profile", "autonomous", true},
        {"directFallbackAllowed", "false"},
        {"webSearchEnabled", "false"},
        {"localNetworkEnabled", "false"},
        {"updateChecksEnabled", "false"}},
       ""},
      {"sync",
       {{"enabled", "false"}, {"metadata", "false"}, {"messages", "false"}, {"attachments", "false"}, {"artifacts", "false"}},
       ""},
      {"runtime",
       {{"engine", "app-server", true},
        {"experimentalApi", "false"},
        {"appServerVersion", "pinned-by-release", true},
        {"silentProviderFallback", "false"}},
       ""},
      {"permissions",
       {{"defaultFilesystem", "none", true},
        {"defaultShell", "none", true},
        {"defaultNetwork", "none", true},
        {"defaultBrowser", "none", true},
        {"approvals", "on-request", true},
        {"persistentHighRiskGrants", "false"},
        {"fullAccessVisible", "false"}},
       ""},
      {"browser",
       {{"enabled", "true"},
        {"externalNavigationEnabled", "false"},
        {"profileMode", "persistent-isolated", true},
        {"rawCdpEnabled", "false"},
        {"extensionsEnabled", "false"}},
       ""},
      {"updates", {{"mode", "offline-manual", true}, {"allowDowngrade", "false"}}, ""},
      {"logs", {{"contentLogging", "false"}, {"operationalRetentionDays", "7"}, {"auditRetentionDays", "30"}}, ""},
  };
}

// Block writes one line per entry; Reversed is Block with sections and their entries in reverse
// order; Flow writes a single line of nested braces.
enum class Layout { Block, Reversed, Flow };

// Example: Flow with quoting gives {schemaVersion: 1, profile: {initialMode: "local",
// accountRequired: false}, ...}; indent is ignored in Flow, and in Block any indent of at least
// one space nests the entries under their section key.
std::string write_consumer(Layout layout, int indent, bool quote_texts) {
  auto sections = consumer_content();
  if (layout == Layout::Reversed) {
    std::reverse(sections.begin(), sections.end());
    for (auto& s : sections) std::reverse(s.entries.begin(), s.entries.end());
  }
  // Booleans and numbers are never quoted, so their types, and with them the digest, stay the
  // same.
  auto value = [&](const Entry& e) { return e.text && quote_texts ? "\"" + e.value + "\"" : e.value; };
  std::string out;
  if (layout == Layout::Flow) {
    out += "{";
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const auto& s = sections[i];
      // The separator goes before every section but the first, so no trailing comma is written.
      out += (i ? ", " : "") + s.key + ": ";
      if (s.entries.empty()) {
        out += s.scalar;
        continue;
      }
      out += "{";
      for (std::size_t j = 0; j < s.entries.size(); ++j)
        out += (j ? ", " : "") + s.entries[j].key + ": " + value(s.entries[j]);
      out += "}";
    }
    return out + "}\n";
  }
  // The heading comment and the trailing comment on the scalar line must not reach the digest.
  out += "# consumer policy, rewritten\n";
  for (const auto& s : sections) {
    if (s.entries.empty()) {
      out += s.key + ": " + s.scalar + "  # a comment\n";
      continue;
    }
    out += s.key + ":\n";
    for (const auto& e : s.entries) out += std::string(static_cast<std::size_t>(indent), ' ') + e.key + ": " + value(e) + "\n";
  }
  return out;
}

// A private folder for policy files, removed with everything in it.
class PolicyFiles : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, which is why tmpl is passed as writable data; a null
  // return stops the test before dir_ is used.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "policy-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps CR, NUL and invalid UTF-8 bytes as given; the temporary stream is flushed
  // and closed at the end of its statement, before the path is returned.
  fs::path write(const std::string& name, std::string_view content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

// l0 holds 10 scalars, 11 nodes; each level is a sequence of 10 aliases to the one before, so with
// 1 node for itself level k expands to 1+10×(level k-1): 111, 1111, 11111, then 111111 at level 4,
// the first past kMaxNodes of 100000.
std::string alias_bomb(int levels) {
  std::string out = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    out += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + prev;
    out += "]\n";
  }
  return out;
}

// The top mapping plus depth-1 nested sequences makes depth collections: nested(128) reaches
// kMaxDepth exactly and nested(129) goes one past it. depth must be at least 1, since depth-1 is
// converted to an unsigned size.
std::string nested(int depth) {
  return "deep: " + std::string(static_cast<std::size_t>(depth - 1), '[') + "1" +
         std::string(static_cast<std::size_t>(depth - 1), ']') + "\n";
}

}  // namespace

// ------------------------------------------------------------------ digests

TEST(PolicyDigest, DenyAllAndBuiltInConsumer) {
  pe::LoadedPolicy deny = pe::LoadedPolicy::deny_all_policy();
  EXPECT_EQ(deny.digest, kDenyAllDigest);
  EXPECT_TRUE(deny.deny_all);
  // A deny-all policy still reports the autonomous profile and requires host approvals.
  EXPECT_EQ(deny.network_profile, pe::NetworkProfile::Autonomous);
  EXPECT_TRUE(deny.host_approvals_required);

  std::string_view text = pe::embedded_consumer_text();
  // These size and layout checks pin the embedded text itself, so an edit to it fails here as well
  // as in the digest check.
  EXPECT_EQ(text.size(), 1082u);
  EXPECT_EQ(text.find("\t"), std::string_view::npos);
  EXPECT_NE(text.find("\n\nprivacy:\n  telemetryEnabled: false\n"), std::string_view::npos);
  EXPECT_EQ(canonical(text).size(), 1087u);

  pe::LoadedPolicy consumer = pe::LoadedPolicy::embedded_consumer();
  EXPECT_EQ(consumer.digest, kConsumerDigest);
  EXPECT_FALSE(consumer.deny_all);
  EXPECT_EQ(consumer.network_profile, pe::NetworkProfile::Autonomous);
  for (bool b : {consumer.direct_fallback_allowed, consumer.web_search_enabled, consumer.local_network_enabled,
                 consumer.full_access_visible, consumer.telemetry_enabled, consumer.crash_upload_enabled,
                 consumer.experimental_api, consumer.silent_provider_fallback})
    EXPECT_FALSE(b);
  EXPECT_TRUE(consumer.host_approvals_required);
}

TEST(PolicyDigest, ConsumerDigestIgnoresLayoutOrderAndQuoting) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"block, two spaces", write_consumer(Layout::Block, 2, false)},
      {"reordered keys", write_consumer(Layout::Reversed, 2, false)},
      {"four-space indent", write_consumer(Layout::Block, 4, false)},
      {"quoted texts", write_consumer(Layout::Block, 2, true)},
      {"reordered, quoted, one-space indent", write_consumer(Layout::Reversed, 1, true)},
      {"flow style", write_consumer(Layout::Flow, 0, true)},
      {"explicit document markers", "---\n" + write_consumer(Layout::Block, 3, false) + "...\n"},
      {"CRLF line ends", [] {
         // Every LF becomes CRLF, including the one after the heading comment.
         std::string s = write_consumer(Layout::Block, 2, false), out;
         for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }()},
      {"byte order mark", "\xEF\xBB\xBF" + write_consumer(Layout::Block, 2, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(digest(c.text), kConsumerDigest) << c.name << "\n" << c.text;

  // Anchors, aliases and explicit core tags change nothing either.
  std::string anchored = write_consumer(Layout::Block, 2, false);
  // Each length passed to replace is the length of the text found, for example 16+2+5 = 23 for
  // telemetryEnabled: false. The anchored false and its alias give the same boolean, !!str local
  // the same text, and !!int "30" the same integer as a plain 30.
  anchored.replace(anchored.find("telemetryEnabled: false"), 23, "telemetryEnabled: &off false");
  anchored.replace(anchored.find("crashUploadEnabled: false"), 25, "crashUploadEnabled: *off");
  anchored.replace(anchored.find("initialMode: local"), 18, "initialMode: !!str local");
  anchored.replace(anchored.find("auditRetentionDays: 30"), 22, "auditRetentionDays: !!int \"30\"");
  EXPECT_EQ(digest(anchored), kConsumerDigest) << anchored;

  // Scalar types do count: the quoted 1 is a text, not the integer.
  std::string typed = write_consumer(Layout::Block, 2, false);
  // Length 13+2+1 = 16; the quoted 1 becomes a text, so the digest must differ.
  typed.replace(typed.find("schemaVersion: 1"), 16, "schemaVersion: \"1\"");
  EXPECT_NE(digest(typed), kConsumerDigest);
}

// Keys that are not texts are written as their YAML text with a line feed after it, so integer 1
// gives "1\n" and never meets the text key "1". Keys sort by bytes: "" before "a" before "ab"
// before "b".
TEST(PolicyDigest, CanonicalJsonOfScalarsAndKeys) {
  struct Case {
    std::string_view yaml;
    std::string_view json;
  } cases[] = {
      // Integer key 1 and text key "1" both survive; "1\n" sorts after "1".
      {"1: int\n\"1\": text\n", R"({"1":"text","1\n":"int"})"},
      {"\"1\": text\n1: int\n", R"({"1":"text","1\n":"int"})"},
      {"true: a\nnull: b\n-3: c\n1.5: d\n", R"({"-3\n":"c","1.5\n":"d","null\n":"b","true\n":"a"})"},
      {"b: 1\na: 2\nab: 3\n\"\": 4\n", R"({"":4,"a":2,"ab":3,"b":1})"},
      // Keys that are sequences keep the types of their elements.
      {"? [1]\n: a\n? [\"1\"]\n: b\n", R"({"- \"1\"\n":"b","- 1\n":"a"})"},
      // Keys that become the same text: the later member wins.
      {"1: int\n\"1\\n\": text\n", R"({"1\n":"text"})"},
      // Core-schema resolution of plain scalars.
      {"[~, null, Null, NULL, true, False, TRUE]", "[null,null,null,null,true,false,true]"},
      {"{a: , b}", R"({"a":null,"b":null})"},
      {"[yes, no, on, off, y, n, tRUE, nULL]", R"(["yes","no","on","off","y","n","tRUE","nULL"])"},
      {"[0x1F, 0o17, 0b101, +5, -0, -0x10, 007, -01, 0, 1_000, 0X1F]",
       R"([31,15,5,5,0,-16,"007","-01",0,"1_000","0X1F"])"},
      {"[18446744073709551615, -9223372036854775808]", "[18446744073709551615,-9223372036854775808]"},
      {"[1.5, 1.0, 1e20, 1E20, 0.1, -2.5e-7, 1., .5, 100000000000000000000000000000000000000000]",
       "[1.5,1.0,1e20,1e20,0.1,-2.5e-7,1.0,0.5,1e41]"},
      {"[1e400, 1e-400, inf, nan, .Nan, +.5, ++1, 1e, .]", R"(["1e400",0.0,"inf","nan",".Nan",0.5,"++1","1e","."])"},
      {"[\"true\", '1', ! 2, !!str 3, !!float 4, !!bool \"false\", !!null '', !local 5]",
       R"(["true","1","2","3",4.0,false,null,5])"},
      // Escaping of the compact writer.
      {"- \"q\\\" b\\\\ s/ t\\t n\\n c\\x01 d\\x7f é\"", "[\"q\\\" b\\\\ s/ t\\t n\\n c\\u0001 d\x7f é\"]"},
      {"a: &x {k: v}\nb: *x\n", R"({"a":{"k":"v"},"b":{"k":"v"}})"},
      {"---\n", "null"},
  };
  // Number rules shown by the cases: only lower-case 0x, 0o and 0b prefixes count, leading zeros
  // and underscores leave a text, a float too large becomes a text and one too small becomes 0.0,
  // and whole floats keep ".0".
  for (const auto& c : cases) EXPECT_EQ(canonical(c.yaml), c.json) << c.yaml;
}

// Each input must fail as a whole: non-finite floats, integers outside both 64-bit ranges, core
// tags whose value does not fit the tag, and escapes that are no Unicode scalar.
TEST(PolicyDigest, RefusesWhatCannotBeConverted) {
  for (std::string_view yaml : {
           "a: .nan", "a: .inf", "a: [-.inf]", "a: {b: +.INF}", "a: !!float .NaN",
           "a: 18446744073709551616",                          // needs 65 bits
           "a: -9223372036854775809",                          // below the signed 64-bit range
           "a: 340282366920938463463374607431768211455",       // fits 128 bits
           "a: 0x10000000000000000",                            // 65 bits in hex
           "a: !!bool yes", "a: !!int 1.5", "a: !!null x",    // core tags that do not fit
           "a: \"\\ud800\"",                                    // a lone surrogate is not text
       }) {
    EXPECT_FALSE(pe::canonical_digest(yaml).has_value()) << yaml;
  }
  // A run of digits longer than 128 bits is read as a double.
  EXPECT_EQ(canonical("a: 3402823669209384634633746074317682114560"), R"({"a":3.4028236692093846e39})");
}

// ------------------------------------------------------------------ loading

TEST_F(PolicyFiles, DocumentsThatFallBackToDenyAll) {
  // Every case must fail both parse and file loading, and the file path must end in the deny-all
  // policy.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", "  \n\n"},
      {"comments only", "# policy\n# nothing here\n"},
      {"two documents", "network:\n  profile: restricted\n---\nprivacy: {}\n"},
      {"empty second document", "network: {}\n---\n"},
      {"quoted true", "network:\n  webSearchEnabled: \"true\"\n"},
      {"single-quoted true", "network:\n  webSearchEnabled: 'true'\n"},
      {"yes", "network:\n  webSearchEnabled: yes\n"},
      {"1 as boolean", "privacy:\n  telemetryEnabled: 1\n"},
      {"~ as boolean", "privacy:\n  telemetryEnabled: ~\n"},
      {"empty boolean", "network:\n  webSearchEnabled:\n"},
      {"untagged literal true", "runtime:\n  experimentalApi: |-\n    true\n"},
      {"tagged folded true", "runtime:\n  experimentalApi: !!bool >-\n    true\n"},
      {"tagged quoted true", "runtime:\n  experimentalApi: !!bool \"true\"\n"},
      {"tagged literal keeping its line feed", "runtime:\n  experimentalApi: !!bool |\n    true\n"},
      {"network: off", "network: off\n"},
      {"network: ~", "network: ~\n"},
      {"network: quoted empty", "network: \"\"\n"},
      {"network as a sequence", "network:\n  - profile\n"},
      {"text as a mapping", "permissions:\n  defaultShell: {a: b}\n"},
      {"text as a sequence", "network:\n  profile: [restricted]\n"},
      {"root scalar", "just text\n"},
      {"root ~", "~\n"},
      {"root sequence", "- network\n"},
      {".nan in a skipped section", "logs:\n  ratio: .nan\n"},
      {".inf in a skipped sequence", "sync:\n  limits: [1, .inf]\n"},
      {"duplicate key in a skipped section", "browser:\n  enabled: true\n  enabled: true\n"},
      {"duplicate key deep in a skipped part", "updates:\n  - {a: 1, b: {c: 1, c: 2}}\n"},
      {"duplicate top-level key", "network: {}\nnetwork: {}\n"},
      {"duplicate listed key", "network:\n  profile: restricted\n  profile: restricted\n"},
      {"same integer written twice", "logs: {0x1: a, 1: b}\n"},
      {"null key twice", "logs: {~: a, null: b}\n"},
      {"sequence as a key", "network:\n  ? [a]\n  : b\n"},
      {"128-bit integer", "logs:\n  big: 99999999999999999999\n"},
      {"alias bomb", alias_bomb(9)},
      {"expansion just over the cap", alias_bomb(4)},
      {"alias inside its own anchor", "a: &x [1, *x]\n"},
      {"undefined alias", "a: *nowhere\n"},
      {"nesting of 129", nested(129)},
      {"syntax error", "network: [a\n"},
      {"control character", std::string("network:\n  profile: a\x01\n")},
      {"NUL byte", std::string("network: {}\n\0", 13)},
  };
  // Each case is checked twice: LoadedPolicy::parse must return Invalid, and load_path_or_deny_all
  // on the same bytes must give exactly the deny-all digest and profile.
  const pe::LoadedPolicy deny = pe::LoadedPolicy::deny_all_policy();
  int i = 0;
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = pe::LoadedPolicy::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), pe::PolicyError::Invalid) << c.name;
    // The counter gives each case its own file name, so no case reads an earlier one's file.
    pe::LoadedPolicy loaded = pe::LoadedPolicy::load_path_or_deny_all(write("p" + std::to_string(i++), c.text));
    EXPECT_TRUE(loaded.deny_all) << c.name;
    EXPECT_EQ(loaded.digest, deny.digest) << c.name;
    EXPECT_EQ(loaded.network_profile, pe::NetworkProfile::Autonomous) << c.name;
    // A two-second bound catches expansion or waiting that the limits should have stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

TEST_F(PolicyFiles, FilesThatCannotBeReadAreIoErrors) {
  // Open and read failures map to Io, whereas bad content maps to Invalid.
  auto missing = pe::LoadedPolicy::load_path(dir_ / "missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), pe::PolicyError::Io);

  auto directory = pe::LoadedPolicy::load_path(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), pe::PolicyError::Io);

  // Invalid UTF-8 is refused in load_path after reading and before parsing, so it is Io; the
  // second case is a UTF-16 byte order mark followed by UTF-16 text.
  for (std::string_view bad : {std::string_view("network: \xff\n"), std::string_view("\xff\xfen\0e\0t\0", 8)}) {
    auto r = pe::LoadedPolicy::load_path(write("bad.yaml", bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pe::PolicyError::Io);
    // Reads the bad.yaml just written in this iteration.
    EXPECT_TRUE(pe::LoadedPolicy::load_path_or_deny_all(dir_ / "bad.yaml").deny_all);
  }

  auto ok = pe::LoadedPolicy::load_path(write("ok.yaml", "network:\n  profile: connected\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->network_profile, pe::NetworkProfile::Connected);
  EXPECT_FALSE(ok->deny_all);
}

// A policy is a few hundred bytes; a file past the limit is no policy, and
// one that never ends (a device) is read only to one byte past it.
TEST_F(PolicyFiles, AFileLargerThanAnyPolicyIsInvalid) {
  // The file is built from 1024-byte comment lines after a short head, then one last comment sized
  // to end exactly at kMaxFileBytes; the -2 leaves room for its "#" and "\n". kMaxFileBytes must
  // exceed the head by at least 2.
  const std::string head = "network:\n  profile: restricted\n";
  const std::string line = "#" + std::string(1023, 'x') + "\n";
  std::string at_limit = head;
  while (at_limit.size() + line.size() <= pe::LoadedPolicy::kMaxFileBytes) at_limit += line;
  at_limit += "#" + std::string(pe::LoadedPolicy::kMaxFileBytes - at_limit.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), pe::LoadedPolicy::kMaxFileBytes);

  auto ok = pe::LoadedPolicy::load_path(write("at-limit.yaml", at_limit));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->network_profile, pe::NetworkProfile::Restricted);

  // One more byte than the limit: read_text returns kMaxFileBytes+1 bytes and the size check makes
  // it Invalid, not Io.
  auto over = pe::LoadedPolicy::load_path(write("over-limit.yaml", at_limit + "\n"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), pe::PolicyError::Invalid);
  EXPECT_TRUE(pe::LoadedPolicy::load_path_or_deny_all(dir_ / "over-limit.yaml").deny_all);

  const auto start = std::chrono::steady_clock::now();
  // /dev/zero never ends, so the read stops one byte past the limit and gives Invalid; the size
  // check comes before the UTF-8 check.
  auto endless = pe::LoadedPolicy::load_path("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), pe::PolicyError::Invalid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A FIFO (a process substitution, say) is a policy still to come: the read
// waits for its writer, and only the give-up descriptor ends that wait.
TEST_F(PolicyFiles, APolicyStillToComeIsWaitedForUntilGivenUp) {
  const fs::path fifo = dir_ / "policy.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // No writer yet: the policy arrives once one comes.
  std::thread late_writer([&] {
    // This open blocks until load_path opens the read end; load_path opens without blocking and
    // then waits in the read for this writer.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string text = "network:\n  profile: connected\n";
    ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(w);
  });
  auto arrived = pe::LoadedPolicy::load_path(fifo);
  late_writer.join();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->network_profile, pe::NetworkProfile::Connected);

  // A writer that stays and sends nothing, or no writer at all.
  for (bool writer_stays : {true, false}) {
    SCOPED_TRACE(writer_stays);
    // O_RDWR gives the FIFO a writer that never writes, without blocking on open; otherwise there
    // is no writer at all.
    const int holder = writer_stays ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    const int give_up = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(give_up, 0);
    // An eventfd stays readable once its counter is nonzero, so the write may land before or after
    // load_path starts waiting.
    std::thread stop([&] {
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(give_up, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    auto given_up = pe::LoadedPolicy::load_path(fifo, give_up);
    stop.join();
    ASSERT_FALSE(given_up.has_value());
    // Either way only the give-up descriptor ends the wait, giving GivenUp rather than Io or
    // Invalid.
    EXPECT_EQ(given_up.error(), pe::PolicyError::GivenUp);
    ::close(give_up);
    if (holder >= 0) ::close(holder);
  }
}

// Each case must parse; the digest must equal canonical_digest of the same text, so both paths
// read the document alike.
TEST(PolicyParse, ValidDocumentsAndTheirSettings) {
  struct Case {
    std::string name;
    std::string text;
    pe::NetworkProfile profile;
    bool web_search;
    bool telemetry;
  } cases[] = {
      {"restricted", "network:\n  profile: restricted\n", pe::NetworkProfile::Restricted, false, false},
      {"connected, quoted", "network:\n  profile: \"connected\"\n", pe::NetworkProfile::Connected, false, false},
      {"Restricted", "network:\n  profile: Restricted\n", pe::NetworkProfile::Autonomous, false, false},
      {"leading blank", "network:\n  profile: \" restricted\"\n", pe::NetworkProfile::Autonomous, false, false},
      {"empty profile", "network:\n  profile:\n", pe::NetworkProfile::Autonomous, false, false},
      {"TRUE", "network:\n  webSearchEnabled: TRUE\n", pe::NetworkProfile::Autonomous, true, false},
      {"True", "network:\n  webSearchEnabled: True\n", pe::NetworkProfile::Autonomous, true, false},
      {"tagged plain", "network:\n  webSearchEnabled: !!bool true\n", pe::NetworkProfile::Autonomous, true, false},
      {"tagged literal", "privacy:\n  telemetryEnabled: !!bool |-\n    true\n", pe::NetworkProfile::Autonomous, false,
       true},
      {"through an alias", "x: &on true\nprivacy:\n  telemetryEnabled: *on\n", pe::NetworkProfile::Autonomous, false,
       true},
      {"network with nothing after it", "network:\nprivacy:\n  telemetryEnabled: true\n",
       pe::NetworkProfile::Autonomous, false, true},
      {"empty section before a null-named key", "network:\nnull: 1\n", pe::NetworkProfile::Autonomous, false, false},
      {"flow sections", "{network: {profile: restricted, webSearchEnabled: false}, privacy: }",
       pe::NetworkProfile::Restricted, false, false},
      {"unlisted keys of any shape", "network:\n  profile: restricted\n  extra: [1, {a: b}]\nzz: 1.5\n",
       pe::NetworkProfile::Restricted, false, false},
      {"empty document", "---\n", pe::NetworkProfile::Autonomous, false, false},
      {"empty document with end marker", "--- # nothing\n...\n", pe::NetworkProfile::Autonomous, false, false},
      {"expansion below the cap", alias_bomb(3), pe::NetworkProfile::Autonomous, false, false},
      {"nesting of 128", nested(128), pe::NetworkProfile::Autonomous, false, false},
  };
  for (const auto& c : cases) {
    auto p = pe::LoadedPolicy::parse(c.text);
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_FALSE(p->deny_all) << c.name;
    EXPECT_EQ(p->network_profile, c.profile) << c.name;
    EXPECT_EQ(p->web_search_enabled, c.web_search) << c.name;
    EXPECT_EQ(p->telemetry_enabled, c.telemetry) << c.name;
    EXPECT_EQ(p->digest, digest(c.text)) << c.name;
  }
}

// Each boolean field listed in read_document must reach its LoadedPolicy field.
TEST(PolicyParse, EveryListedSettingIsCopied) {
  auto p = pe::LoadedPolicy::parse(
      "privacy: {telemetryEnabled: true, crashUploadEnabled: true}\n"
      "network: {directFallbackAllowed: true, webSearchEnabled: true, localNetworkEnabled: true}\n"
      "runtime: {experimentalApi: true, silentProviderFallback: true}\n"
      "permissions: {fullAccessVisible: true}\n");
  ASSERT_TRUE(p.has_value());
  for (bool b : {p->direct_fallback_allowed, p->web_search_enabled, p->local_network_enabled, p->full_access_visible,
                 p->telemetry_enabled, p->crash_upload_enabled, p->experimental_api, p->silent_provider_fallback})
    EXPECT_TRUE(b);
  // No listed key sets host_approvals_required, so it keeps its default of true.
  EXPECT_TRUE(p->host_approvals_required);
}

TEST(PolicyParse, TextsAreTakenAsWritten) {
  // Text settings keep the source text: 123, true and ~ stay as written, and an empty value gives
  // the empty text.
  auto doc = pe::Document::parse(
      "permissions:\n"
      "  defaultFilesystem: 123\n"
      "  defaultShell: true\n"
      "  defaultNetwork: ~\n"
      "  defaultBrowser: 'x: y'\n"
      "  approvals:\n"
      "  fullAccessVisible: false\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->permissions.default_filesystem, "123");
  EXPECT_EQ(doc->permissions.default_shell, "true");
  EXPECT_EQ(doc->permissions.default_network, "~");
  EXPECT_EQ(doc->permissions.default_browser, "x: y");
  EXPECT_EQ(doc->permissions.approvals, "");

  // A document without the listed sections keeps every default.
  auto defaults = pe::Document::parse("sync: {enabled: true}\n");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->network.profile, pe::autonomous());
  const pe::PermissionsSection d = pe::PermissionsSection::defaults();
  EXPECT_EQ(defaults->permissions.default_filesystem, d.default_filesystem);
  EXPECT_EQ(d.default_shell, "none");
  EXPECT_EQ(d.approvals, "on-request");
  EXPECT_FALSE(d.full_access_visible);
}

// Document::parse also runs to_yaml_value, so duplicate keys in an unlisted section, an alias
// bomb, a second document and 5000 levels of nesting are refused even though read_document alone
// would skip them.
TEST(PolicyParse, DocumentReaderAloneKeepsTheWholeDocumentRules) {
  EXPECT_TRUE(pe::Document::parse("logs: {a: 1}\n").has_value());
  EXPECT_FALSE(pe::Document::parse("logs: {a: 1, a: 2}\n").has_value());
  EXPECT_FALSE(pe::Document::parse(alias_bomb(9)).has_value());
  EXPECT_FALSE(pe::Document::parse("a: 1\n---\nb: 2\n").has_value());
  EXPECT_FALSE(pe::Document::parse(std::string(5000, '[') + std::string(5000, ']')).has_value());
}

// The digest covers the whole document, listed keys or not.
TEST(PolicyParse, UnlistedKeysChangeTheDigestButNoSetting) {
  auto base = pe::LoadedPolicy::parse("network:\n  profile: restricted\n");
  auto more = pe::LoadedPolicy::parse("network:\n  profile: restricted\nextra: 1\n");
  ASSERT_TRUE(base.has_value());
  ASSERT_TRUE(more.has_value());
  EXPECT_NE(base->digest, more->digest);
  EXPECT_EQ(base->network_profile, more->network_profile);
  EXPECT_EQ(base->web_search_enabled, more->web_search_enabled);
}

TEST(PolicyParse, OversizedExpansionOfLongTextsIsRefused) {
  // Few nodes, but each alias repeats a megabyte of text.
  std::string text = "a: &big \"" + std::string(1 << 20, 'x') + "\"\nb: [";
  for (int i = 0; i < 20; ++i) text += i ? ", *big" : "*big";
  text += "]\n";
  EXPECT_FALSE(pe::LoadedPolicy::parse(text).has_value());
  EXPECT_FALSE(pe::canonical_digest(text).has_value());
}

// profile_word and profile_from_text round-trip the three words; any other text, even with a
// trailing blank or in capitals, maps to Autonomous.
TEST(PolicyProfile, WordsAndMapping) {
  EXPECT_EQ(pe::profile_word(pe::NetworkProfile::Autonomous), "autonomous");
  EXPECT_EQ(pe::profile_word(pe::NetworkProfile::Restricted), "restricted");
  EXPECT_EQ(pe::profile_word(pe::NetworkProfile::Connected), "connected");
  EXPECT_EQ(pe::profile_from_text("restricted"), pe::NetworkProfile::Restricted);
  EXPECT_EQ(pe::profile_from_text("restricted "), pe::NetworkProfile::Autonomous);
  EXPECT_EQ(pe::profile_from_text("CONNECTED"), pe::NetworkProfile::Autonomous);
  EXPECT_EQ(pe::profile_from_text(""), pe::NetworkProfile::Autonomous);
  EXPECT_EQ(zark::json::to_text(pe::NetworkProfile::Connected), "\"connected\"");
}

/*
 * Tests the two parts of env_allowlist. child_environment builds a child's environment from a
 * fixed set of host variables plus the home it is given. command_line_is_clean judges a list of
 * arguments. The fixture saves, clears and later restores each variable the cases set, so every
 * case starts from the same empty slate and the runner's environment comes back unchanged.
 */
#include "env_allowlist.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using env_allowlist::EnvPair;
using Env = std::vector<EnvPair>;

// Every name a case sets or checks. SetUp clears them, and the case loop clears them again before
// each case, so one case's values cannot carry into the next.
const char* const kTouched[] = {
    "PATH", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ", "TMPDIR", "TEMP", "TMP", "HOME", "CODEX_HOME",
    "MIRKEL_AGENT_HOST_TEST_KEY", "MIRKEL_DESKTOP_CLOUD", "XDG_RUNTIME_DIR",
};

// Saves the variables the tests change and puts them back afterwards.
class EnvAllowlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kTouched) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, so TearDown unsets it again instead of setting it
      // to an empty string. An empty value is a real value here: the empty PATH case shows it is
      // passed on.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvAllowlistTest, ChildEnvironmentTable) {
  const std::string home = "/data/runtime/codex-home/s1";
  const std::string odd = "caf\xe9\xff";  // not UTF-8: passed on byte for byte
  struct Case {
    const char* name;
    std::vector<EnvPair> host;
    Env want;
  };
  const std::vector<EnvPair> outsiders = {
      {"HOME", "/home/someone"},
      {"CODEX_HOME", "/home/someone/.codex"},
      {"MIRKEL_AGENT_HOST_TEST_KEY", "c2VjcmV0LXRlc3Qta2V5"},
      {"MIRKEL_DESKTOP_CLOUD", "1"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
  };
  // These are given in the reverse of the expected order, so the case shows that the result
  // follows the table's order and not the host's.
  std::vector<EnvPair> everything = {
      {"TMP", "/t3"},   {"TEMP", "/t2"},      {"TMPDIR", "/t1"},        {"TZ", "UTC"},   {"LC_MESSAGES", "C"},
      {"LC_CTYPE", odd}, {"LC_ALL", ""},      {"LANG", "en_GB.UTF-8"},  {"PATH", "/opt/bin:/usr/bin"},
  };
  everything.insert(everything.end(), outsiders.begin(), outsiders.end());
  // With an empty host, PATH falls back to "/usr/bin:/bin", and HOME and CODEX_HOME both become
  // the given home. The fallback comes after the listed variables that are present, and only when
  // PATH is unset, not when it is empty.
  const Case cases[] = {
      {"empty environment", {}, {{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"CODEX_HOME", home}}},
      {"empty PATH passed on", {{"PATH", ""}}, {{"PATH", ""}, {"HOME", home}, {"CODEX_HOME", home}}},
      {"default PATH after the listed ones",
       {{"TMP", "/var/tmp"}, {"LANG", "C.UTF-8"}},
       {{"LANG", "C.UTF-8"}, {"TMP", "/var/tmp"}, {"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"CODEX_HOME", home}}},
      {"outsiders stay behind", outsiders, {{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"CODEX_HOME", home}}},
      {"all nine in table order",
       everything,
       {{"PATH", "/opt/bin:/usr/bin"},
        {"LANG", "en_GB.UTF-8"},
        {"LC_ALL", ""},
        {"LC_CTYPE", odd},
        {"LC_MESSAGES", "C"},
        {"TZ", "UTC"},
        {"TMPDIR", "/t1"},
        {"TEMP", "/t2"},
        {"TMP", "/t3"},
        {"HOME", home},
        {"CODEX_HOME", home}}},
  };
  for (const Case& c : cases) {
    for (const char* name : kTouched) ::unsetenv(name);
    for (const auto& [name, value] : c.host) ::setenv(name.c_str(), value.c_str(), 1);
    const Env got = env_allowlist::child_environment(home);
    EXPECT_EQ(got, c.want) << c.name;
    // Besides the exact match, each result pair is checked against the outsiders' name and values,
    // so a wrong want list still cannot hide a leak.
    for (const auto& [name, value] : got) {
      EXPECT_NE(name, "MIRKEL_AGENT_HOST_TEST_KEY") << c.name;
      EXPECT_NE(value, "/home/someone") << c.name;
      EXPECT_NE(value, "c2VjcmV0LXRlc3Qta2V5") << c.name;
    }
  }
}

TEST(EnvAllowlist, CommandLineGuard) {
  struct Case {
    std::vector<std::string> args;
    bool clean;
  };
  // In these cases an argument fails when it holds an all-capitals name followed by '=' or is
  // exactly "exec". Lowercase or mixed-case names, a bare "KEY", "--exec", "EXEC" and " exec"
  // pass.
  const Case cases[] = {
      {{}, true},
      {{"--listen", "stdio://"}, true},
      {{"API_KEY=x"}, false},
      {{"api_key=x"}, true},
      {{"--listen", "ACCESS_TOKEN=abc"}, false},
      {{"MY_SECRET=1", "--listen"}, false},
      {{"--opt=KEY="}, false},
      {{"KEY"}, true},
      {{"Key=1"}, true},
      {{"exec"}, false},
      {{"--listen", "exec"}, false},
      {{"--exec"}, true},
      {{"exec2"}, true},
      {{"EXEC"}, true},
      {{" exec"}, true},
      {{"\xff" "KEY=\xfe"}, false},  // bytes that are not UTF-8 around a fragment
      {{"ex\xff" "ec"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets around each argument make empty arguments and leading spaces visible in a failure
    // message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(env_allowlist::command_line_is_clean(c.args), c.clean) << shown;
  }
}

}  // namespace

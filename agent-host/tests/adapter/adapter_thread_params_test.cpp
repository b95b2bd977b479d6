/*
 * Tests the adapter code that turns a sandbox mode, a working directory, a browser task token and
 * saved subagents into the thread parameters sent to the runtime, and the helpers around that
 * step. The helpers cover mode-name parsing, the pinned bubblewrap digest check, the reply check
 * for restricted permission profiles, disabling retired servers in history, and acceptance of
 * workspace, home and attachment paths. Environment variables steer several of these results, so
 * Env wraps every test that sets them and restores the process environment when the scope ends.
 * TempDir gives each test its own scratch directory for the file-based checks.
 */
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter_threads.hpp"

namespace {

namespace json = zark::json;
namespace fs = std::filesystem;
using adapter::AdapterError;
using adapter::HostSandboxMode;
using M = HostSandboxMode;

// Sets the variables for one scope and restores the previous values.
class Env {
 public:
  // Records a variable's value only on its first set in this scope, so setting the same name twice
  // still restores the value from before the first set; a null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts every recorded variable back: it resets the variables that had a value and unsets the
  // ones that were missing, undoing every set() made through this object.
  ~Env() {
    for (auto& [name, value] : saved_)
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
  }

 private:
  // Maps each variable name to its value before the first set; nullopt means the variable was
  // unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates a fresh directory under the system temp directory and removes it with all its contents
// on destruction, ignoring removal errors.
class TempDir {
 public:
  TempDir() {
    // The process id plus this counter keeps names distinct across parallel test processes and
    // across several TempDirs in one process.
    static int counter = 0;
    path = fs::temp_directory_path() / ("thread-params-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
    // The path is canonicalized so that tests comparing against canonical results from the path
    // checks match even when the temp directory is reached through a symbolic link.
    path = fs::canonical(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Mode names are trimmed of surrounding whitespace but otherwise matched exactly: upper case, an
// underscore, or an unknown name such as "workspace-write" all fall back to Default, as does a
// missing or empty name.
TEST(SandboxModes, ClientNames) {
  const std::pair<std::optional<std::string_view>, M> cases[] = {
      {std::nullopt, M::Default},          {"", M::Default},
      {" mirkel-plan\n", M::Plan},         {"MIRKEL-PLAN", M::Default},
      {"mirkel_plan", M::Default},         {"mirkel-edit", M::Edit},
      {"danger-full-access", M::DangerFullAccess}, {"mirkel-sample", M::Sample},
      {"mirkel-schedule", M::Schedule},    {"\tmirkel-recipe ", M::Recipe},
      {"workspace-write", M::Default},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(adapter::accepted_sandbox_mode(name), mode) << name.value_or("<none>");
}

// Context with the host executable path, the bubblewrap pin check off and an empty manifest.
adapter::ThreadParamsContext mock_context() { return {"/opt/host/mirkel-agent-host", false, ""}; }

// An empty cwd means no cwd is passed. A failed build records a test failure and returns an empty
// value, so the caller's later lookups fail too.
json::Value params_of(M mode, const std::optional<std::string>& token, const std::string& cwd = "") {
  auto p = adapter::build_thread_params(mock_context(), cwd.empty() ? std::nullopt : std::optional(cwd), mode, token, {});
  EXPECT_TRUE(p.has_value());
  return p ? *p : json::Value();
}

TEST(ThreadParams, CoreMembersPerMode) {
  Env env;
  // Clearing these keeps the results of earlier tests or the shell out of this test; with no
  // server commands set, unrestricted modes get no mcp_servers at all.
  for (const char* v : {"MIRKEL_BROWSER_MCP_COMMAND", "MIRKEL_OUTPUT_MCP_COMMAND", "MIRKEL_SUBAGENT_MCP_COMMAND",
                        "MIRKEL_DESKTOP_CLOUD"})
    env.set(v, nullptr);
  struct Case {
    M mode;
    const char* approval;
    bool request_user_input;
  };
  // Expected approval policy and user-input feature per mode; Schedule is the only mode shown with
  // the feature off.
  const Case cases[] = {{M::Default, "untrusted", true}, {M::Edit, "on-request", true},
                        {M::DangerFullAccess, "never", true}, {M::Sample, "never", true},
                        {M::Schedule, "never", false},     {M::Plan, "never", true},
                        {M::Recipe, "never", true}};
  for (const auto& c : cases) {
    json::Value p = params_of(c.mode, std::nullopt, "/w");
    EXPECT_EQ(p["approvalPolicy"], c.approval);
    EXPECT_EQ(p["cwd"], "/w");
    EXPECT_EQ(p["config"]["features"]["default_mode_request_user_input"], c.request_user_input);
    // Unrestricted modes carry a plain sandbox string instead of a permission profile.
    if (!adapter::is_restricted(c.mode)) {
      EXPECT_EQ(p["sandbox"], c.mode == M::DangerFullAccess ? "danger-full-access" : "workspace-write");
      EXPECT_FALSE(p["config"].contains("mcp_servers"));
      EXPECT_FALSE(p.contains("developerInstructions"));
      continue;
    }
    // The rest of this branch expects a profile named after the mode: root denied, the host
    // executable readable, project roots writable only in Sample and Schedule, the browser entry
    // present but disabled, and web search off.
    const std::string profile(adapter::profile_name(c.mode));
    EXPECT_FALSE(p.contains("sandbox"));
    EXPECT_EQ(p["config"]["default_permissions"], profile);
    const json::Value& fsys = p["config"]["permissions"][profile]["filesystem"];
    EXPECT_EQ(fsys[":project_roots"], c.mode == M::Sample || c.mode == M::Schedule ? "write" : "read");
    EXPECT_EQ(fsys[":root"], "deny");
    EXPECT_EQ(fsys["/opt/host/mirkel-agent-host"], "read");
    EXPECT_EQ(p["config"]["mcp_servers"]["mirkel_browser"],
              (json::Value{{"command", "/opt/host/mirkel-agent-host"}, {"enabled", false}}));
    EXPECT_FALSE(p["config"]["mcp_servers"].contains("mirkel_apps")) << "no descriptor: apps left alone";
    EXPECT_EQ(p["config"]["web_search"], "disabled");
    EXPECT_EQ(p.contains("developerInstructions"), c.mode == M::Plan || c.mode == M::Recipe);
  }
  // Pins the exact lengths of the Plan and Recipe instructions, so any edit to either text shows
  // up here.
  EXPECT_EQ(params_of(M::Plan, std::nullopt)["developerInstructions"].get<std::string>().size(), 231u);
  EXPECT_EQ(params_of(M::Recipe, std::nullopt)["developerInstructions"].get<std::string>().size(), 286u);
}

TEST(ThreadParams, McpEntriesPerModeAndCloudSetting) {
  // The token cases show the accepted form: 64 hex digits in either case. With 63 digits or a 'g',
  // the browser is disabled and no result server is added.
  const std::string token64(64, 'a');
  const std::string upper64(64, 'F');
  const std::string token63(63, 'a');
  const std::string bad64 = std::string(63, 'a') + "g";
  struct Case {
    const char* name;
    M mode;
    const char* cloud;
    std::optional<std::string> token;
    bool browser_enabled;
    bool result;
    bool subagents;
  };
  // Columns are: name, mode, cloud variable, token, browser enabled, result server present,
  // subagents server present. For example, "cloud, 63 digits" keeps the subagents server but drops
  // the result server, because only the token is rejected. The cloud variable must be exactly "1";
  // padded "1" or "true" behaves like local.
  const Case cases[] = {
      {"local, valid token", M::Default, nullptr, token64, true, false, false},
      {"cloud, valid token", M::Default, "1", token64, true, true, true},
      {"cloud, capital token", M::Edit, "1", upper64, true, true, true},
      {"cloud, 63 digits", M::Default, "1", token63, false, false, true},
      {"cloud, letter past f", M::DangerFullAccess, "1", bad64, false, false, true},
      {"cloud, no token", M::Default, "1", std::nullopt, false, false, true},
      {"cloud \"1 \"", M::Default, "1 ", token64, true, false, false},
      {"cloud \" 1\"", M::Default, " 1", token64, true, false, false},
      {"cloud true", M::Default, "true", token64, true, false, false},
      {"cloud, restricted", M::Sample, "1", token64, false, false, false},
      {"cloud, plan", M::Plan, "1", token64, false, false, false},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("MIRKEL_BROWSER_MCP_COMMAND", "/bin/browser-mcp");
    env.set("MIRKEL_BROWSER_MCP_ARGS", R"(["--browser-mcp","--control-sock","/s"])");
    env.set("MIRKEL_OUTPUT_MCP_COMMAND", "/bin/output-mcp");
    env.set("MIRKEL_OUTPUT_MCP_ARGS", "not json");
    env.set("MIRKEL_SUBAGENT_MCP_COMMAND", "/bin/subagent-mcp");
    env.set("MIRKEL_SUBAGENT_MCP_ARGS", R"(["a",1])");
    env.set("MIRKEL_DESKTOP_CLOUD", c.cloud);
    json::Value mcp = params_of(c.mode, c.token)["config"]["mcp_servers"];
    const json::Value& browser = mcp["mirkel_browser"];
    EXPECT_EQ(browser["enabled"], c.browser_enabled) << c.name;
    EXPECT_EQ(browser["env"]["MIRKEL_BROWSER_TASK_TOKEN"], c.browser_enabled ? *c.token : "") << c.name;
    // The browser timeout is expected in every case, whether the entry is enabled or not.
    EXPECT_EQ(browser["tool_timeout_sec"], 700) << c.name;
    // Restricted modes ignore the configured browser command and point the entry at the host
    // executable from the context.
    if (adapter::is_restricted(c.mode)) {
      EXPECT_EQ(browser["command"], "/opt/host/mirkel-agent-host") << c.name;
    } else {
      EXPECT_EQ(browser["command"], "/bin/browser-mcp") << c.name;
      EXPECT_EQ(browser["args"].size(), 3u) << c.name;
    }
    // The browser server runs on any host: it is not told it is a cloud one.
    EXPECT_EQ(browser["env"].size(), 1u) << c.name;
    EXPECT_EQ(mcp.contains("mirkel_result"), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(mcp["mirkel_result"]["args"], json::Value::array()) << c.name;
      EXPECT_EQ(mcp["mirkel_result"]["enabled"], true);
      EXPECT_EQ(mcp["mirkel_result"]["env"],
                (json::Value{{"MIRKEL_BROWSER_TASK_TOKEN", *c.token}, {"MIRKEL_DESKTOP_CLOUD", "1"}}))
          << c.name;
    }
    EXPECT_EQ(mcp.contains("mirkel_subagents"), c.subagents) << c.name;
    if (c.subagents) {
      EXPECT_EQ(mcp["mirkel_subagents"]["env"],
                (json::Value{{"MIRKEL_DESKTOP_CLOUD", "1"}, {"MIRKEL_SUBAGENT_PROFILES", "[]"}}))
          << c.name;
      EXPECT_EQ(mcp["mirkel_subagents"]["enabled"], false) << c.name;
      EXPECT_EQ(mcp["mirkel_subagents"]["args"], json::Value::array()) << c.name;
    }
  }
}

// The whole parameters of the modes that the cloud desktop's servers serve,
// as the runtime reads them.
TEST(ThreadParams, CloudParametersAsSent) {
  // The browser command is unset here, so the expected text has no mirkel_browser entry at all.
  Env env;
  env.set("MIRKEL_BROWSER_MCP_COMMAND", nullptr);
  env.set("MIRKEL_OUTPUT_MCP_COMMAND", "/opt/host/mirkel-agent-host");
  env.set("MIRKEL_OUTPUT_MCP_ARGS", R"(["--output-mcp","--control-sock","/d/browser-ctl.sock"])");
  env.set("MIRKEL_SUBAGENT_MCP_COMMAND", "/opt/host/mirkel-agent-host");
  env.set("MIRKEL_SUBAGENT_MCP_ARGS", R"(["--subagent-mcp","--control-sock","/d/browser-ctl.sock"])");
  env.set("MIRKEL_DESKTOP_CLOUD", "1");
  const std::string token(64, 'c');
  const std::vector<zark::commands::SavedSubagent> writer = {{"writer", "You write."}};
  // The comparison is on exact text, so the expected string follows the serializer's form:
  // compact, keys in sorted order, the subagent profiles embedded as a JSON string with name and
  // role, and a 610 second subagent timeout.
  const std::string servers =
      R"("mcp_servers":{"mirkel_result":{"args":["--output-mcp","--control-sock","/d/browser-ctl.sock"],)"
      R"("command":"/opt/host/mirkel-agent-host","enabled":true,"env":{"MIRKEL_BROWSER_TASK_TOKEN":")" +
      token +
      R"(","MIRKEL_DESKTOP_CLOUD":"1"},"tool_timeout_sec":700},)"
      R"("mirkel_subagents":{"args":["--subagent-mcp","--control-sock","/d/browser-ctl.sock"],)"
      R"("command":"/opt/host/mirkel-agent-host","enabled":true,"env":{"MIRKEL_DESKTOP_CLOUD":"1",)"
      R"("MIRKEL_SUBAGENT_PROFILES":"[{\"name\":\"writer\",\"role\":\"You write.\"}]"},"tool_timeout_sec":610}})";
  const std::pair<M, std::string> cases[] = {
      {M::Default, R"({"approvalPolicy":"untrusted","config":{"features":{"default_mode_request_user_input":true},)" +
                       servers + R"(},"cwd":"/w","sandbox":"workspace-write"})"},
      {M::Edit, R"({"approvalPolicy":"on-request","config":{"features":{"default_mode_request_user_input":true},)" +
                    servers + R"(},"cwd":"/w","sandbox":"workspace-write"})"},
      {M::DangerFullAccess,
       R"({"approvalPolicy":"never","config":{"features":{"default_mode_request_user_input":true},)" + servers +
           R"(},"cwd":"/w","sandbox":"danger-full-access"})"},
  };
  for (const auto& [mode, want] : cases) {
    auto p = adapter::build_thread_params(mock_context(), std::string("/w"), mode, token, writer);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(json::to_text(*p).value_or(""), want) << static_cast<int>(mode);
  }
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// With the pin on, the bubblewrap binary is looked up as codex-resources/bwrap beside the runtime
// executable, and its digest must equal the manifest's binarySha256.
TEST(ThreadParams, BubblewrapPin) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  const fs::path exe = dir.path / "codex-app-server";
  write_file(exe, "runtime");
  const std::string manifest = R"({"binarySha256":")" + sha256_hex("bwrap build") + R"("})";
  adapter::ThreadParamsContext pinned{exe, true, manifest};
  auto run = [&](const adapter::ThreadParamsContext& ctx) {
    return adapter::build_thread_params(ctx, std::nullopt, M::Plan, std::nullopt, {});
  };
  // Nothing is written yet, so the missing binary is reported as a Spawn error.
  auto missing = run(pinned);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AdapterError::Spawn);
  fs::create_directories(dir.path / "codex-resources");
  write_file(dir.path / "codex-resources" / "bwrap", "bwrap build");
  EXPECT_TRUE(run(pinned));
  // Modes 0 to 2 never look at it.
  EXPECT_TRUE(adapter::build_thread_params(pinned, std::nullopt, M::Default, std::nullopt, {}));
  // Any change to the content changes the digest, which gives an Integrity error; a manifest that
  // is not JSON is a Protocol error, and a digest that is not a string is an Integrity error.
  write_file(dir.path / "codex-resources" / "bwrap", "bwrap build, changed");
  auto changed = run(pinned);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), AdapterError::Integrity);
  auto unparsable = run({exe, true, "{"});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), AdapterError::Protocol);
  auto no_digest = run({exe, true, R"({"binarySha256":5})"});
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(no_digest.error(), AdapterError::Integrity);
  // The mock runtime skips the check.
  EXPECT_TRUE(run({exe, false, "{"}));
  // A path containing byte 0xff is rejected with Protocol even with the pin check off.
  auto bad_path = run({fs::path("/tmp/\xff"), false, ""});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), AdapterError::Protocol);
}

TEST(ThreadParams, RestrictedProfileReply) {
  struct Case {
    M mode;
    const char* reply;
    bool ok;
  };
  // Default accepts any reply, even one that is not JSON. Restricted modes need
  // activePermissionProfile.id to be a string equal to their own profile name, so the Plan profile
  // id fails for Recipe. Every failure is a Protocol error.
  const Case cases[] = {
      {M::Default, "not json", true},
      {M::Plan, R"({"activePermissionProfile":{"id":"mirkel_plan"}})", true},
      {M::Recipe, R"({"activePermissionProfile":{"id":"mirkel_plan"}})", false},
      {M::Recipe, R"({"thread":{"id":"t"}})", false},
      {M::Sample, R"({"activePermissionProfile":{"id":1}})", false},
      {M::Sample, "{", false},
  };
  for (const auto& c : cases) {
    auto r = adapter::verify_restricted_profile(c.reply, c.mode);
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error(), AdapterError::Protocol);
    }
  }
}

TEST(ThreadParams, RetiredServersForHistory) {
  json::Value p = json::to_value(*json::parse(
      R"({"config":{"mcp_servers":{"mirkel_browser":{"command":"/b","enabled":true,"args":["x"]}}}})"));
  // An existing entry keeps its command and args and only turns disabled. The result and subagents
  // entries are added with the given executable, and apps gets just enabled false.
  ASSERT_TRUE(adapter::disable_retired_mcp_for_history(p, "/exe", true, true, false, false));
  const json::Value& mcp = p["config"]["mcp_servers"];
  EXPECT_EQ(mcp["mirkel_apps"], (json::Value{{"enabled", false}}));
  EXPECT_EQ(mcp["mirkel_browser"], (json::Value{{"args", {"x"}}, {"command", "/b"}, {"enabled", false}}));
  EXPECT_EQ(mcp["mirkel_result"], (json::Value{{"command", "/exe"}, {"enabled", false}}));
  EXPECT_EQ(mcp["mirkel_subagents"], (json::Value{{"command", "/exe"}, {"enabled", false}}));
  json::Value untouched = p;
  // A failing call must leave the parameters exactly as they were, as the copy comparison checks.
  auto bad = adapter::disable_retired_mcp_for_history(p, fs::path("/\xff"), false, false, false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AdapterError::Protocol);
  EXPECT_EQ(p, untouched);
}

TEST(PathAcceptance, WorkspaceHomeAndAttachments) {
  TempDir dir;
  const fs::path canon = dir.path / "canon" / "dir";
  fs::create_directories(canon);
  fs::create_symlink(canon, dir.path / "link");
  write_file(canon / "file.txt", "x");
  const std::string c = canon.string();
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> accepted;
  };
  // Only canonical existing directories pass, after trimming whitespace and one trailing slash. A
  // symbolic link, "..", a doubled slash, a relative path, a file or a blank entry is refused.
  const Case cases[] = {
      {c, c},
      {c + "/", c},
      {"  " + c + "\n", c},
      {(dir.path / "link").string(), std::nullopt},
      {c + "/../dir", std::nullopt},
      {dir.path.string() + "/canon//dir", std::nullopt},
      {"canon/dir", std::nullopt},
      {(canon / "file.txt").string(), std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(adapter::accepted_workspace_cwd(k.path), k.accepted) << k.path.value_or("<none>");

  Env env;
  // Unlike a workspace cwd, HOME is resolved through the link to the canonical directory.
  env.set("HOME", (dir.path / "link").c_str());
  EXPECT_EQ(adapter::accepted_home_cwd(), c) << "HOME may go through a symbolic link";
  env.set("HOME", (canon / "file.txt").c_str());
  EXPECT_EQ(adapter::accepted_home_cwd(), std::nullopt);
  env.set("HOME", " ");
  EXPECT_EQ(adapter::accepted_home_cwd(), std::nullopt);

  const std::string file = (canon / "file.txt").string();
  // A blank root counts as no root. A root must be a directory containing the file on whole path
  // components, so "canon/di" does not contain "canon/dir/file.txt".
  EXPECT_TRUE(adapter::accepted_attachment_path(file, std::nullopt));
  EXPECT_TRUE(adapter::accepted_attachment_path(file, std::string(" ")));
  EXPECT_TRUE(adapter::accepted_attachment_path(file, dir.path.string()));
  EXPECT_TRUE(adapter::accepted_attachment_path(file, c + "/"));
  EXPECT_FALSE(adapter::accepted_attachment_path(c, std::nullopt)) << "a directory";
  // A file reached through a symbolic link is refused even though the target exists.
  EXPECT_FALSE(adapter::accepted_attachment_path((dir.path / "link" / "file.txt").string(), std::nullopt));
  EXPECT_FALSE(adapter::accepted_attachment_path(file, (dir.path / "canon" / "di").string()));
  EXPECT_FALSE(adapter::accepted_attachment_path(file, file)) << "a root that is not a directory";
  EXPECT_FALSE(adapter::accepted_attachment_path("file.txt", std::nullopt));
  // Appending the char keeps the embedded NUL in the string, and a path with an embedded NUL must
  // be refused.
  EXPECT_FALSE(adapter::accepted_attachment_path(std::string(file + '\0' + "x"), std::nullopt));
}

}  // namespace

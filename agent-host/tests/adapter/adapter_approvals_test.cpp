/*
 * Checks how runtime approval requests become ApprovalRequest values: the legacy, command and
 * file-change methods, tool-permission elicitations, and the responses sent back for each
 * decision. Path handling comes from the fixed functions below, bundled in kPaths, so aliases,
 * diff headers, change kinds, sensitivity and recovery targets are predictable. Each parse goes
 * through `read`: JSON value to text, text to request, with a test failure at either step.
 * `command_of` and `file_of` then take the structured action apart. Further tests pin the exact
 * text each action hash covers, the limits on file previews, grant path keys and elicitation
 * outcomes.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "recovery.hpp"
#include "zark/unicode.hpp"

namespace {

using namespace adapter;
namespace json = zark::json;
using zark::commands::ApprovalDecision;
using zark::events::ApprovalCategory;
using zark::events::Risk;
using zark::events::StructuredAction;

// Stand-ins for the path-alias module: the last two components, headers
// renamed, a few sensitive forms, and the targets passed through as a marker.
std::string fake_alias(std::string_view path) {
  // Keeps the last two components: for "/home/u/p/a.txt" the last slash is at 9 and the one before
  // it at 7, giving "p/a.txt"; "/etc/hosts" gives "etc/hosts". A name with no slash is returned as
  // it is, or as "file" when empty.
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return path.empty() ? "file" : std::string(path);
  // When the last slash is at 0, as in "/x", only the part after it is kept.
  const auto prev = path.rfind('/', last == 0 ? 0 : last - 1);
  if (last == 0 || prev == std::string_view::npos) return std::string(path.substr(last + 1));
  return std::string(path.substr(prev + 1));
}
// Rewrites every "--- " and "+++ " line into headers that name the alias and copies other lines
// unchanged. Every line gets a '\n', including a last line that had none, so "abc" comes back as
// "abc\n". Empty input gives empty output, because the loop never runs.
std::string fake_sanitize(std::string_view diff, std::string_view alias) {
  std::string out;
  while (!diff.empty()) {
    auto nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    if (line.starts_with("--- "))
      out += "--- a/" + std::string(alias);
    else if (line.starts_with("+++ "))
      out += "+++ b/" + std::string(alias);
    else
      out += line;
    out += '\n';
    // A diff that ends in '\n' leaves nothing after this prefix is removed, so no extra empty line
    // is added.
    if (nl == std::string_view::npos) break;
    diff.remove_prefix(nl + 1);
  }
  return out;
}
// Any other word, "modify" and "rename" among them, maps to "update".
std::string_view fake_kind(std::string_view w) {
  if (w == "delete" || w == "rm") return "delete";
  if (w == "add" || w == "new" || w == "create") return "add";
  return "update";
}
// Sensitive means empty, under /etc/, or a last component starting with ".env". When there is no
// slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is tested.
// "/home/u/p/.env.local" yields ".env.local", which is sensitive.
bool fake_sensitive(std::string_view p) {
  return p.empty() || p.starts_with("/etc/") || p.substr(p.rfind('/') + 1).starts_with(".env");
}
// Gives a single "/marker" target whenever params has a "wantTargets" member, whatever its value.
// Otherwise there are no targets, so recovery_targets stays empty.
std::optional<std::vector<recovery_guard::FileTarget>> fake_targets(const json::Value& params) {
  if (!params.contains("wantTargets")) return std::nullopt;
  recovery_guard::FileTarget t;
  t.path = "/marker";
  return std::vector<recovery_guard::FileTarget>{t};
}
// Aggregate-initialised in the order of ApprovalPathRules' members.
const ApprovalPathRules kPaths{&fake_alias, &fake_sanitize, &fake_kind, &fake_sensitive, &fake_targets};

// On failure the test is marked failed and a default ApprovalRequest is returned, so the
// expectations that follow can still run and report.
ApprovalRequest read(std::string_view method, const json::Value& params) {
  auto text = json::to_text(params);
  EXPECT_TRUE(text);
  if (!text) return {};
  auto r = read_approval_request(method, *text, kPaths);
  EXPECT_TRUE(r) << *text;
  return r ? *r : ApprovalRequest{};
}
ApprovalRequest command_req(const json::Value& params) { return read(kCommandApprovalMethod, params); }
ApprovalRequest file_req(const json::Value& params) { return read(kFileChangeApprovalMethod, params); }

// std::get throws when the action holds another alternative. gtest reports that as a failure of
// the test.
const StructuredAction::Command& command_of(const ApprovalRequest& r) {
  return std::get<StructuredAction::Command>(r.request.structured_action.value);
}
const StructuredAction::FileWrite& file_of(const ApprovalRequest& r) {
  return std::get<StructuredAction::FileWrite>(r.request.structured_action.value);
}

// Every parsed request offers exactly these three decisions, in this order.
const std::vector<ApprovalDecision> kOffered = {ApprovalDecision::AllowOnce, ApprovalDecision::Deny,
                                                ApprovalDecision::CancelTurn};

// Malformed JSON is rejected for all three approval methods. A method that is not an approval
// method is rejected even with valid params.
TEST(AdapterApprovals, UnreadableParamsGiveNothing) {
  for (auto method : {kLegacyApprovalMethod, kCommandApprovalMethod, kFileChangeApprovalMethod})
    EXPECT_FALSE(read_approval_request(method, "{not json", kPaths)) << method;
  EXPECT_FALSE(read_approval_request("turn/started", "{}", kPaths));
}

// An empty object yields only defaults: id "approval", Command, Medium, argv echo ok, cwd alias
// "project", no scope.
TEST(AdapterApprovals, LegacyDefaultsAndHashOverTheActionAlone) {
  auto r = read(kLegacyApprovalMethod, json::Value::object());
  EXPECT_EQ(r.request.approval_id, "approval");
  EXPECT_EQ(r.request.category, ApprovalCategory::Command);
  EXPECT_EQ(r.request.risk, Risk::Medium);
  EXPECT_EQ(r.request.human_summary, "Run a project command");
  EXPECT_EQ(command_of(r).argv, (std::vector<std::string>{"echo", "ok"}));
  EXPECT_EQ(command_of(r).cwd_alias, "project");
  EXPECT_EQ(r.request.action_hash, canonical_action_hash(r.request.structured_action));
  EXPECT_FALSE(r.request.preview_complete);
  EXPECT_EQ(r.request.allowed_decisions, kOffered);
  EXPECT_FALSE(r.scope);

  // Non-string values are turned into text or dropped: the numeric id 12 becomes "12", the 3
  // inside argv is left out, and turnId 5 gives a scope turn of "5". An empty summary is kept as
  // it is.
  json::Value p = {{"approvalId", 12},        {"category", "network"}, {"risk", "critical"},
                   {"argv", {"git", 3, "status"}}, {"cwdAlias", "repo"},   {"humanSummary", ""},
                   {"threadId", "t"},         {"turnId", 5}};
  auto full = read(kLegacyApprovalMethod, p);
  EXPECT_EQ(full.request.approval_id, "12");
  EXPECT_EQ(full.request.category, ApprovalCategory::Network);
  EXPECT_EQ(full.request.risk, Risk::Critical);
  EXPECT_EQ(full.request.human_summary, "");
  EXPECT_EQ(command_of(full).argv, (std::vector<std::string>{"git", "status"}));
  EXPECT_EQ(command_of(full).cwd_alias, "repo");
  EXPECT_EQ(full.scope, (ApprovalScope{"t", "5"}));
  // Only the action is hashed: other members do not matter.
  p["humanSummary"] = "something else";
  p["risk"] = "low";
  EXPECT_EQ(read(kLegacyApprovalMethod, p).request.action_hash, full.request.action_hash);
  // The cwd alias is part of the action, so changing it changes the hash.
  p["cwdAlias"] = "elsewhere";
  EXPECT_NE(read(kLegacyApprovalMethod, p).request.action_hash, full.request.action_hash);

  // A risk in the wrong case ("HIGH") falls back to Medium. A bare string argv and an empty
  // cwdAlias are not accepted, so the defaults stand.
  p = {{"category", "file_write"}, {"risk", "HIGH"}, {"argv", "ls"}, {"cwdAlias", ""}};
  auto odd = read(kLegacyApprovalMethod, p);
  EXPECT_EQ(odd.request.category, ApprovalCategory::FileWrite);
  EXPECT_EQ(odd.request.risk, Risk::Medium);
  EXPECT_EQ(command_of(odd).argv, (std::vector<std::string>{"echo", "ok"}));
  EXPECT_EQ(command_of(odd).cwd_alias, "project");
}

// A string command stays one argv element and is not split. In an array, non-strings are dropped.
// An empty array gives an empty argv. An empty string, null, a number or an absent member give
// {"command"}.
TEST(AdapterApprovals, CommandArgvAndCwd) {
  struct Case {
    json::Value command;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"ls -la", {"ls -la"}},
      {json::Value::array({"git", "log", 7}), {"git", "log"}},
      {json::Value::array(), {}},
      {"", {"command"}},
      {nullptr, {"command"}},
      {42, {"command"}},
  };
  for (const auto& c : cases) {
    auto r = command_req({{"command", c.command}});
    EXPECT_EQ(command_of(r).argv, c.argv) << c.command.dump();
  }
  EXPECT_EQ(command_of(command_req(json::Value::object())).argv, std::vector<std::string>{"command"});

  // The cwd alias is the last component, ignoring a trailing slash. "/", "" and non-strings give
  // "project"; a relative path keeps its last component.
  const std::vector<std::pair<json::Value, std::string>> cwds = {
      {"/home/u/proj", "proj"}, {"/home/u/proj/", "proj"}, {"/", "project"},
      {"", "project"},          {7, "project"},            {"rel/dir", "dir"},
  };
  for (const auto& [cwd, alias] : cwds) EXPECT_EQ(command_of(command_req({{"cwd", cwd}})).cwd_alias, alias) << cwd;
}

// With no reason the summary is fixed text, and itemId serves as the approval id. Command requests
// carry no target path, recovery targets or item id.
TEST(AdapterApprovals, CommandSummaryIdsAndScope) {
  auto r = command_req({{"command", "ls"}, {"itemId", "item-1"}, {"threadId", "t"}, {"turnId", "u"}});
  EXPECT_EQ(r.request.human_summary, "Command requires approval");
  EXPECT_EQ(r.request.category, ApprovalCategory::Command);
  EXPECT_EQ(r.request.risk, Risk::Medium);
  EXPECT_EQ(r.request.approval_id, "item-1");
  EXPECT_EQ(r.scope, (ApprovalScope{"t", "u"}));
  EXPECT_FALSE(r.target_path || r.recovery_targets || r.item_id);
  EXPECT_EQ(r.request.allowed_decisions, kOffered);

  // An empty reason becomes an empty summary. approvalId takes precedence over itemId. An empty
  // turnId means there is no scope at all.
  auto with_reason = command_req({{"reason", ""}, {"approvalId", "a"}, {"itemId", "i"}, {"threadId", "t"}, {"turnId", ""}});
  EXPECT_EQ(with_reason.request.human_summary, "");
  EXPECT_EQ(with_reason.request.approval_id, "a");
  EXPECT_FALSE(with_reason.scope);
}

// The expected text is spelled out literally, so any change to the canonical form of a command's
// hash input makes this fail. Note the order: the action comes first, then the trimmed params.
TEST(AdapterApprovals, CommandHashLeavesOutOnlyTheRuntimeIdsAndRequestTime) {
  json::Value p = {{"command", "ls"}, {"itemId", "i1"},  {"approvalId", "a1"},
                   {"turnId", "u"},   {"threadId", "t"}, {"startedAtMs", 1'700'000'000'000}};
  auto a = command_req(p);
  // Exactly "[" action "," params-without-ids-and-time "]", members sorted.
  const std::string expected_text =
      "[" + *json::to_text(a.request.structured_action) + R"(,{"command":"ls","threadId":"t","turnId":"u"}])";
  EXPECT_EQ(a.request.action_hash, recovery::sha256_hex(expected_text));
}

// One entry of a "changes" list.
json::Value change(std::string path, json::Value kind) { return {{"path", std::move(path)}, {"kind", std::move(kind)}}; }

// Two requests of the runtime for the same action differ in their ids and the
// time they were made; nothing else may be left out of the hash.
TEST(AdapterApprovals, RepeatedRequestsShareTheirHash) {
  // The command and the file change share ids, request time, thread, turn and reason, so every
  // edit below applies to both alike.
  json::Value with_diff = change("/home/u/p/a.txt", "update");
  with_diff["diff"] = "--- a\n+++ b\n";
  const json::Value command = {{"command", json::Value::array({"git", "status"})},
                               {"cwd", "/home/u/p"},
                               {"reason", "why"},
                               {"itemId", "call-1"},
                               {"approvalId", "a1"},
                               {"startedAtMs", 1'700'000'000'000},
                               {"threadId", "t"},
                               {"turnId", "u"}};
  const json::Value file = {
      {"changes", {with_diff}}, {"itemId", "edit-1"}, {"approvalId", "a1"}, {"startedAtMs", 1'700'000'000'000},
      {"threadId", "t"},        {"turnId", "u"},      {"reason", "why"}};
  using Edit = std::function<void(json::Value&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool same;
  };
  // Only the top-level members itemId, approvalId and startedAtMs are left out of the hash,
  // matched by exact name: changing their type, nulling or removing them keeps the hash. The same
  // time nested under "item", or under another name, counts.
  const std::vector<Case> cases = {
      {"other item id", [](json::Value& v) { v["itemId"] = "call-2"; }, true},
      {"numeric item id", [](json::Value& v) { v["itemId"] = 7; }, true},
      {"other approval id", [](json::Value& v) { v["approvalId"] = "a2"; }, true},
      {"later request", [](json::Value& v) { v["startedAtMs"] = 1'700'000'000'512; }, true},
      {"all three differ",
       [](json::Value& v) {
         v["itemId"] = "x";
         v["approvalId"] = nullptr;
         v["startedAtMs"] = "soon";
       },
       true},
      {"all three absent",
       [](json::Value& v) {
         v.erase("itemId");
         v.erase("approvalId");
         v.erase("startedAtMs");
       },
       true},
      {"other turn", [](json::Value& v) { v["turnId"] = "u2"; }, false},
      {"other thread", [](json::Value& v) { v["threadId"] = "t2"; }, false},
      {"other reason", [](json::Value& v) { v["reason"] = "because"; }, false},
      {"one more member", [](json::Value& v) { v["proposedExecpolicyAmendment"] = {"git"}; }, false},
      {"request time one level down", [](json::Value& v) { v["item"] = {{"startedAtMs", 1}}; }, false},
      {"time under another name", [](json::Value& v) { v["startedAt"] = 1'700'000'000'000; }, false},
  };
  const auto base_command = command_req(command).request.action_hash;
  const auto base_file = file_req(file).request.action_hash;
  // Each edit is made on fresh copies, so the cases do not build on one another.
  for (const Case& c : cases) {
    json::Value cmd = command, fc = file;
    c.edit(cmd);
    c.edit(fc);
    EXPECT_EQ(command_req(cmd).request.action_hash == base_command, c.same) << "command: " << c.name;
    EXPECT_EQ(file_req(fc).request.action_hash == base_file, c.same) << "file change: " << c.name;
  }
  // Members that the action shows count as well.
  json::Value other_command = command, other_file = file;
  // The alias becomes "q", and the diff gains a hunk line. Both are parts of the action.
  other_command["cwd"] = "/home/u/q";
  other_file["changes"][0]["diff"] = "--- a\n+++ b\n@@\n";
  EXPECT_NE(command_req(other_command).request.action_hash, base_command);
  EXPECT_NE(file_req(other_file).request.action_hash, base_file);
}

// Only the first change fills the action. Its new content "x\ny\n" becomes the aliased headers,
// "@@" and one '+' line per content line. The summary adds the number of further changes: 3
// changes give "(+2 more)".
TEST(AdapterApprovals, FileAddPreviewOfThreeChanges) {
  json::Value first = change("/home/u/p/a.txt", "add");
  first["newContent"] = "x\ny\n";
  json::Value p = {{"changes", {first, change("/home/u/p/b.txt", "add"), change("/home/u/p/c.txt", "add")}},
                   {"threadId", "t"},
                   {"turnId", "u"},
                   {"itemId", "it"}};
  auto r = file_req(p);
  EXPECT_EQ(r.request.human_summary, "Add p/a.txt (+2 more)");
  const auto& fw = file_of(r);
  EXPECT_EQ(fw.path_alias, "p/a.txt");
  ASSERT_TRUE(fw.unified_diff);
  EXPECT_EQ(*fw.unified_diff, "--- a/p/a.txt\n+++ b/p/a.txt\n@@\n+x\n+y\n");
  EXPECT_EQ(fw.diff_digest, recovery::sha256_hex(*fw.unified_diff));
  EXPECT_EQ(fw.change_kind, "add");
  EXPECT_FALSE(fw.recovery_id);
  // A request with several changes is never marked complete, even with a full preview of the
  // first.
  EXPECT_FALSE(r.request.preview_complete);
  EXPECT_EQ(r.request.category, ApprovalCategory::FileWrite);
  EXPECT_EQ(r.request.risk, Risk::Medium);
  EXPECT_EQ(r.target_path, "/home/u/p/a.txt");
  EXPECT_EQ(r.item_id, "it");
  EXPECT_EQ(r.scope, (ApprovalScope{"t", "u"}));
  EXPECT_FALSE(r.recovery_targets);
  // The target comes from fake_targets whenever "wantTargets" is present.
  p["wantTargets"] = true;
  ASSERT_TRUE(file_req(p).recovery_targets);
  EXPECT_EQ(file_req(p).recovery_targets->front().path, "/marker");
}

// A single update whose diff covers one file is complete. The kind may come as an object with a
// "type" member. The hunk's "--- a/x" headers are rewritten by fake_sanitize to the alias.
TEST(AdapterApprovals, FilePreviewCompleteness) {
  const std::string hunk = "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n";
  auto single = [&](json::Value kind, json::Value diff) {
    json::Value c = change("/home/u/p/a.txt", std::move(kind));
    c["diff"] = std::move(diff);
    return json::Value{{"changes", {c}}};
  };
  auto r = file_req(single({{"type", "update"}}, hunk));
  EXPECT_TRUE(r.request.preview_complete);
  EXPECT_EQ(*file_of(r).unified_diff, "--- a/p/a.txt\n+++ b/p/a.txt\n@@ -1 +1 @@\n-old\n+new\n");
  EXPECT_EQ(r.request.human_summary, "Write p/a.txt");

  struct Case {
    const char* name;
    json::Value params;
    bool complete;
  };
  json::Value relative_kind = single("modify", hunk);
  json::Value no_path = single("update", hunk);
  no_path["changes"][0].erase("path");
  // Incomplete cases: a non-null move in either spelling, an unknown kind word, no path, an empty
  // diff, a second file header, a doubled git header, a truncation marker, a binary notice, a NUL
  // byte, or too many bytes. The size boundary lies between a raw diff of 32767 bytes, which is
  // complete, and one of 32768, which is not.
  const std::vector<Case> cases = {
      {"null move", single({{"type", "update"}, {"move_path", nullptr}}, hunk), true},
      {"move", single({{"type", "update"}, {"move_path", "/home/u/p/b.txt"}}, hunk), false},
      {"camel move", single({{"type", "update"}, {"movePath", "/home/u/p/b.txt"}}, hunk), false},
      {"known word modify", relative_kind, true},
      {"unknown word", single("rename", hunk), false},
      {"no path", no_path, false},
      {"empty diff", single("update", ""), false},
      {"two files", single("update", hunk + "--- a/y\n+++ b/y\n"), false},
      {"git header twice", single("update", "diff --git a b\ndiff --git c d\n"), false},
      {"marker in diff", single("update", hunk + "[truncated]\n"), false},
      {"binary", single("update", "Binary files differ\n"), false},
      {"nul", single("update", std::string("+a\0b\n", 5)), false},
      {"32767 bytes", single("update", std::string(32'766, 'a') + "\n"), true},
      {"32768 bytes", single("update", std::string(32'767, 'a') + "\n"), false},
      {"40000 bytes", single("update", std::string(40'000, 'a')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_req(c.params).request.preview_complete, c.complete) << c.name;

  // An empty raw diff is a present, empty preview.
  auto empty = file_req(single("update", ""));
  EXPECT_EQ(file_of(empty).unified_diff, "");
  EXPECT_EQ(file_of(empty).diff_digest, recovery::sha256_hex(""));
}

TEST(AdapterApprovals, FileKindsRisksAndPaths) {
  // "/etc/hosts" is sensitive to fake_sensitive, hence High. The verb "Delete" comes from the
  // change kind.
  auto del = file_req({{"changes", {change("/etc/hosts", "delete")}}});
  EXPECT_EQ(del.request.category, ApprovalCategory::FileDelete);
  EXPECT_EQ(del.request.risk, Risk::High);
  EXPECT_EQ(del.request.human_summary, "Delete etc/hosts");

  auto env = file_req({{"changes", {change("/home/u/p/.env.local", "update")}}});
  EXPECT_EQ(env.request.category, ApprovalCategory::FileWrite);
  EXPECT_EQ(env.request.risk, Risk::High);

  // No path at all is treated as sensitive, since fake_sensitive("") is true, so the risk is High.
  // The kind defaults to update, and there is no preview.
  auto nowhere = file_req(json::Value::object());
  EXPECT_EQ(nowhere.request.risk, Risk::High);
  EXPECT_FALSE(nowhere.target_path);
  EXPECT_EQ(file_of(nowhere).change_kind, "update");
  EXPECT_FALSE(file_of(nowhere).unified_diff);

  // The params object is the change when no list is usable; a reason stays.
  auto flat = file_req({{"path", "rel/a.txt"}, {"type", "add"}, {"contents", ""}, {"reason", "Because"},
                        {"changes", json::Value::array()}, {"item", {{"id", 4}}}});
  EXPECT_EQ(flat.request.human_summary, "Because");
  EXPECT_FALSE(flat.target_path);
  EXPECT_FALSE(file_of(flat).unified_diff);
  EXPECT_FALSE(file_of(flat).diff_digest);
  EXPECT_EQ(flat.item_id, "4");
  EXPECT_EQ(flat.request.approval_id, "approval");

  // item.changes and files are read in that order; a non-string path member
  // falls back to params.path.
  auto nested = file_req({{"item", {{"changes", {{{"filePath", 5}, {"changeKind", "rm"}}}}}},
                          {"path", "/srv/x/y.txt"},
                          {"files", {change("/other", "add")}}});
  // The alias and target both come from params.path, "/srv/x/y.txt". The "files" entry is never
  // reached.
  EXPECT_EQ(file_of(nested).path_alias, "x/y.txt");
  EXPECT_EQ(file_of(nested).change_kind, "delete");
  EXPECT_EQ(nested.target_path, "/srv/x/y.txt");

  // A path holding a NUL byte is never offered as a target.
  auto nul_path = file_req({{"changes", {change(std::string("/a\0b", 4), "update")}}});
  EXPECT_FALSE(nul_path.target_path);
}

// New content with NUL bytes gets a fixed notice line instead of '+' lines. Its digest still
// covers that preview text.
TEST(AdapterApprovals, FileAddPreviews) {
  json::Value binary = change("/home/u/p/img.png", "add");
  binary["newText"] = std::string("PNG\0\0", 5);
  auto b = file_req({{"changes", {binary}}});
  EXPECT_EQ(*file_of(b).unified_diff, "--- a/p/img.png\n+++ b/p/img.png\nBinary file preview omitted.\n");
  EXPECT_EQ(file_of(b).diff_digest, recovery::sha256_hex(*file_of(b).unified_diff));

  // "\r\n" ends a line, but a lone "\r" stays inside one: "a\r\nb\rc" yields "+a" and "+b\rc".
  json::Value crlf = change("/home/u/p/a.txt", "create");
  crlf["newContent"] = "a\r\nb\rc";
  EXPECT_EQ(*file_of(file_req({{"changes", {crlf}}})).unified_diff, "--- a/p/a.txt\n+++ b/p/a.txt\n@@\n+a\n+b\rc\n");

  // A long new file is cut on a character boundary and marked: here the
  // byte limit falls inside a two-byte character, which is left out whole.
  json::Value big = change("/home/u/p/big.txt", "add");
  // One byte plus 20000 two-byte characters makes 40001 bytes, well past the limit. The size check
  // shows the cut falls one byte short of kMaxPreviewBytes, because the next character would
  // straddle the limit; the valid-UTF-8 check shows no half character is left.
  std::string content = "a";
  for (int i = 0; i < 20'000; ++i) content += "\xC3\xA9";
  big["newContent"] = content;
  auto r = file_req({{"changes", {big}}});
  const std::string& preview = *file_of(r).unified_diff;
  EXPECT_TRUE(preview.ends_with("\xC3\xA9\n[truncated]\n"));
  EXPECT_EQ(preview.size(), kMaxPreviewBytes - 1 + kPreviewTruncated.size());
  EXPECT_TRUE(zark::unicode::is_valid_utf8(preview));

  // Lines past the limit are not added; a line ending at the limit exactly
  // is not cut or marked.
  json::Value exact = change("/home/u/p/big.txt", "add");
  const std::string header = "--- a/p/big.txt\n+++ b/p/big.txt\n@@\n";
  // The header, '+' and kMaxPreviewBytes - header - 1 x's add up to kMaxPreviewBytes bytes
  // exactly, before the line break.
  exact["newContent"] = std::string(kMaxPreviewBytes - header.size() - 1, 'x') + "\nnext\n";
  const std::string whole = *file_of(file_req({{"changes", {exact}}})).unified_diff;
  EXPECT_EQ(whole.size(), kMaxPreviewBytes + 1);  // the stand-in sanitiser ends every line
  EXPECT_EQ(whole.find("next"), std::string::npos);
  // This checks `r`, the truncated request from above, not `exact`.
  EXPECT_FALSE(r.request.preview_complete);
}

// Unlike a command, a file change hashes "[" method name "," trimmed params "," action "]", with
// the method's name in first place.
TEST(AdapterApprovals, FileHashCoversTheMethodParamsAndAction) {
  json::Value c = change("/home/u/p/a.txt", "update");
  c["diff"] = "--- a\n+++ b\n";
  json::Value p = {{"changes", {c}}, {"itemId", "i1"}, {"approvalId", "a"}, {"startedAtMs", 5}, {"turnId", "u"}};
  auto a = file_req(p);
  const std::string expected = std::string("[\"") + std::string(kFileChangeApprovalMethod) + "\"," +
                               *json::to_text(json::Value{{"changes", {c}}, {"turnId", "u"}}) + "," +
                               *json::to_text(a.request.structured_action) + "]";
  EXPECT_EQ(a.request.action_hash, recovery::sha256_hex(expected));
  // The item id leaves the hash, but not the notice.
  EXPECT_EQ(a.item_id, "i1");
}

// The hash is the SHA-256 hex (64 characters) of the action's JSON text. An action holding invalid
// UTF-8 ("\xff") hashes as the text "{}".
TEST(AdapterApprovals, CanonicalActionHash) {
  StructuredAction a{StructuredAction::Command{{"ls"}, "project"}};
  EXPECT_EQ(canonical_action_hash(a), recovery::sha256_hex(*json::to_text(a)));
  EXPECT_EQ(canonical_action_hash(a).size(), 64u);
  StructuredAction bad{StructuredAction::Command{{std::string("\xff")}, "project"}};
  EXPECT_EQ(canonical_action_hash(bad), recovery::sha256_hex("{}"));
}

// Trailing separators are dropped except at a root, and "//" stays as it is. Windows extended
// prefixes are removed, a bare drive letter gains a backslash, the UNC form becomes
// "\\server\share", and an invalid byte becomes the replacement character's bytes.
TEST(AdapterApprovals, GrantPathKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/", "/home/u"},
      {"/home/u//", "/home/u"},
      {"/", "/"},
      {"//", "//"},
      {"\\\\?\\C:\\", "C:\\"},
      {"C:", "C:\\"},
      {"C:/", "C:\\"},
      {"\\\\?\\UNC\\server\\share\\", "\\\\server\\share"},
      {"\\\\?\\D:\\work", "D:\\work"},
      {"a\xff", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(grant_path_key(path), key) << path;
  // Paths compare by key, case-sensitively.
  EXPECT_TRUE(same_grant_path("/home/u/", "/home/u"));
  EXPECT_FALSE(same_grant_path("/home/u", "/home/U"));
}

// A tool-permission elicitation in its accepted shape: form mode, kind mcp_tool_call, a thread and
// a turn, and an object schema with no properties. Each case below changes one member.
json::Value permission(std::string server) {
  return {{"serverName", std::move(server)},
          {"mode", "form"},
          {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}},
          {"threadId", "t"},
          {"turnId", "u"},
          {"requestedSchema", {{"type", "object"}, {"properties", json::Value::object()}}}};
}

TEST(AdapterApprovals, ElicitationOutcomes) {
  using O = ElicitationOutcome;
  auto text = [](const json::Value& v) { return *json::to_text(v); };
  struct Case {
    const char* name;
    json::Value params;
    O with_broker;
    O without_broker;
  };
  auto apps = permission("mirkel_apps");
  auto browser = permission("mirkel_browser");
  auto subagents = permission("mirkel_subagents");
  auto result = permission("mirkel_result");
  auto edit = [](json::Value v, auto f) {
    f(v);
    return v;
  };
  // Server names match exactly, so a name one letter short is declined. Any property, a title, a
  // non-empty required list, a url (even null), a numeric turnId, an empty threadId, another mode
  // or kind, or a schema missing type or properties all give Decline. An empty required list is
  // allowed.
  const std::vector<Case> cases = {
      {"apps", apps, O::Accept, O::Decline},
      {"browser", browser, O::Ask, O::Ask},
      {"other server", permission("other"), O::Decline, O::Decline},
      // The host's own servers on a cloud desktop: the subagent was named in
      // the turn's input, and a published output is a file of the turn.
      {"subagents", subagents, O::Accept, O::Accept},
      {"result", result, O::Accept, O::Accept},
      {"a name beside them", permission("mirkel_subagent"), O::Decline, O::Decline},
      {"subagents asking for a value",
       edit(subagents, [](json::Value& v) { v["requestedSchema"]["properties"]["task"] = {{"type", "string"}}; }),
       O::Decline, O::Decline},
      {"result with a url", edit(result, [](json::Value& v) { v["url"] = "https://example.invalid"; }), O::Decline,
       O::Decline},
      {"result of another kind", edit(result, [](json::Value& v) { v["_meta"]["codex_approval_kind"] = "x"; }),
       O::Decline, O::Decline},
      {"subagents without a turn", edit(subagents, [](json::Value& v) { v.erase("turnId"); }), O::Decline, O::Decline},
      {"one property", edit(apps, [](json::Value& v) { v["requestedSchema"]["properties"]["x"] = {{"type", "string"}}; }),
       O::Decline, O::Decline},
      {"title", edit(browser, [](json::Value& v) { v["requestedSchema"]["title"] = "t"; }), O::Decline, O::Decline},
      {"required empty", edit(apps, [](json::Value& v) { v["requestedSchema"]["required"] = json::Value::array(); }),
       O::Accept, O::Decline},
      {"required x", edit(apps, [](json::Value& v) { v["requestedSchema"]["required"] = {"x"}; }), O::Decline,
       O::Decline},
      {"url", edit(apps, [](json::Value& v) { v["url"] = "https://example.invalid"; }), O::Decline, O::Decline},
      {"null url", edit(browser, [](json::Value& v) { v["url"] = nullptr; }), O::Decline, O::Decline},
      {"numeric turnId", edit(browser, [](json::Value& v) { v["turnId"] = 5; }), O::Decline, O::Decline},
      {"empty threadId", edit(apps, [](json::Value& v) { v["threadId"] = ""; }), O::Decline, O::Decline},
      {"other mode", edit(apps, [](json::Value& v) { v["mode"] = "url"; }), O::Decline, O::Decline},
      {"other kind", edit(browser, [](json::Value& v) { v["_meta"]["codex_approval_kind"] = "x"; }), O::Decline,
       O::Decline},
      {"no type", edit(apps, [](json::Value& v) { v["requestedSchema"].erase("type"); }), O::Decline, O::Decline},
      {"no properties", edit(apps, [](json::Value& v) { v["requestedSchema"].erase("properties"); }), O::Decline,
       O::Decline},
      {"no params", json::Value::object(), O::Decline, O::Decline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elicitation_outcome(text(c.params), true), c.with_broker) << c.name;
    EXPECT_EQ(elicitation_outcome(text(c.params), false), c.without_broker) << c.name;
  }
  // Text that is not JSON is declined, with or without a broker.
  EXPECT_EQ(elicitation_outcome("not json", true), O::Decline);
  EXPECT_TRUE(is_tool_permission(text(apps), "mirkel_apps"));
  EXPECT_FALSE(is_tool_permission(text(apps), "mirkel_app"));

  // Accept answers with empty content and Decline with null content. Ask has no result to send.
  EXPECT_EQ(*json::to_text(*elicitation_result(O::Accept)), R"({"action":"accept","content":{}})");
  EXPECT_EQ(*json::to_text(*elicitation_result(O::Decline)), R"({"action":"decline","content":null})");
  EXPECT_FALSE(elicitation_result(O::Ask));
}

// The summary is fixed text of 87 bytes, and the action carries it under the kind
// "browser_tool_permission". Two parses of the same params share a hash but get different approval
// ids. A permission for another server is not a browser elicitation.
TEST(AdapterApprovals, BrowserElicitationApproval) {
  const std::string params = *json::to_text(permission("mirkel_browser"));
  auto a = parse_browser_elicitation(params);
  auto b = parse_browser_elicitation(params);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->request.category, ApprovalCategory::BrowserSubmit);
  EXPECT_EQ(a->request.risk, Risk::Medium);
  EXPECT_EQ(a->request.human_summary.size(), 87u);
  EXPECT_EQ(a->request.structured_action,
            (StructuredAction{StructuredAction::Other{"browser_tool_permission", a->request.human_summary}}));
  EXPECT_EQ(a->request.action_hash, b->request.action_hash);
  EXPECT_EQ(a->request.action_hash, canonical_action_hash(a->request.structured_action));
  EXPECT_NE(a->request.approval_id, b->request.approval_id);
  EXPECT_EQ(a->scope, (ApprovalScope{"t", "u"}));
  EXPECT_FALSE(a->request.preview_complete);
  EXPECT_EQ(a->request.allowed_decisions, kOffered);
  EXPECT_FALSE(parse_browser_elicitation(*json::to_text(permission("mirkel_apps"))));
}

// The response carries the request's own id (7 here) with a "decision" word. All four allow
// decisions map to "accept".
TEST(AdapterApprovals, Responses) {
  PendingRpcApproval command{std::string(kCommandApprovalMethod), "u", json::Value(7)};
  auto deny = command.response(ApprovalDecision::Deny);
  ASSERT_TRUE(deny);
  EXPECT_EQ(*json::to_text(*deny), R"({"id":7,"result":{"decision":"decline"}})");
  const std::vector<std::pair<ApprovalDecision, std::string>> words = {
      {ApprovalDecision::AllowOnce, "accept"},        {ApprovalDecision::AllowTurn, "accept"},
      {ApprovalDecision::AllowSession, "accept"},     {ApprovalDecision::AllowPolicyScope, "accept"},
      {ApprovalDecision::Deny, "decline"},            {ApprovalDecision::CancelTurn, "cancel"},
  };
  for (const auto& [d, word] : words) {
    auto r = command.response(d);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"]["decision"], word);
  }

  // An elicitation can only accept once, decline or cancel. The broader allow decisions have no
  // answer and give a Protocol error.
  PendingRpcApproval elicitation{std::string(kElicitationMethod), "u", json::Value("req-1")};
  const std::vector<std::pair<ApprovalDecision, std::optional<std::string>>> elicited = {
      {ApprovalDecision::AllowOnce, "accept"},  {ApprovalDecision::AllowTurn, std::nullopt},
      {ApprovalDecision::AllowSession, std::nullopt}, {ApprovalDecision::AllowPolicyScope, std::nullopt},
      {ApprovalDecision::Deny, "decline"},      {ApprovalDecision::CancelTurn, "cancel"},
  };
  for (const auto& [d, word] : elicited) {
    auto r = elicitation.response(d);
    if (!word) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AdapterError::Protocol);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*json::to_text(*r), R"({"id":"req-1","result":{"action":")" + *word + R"(","content":null}})");
  }

  // The decision is written as a snake_case word next to the approval id.
  EXPECT_EQ(*json::to_text(approval_resolve_params("ap-1", ApprovalDecision::AllowPolicyScope)),
            R"({"approvalId":"ap-1","decision":"allow_policy_scope"})");
}

}  // namespace

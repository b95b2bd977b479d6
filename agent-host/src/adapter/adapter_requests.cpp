/*
 * Builds the JSON-RPC requests that start, resume, list and drive threads and turns of the
 * runtime, and checks the shape of each reply. Every method builds a params object, awaits `call`,
 * and turns a failed call or a malformed reply into an AdapterError. Starting and resuming share
 * `open_thread`, which checks the sandbox profile in the reply before taking the thread id.
 * `thread_turn_ids` pages through turns with `take_page`, which carries the seen ids and cursors
 * across pages. Interrupting a turn clears that turn's local approvals and questions before the
 * request goes out.
 */
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "user_questions.hpp"
#include "adapter_threads.hpp"
#include "plugin_broker.hpp"

namespace adapter {

namespace json = zark::json;

namespace {

// One input item holding plain text; `turn_start` and `turn_steer` both put the user's text first
// in this shape.
json::Value text_item(std::string text) { return json::Value{{"text", std::move(text)}, {"type", "text"}}; }

// Starts or resumes with ready params, checks the profile and reads the id.
Awaitable<AdapterResult<std::string>> open_thread(AppServerAdapter& a, std::string method, json::Value params,
                                                  HostSandboxMode mode) {
  auto reply = co_await a.call(std::move(method), std::move(params));
  if (!reply) co_return reply.error();
  // A reply whose profile does not match `mode` fails here, so its thread id is never handed back.
  if (auto verified = verify_restricted_profile(*reply, mode); !verified) co_return verified.error();
  co_return parse_thread_id_result(*reply);
}

Awaitable<AdapterResult<void>> resume_with(AppServerAdapter& a, std::string thread_id, json::Value params,
                                           HostSandboxMode mode) {
  auto id = co_await open_thread(a, "thread/resume", std::move(params), mode);
  if (!id) co_return id.error();
  // The runtime must resume the very thread that was asked for; a reply naming a different id is
  // treated as a protocol error.
  if (*id != thread_id) co_return AdapterError::Protocol;
  co_return AdapterResult<void>{};
}

// One page of "thread/turns/list" folded into the running list; the next
// cursor, or none on the last page.
AdapterResult<std::optional<std::string>> take_page(std::string_view reply, std::vector<std::string>& ids,
                                                    std::set<std::string>& seen_ids,
                                                    std::set<std::string>& seen_cursors) {
  auto doc = json::parse(reply);
  if (!doc || !doc->is_object()) return AdapterError::Protocol;
  const json::Node* data = doc->find("data");
  const json::Node* next = doc->find("nextCursor");
  if (data == nullptr || data->kind != json::Kind::Array) return AdapterError::Protocol;
  if (next == nullptr || !(next->is_null() || next->is_string())) return AdapterError::Protocol;
  // A page larger than the limit the request asked for is refused.
  if (data->items().size() > kTurnPageLimit) return AdapterError::Protocol;
  // An empty page that still gives a cursor would make the caller request pages forever without
  // progress.
  if (data->items().empty() && !next->is_null()) return AdapterError::Protocol;
  for (const json::Node& entry : data->items()) {
    const json::Node* id = entry.is_object() ? entry.find("id") : nullptr;
    if (id == nullptr || !id->is_string() || id->text().empty() || id->text().size() > kMaxTurnIdBytes)
      return AdapterError::Protocol;
    // A turn id repeated within a page or across pages is a protocol error, not something to skip.
    if (!seen_ids.emplace(id->text()).second) return AdapterError::Protocol;
    ids.emplace_back(id->text());
  }
  // The total is checked after the whole page is added, so the list can briefly go past
  // `kMaxTurnIds` by up to one page before the call fails.
  if (ids.size() > kMaxTurnIds) return AdapterError::Protocol;
  if (next->is_null()) return std::optional<std::string>();
  const std::string cursor(next->text());
  // A cursor seen before would lead back to a page already read, so the listing would loop; that
  // is refused.
  if (cursor.empty() || cursor.size() > kMaxCursorBytes || !seen_cursors.insert(cursor).second)
    return AdapterError::Protocol;
  return std::optional<std::string>(cursor);
}

}  // namespace

Awaitable<AdapterResult<std::string>> AppServerAdapter::thread_start() {
  // Uses no working directory, the default sandbox mode and no browser token.
  return thread_start_for_task(std::nullopt, HostSandboxMode::Default, std::nullopt);
}

Awaitable<AdapterResult<std::string>> AppServerAdapter::thread_start_for_task(
    std::optional<std::string> cwd, HostSandboxMode mode, std::optional<std::string> browser_task_token) {
  return thread_start_for_task_with_subagents(std::move(cwd), mode, std::move(browser_task_token), {});
}

Awaitable<AdapterResult<std::string>> AppServerAdapter::thread_start_for_task_with_subagents(
    std::optional<std::string> cwd, HostSandboxMode mode, std::optional<std::string> browser_task_token,
    std::vector<zark::commands::SavedSubagent> subagents) {
  auto params = thread_params(cwd, mode, browser_task_token, subagents);
  // `thread_params` can fail before anything is sent to the runtime.
  if (!params) co_return params.error();
  co_return co_await open_thread(*this, "thread/start", std::move(*params), mode);
}

Awaitable<AdapterResult<void>> AppServerAdapter::thread_resume_for_task_with_subagents(
    std::string thread_id, std::optional<std::string> cwd, HostSandboxMode mode,
    std::optional<std::string> browser_task_token, std::vector<zark::commands::SavedSubagent> subagents) {
  auto params = thread_params(cwd, mode, browser_task_token, subagents);
  if (!params) co_return params.error();
  (*params)["threadId"] = thread_id;
  // Only unrestricted modes send an approval policy on resume; restricted modes keep the profile
  // the thread was opened with.
  if (!is_restricted(mode)) (*params)["approvalPolicy"] = std::string(approval_policy(mode));
  co_return co_await resume_with(*this, std::move(thread_id), std::move(*params), mode);
}

Awaitable<AdapterResult<void>> AppServerAdapter::thread_resume_without_apps(std::string thread_id,
                                                                            std::optional<std::string> cwd,
                                                                            HostSandboxMode mode) {
  auto params = thread_params(cwd, mode, std::nullopt, {});
  if (!params) co_return params.error();
  (*params)["threadId"] = thread_id;
  const bool apps = plugin_broker::descriptor() != nullptr;
  const bool browser = std::getenv("MIRKEL_BROWSER_MCP_COMMAND") != nullptr;
  // True only when config.mcp_servers.mirkel_result is an object with a "command" or a "url";
  // together with the other flags, it tells `disable_retired_mcp_for_history` which servers this
  // host still provides.
  bool result = false;
  if (auto c = params->find("config"); c != params->end() && c->is_object())
    if (auto m = c->find("mcp_servers"); m != c->end() && m->is_object())
      if (auto r = m->find("mirkel_result"); r != m->end() && r->is_object())
        result = r->contains("command") || r->contains("url");
  const bool subagents = std::getenv("MIRKEL_SUBAGENT_MCP_COMMAND") != nullptr;
  if (auto off = disable_retired_mcp_for_history(*params, executable_path(), apps, browser, result, subagents); !off)
    co_return off.error();
  if (!is_restricted(mode)) (*params)["approvalPolicy"] = std::string(approval_policy(mode));
  co_return co_await resume_with(*this, std::move(thread_id), std::move(*params), mode);
}

Awaitable<AdapterResult<void>> AppServerAdapter::thread_unsubscribe(std::string thread_id) {
  json::Value params = json::Value::object();
  params["threadId"] = std::move(thread_id);
  auto reply = co_await call("thread/unsubscribe", std::move(params));
  if (!reply) co_return reply.error();
  co_return AdapterResult<void>{};
}

Awaitable<AdapterResult<std::vector<std::string>>> AppServerAdapter::thread_turn_ids(std::string thread_id) {
  std::vector<std::string> ids;
  std::set<std::string> seen_ids, seen_cursors;
  std::optional<std::string> cursor;
  for (;;) {
    json::Value params = json::Value::object();
    // The first request sends a null cursor; each later one sends the cursor from the page before.
    params["cursor"] = cursor ? json::Value(*cursor) : json::Value(nullptr);
    params["itemsView"] = "notLoaded";
    // The page size asked for is the same limit that `take_page` enforces on the reply.
    params["limit"] = kTurnPageLimit;
    params["sortDirection"] = "asc";
    params["threadId"] = thread_id;
    auto reply = co_await call("thread/turns/list", std::move(params));
    if (!reply) co_return reply.error();
    auto next = take_page(*reply, ids, seen_ids, seen_cursors);
    if (!next) co_return next.error();
    // A null `nextCursor` ends the listing with every id gathered, in ascending order.
    if (!*next) co_return std::move(ids);
    cursor = std::move(*next);
  }
}

Awaitable<AdapterResult<std::string>> AppServerAdapter::turn_start(std::string thread_id, std::string text,
                                                                   std::vector<json::Value> items,
                                                                   std::optional<std::string> cwd,
                                                                   HostSandboxMode mode) {
  json::Value input = json::Value::array();
  input.push_back(text_item(std::move(text)));
  for (auto& item : items) input.push_back(std::move(item));
  json::Value params = json::Value::object();
  params["input"] = std::move(input);
  params["threadId"] = std::move(thread_id);
  // The key is left out entirely when no working directory is given.
  if (cwd) params["cwd"] = std::move(*cwd);
  // The restricted modes fixed their profile when the thread was opened.
  if (mode == HostSandboxMode::DangerFullAccess)
    params["sandboxPolicy"] = json::Value{{"type", "dangerFullAccess"}};
  else if (!is_restricted(mode))
    params["sandboxPolicy"] = json::Value{{"type", "workspaceWrite"}};
  auto reply = co_await call("turn/start", std::move(params));
  if (!reply) co_return reply.error();
  co_return parse_turn_id_result(*reply);
}

Awaitable<AdapterResult<void>> AppServerAdapter::turn_steer(std::string thread_id, std::string expected_turn_id,
                                                           std::string text) {
  json::Value params = json::Value::object();
  params["expectedTurnId"] = expected_turn_id;
  params["input"] = json::Value::array({text_item(std::move(text))});
  params["threadId"] = std::move(thread_id);
  auto reply = co_await call("turn/steer", std::move(params));
  if (!reply) co_return reply.error();
  auto doc = json::parse(*reply);
  if (!doc || !doc->is_object()) co_return AdapterError::Protocol;
  const json::Node* turn = doc->find("turnId");
  // The runtime must confirm the same turn was steered; any other id, or none, is a protocol
  // error.
  if (turn == nullptr || !turn->is_string() || turn->text() != expected_turn_id) co_return AdapterError::Protocol;
  co_return AdapterResult<void>{};
}

Awaitable<AdapterResult<void>> AppServerAdapter::turn_interrupt(std::string thread_id, std::string turn_id) {
  // The turn's waiting approvals go first, then its questions, then the call.
  forget_turn_approvals(turn_id);
  // These local entries are cleared even when the interrupt request then fails.
  pending_questions().purge_turn(turn_id);
  json::Value params = json::Value::object();
  params["threadId"] = std::move(thread_id);
  params["turnId"] = std::move(turn_id);
  auto reply = co_await call("turn/interrupt", std::move(params));
  if (!reply) co_return reply.error();
  co_return AdapterResult<void>{};
}

}  // namespace adapter

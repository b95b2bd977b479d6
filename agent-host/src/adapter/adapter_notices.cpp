// Runtime messages as typed notices for the session: the method table, task
// activities, completed messages and file changes, and the memory of
// in-progress file-change items that later approval requests draw on.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "adapter_detail.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace json = zark::json;
using detail::member;
using detail::text_of;

namespace {

using Notice = RuntimeNotice;

Notice ignored() { return Notice{Notice::Ignored{}}; }

// Converts the parsed document to a value; text that does not parse gives nullopt, which each
// caller turns into an ignored notice.
std::optional<json::Value> parse_params(std::string_view params) {
  auto doc = json::parse(params);
  if (!doc) return std::nullopt;
  return json::to_value(*doc);
}

// A missing member gives nullopt without calling json_id.
std::optional<std::string> id_text(const json::Value* v) {
  if (!v) return std::nullopt;
  return json_id(*v);
}

// The id text of `first`, else of `second`, else empty.
std::string id_text_or_empty(const json::Value* first, const json::Value* second) {
  if (auto id = id_text(first)) return std::move(*id);
  if (auto id = id_text(second)) return std::move(*id);
  return {};
}

// The fallback replaces only a missing or non-string member; an empty string is returned as it is.
std::string text_or(const json::Value* v, std::string_view fallback) {
  const std::string* s = text_of(v);
  return s ? *s : std::string(fallback);
}

// ------------------------------------------------------------- turns

// The first of these words found in the failure message names the failure;
// the order of the list decides, not the position in the message.
std::string failure_code(std::string_view message) {
  static constexpr std::string_view kCodes[] = {"model_auth",     "model_policy",      "model_tools",   "model_vision",
                                                "model_response", "model_unavailable", "model_missing", "model_rate",
                                                "model_context",  "model_budget",      "model_content"};
  // Example: the message "model_rate after model_auth retry" gives "model_auth", because
  // "model_auth" comes earlier in the list.
  for (std::string_view code : kCodes)
    if (message.find(code) != std::string_view::npos) return std::string(code);
  // An empty message, or one holding none of the words, falls back to "runtime".
  return "runtime";
}

Notice turn_started(const json::Value& params) {
  // Nested "thread.id" and "turn.id" win over the flat "threadId" and "turnId"; when both are
  // absent the id is empty and the notice is still made.
  return Notice{Notice::TurnStarted{
      id_text_or_empty(member(member(params, "thread"), "id"), member(params, "threadId")),
      id_text_or_empty(member(member(params, "turn"), "id"), member(params, "turnId")),
  }};
}

Notice turn_failed(const json::Value& params) {
  const std::string* code = text_of(member(params, "code"));
  const std::string* message = text_of(member(params, "safeMessage"));
  // A missing or empty "code" becomes "runtime" and a missing or empty "safeMessage" becomes "turn
  // failed"; no other message member is read.
  return Notice{Notice::TurnFailed{
      id_text_or_empty(member(member(params, "turn"), "id"), member(params, "turnId")),
      code && !code->empty() ? *code : std::string("runtime"),
      message && !message->empty() ? *message : std::string("turn failed"),
  }};
}

Notice turn_completed(const json::Value& params) {
  // Two shapes are read: a "turn" object whose "status" decides, or flat "turnId" and "outcome"
  // members.
  if (const json::Value* turn = member(params, "turn")) {
    std::string turn_id = id_text(member(turn, "id")).value_or("");
    const std::string* status = text_of(member(turn, "status"));
    // A missing or empty status counts as a normal completion.
    if (!status || status->empty()) return Notice{Notice::TurnCompleted{std::move(turn_id), "completed"}};
    if (*status == "interrupted") return Notice{Notice::TurnCompleted{std::move(turn_id), "cancelled"}};
    // A failed turn becomes TurnFailed with a code taken from turn.error.message; e.g.
    // "model_context exceeded" gives "model_context", and a missing message gives "runtime".
    if (*status == "failed") {
      const std::string* message = text_of(member(member(turn, "error"), "message"));
      return Notice{
          Notice::TurnFailed{std::move(turn_id), failure_code(message ? *message : std::string_view()), "turn failed"}};
    }
    // Any other status word is passed through unchanged as the outcome.
    return Notice{Notice::TurnCompleted{std::move(turn_id), *status}};
  }
  return Notice{Notice::TurnCompleted{id_text(member(params, "turnId")).value_or(""),
                                      text_or(member(params, "outcome"), "completed")}};
}

// ---------------------------------------------------------- messages

Notice message_delta(const json::Value& params) {
  const std::string* text = text_of(member(params, "delta"));
  // "delta" is preferred over "text"; when both are missing the delta is empty rather than
  // ignored.
  if (!text) text = text_of(member(params, "text"));
  std::string_view kept = text ? std::string_view(*text) : std::string_view();
  // The trigger counts bytes, the cut counts characters, so a delta of
  // multi-byte text may stay longer than the trigger; it is never split
  // inside a character.
  if (kept.size() > kMaxDeltaBytes) kept = zark::unicode::prefix_chars(kept, kMaxDeltaBytes);
  // The delta is emitted even when runtime_scope finds no thread or turn id.
  return Notice{Notice::MessageDelta{std::string(kept), runtime_scope(params)}};
}

// ---------------------------------------------------------- activities

// Every element of a non-empty array has one of the given "type" words.
bool all_actions_are(const json::Value* actions, std::initializer_list<std::string_view> types) {
  // An empty or missing list returns false, so a command with no actions is classed as "command".
  if (!actions || !actions->is_array() || actions->empty()) return false;
  for (const json::Value& action : *actions) {
    const std::string* type = text_of(member(action, "type"));
    // One element without a string "type" fails the whole list.
    if (!type) return false;
    bool listed = false;
    for (std::string_view t : types) listed = listed || *type == t;
    if (!listed) return false;
  }
  return true;
}

// A command whose actions are all "read" or "listFiles" is "read", all "search" is "search"; a mix
// such as one "read" and one "search" stays "command". An unlisted type gives nullopt, so
// task_activity ignores the item.
std::optional<std::string_view> activity_kind(std::string_view type, const json::Value& item) {
  if (type == "commandExecution") {
    const json::Value* actions = member(item, "commandActions");
    if (all_actions_are(actions, {"read", "listFiles"})) return "read";
    if (all_actions_are(actions, {"search"})) return "search";
    return "command";
  }
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"fileChange", "files"}, {"webSearch", "web"},        {"imageView", "image"}, {"imageGeneration", "image_create"},
      {"mcpToolCall", "tool"}, {"dynamicToolCall", "tool"}, {"sleep", "wait"},
  };
  for (const auto& [t, kind] : kKinds)
    if (type == t) return kind;
  return std::nullopt;
}

std::string_view completed_state(std::string_view kind, const json::Value& item) {
  // Command kinds are judged by the exit code alone; the other kinds by their error and success
  // flags.
  if (kind == "command" || kind == "read" || kind == "search") {
    const json::Value* code = member(item, "exitCode");
    // A missing or non-integer exit code, such as a floating value, gives "unknown".
    if (!code || !code->is_number_integer()) return "unknown";
    if (code->is_number_unsigned()) {
      const auto v = code->get<std::uint64_t>();
      // An unsigned code above the int64 maximum, e.g. 2^63, is "unknown" rather than "failed".
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "unknown";
      return v == 0 ? "completed" : "failed";
    }
    return code->get<std::int64_t>() == 0 ? "completed" : "failed";
  }
  const json::Value* error = member(item, "error");
  const json::Value* success = member(item, "success");
  const json::Value* is_error = member(member(item, "result"), "isError");
  // One failure sign is enough; a null "error", a true "success" or flags that are not booleans do
  // not count as failure.
  if ((error && !error->is_null()) || (success && success->is_boolean() && !success->get<bool>()) ||
      (is_error && is_error->is_boolean() && is_error->get<bool>()))
    return "failed";
  return "completed";
}

std::string_view finished_state(std::string_view kind, const json::Value& item) {
  const std::string* status = text_of(member(item, "status"));
  // Without a status string only "web", "image" and "wait" count as completed; "image_create" and
  // the others are "unknown".
  if (!status) return kind == "web" || kind == "image" || kind == "wait" ? "completed" : "unknown";
  if (*status == "failed") return "failed";
  if (*status == "declined") return "declined";
  // Three spellings of a stopped item collapse into "interrupted".
  if (*status == "canceled" || *status == "cancelled" || *status == "interrupted") return "interrupted";
  // Only a "completed" status looks further into the item to tell success from failure.
  if (*status == "completed") return completed_state(kind, item);
  return "unknown";
}

Notice task_activity(std::string_view method, const json::Value& params) {
  auto scope = runtime_scope(params);
  // An activity needs a full scope, an item id of 1 to 256 bytes and a type of 5 to 16 bytes.
  if (!scope) return ignored();
  const json::Value* item = member(params, "item");
  const std::string* id = text_of(member(item, "id"));
  // A missing "item" also ends here, since its id reads as null, so `*item` below always refers to
  // an object.
  if (!id || id->empty() || id->size() > 256) return ignored();
  const std::string* type = text_of(member(item, "type"));
  // The listed types run from 5 bytes ("sleep") to 16 ("commandExecution"), so the length check
  // rejects only unlisted types.
  if (!type || type->size() < 5 || type->size() > 16) return ignored();
  const auto kind = activity_kind(*type, *item);
  if (!kind) return ignored();
  // Only "item/started" reports "running"; any other method is treated as the item's end and reads
  // its status.
  const std::string_view state = method == "item/started" ? "running" : finished_state(*kind, *item);
  return Notice{Notice::TaskActivity{*id, std::string(*kind), std::string(state), std::move(*scope)}};
}

// ------------------------------------------------------- completed items

Notice message_completed(std::string_view method, const json::Value& params) {
  // This method carries its text at the top level; a missing text gives an empty message.
  if (method == "agent/message/completed")
    return Notice{Notice::MessageCompleted{text_or(member(params, "text"), ""), runtime_scope(params)}};
  if (method != "item/completed") return ignored();

  const json::Value* item = member(params, "item");
  const std::string* type = text_of(member(item, "type"));
  // A missing item, a missing or empty type and "agentMessage" all count as a finished message;
  // its text is taken from the item, then from params.
  if (!type || type->empty() || *type == "agentMessage") {
    const std::string* text = text_of(member(item, "text"));
    if (!text) text = text_of(member(params, "text"));
    return Notice{Notice::MessageCompleted{text ? *text : std::string(), runtime_scope(params)}};
  }

  const json::Value* changes = member(item, "changes");
  const std::string* status = text_of(member(item, "status"));
  // Past the check above, `type` is non-null. Only a completed fileChange with a non-empty array
  // becomes FileChangesCompleted; a failed or declined one, and every other type, becomes a task
  // activity.
  if (*type == "fileChange" && status && *status == "completed" && changes && changes->is_array() &&
      !changes->empty()) {
    Notice::FileChangesCompleted done;
    for (const json::Value& change : *changes) {
      // Changes past kMaxFileChangesPerItem are dropped without notice.
      if (done.changes.size() == kMaxFileChangesPerItem) break;
      done.changes.push_back(parse_file_change(change));
    }
    done.scope = runtime_scope(params);
    done.item_id = id_text(member(item, "id"));
    // Target paths are set only when recovery_targets accepts every change entry; one bad entry
    // leaves them unset while the changes above are still reported.
    if (auto targets = recovery_targets(params)) {
      std::vector<std::string> paths;
      paths.reserve(targets->size());
      for (auto& target : *targets) paths.push_back(std::move(target.path));
      done.target_paths = std::move(paths);
    }
    return Notice{std::move(done)};
  }
  return task_activity(method, params);
}

// ------------------------------------------------------------ method table

enum class Method : std::uint8_t {
  TurnStarted,
  Delta,
  MessageCompleted,
  ItemCompleted,
  ItemStarted,
  TurnCompleted,
  TurnFailed,
  Approval,
  // Anything not named in classify; notice_from_method ignores it before parsing.
  Other,
};

Method classify(std::string_view method) {
  if (method == "turn/started") return Method::TurnStarted;
  // Two spellings map to a delta and three to an approval request.
  if (method == "agent/message/delta" || method == "item/agentMessage/delta") return Method::Delta;
  if (method == "agent/message/completed") return Method::MessageCompleted;
  if (method == "item/completed") return Method::ItemCompleted;
  if (method == "item/started") return Method::ItemStarted;
  if (method == "turn/completed") return Method::TurnCompleted;
  if (method == "turn/failed") return Method::TurnFailed;
  if (method == "approval/requested" || method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval")
    return Method::Approval;
  return Method::Other;
}

Notice approval_requested(std::string_view method, std::string_view params) {
  // Reads the raw params text rather than the parsed value; a request that cannot be read becomes
  // an ignored notice.
  auto request = read_approval_request(method, params, default_approval_paths());
  if (!request) return ignored();
  return Notice{std::move(*request)};
}

// The mapping once the params are read.
Notice map_read(std::string_view method, std::string_view params_text, const json::Value& params) {
  switch (classify(method)) {
    case Method::TurnStarted:
      return turn_started(params);
    case Method::Delta:
      return message_delta(params);
    case Method::MessageCompleted:
    // Both methods go to message_completed, which branches on the method name again.
    case Method::ItemCompleted:
      return message_completed(method, params);
    case Method::ItemStarted:
      return task_activity(method, params);
    case Method::TurnCompleted:
      return turn_completed(params);
    case Method::TurnFailed:
      return turn_failed(params);
    case Method::Approval:
      return approval_requested(method, params_text);
    case Method::Other:
      break;
  }
  return ignored();
}

}  // namespace

// ------------------------------------------------------------- public

std::optional<RuntimeScope> runtime_scope(const json::Value& params) {
  // Only the flat "threadId" and "turnId" are read, unlike turn_started, and both must be
  // non-empty.
  auto thread = id_text(member(params, "threadId"));
  auto turn = id_text(member(params, "turnId"));
  if (!thread || !turn || thread->empty() || turn->empty()) return std::nullopt;
  return RuntimeScope{std::move(*thread), std::move(*turn)};
}

// Nothing here may throw into the reader; a failure to build a value (only
// an allocation can fail) maps the message to nothing.
RuntimeNotice notice_from_method(std::string_view method, std::string_view params) {
  // Unknown methods are ignored before their params are parsed.
  if (classify(method) == Method::Other) return ignored();
  try {
    auto value = parse_params(params);
    if (!value) return ignored();
    return map_read(method, params, *value);
  } catch (const std::exception&) {
    return ignored();
  }
}

// There is no method check here: any method other than "item/started" is taken as the item's end.
RuntimeNotice parse_task_activity(std::string_view method, std::string_view params) {
  try {
    auto value = parse_params(params);
    if (!value) return ignored();
    return task_activity(method, *value);
  } catch (const std::exception&) {
    return ignored();
  }
}

RuntimeNotice parse_message_completed(std::string_view method, std::string_view params) {
  try {
    auto value = parse_params(params);
    if (!value) return ignored();
    return message_completed(method, *value);
  } catch (const std::exception&) {
    return ignored();
  }
}

RuntimeNotice parse_approval_requested(std::string_view method, std::string_view params) {
  // This only checks that the text parses; the parsed document is dropped and approval_requested
  // reads the raw text again.
  if (!json::parse(params)) return ignored();
  return approval_requested(method, params);
}

RuntimeFileChange parse_file_change(const json::Value& change) {
  RuntimeFileChange out;
  const std::string* path = text_of(member(change, "path"));
  // A missing path falls back to the alias of "file", which is "file".
  out.display_name = opaque_path_alias(path ? std::string_view(*path) : std::string_view("file"));

  const json::Value* kind = member(change, "kind");
  const std::string* word = text_of(member(kind, "type"));
  // The kind is either an object with a "type" word or a plain string; if neither is present it is
  // taken as "update".
  if (!word) word = text_of(kind);
  out.change_kind = std::string(change_kind_from(word ? std::string_view(*word) : std::string_view("update")));

  const std::string* diff = text_of(member(change, "diff"));
  // Header lines of the diff are rewritten to the alias, so the raw path stays only in `out.path`;
  // the byte-capped result is then cut again to kMaxFileChangeDiffChars characters.
  const std::string sanitized =
      sanitize_unified_diff(diff ? std::string_view(*diff) : std::string_view(), out.display_name);
  out.diff = std::string(zark::unicode::prefix_chars(sanitized, kMaxFileChangeDiffChars));
  if (path) out.path = *path;
  return out;
}

// ----------------------------------------------------- file-change items

struct FileApprovalItems::Items {
  using Key = std::tuple<std::string, std::string, std::string>;  // thread, turn, item
  // Holds each item exactly as announced by "item/started", until the item completes, its approval
  // request uses it, or its turn ends.
  std::map<Key, json::Value> by_key;
};

FileApprovalItems::FileApprovalItems() : items_(std::make_unique<Items>()) {}
FileApprovalItems::FileApprovalItems(FileApprovalItems&&) noexcept = default;
FileApprovalItems& FileApprovalItems::operator=(FileApprovalItems&&) noexcept = default;
FileApprovalItems::~FileApprovalItems() = default;

// A moved-from object has no store, so size is zero and notice() makes a new store.
std::size_t FileApprovalItems::size() const { return items_ ? items_->by_key.size() : 0; }

RuntimeNotice FileApprovalItems::notice(std::string_view method, std::string_view params) {
  if (!items_) items_ = std::make_unique<Items>();
  auto& by_key = items_->by_key;
  const Method kind = classify(method);
  try {
    // The notice is mapped first and its turn id is taken from it; an empty id erases nothing,
    // because runtime_scope only makes keys with non-empty ids.
    if (kind == Method::TurnCompleted || kind == Method::TurnFailed) {
      Notice n = notice_from_method(method, params);
      const std::string* turn = nullptr;
      if (const auto* done = n.get<Notice::TurnCompleted>()) turn = &done->turn_id;
      if (const auto* failed = n.get<Notice::TurnFailed>()) turn = &failed->turn_id;
      // A turn's end forgets its items in every thread.
      if (turn) std::erase_if(by_key, [&](const auto& entry) { return std::get<1>(entry.first) == *turn; });
      return n;
    }

    // Only the fileChange approval spelling draws on the store; other approval requests go through
    // notice_from_method unchanged.
    const bool approval = method == "item/fileChange/requestApproval";
    if (kind != Method::ItemStarted && kind != Method::ItemCompleted && !approval)
      return notice_from_method(method, params);

    auto value = parse_params(params);
    if (!value) return ignored();
    auto scope = runtime_scope(*value);
    // "itemId" is preferred over "item.id".
    auto item_id = id_text(member(*value, "itemId"));
    if (!item_id) item_id = id_text(member(member(*value, "item"), "id"));
    // Without a full scope and item id the store is left alone and the message is mapped as usual.
    if (scope && item_id) {
      Items::Key key{std::move(scope->thread_id), std::move(scope->turn_id), std::move(*item_id)};
      if (kind == Method::ItemCompleted) {
        // A completed item is forgotten, and the message is still mapped below.
        by_key.erase(key);
      } else if (kind == Method::ItemStarted) {
        // A restart under the same key drops the old entry. The item is kept only while it is an
        // in-progress fileChange with an array of changes, its params fit kMaxParamsBytes and the
        // store holds fewer than kMaxItems.
        by_key.erase(key);
        const json::Value* item = member(*value, "item");
        const std::string* type = text_of(member(item, "type"));
        const std::string* status = text_of(member(item, "status"));
        const json::Value* changes = member(item, "changes");
        if (type && *type == "fileChange" && status && *status == "inProgress" && changes && changes->is_array() &&
            params.size() <= kMaxParamsBytes && by_key.size() < kMaxItems)
          by_key.emplace(std::move(key), *item);
      } else if (auto it = by_key.find(key); it != by_key.end()) {
        // The request is completed from the announced item, once.
        json::Value item = std::move(it->second);
        by_key.erase(it);
        // The request keeps its own members, gains a copy of itself under "sourceRequest", the
        // item's "changes" (null when it has none) and the item under "item".
        json::Value merged = *value;
        merged["sourceRequest"] = *value;
        const json::Value* changes = member(item, "changes");
        merged["changes"] = changes ? *changes : json::Value(nullptr);
        merged["item"] = std::move(item);
        // If the merged value cannot be written as text, the entry is already gone and the
        // original params are mapped below.
        if (auto text = json::to_text(merged)) return parse_approval_requested(method, *text);
      }
    }
    return map_read(method, params, *value);
  } catch (const std::exception&) {
    return ignored();
  }
}

}  // namespace adapter

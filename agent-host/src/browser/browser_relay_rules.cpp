// The relay's rules for what a client may ask and see, and the dispatcher
// that applies them before a request is handed to the session.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "browser_relay_internal.hpp"
#include "zark/unicode.hpp"

namespace browser_relay {

namespace asio = boost::asio;
namespace json = zark::json;
using boost::system::error_code;
using detail::refusal;

// ------------------------------------------------------------------ rules

bool is_cloud_desktop() {
  // Only the exact value "1" counts as true. Unset, empty or any other text is false.
  const char* v = std::getenv("MIRKEL_DESKTOP_CLOUD");
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

// Op names accepted without the "browser_" prefix.
constexpr std::string_view kShortNames[] = {"type",   "wait",     "click",    "select",   "scroll",
                                            "submit", "upload",   "snapshot", "navigate", "get_tabs",
                                            "download", "request_takeover"};

// Besides "op", the only request fields that public_browser_op lets through.
constexpr std::string_view kPublicOpKeys[] = {"ref", "url", "text", "deltaY", "timeoutMs", "fileId"};

// Removed from object results before a client sees them.
constexpr std::string_view kPrivateResultKeys[] = {"filePath", "path",    "dest",     "leaseId",
                                                   "cookies",  "cookie",  "evaluate", "cdp"};

// Only A–Z are changed. Every other byte, including UTF-8, passes through.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A missing key and a non-string value both give nullopt.
std::optional<std::string> text_of(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Integers are taken whole and clamped; other numbers are truncated toward
// zero first.
std::optional<std::int64_t> clamped_delta(const json::Value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Negative integers and floats give nullopt; they are not clamped.
std::optional<std::uint64_t> timeout_ms(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The name is trimmed, then "tabs" and the short names gain the prefix, for example " click "
// becomes "browser_click". Any other name, including one already prefixed, is returned trimmed.
std::string normalize_browser_op(std::string_view name) {
  const std::string_view trimmed = zark::unicode::trim(name);
  if (trimmed == "tabs") return "browser_get_tabs";
  for (std::string_view s : kShortNames)
    if (trimmed == s) return "browser_" + std::string(s);
  return std::string(trimmed);
}

// Unknown names, such as "publish_output", get 60 seconds.
std::chrono::seconds operation_timeout(std::string_view name) {
  const std::string op = normalize_browser_op(name);
  if (op == "browser_click" || op == "browser_submit" || op == "browser_select" || op == "browser_upload")
    return std::chrono::seconds(180);
  if (op == "browser_request_takeover") return std::chrono::seconds(660);
  return std::chrono::seconds(60);
}

// Searches the whole serialized request without regard to ASCII case, values as well as keys. A
// URL or text containing "evaluate" is therefore refused too.
bool op_forbidden(const json::Value& request) {
  const std::optional<std::string> text = json::to_text(request);
  // Text that cannot be written cannot be searched either.
  if (!text) return true;
  const std::string lowered = ascii_lower(*text);
  return lowered.find("evaluate") != std::string::npos || lowered.find("9222") != std::string::npos ||
         lowered.find("\"cdp\"") != std::string::npos;
}

// Builds a new object holding only a string "op" and the public keys, so every other field is
// dropped before parsing. A non-object gives an empty object, which browser_op_from_value rejects.
json::Value public_browser_op(const json::Value& request) {
  json::Value out = json::Value::object();
  if (!request.is_object()) return out;
  if (auto op = request.find("op"); op != request.end() && op->is_string()) out["op"] = *op;
  for (std::string_view key : kPublicOpKeys) {
    const std::string k(key);
    if (auto it = request.find(k); it != request.end()) out[k] = *it;
  }
  return out;
}

std::optional<zark::events::BrowserOp> browser_op_from_value(const json::Value& value) {
  const bool object = value.is_object();
  // A missing or non-string op normalizes to empty and is rejected.
  std::string op = normalize_browser_op(object ? text_of(value, "op").value_or("") : "");
  if (op.empty()) return std::nullopt;
  if (ascii_lower(op).find("evaluate") != std::string::npos || op.find("9222") != std::string::npos)
    return std::nullopt;
  zark::events::BrowserOp out;
  out.op = std::move(op);
  out.ref = text_of(value, "ref");
  out.url = text_of(value, "url");
  out.text = text_of(value, "text");
  out.file_id = text_of(value, "fileId");
  // A present but unusable deltaY or timeoutMs leaves that field empty rather than rejecting the
  // op.
  if (auto it = value.find("deltaY"); it != value.end()) out.delta_y = clamped_delta(*it);
  if (auto it = value.find("timeoutMs"); it != value.end()) out.timeout_ms = timeout_ms(*it);
  return out;
}

json::Value public_browser_result(json::Value result) {
  if (result.is_object())
    for (std::string_view key : kPrivateResultKeys) result.erase(std::string(key));
  return result;
}

namespace detail {

json::Value refusal(std::string error) {
  json::Value v = json::Value::object();
  v["error"] = std::move(error);
  v["ok"] = false;
  return v;
}

}  // namespace detail

// ------------------------------------------------------------ dispatcher

namespace {

// "taskToken" counts only as 64 hexadecimal digits.
std::optional<std::string> task_token_of(const json::Value& request) {
  // A token of any other shape is dropped, not refused, and the request goes on without one.
  // isxdigit accepts both letter cases.
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find("taskToken");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  const auto& t = it->get_ref<const std::string&>();
  if (t.size() != 64 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  return t;
}

bool op_is(const json::Value& request, std::string_view name) {
  if (!request.is_object()) return false;
  auto op = text_of(request, "op");
  return op && *op == name;
}

// Any failure other than Timeout, which here is Closed, reaches the client as lease_required.
json::Value failure_reply(ReplyFailure f) { return refusal(f == ReplyFailure::Timeout ? "timeout" : "lease_required"); }

}  // namespace

Awaitable<json::Value> dispatch_output(BrowserRelayHub& hub, json::Value request) {
  std::optional<std::string> path = request.is_object() ? text_of(request, "relativePath") : std::nullopt;
  // The path must be a string of 1 to 1024 bytes. A missing session or output sender shows up
  // below as lease_required.
  if (!path || path->empty() || path->size() > 1024) co_return refusal("invalid_path");
  std::optional<PendingRequest> guard =
      hub.hand_over_output(std::move(*path), task_token_of(request), operation_timeout("publish_output"));
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  // Releasing right after the wait drops the pending entry at once, so a session still holding the
  // request sees it as not live.
  guard->release();
  if (!r) co_return failure_reply(r.error());
  co_return std::move(*r);
}

Awaitable<json::Value> dispatch_subagent(BrowserRelayHub& hub, json::Value request) {
  std::optional<subagent_mcp::ControlRequest> valid = subagent_mcp::control_request(request);
  if (!valid) co_return refusal("invalid_request");
  std::optional<PendingSubagentRequest> guard = hub.hand_over_subagent(std::move(*valid), kSubagentLimit);
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  guard->release();
  if (!r) co_return failure_reply(r.error());
  json::Value out = json::Value::object();
  out["ok"] = true;
  // The subagent answer is nested under "result" rather than merged into the reply.
  out["result"] = std::move(*r);
  co_return out;
}

Awaitable<json::Value> dispatch(BrowserRelayHub& hub, json::Value request) {
  // Subagent and output requests are routed before the forbidden check, so that check and the key
  // filter apply only to browser operations.
  if (op_is(request, "subagent.start")) co_return co_await dispatch_subagent(hub, std::move(request));
  if (op_is(request, "publish_output")) co_return co_await dispatch_output(hub, std::move(request));
  if (op_forbidden(request)) co_return refusal("forbidden");
  std::optional<zark::events::BrowserOp> op = browser_op_from_value(public_browser_op(request));
  if (!op) co_return refusal("forbidden");
  // The limit follows the normalized name, for example "click" gives 180 seconds.
  const auto limit = operation_timeout(op->op);
  std::optional<PendingRequest> guard = hub.hand_over_browser_op(std::move(*op), task_token_of(request), limit);
  if (!guard) co_return refusal("lease_required");
  ReplyResult r = co_await guard->wait();
  guard->release();
  if (!r) co_return failure_reply(r.error());
  // Private keys are stripped here as well as in complete.
  co_return public_browser_result(std::move(*r));
}
}  // namespace browser_relay

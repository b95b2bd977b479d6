// The relay between the runtime-side MCP servers and the attached session:
// the browser operation rules and the relay hub.
//
// Asio stays out of this header: the waiting handles share state that lives
// in browser_relay.cpp, and their asynchronous operations are declared
// through a forward declaration of `boost::asio::awaitable`. Callers that
// co_await them include Asio themselves.
//
// How a session uses the hub
// --------------------------
// The hub does not know the session. A session hands it three senders, one
// per request kind; each wraps a push into the session's inbox and a closure
// that runs once, when the hub lets go of that sender.
//
//   1. Build the senders with `make_relay_sender(push, on_close)`:
//      - `push` enqueues the request into the session's inbox without waiting
//        and returns false once the session no longer takes items (its loop
//        has ended). It runs under the hub's lock: it must not call back into
//        the hub.
//      - `on_close` enqueues a "relay channel closed" item. It runs outside
//        the hub's lock, exactly once, after the last request pushed through
//        that sender; items already queued come first.
//      The session keeps no copy of the senders: then the hub holds the only
//      ones, and `on_close` tells the session that it was replaced.
//   2. id = hub.attach(browser_ops); hub.attach_output(id, outputs);
//      hub.attach_subagent(id, subagent_tools); keep `id`.
//   3. The loop takes one item at a time:
//      - a request: check `is_live()` before starting work on it and drop it
//        when false; answer it once through `complete` (browser operations),
//        `complete_output` or `complete_subagent` with its `request_id`.
//        After writing a `browser.op` event, `finished()` tells whether the
//        desktop's answer reached the waiting dispatcher; it holds nothing of
//        the session and may be awaited on a task of its own.
//      - "relay channel closed": end the loop. This is how a newer session
//        takes the hub over: attaching drops the older session's senders.
//   4. When the session ends: make `push` refuse further items, then call
//      `hub.detach(id)`. A session that was replaced changes nothing by it.
//
// How the control-socket dispatcher uses the hub
// ----------------------------------------------
// `hand_over_browser_op`, `hand_over_output` and `hand_over_subagent` do, in
// one critical section, what the session must never see apart: find the
// attachment's sender, register the reply and push the request. None means
// "lease_required" (nothing attached, no sender of that kind, or the session
// refused the push). Otherwise the returned guard waits for the answer with
// `wait()` and removes the request's entry when it is released. The hub must
// outlive every guard (the dispatcher holds the hub while it waits).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/system/result.hpp>

#include "subagent_mcp.hpp"
#include "zark/events.hpp"
#include "zark/json.hpp"

namespace boost::asio {
class io_context;
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace browser_relay {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ rules

// Only the exact value "1" of MIRKEL_DESKTOP_CLOUD makes a cloud desktop.
bool is_cloud_desktop();

// Trims Unicode white space and maps the short names ("click", "tabs", ...)
// to their "browser_" names; anything else stays as trimmed.
std::string normalize_browser_op(std::string_view name);
// 180 s for click, submit, select and upload, 660 s for request_takeover,
// 60 s for every other name; looked up after normalising.
std::chrono::seconds operation_timeout(std::string_view name);
// True when the request's compact text, ASCII-lowered, holds "evaluate",
// "9222" or "\"cdp\"" anywhere. A request that cannot be written is refused.
bool op_forbidden(const zark::json::Value& request);
// A new object with only "op" (when a text) and "ref", "url", "text",
// "deltaY", "timeoutMs", "fileId" (when present, whatever their type).
zark::json::Value public_browser_op(const zark::json::Value& request);
// The operation for the desktop, or none when the normalised name is empty
// or names "evaluate" or 9222. Members of the wrong type are left out;
// "deltaY" is truncated and clamped to 64 bits; "timeoutMs" must be an
// integer written without fraction or exponent.
std::optional<zark::events::BrowserOp> browser_op_from_value(const zark::json::Value& value);
// Removes "filePath", "path", "dest", "leaseId", "cookies", "cookie",
// "evaluate" and "cdp" from the top level of an object.
zark::json::Value public_browser_result(zark::json::Value result);

// ----------------------------------------------------------- wait handles

namespace detail {
struct DoneState;
struct ReplyState;
}  // namespace detail

// Reading end of a request's done flag: false until the answer reached the
// waiting dispatcher. It also sees when the writer is gone (the request left
// the hub); the last value stays readable.
class DoneReader {
 public:
  DoneReader() = default;  // a flag whose writer is already gone
  bool value() const;
  bool writer_gone() const;
  // Yields the value once it is true, once the writer is gone, or at the
  // deadline, whichever comes first. The wait keeps its own reference to the
  // shared state.
  Awaitable<bool> wait(Clock::time_point deadline) const;

 private:
  friend struct DoneFlag;
  std::shared_ptr<detail::DoneState> state_;
};

// Writing end: the only one. Destroying it closes the flag.
class DoneWriter {
 public:
  DoneWriter() = default;
  DoneWriter(DoneWriter&&) noexcept = default;
  DoneWriter& operator=(DoneWriter&& o) noexcept;
  ~DoneWriter();
  void set(bool value);

 private:
  friend struct DoneFlag;
  std::shared_ptr<detail::DoneState> state_;
};

struct DoneFlag {
  DoneWriter writer;
  DoneReader reader;
  static DoneFlag make();
};

// Why a dispatcher got no answer.
enum class ReplyFailure : std::uint8_t {
  Closed,   // the request left the hub unanswered (replaced, detached, released)
  Timeout,  // the deadline came first
};
using ReplyResult = boost::system::result<zark::json::Value, ReplyFailure>;

// One-shot reply: the sender delivers at most one value.
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ~ReplySender();
  // False, and the value dropped, when the receiver is gone or a value was
  // already sent.
  bool send(zark::json::Value value);

 private:
  friend struct ReplyChannel;
  std::shared_ptr<detail::ReplyState> state_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept;
  ~ReplyReceiver();
  // Waits for the value, the sender's end or the deadline, whichever comes
  // first; an answer that is there wins. Call once. The wait keeps its own
  // reference to the shared state, so the receiver may go away meanwhile.
  Awaitable<ReplyResult> receive(Clock::time_point deadline) const;

 private:
  friend struct ReplyChannel;
  std::shared_ptr<detail::ReplyState> state_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
  static ReplyChannel make();
};

// ---------------------------------------------------------------- senders

// A copyable handle on one of a session's request channels. `on_close` runs
// once, when the last copy is destroyed; it must not throw (a throw is
// swallowed).
template <class T>
class RelaySender {
 public:
  using Push = std::function<bool(T)>;

  RelaySender() = default;
  RelaySender(Push push, std::function<void()> on_close)
      : push_(std::move(push)), closure_(std::make_shared<Closure>(std::move(on_close))) {}

  // False when there is nothing to push into or the session refused it.
  bool send(T item) const { return push_ && push_(std::move(item)); }
  explicit operator bool() const { return static_cast<bool>(push_); }

 private:
  struct Closure {
    explicit Closure(std::function<void()> f) : on_close(std::move(f)) {}
    Closure(const Closure&) = delete;
    Closure& operator=(const Closure&) = delete;
    ~Closure() {
      try {
        if (on_close) on_close();
      } catch (...) {
      }
    }
    std::function<void()> on_close;
  };
  Push push_;
  std::shared_ptr<Closure> closure_;
};

template <class T>
RelaySender<T> make_relay_sender(typename RelaySender<T>::Push push, std::function<void()> on_close) {
  return RelaySender<T>(std::move(push), std::move(on_close));
}

// ---------------------------------------------------------------- records

// A browser operation for the session to show to the desktop.
struct BrowserOpRequest {
  std::string request_id;  // UUIDv7 text
  zark::events::BrowserOp op;
  std::optional<std::string> task_token;  // 64 hexadecimal digits when present
  Clock::time_point deadline;
  DoneReader done;

  // Unanswered, still in the hub, and before the deadline.
  bool is_live() const;
  // Yields whether the answer reached the dispatcher: true at once when it
  // already has; otherwise waits for the flag to change or the deadline.
  Awaitable<bool> finished() const;
};

// A `publish_output` request: the session captures the file.
struct OutputCaptureRequest {
  std::string request_id;
  std::string relative_path;  // as given, 1 to 1,024 bytes
  std::optional<std::string> task_token;
  Clock::time_point deadline;
  DoneReader done;

  bool is_live() const;
};

// A `subagent.start` request that passed `subagent_mcp::control_request`.
struct SubagentToolRequest {
  std::string request_id;
  std::string tool_call_id;
  std::string agent_name;
  std::string task;
  Clock::time_point deadline;
  DoneReader done;

  bool is_live() const;
};

inline constexpr std::chrono::seconds kSubagentLimit{600};

// ------------------------------------------------------------------- hub

// 128 bits of a UUIDv7, compared by value.
struct AttachmentId {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const AttachmentId&) const = default;
};

// One waiting request, owned by a pending table.
struct PendingReply {
  DoneWriter done;
  ReplySender reply;
};

// The attached session's senders; the two optional ones belong to the same id.
struct SessionAttachment {
  RelaySender<BrowserOpRequest> browser_ops;
  AttachmentId id;
  std::optional<RelaySender<OutputCaptureRequest>> output_captures;
  std::optional<RelaySender<SubagentToolRequest>> subagent_tools;
};

struct RelayState {
  // Browser operations and `publish_output` requests share this table.
  std::unordered_map<std::string, PendingReply> browser_replies;
  std::unordered_map<std::string, PendingReply> subagent_replies;
  std::optional<SessionAttachment> attachment;
};

class BrowserRelayHub;

namespace detail {
enum class Table : std::uint8_t { Browser, Subagent };

// Removes its request's entry when released or destroyed.
class PendingGuard {
 public:
  PendingGuard(PendingGuard&& o) noexcept;
  PendingGuard& operator=(PendingGuard&& o) noexcept;
  ~PendingGuard();

  const std::string& request_id() const { return id_; }
  Clock::time_point deadline() const { return deadline_; }
  // The answer, `Closed` when the request left the hub unanswered, or
  // `Timeout` at the deadline. Call once.
  Awaitable<ReplyResult> wait() const;
  void release();

 protected:
  PendingGuard(BrowserRelayHub& hub, Table table, std::string id, Clock::time_point deadline, ReplyReceiver reply);

 private:
  BrowserRelayHub* hub_;
  Table table_;
  std::string id_;
  Clock::time_point deadline_;
  ReplyReceiver reply_;
};
}  // namespace detail

// Guard of a browser operation or a `publish_output` request.
class PendingRequest : public detail::PendingGuard {
 private:
  friend class BrowserRelayHub;
  PendingRequest(BrowserRelayHub& hub, std::string id, Clock::time_point deadline, ReplyReceiver reply)
      : PendingGuard(hub, detail::Table::Browser, std::move(id), deadline, std::move(reply)) {}
};

// Guard of a `subagent.start` request.
class PendingSubagentRequest : public detail::PendingGuard {
 private:
  friend class BrowserRelayHub;
  PendingSubagentRequest(BrowserRelayHub& hub, std::string id, Clock::time_point deadline, ReplyReceiver reply)
      : PendingGuard(hub, detail::Table::Subagent, std::move(id), deadline, std::move(reply)) {}
};

// Serves one session at a time; shared by every connection of the host. One
// blocking lock guards its state; it is never held across a wait, and
// answers, closures and dropped entries are delivered after it is released.
// A critical section that fails (an exception, such as from a session's
// push) leaves the hub broken: from then on it behaves as detached.
class BrowserRelayHub {
 public:
  BrowserRelayHub() = default;
  BrowserRelayHub(const BrowserRelayHub&) = delete;
  BrowserRelayHub& operator=(const BrowserRelayHub&) = delete;
  ~BrowserRelayHub();

  // Session side.

  // Makes the caller the only attachment; every pending request is dropped.
  AttachmentId attach(RelaySender<BrowserOpRequest> browser_ops);
  // Set the current attachment's other senders when the id matches; a
  // sender given with another id is dropped (its closure runs).
  void attach_output(const AttachmentId& id, RelaySender<OutputCaptureRequest> output_captures);
  void attach_subagent(const AttachmentId& id, RelaySender<SubagentToolRequest> subagent_tools);
  // Ends the attachment and drops every pending request when the id is the
  // current one; otherwise changes nothing.
  void detach(const AttachmentId& id);
  // Answers a browser operation (scrubbed with `public_browser_result`),
  // a `publish_output` request (reshaped to {"ok":true} plus the receipt keys,
  // or {"error":E,"ok":false}) or a `subagent.start` request (unchanged). An
  // unknown or abandoned id is dropped without a report.
  void complete(std::string_view request_id, zark::json::Value answer);
  void complete_output(std::string_view request_id, const zark::json::Value& answer);
  void complete_subagent(std::string_view request_id, zark::json::Value answer);

  // Dispatcher side: none means "lease_required".

  std::optional<PendingRequest> hand_over_browser_op(zark::events::BrowserOp op, std::optional<std::string> task_token,
                                                     Clock::duration limit);
  std::optional<PendingRequest> hand_over_output(std::string relative_path, std::optional<std::string> task_token,
                                                 Clock::duration limit);
  std::optional<PendingSubagentRequest> hand_over_subagent(subagent_mcp::ControlRequest request,
                                                           Clock::duration limit = kSubagentLimit);

 private:
  friend class detail::PendingGuard;
  struct Trash;
  template <class F>
  bool critical(Trash& trash, F&& body);
  void release(detail::Table table, const std::string& id);
  std::optional<PendingReply> take(detail::Table table, std::string_view id);
  template <class Guard, class Send>
  std::optional<Guard> hand_over(detail::Table table, Clock::duration limit, Send send);

  std::mutex mutex_;
  RelayState state_;
  bool broken_ = false;
};

// ---------------------------------------------------------- control socket

// A request line longer than this, its LF or CR LF not counted, ends the
// client's connection without a reply.
inline constexpr std::size_t kMaxControlLine = 1'048'576;
// Live connections beyond this are closed as soon as they are accepted. The
// servers that use the socket make one connection per tool call.
inline constexpr std::size_t kMaxControlConnections = 32;
// A connection that has sent no whole request line this long after it was
// accepted, or after its last reply, is closed; so is one whose reply makes
// no progress for a while (it reads none).
inline constexpr std::chrono::seconds kControlLineWait{5};

// One control-socket request: "subagent.start" and "publish_output" (the
// "op" compared exactly) go to their own branches, anything else is a
// browser operation. Always yields the reply object, refusals included.
Awaitable<zark::json::Value> dispatch(BrowserRelayHub& hub, zark::json::Value request);
Awaitable<zark::json::Value> dispatch_output(BrowserRelayHub& hub, zark::json::Value request);
Awaitable<zark::json::Value> dispatch_subagent(BrowserRelayHub& hub, zark::json::Value request);

// On a cloud desktop, binds the browser control socket in the data directory
// ("browser-ctl.sock", mode 0700) and serves it; elsewhere does nothing.
// Only a host's stream socket there, stale or live, is replaced; anything
// else at the name stays, and the host runs without the control socket. Its
// failures are silent. Connections from another user are closed unanswered.
void spawn_cloud_listener(boost::asio::io_context& io, const std::filesystem::path& data_dir,
                          std::shared_ptr<BrowserRelayHub> hub);

}  // namespace browser_relay

#include "adapter.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "held_dir.hpp"
#include "line_limit.hpp"
#include "user_questions.hpp"
#include "plugin_broker.hpp"
#include "strand_spawn.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace adapter {

namespace asio = boost::asio;
namespace json = zark::json;
using boost::system::error_code;
using zark::commands::ApprovalDecision;

std::string_view error_word(AdapterError e) {
  switch (e) {
    case AdapterError::Spawn:
      return "spawn";
    case AdapterError::Integrity:
      return "integrity";
    case AdapterError::Protocol:
      return "protocol";
    case AdapterError::Closed:
      return "closed";
    case AdapterError::Timeout:
      return "timeout";
  }
  return "protocol";
}

// ------------------------------------------------------------------ messages

json::Value rpc_object(bool omit_jsonrpc, const std::optional<json::Value>& id, std::optional<std::string_view> method,
                       const std::optional<json::Value>& params, const std::optional<json::Value>& result) {
  json::Value o = json::Value::object();
  if (!omit_jsonrpc) o["jsonrpc"] = "2.0";
  if (id) o["id"] = *id;
  if (method) o["method"] = std::string(*method);
  if (params) o["params"] = *params;
  if (result) o["result"] = *result;
  return o;
}

std::optional<std::string> json_id(const json::Value& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> id_as_u64(const json::Value& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    std::int64_t v = id.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!id.is_string()) return std::nullopt;
  std::string_view digits = id.get_ref<const std::string&>();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<json::Value> normalize_rpc_id(const std::optional<json::Value>& id) {
  if (!id || id->is_null()) return std::nullopt;
  return id;
}

namespace {

std::string_view span_of(std::string_view source, const json::Node& n) {
  return source.substr(n.begin, n.end - n.begin);
}

void keep_raw(std::string_view source, const json::Node& n, std::optional<std::string>& out) {
  if (n.is_null())
    out.reset();
  else
    out.emplace(span_of(source, n));
}

json::Status read_text_member(const json::Node& n, std::optional<std::string>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = json::read_value(n, s); !st) return st;
  out = std::move(s);
  return {};
}

}  // namespace

json::ReadResult<Incoming> read_incoming(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return doc.error();
  const json::Node& root = *doc;
  Incoming in;
  if (root.kind == json::Kind::Array) {
    if (root.items().size() != 6) {
      return json::ReadError{json::fail_at(root, "invalid length " + std::to_string(root.items().size()) +
                                                     ", expected struct Incoming with 6 elements")
                                 .take()};
    }
    const auto item = root.items();
    if (auto st = read_text_member(item[0], in.jsonrpc); !st) return json::ReadError{st.take()};
    keep_raw(line, item[1], in.id);
    if (auto st = read_text_member(item[2], in.method); !st) return json::ReadError{st.take()};
    keep_raw(line, item[3], in.params);
    keep_raw(line, item[4], in.result);
    keep_raw(line, item[5], in.error);
    return in;
  }
  if (!root.is_object()) return json::ReadError{json::invalid_type(root, "struct Incoming").take()};
  using P = json::Fields::Presence;
  auto raw = [line](std::optional<std::string>& out) {
    return [line, &out](const json::Node& n) {
      keep_raw(line, n, out);
      return json::Status{};
    };
  };
  auto status =
      json::Fields(json::Unknown::Skip)
          .custom("jsonrpc", P::Optional, [&](const json::Node& n) { return read_text_member(n, in.jsonrpc); })
          .custom("id", P::Optional, raw(in.id))
          .custom("method", P::Optional, [&](const json::Node& n) { return read_text_member(n, in.method); })
          .custom("params", P::Optional, raw(in.params))
          .custom("result", P::Optional, raw(in.result))
          .custom("error", P::Optional, raw(in.error))
          .read(root);
  if (!status) return json::ReadError{status.take()};
  return in;
}

// ----------------------------------------------------------------- transport
//
// Every piece of transport state (the pipes, the pending calls, the notice
// queue, the reader's queue of its own replies) is confined to one strand per
// adapter, so no map is ever guarded by a lock that is held across a
// suspension. The only lock held across one is the stdin mutex, for the
// length of one line; the reader never takes it: its replies go through a
// queue drained by a task of its own, so a runtime that is blocked writing its
// output can never stall the reader. Pending approvals and questions, when
// they join, live on the same strand; a reply to one takes its entry out
// first and writes afterwards.
//
// Waiting is done on timers used as events (a value is stored, then the timer
// is cancelled), never by cancelling a wait on a buffered channel: in this
// Boost a cancelled receive leaves such a channel refusing every later send.

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a pipe holds by default: one read takes all the child wrote since
// the last, so a chatty child costs a read per pipe-full, not per line.
constexpr std::size_t kReadChunk = 65'536;
// A line buffer grown past this by one long line is let go once it is read.
constexpr std::size_t kLineKeep = 131'072;
constexpr auto kNever = std::chrono::steady_clock::time_point::max();

using Strand = asio::strand<asio::io_context::executor_type>;
using Reply = AdapterResult<std::string>;

// One writer at a time, across suspensions. Used only on the adapter's strand
// and only by writes, which cannot be cancelled.
class AsyncMutex {
 public:
  explicit AsyncMutex(const Strand& strand) : slot_(strand, 1) {}
  // Waiters are served in arrival order.
  Awaitable<bool> lock() {
    auto [ec] = co_await slot_.async_send(error_code{}, kTuple);
    co_return !ec;
  }
  void unlock() {
    slot_.try_receive([](error_code) {});
  }

 private:
  asio::experimental::channel<void(error_code)> slot_;
};

// A call waiting for its response, and for its own line to be written.
struct PendingCall {
  explicit PendingCall(const Strand& strand) : event(strand, kNever) {}

  void deliver(Reply r) {
    if (reply) return;
    reply = std::move(r);
    event.cancel();
  }
  void wrote(AdapterResult<void> w) {
    written = w;
    event.cancel();
  }

  std::optional<Reply> reply;
  std::optional<AdapterResult<void>> written;
  asio::steady_timer event;
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

struct AppServerAdapter::Shared : std::enable_shared_from_this<AppServerAdapter::Shared> {
  Shared(asio::io_context& io, TransportOptions options)
      : strand(asio::make_strand(io)),
        stdin_pipe(strand),
        stdout_pipe(strand),
        stdin_lock(strand),
        omit_jsonrpc(options.omit_jsonrpc),
        answer_request(std::move(options.answer_request)),
        executable(std::move(options.executable)),
        bubblewrap_manifest(std::move(options.bubblewrap_manifest)),
        folder_reached(std::move(options.folder_reached)),
        notice_event(strand, kNever),
        exit_poll(strand) {}

  Strand strand;
  asio::posix::stream_descriptor stdin_pipe;
  asio::posix::stream_descriptor stdout_pipe;
  std::shared_ptr<asio::posix::stream_descriptor> stderr_pipe;
  AsyncMutex stdin_lock;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
  // Only ever set. Written on the strand, read from anywhere.
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> next_id{1};
  const bool omit_jsonrpc;
  const std::function<std::optional<SelfReply>(const ServerRequest&)> answer_request;
  // The reader's memory of in-progress file-change items.
  FileApprovalItems items;
  const std::filesystem::path executable;
  const std::string bubblewrap_manifest;
  // The folder guard's check: empty without one.
  const std::function<bool()> folder_reached;
  user_questions::PendingQuestions questions;
  // Runtime requests waiting for the user, by host approval id. Its own
  // short lock, never held across a wait, so an interrupt can drop a turn's
  // entries from any thread.
  std::mutex approvals_mutex;
  std::map<std::string, PendingRpcApproval> approvals;
  // Unbounded, so the reader never waits on the session.
  std::deque<RuntimeNotice> notices;
  bool notices_ended = false;
  bool receiver_gone = false;
  asio::steady_timer notice_event;
  std::deque<std::string> reader_replies;
  bool replier_running = false;

  // The child, once bound (spawn_with_args). Its tree is stopped at most
  // once from here: `stop_child` runs its argument when the child is reaped.
  std::uint32_t child_pid = 0;
  std::function<void(std::function<void()>, bool)> stop_child;
  bool stop_asked = false;
  // Set once the child was reaped: whatever still holds its output escaped
  // the stop, and the pipe is read only as far as it held output then.
  bool child_gone = false;
  std::unique_ptr<asio::posix::stream_descriptor> exit_watch;  // the child's pidfd
  asio::steady_timer exit_poll;                                // without one
  // `folder_lost` is only ever set, and read from anywhere.
  std::atomic<bool> folder_lost{false};
  std::shared_ptr<void> folder_subscription;
};

namespace {

using Shared = AppServerAdapter::Shared;
using SharedPtr = std::shared_ptr<Shared>;

void push_notice(Shared& s, RuntimeNotice notice) {
  if (s.receiver_gone) return;
  s.notices.push_back(std::move(notice));
  s.notice_event.cancel();
}

void end_notices(Shared& s) {
  s.notices_ended = true;
  s.notice_event.cancel();
}

Awaitable<std::optional<RuntimeNotice>> take_notice(SharedPtr s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // A receiver that gave up takes nothing, so no notice is lost with it.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    if (!s->notices.empty()) {
      RuntimeNotice n = std::move(s->notices.front());
      s->notices.pop_front();
      co_return n;
    }
    if (s->notices_ended) co_return std::nullopt;
    (void)co_await s->notice_event.async_wait(kTuple);
  }
}

// The child has been reaped: the reader takes what is left in the pipe and
// ends the transport, even while something that escaped the child's stop
// still holds the pipe open. On the strand.
void child_reaped(Shared& s) {
  s.child_gone = true;
  error_code ignored;
  s.stdout_pipe.cancel(ignored);
}

// Stops the child's whole tree, once. A runtime that can no longer be
// spoken to, or that has exited, is put down at once rather than left
// running beside a dead transport; with `at_once` it is killed without a
// grace, also when a stop with one is under way. On the strand.
void stop_child(Shared& s, bool at_once = false) {
  if (!s.stop_child) return;
  if (std::exchange(s.stop_asked, true)) {
    if (at_once) s.stop_child({}, true);  // hurries the stop under way
    return;
  }
  s.exit_poll.cancel();
  std::weak_ptr<Shared> weak = s.weak_from_this();
  s.stop_child(
      [weak] {
        if (auto held = weak.lock()) asio::post(held->strand, [held] { child_reaped(*held); });
      },
      at_once);
}

// Marks the transport dead and fails every waiting call. A write that is
// blocked on a full pipe is aborted, so nothing waits behind the stdin mutex
// of a dead adapter; the child is stopped. No pipe is closed here. On the
// strand.
void close_transport(Shared& s, bool kill_at_once = false) {
  s.closed.store(true);
  auto waiting = std::exchange(s.pending, {});
  for (auto& [id, call] : waiting) call->deliver(AdapterError::Closed);
  error_code ignored;
  s.stdin_pipe.cancel(ignored);
  stop_child(s, kill_at_once);
}

// The runtime's folder is no longer reached by the path it was handed: it
// is killed with its tree at once, before it is asked anything more, and
// before any of its pipes closes. Whatever it did on its way out (on a
// signal it could catch, at the end of its input) would land in whatever
// now bears the folder's old name.
void lose_folder(Shared& s) {
  s.folder_lost.store(true);
  close_transport(s, true);
}

// Whether the folder guard still holds, looked at now; on the strand.
bool folder_holds(Shared& s) {
  if (s.folder_lost.load()) return false;
  if (!s.folder_reached || s.folder_reached()) return true;
  lose_folder(s);
  return false;
}

// Writes one whole line under the stdin mutex. A failed write closes the
// adapter, unless the reader wrote it: its own replies fail quietly.
Awaitable<AdapterResult<void>> write_line(SharedPtr s, std::string line, bool by_reader) {
  // Half a line on the pipe would corrupt every later message, so no caller
  // can cancel a write; only closing the adapter aborts one.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type_t) { return asio::cancellation_type::none; });
  // Nothing more reaches a runtime whose folder has moved from it: a line
  // could set it working in whatever now bears the folder's old name.
  if (!folder_holds(*s)) co_return AdapterError::Closed;
  bool ok = co_await s->stdin_lock.lock();
  std::size_t done = 0;
  while (ok && done < line.size()) {
    if (s->closed.load()) {
      ok = false;
      break;
    }
    auto [ec, n] =
        co_await s->stdin_pipe.async_write_some(asio::buffer(line.data() + done, line.size() - done), kTuple);
    if (ec || n == 0)
      ok = false;
    else
      done += n;
  }
  s->stdin_lock.unlock();
  if (ok) co_return AdapterResult<void>{};
  if (!by_reader) close_transport(*s);
  co_return AdapterError::Closed;
}

std::optional<std::string> line_of(const json::Value& value) {
  auto text = json::to_text(value);
  if (!text) return std::nullopt;
  text->push_back('\n');
  return text;
}

Awaitable<void> run_replier(SharedPtr s) {
  while (!s->reader_replies.empty()) {
    std::string line = std::move(s->reader_replies.front());
    s->reader_replies.pop_front();
    (void)co_await write_line(s, std::move(line), true);
  }
  s->replier_running = false;
}

// The reader's own replies are queued, never written by the reader itself.
void queue_reader_reply(const SharedPtr& s, std::string line) {
  s->reader_replies.push_back(std::move(line));
  if (s->replier_running) return;
  s->replier_running = true;
  async_util::spawn_on(s->strand, run_replier(s), asio::detached);
}

void route_response(Shared& s, const json::Value& id, const Incoming& in) {
  auto key = id_as_u64(id);
  if (!key) return;
  auto it = s.pending.find(*key);
  if (it == s.pending.end()) return;
  auto call = std::move(it->second);
  s.pending.erase(it);
  // A response with "error", or without a (non-null) result, fails the call.
  if (!in.error && in.result)
    call->deliver(*in.result);
  else
    call->deliver(AdapterError::Protocol);
}

// A question that cannot be kept is refused at once and never reaches the
// session; one without an id gets neither a notice nor a reply.
void receive_question(const SharedPtr& s, const Incoming& in, const json::Value* id) {
  if (!id) return;
  auto received = s->questions.receive(*id, in.params ? *in.params : std::string("{}"));
  if (received.reply) {
    if (auto text = line_of(*received.reply)) queue_reader_reply(s, std::move(*text));
    return;
  }
  RuntimeNotice notice;
  notice.value = RuntimeNotice::QuestionRequested{*received.question_id,
                                                  RuntimeScope{received.request->thread_id, received.request->turn_id},
                                                  received.request->questions};
  push_notice(*s, std::move(notice));
}

// A turn's end answers nothing more of it: its waiting approvals go unanswered.
void forget_turn_approvals(Shared& s, std::string_view turn_id) {
  std::lock_guard lock(s.approvals_mutex);
  std::erase_if(s.approvals, [&](const auto& entry) { return entry.second.turn_id == turn_id; });
}

// Every message with a method ends here. Each one updates the item memory
// and becomes a typed notice first, whether or not the adapter then answers
// the request itself (questions, elicitations, approvals).
void route_method(const SharedPtr& s, const Incoming& in, const json::Value* id) {
  if (*in.method == "item/tool/requestUserInput") {
    receive_question(s, in, id);
    return;
  }
  const std::string_view params = in.params ? std::string_view(*in.params) : std::string_view("{}");
  RuntimeNotice notice = s->items.notice(*in.method, params);
  if (id && *in.method == kElicitationMethod) {
    const auto outcome = elicitation_outcome(params, plugin_broker::descriptor() != nullptr);
    if (auto result = elicitation_result(outcome)) {
      json::Value object = json::Value::object();
      object["id"] = *id;
      object["result"] = std::move(*result);
      if (auto text = line_of(object)) queue_reader_reply(s, std::move(*text));
      return;
    }
    if (auto approval = parse_browser_elicitation(params)) notice = RuntimeNotice{std::move(*approval)};
  }
  if (const auto* ended = notice.get<RuntimeNotice::TurnCompleted>()) forget_turn_approvals(*s, ended->turn_id);
  if (const auto* failed = notice.get<RuntimeNotice::TurnFailed>()) forget_turn_approvals(*s, failed->turn_id);
  if (id) {
    if (auto* approval = std::get_if<RuntimeNotice::ApprovalRequested>(&notice.value)) {
      // The runtime's own id may repeat or be absent; the user decides on a
      // host id that names exactly this request.
      approval->request.approval_id = zark::ids::new_message_id();
      std::string turn_id;
      if (auto p = json::parse(params); p && p->is_object())
        if (const json::Node* turn = p->find("turnId")) turn_id = json_id(json::to_value(*turn)).value_or("");
      {
        std::lock_guard lock(s->approvals_mutex);
        s->approvals.insert_or_assign(approval->request.approval_id,
                                      PendingRpcApproval{*in.method, std::move(turn_id), *id});
      }
      push_notice(*s, std::move(notice));
      return;
    }
  }
  if (id && s->answer_request) {
    ServerRequest request{*in.method, *in.id, std::string(params)};
    if (auto reply = s->answer_request(request)) {
      auto value = json::parse(reply->value_json);
      if (!value) return;
      // Replies written by the reader never carry "jsonrpc".
      json::Value object = json::Value::object();
      object["id"] = *id;
      object[reply->member] = json::to_value(*value);
      if (auto text = line_of(object)) queue_reader_reply(s, std::move(*text));
      return;
    }
  }
  // A turn's questions end with it, before the session hears of the end.
  if (auto turn = user_questions::ended_turn(*in.method, params)) s->questions.purge_turn(*turn);
  push_notice(*s, std::move(notice));
}

// Handles one line, line feed removed. False when the line ends the
// transport (invalid UTF-8).
bool handle_line(const SharedPtr& s, std::string_view line) {
  if (!line_limit::fits(line, kMaxLineBytes)) return true;
  line = line_limit::text_of(line);
  if (!zark::unicode::is_valid_utf8(line)) return false;
  if (!zark::unicode::is_nonblank(line)) return true;
  auto in = read_incoming(line);
  if (!in) return true;
  std::optional<json::Value> id;
  if (in->id)
    if (auto v = json::parse(*in->id)) id = normalize_rpc_id(json::to_value(*v));
  if (!in->method) {
    if (id) route_response(*s, *id, *in);
    return true;
  }
  route_method(s, *in, id ? &*id : nullptr);
  return true;
}

// The lines of the child's output, as its chunks arrive. An over-long line
// is dropped while it is read: at most the limit plus a carriage return is
// ever held.
class LineAssembler {
 public:
  // False once a line ended the transport (invalid UTF-8).
  bool feed(const SharedPtr& s, std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!discarding_) {
        if (line_.size() + part.size() > line_limit::pending_at_most(kMaxLineBytes)) {
          discarding_ = true;
          std::string().swap(line_);
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (discarding_) {
        discarding_ = false;
      } else {
        const bool open = handle_line(s, line_);
        line_.clear();
        if (line_.capacity() > kLineKeep) std::string().swap(line_);
        if (!open) return false;
      }
    }
    return true;
  }
  // At the end of output a last line without a line feed still counts.
  void last(const SharedPtr& s) {
    if (!discarding_ && !line_.empty()) handle_line(s, line_);
  }

 private:
  std::string line_;
  bool discarding_ = false;
};

// After the child was reaped: what it wrote is in the pipe, and is read up
// to the end of output. Something that escaped its stop may hold the pipe
// open and go on writing: no more than the pipe held is read then, and
// nothing is waited for.
void read_what_is_left(const SharedPtr& s, LineAssembler& lines, std::vector<char>& buffer) {
  error_code ec;
  s->stdout_pipe.non_blocking(true, ec);
  if (ec) return;
  const int capacity = ::fcntl(s->stdout_pipe.native_handle(), F_GETPIPE_SZ);
  const std::size_t budget = capacity > 0 ? static_cast<std::size_t>(capacity) : 65'536;
  std::size_t taken = 0;
  while (taken < budget) {
    const std::size_t n =
        s->stdout_pipe.read_some(asio::buffer(buffer.data(), std::min(buffer.size(), budget - taken)), ec);
    if (ec == asio::error::eof) {
      lines.last(s);
      return;
    }
    if (ec || n == 0) return;  // nothing more there now, or a read error
    taken += n;
    if (!lines.feed(s, std::string_view(buffer.data(), n))) return;
  }
}

// Owns the child's output for its whole life: until the output ends, or
// the child has been reaped and what it left is read.
Awaitable<void> run_reader(SharedPtr s) {
  std::vector<char> buffer(kReadChunk);
  LineAssembler lines;
  for (;;) {
    if (s->child_gone) {
      read_what_is_left(s, lines, buffer);
      break;
    }
    auto [ec, n] = co_await s->stdout_pipe.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::operation_aborted && s->child_gone) continue;
    if (ec || n == 0) {
      // After a read error the partial line is dropped with the error.
      if (ec == asio::error::eof) lines.last(s);
      break;
    }
    if (!lines.feed(s, std::string_view(buffer.data(), n))) break;
  }
  close_transport(*s);
  s->questions.clear();
  end_notices(*s);
}

// The child's end, as its pidfd reports it (or, without one, as a poll
// finds it): its tree is stopped and its output read to the end. The child
// is never reaped here; the stop reaps it once its group is down.
constexpr auto kExitPoll = std::chrono::milliseconds(100);

void poll_exit(const SharedPtr& s) {
  std::weak_ptr<Shared> weak = s;
  s->exit_poll.expires_after(kExitPoll);
  s->exit_poll.async_wait([weak](error_code ec) {
    auto s = weak.lock();
    if (!s || ec || s->stop_asked) return;
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(s->child_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) return poll_exit(s);
    stop_child(*s);
  });
}

void watch_exit(const SharedPtr& s) {
  std::weak_ptr<Shared> weak = s;
  s->exit_watch->async_wait(asio::posix::stream_descriptor::wait_read, [weak](error_code ec) {
    auto s = weak.lock();
    if (!s || ec == asio::error::operation_aborted) return;
    if (ec) return poll_exit(s);
    stop_child(*s);
  });
}

// Reads and throws away the child's error output, what the pipe holds at a
// time, until it ends or fails. Nothing of it is kept, so a chatty runtime
// costs only the reading. The pipe is never let go of earlier: the runtime
// starts with SIGPIPE at its default, and its next line to a closed pipe
// would kill it.
Awaitable<void> drain_stderr(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0) break;
  }
  error_code ignored;
  pipe->close(ignored);
}

Awaitable<void> write_request(SharedPtr s, std::string line, std::shared_ptr<PendingCall> call) {
  call->wrote(co_await write_line(s, std::move(line), false));
}

Awaitable<Reply> run_call(SharedPtr s, std::string method, json::Value params,
                          std::chrono::steady_clock::duration limit) {
  // Cancellation by the caller abandons the call; it must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);

  const std::uint64_t id = s->next_id.fetch_add(1);
  auto call = std::make_shared<PendingCall>(s->strand);
  if (s->closed.load()) co_return AdapterError::Closed;
  if (auto it = s->pending.find(id); it != s->pending.end()) it->second->deliver(AdapterError::Closed);
  s->pending.insert_or_assign(id, call);

  auto line = line_of(rpc_object(s->omit_jsonrpc, json::Value(id), method, std::move(params), std::nullopt));
  Reply outcome = AdapterError::Protocol;
  bool abandoned = false;
  if (line) {
    const auto now = std::chrono::steady_clock::now();
    asio::steady_timer deadline(s->strand, limit < kNever - now ? now + limit : kNever);
    // The write runs on its own: once the reply is known the call stops
    // waiting for it, yet the line is never cut short.
    async_util::spawn_on(s->strand, write_request(s, std::move(*line), call), asio::detached);
    bool timed_out = false;
    for (;;) {
      if (call->reply) {
        outcome = std::move(*call->reply);
        break;
      }
      if (call->written && !*call->written) {
        outcome = call->written->error();
        break;
      }
      if (timed_out) {
        outcome = AdapterError::Timeout;
        break;
      }
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        abandoned = true;
        break;
      }
      auto [order, event_ec, deadline_ec] =
          co_await asio::experimental::make_parallel_group(call->event.async_wait(asio::deferred),
                                                           deadline.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)event_ec;
      timed_out = !deadline_ec;
    }
  }

  if (auto it = s->pending.find(id); it != s->pending.end() && it->second == call) s->pending.erase(it);
  if (abandoned) co_return AdapterError::Timeout;
  if (!outcome && (outcome.error() == AdapterError::Closed || outcome.error() == AdapterError::Timeout))
    close_transport(*s);
  co_return outcome;
}

void shut_down(Shared& s) {
  s.folder_subscription.reset();
  s.exit_poll.cancel();
  if (s.exit_watch) {
    error_code ignored;
    s.exit_watch->close(ignored);
  }
  s.receiver_gone = true;
  s.notices.clear();
  // A forwarding task still waiting learns at once that no notice will come.
  s.notices_ended = true;
  s.notice_event.cancel();
  close_transport(s);
  error_code ignored;
  s.stdin_pipe.close(ignored);
  s.stdout_pipe.close(ignored);
  if (s.stderr_pipe) s.stderr_pipe->close(ignored);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

AdapterResult<AppServerAdapter> AppServerAdapter::attach(asio::io_context& io, ChildPipes pipes,
                                                         TransportOptions options) {
  if (pipes.stdin_fd < 0 || pipes.stdout_fd < 0) {
    close_fd(pipes.stdin_fd);
    close_fd(pipes.stdout_fd);
    close_fd(pipes.stderr_fd);
    return AdapterError::Spawn;
  }
  try {
    auto s = std::make_shared<Shared>(io, std::move(options));
    error_code in_ec, out_ec;
    s->stdin_pipe.assign(pipes.stdin_fd, in_ec);
    if (in_ec) close_fd(pipes.stdin_fd);
    s->stdout_pipe.assign(pipes.stdout_fd, out_ec);
    if (out_ec) close_fd(pipes.stdout_fd);
    if (in_ec || out_ec) {
      close_fd(pipes.stderr_fd);
      return AdapterError::Spawn;
    }
    if (pipes.stderr_fd >= 0) {
      auto err = std::make_shared<asio::posix::stream_descriptor>(s->strand);
      error_code ec;
      err->assign(pipes.stderr_fd, ec);
      if (ec) {
        close_fd(pipes.stderr_fd);
      } else {
        s->stderr_pipe = err;
        async_util::spawn_on(s->strand, drain_stderr(err), asio::detached);
      }
    }
    async_util::spawn_on(s->strand, run_reader(s), asio::detached);
    return AppServerAdapter(std::move(s));
  } catch (...) {
    return AdapterError::Spawn;
  }
}

AppServerAdapter::AppServerAdapter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AppServerAdapter::AppServerAdapter(AppServerAdapter&& other) noexcept = default;

AppServerAdapter& AppServerAdapter::operator=(AppServerAdapter&& other) noexcept {
  if (this != &other) {
    AppServerAdapter discarded(std::move(*this));
    shared_ = std::move(other.shared_);
    child_ = std::move(other.child_);
  }
  return *this;
}

AppServerAdapter::~AppServerAdapter() {
  // The process tree goes first, so that no part of it outlives the adapter;
  // the pipes close only once its stop has had its first look at the tree.
  // A runtime that exits at the end of its input would otherwise leave its
  // children to be found by their tag alone, and one whose folder moved
  // would act on it.
  std::shared_ptr<Child> child = std::move(child_);
  // A folder that moved (whether or not the transport has seen it yet)
  // makes this a kill without a grace.
  const bool moved = shared_ && (shared_->folder_lost.load() ||
                                 (shared_->folder_reached && !shared_->folder_reached()));
  std::function<void()> close_pipes;
  if (shared_) {
    close_pipes = [s = std::move(shared_)]() mutable {
      const Strand strand = s->strand;
      asio::post(strand, [s = std::move(s)] { shut_down(*s); });
    };
  }
  if (!child) {
    if (close_pipes) close_pipes();
    return;
  }
  release_child(*child, std::move(close_pipes), moved);
}

bool AppServerAdapter::is_closed() const { return shared_->closed.load(); }

bool AppServerAdapter::folder_lost() const { return shared_->folder_lost.load(); }

bool AppServerAdapter::folder_in_place() {
  SharedPtr s = shared_;
  if (s->folder_lost.load()) return false;
  if (!s->folder_reached || s->folder_reached()) return true;
  // Marked at once, so that no later line goes out, and killed here: the
  // caller may let the adapter go before the strand gets to it. The
  // transport follows on the strand.
  s->folder_lost.store(true);
  if (child_) release_child(*child_, {}, true);
  asio::post(s->strand, [s] { lose_folder(*s); });
  return false;
}

void AppServerAdapter::bind_child(asio::io_context& io, std::uint32_t pid,
                                  std::function<void(std::function<void()>, bool)> stop,
                                  std::shared_ptr<held_dir::MoveWatch> watch) {
  SharedPtr s = shared_;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // Everything the reader and the calls touch lives on the strand.
  asio::post(s->strand, [&io, s, pid, pidfd, stop = std::move(stop), watch = std::move(watch)]() mutable {
    if (watch) {
      std::weak_ptr<Shared> weak = s;
      s->folder_subscription = watch->subscribe(io, [weak] {
        if (auto held = weak.lock()) asio::post(held->strand, [held] { (void)folder_holds(*held); });
      });
    }
    s->child_pid = pid;
    s->stop_child = std::move(stop);
    // A transport that closed before this ran still stops the child.
    if (s->closed.load()) stop_child(*s);
    if (pidfd >= 0) {
      s->exit_watch = std::make_unique<asio::posix::stream_descriptor>(s->strand);
      error_code ec;
      s->exit_watch->assign(pidfd, ec);
      if (!ec) return watch_exit(s);
      ::close(pidfd);
      s->exit_watch.reset();
    }
    poll_exit(s);
  });
}

const std::filesystem::path& AppServerAdapter::executable_path() const { return shared_->executable; }
bool AppServerAdapter::omits_jsonrpc() const { return shared_->omit_jsonrpc; }
const std::string& AppServerAdapter::bubblewrap_manifest() const { return shared_->bubblewrap_manifest; }
user_questions::PendingQuestions& AppServerAdapter::pending_questions() const { return shared_->questions; }

Awaitable<AdapterResult<void>> AppServerAdapter::write_json(json::Value value) {
  SharedPtr s = shared_;
  auto line = line_of(value);
  if (!line) co_return AdapterError::Protocol;
  co_return co_await async_util::spawn_on(s->strand, write_line(s, std::move(*line), false), asio::use_awaitable);
}

Awaitable<AdapterResult<void>> AppServerAdapter::notify(std::string method, json::Value params) {
  return write_json(rpc_object(shared_->omit_jsonrpc, std::nullopt, method, std::move(params), std::nullopt));
}

Awaitable<AdapterResult<std::string>> AppServerAdapter::call(std::string method, json::Value params) {
  return call_with_timeout(std::move(method), std::move(params), call_limit());
}

Awaitable<AdapterResult<std::string>> AppServerAdapter::call_with_timeout(std::string method, json::Value params,
                                                                          std::chrono::steady_clock::duration limit) {
  SharedPtr s = shared_;
  co_return co_await async_util::spawn_on(s->strand, run_call(s, std::move(method), std::move(params), limit),
                                          asio::use_awaitable);
}

Awaitable<std::optional<RuntimeNotice>> AppServerAdapter::next_notice() {
  SharedPtr s = shared_;
  co_return co_await async_util::spawn_on(s->strand, take_notice(s), asio::use_awaitable);
}

void AppServerAdapter::forget_turn_approvals(std::string_view turn_id) {
  adapter::forget_turn_approvals(*shared_, turn_id);
}

AppServerAdapter::NoticeStream AppServerAdapter::notice_stream() const {
  NoticeStream stream;
  stream.shared_ = shared_;
  return stream;
}

Awaitable<std::optional<RuntimeNotice>> AppServerAdapter::NoticeStream::next() {
  SharedPtr s = shared_;
  co_return co_await async_util::spawn_on(s->strand, take_notice(s), asio::use_awaitable);
}

namespace {

// Takes the entry out and builds its reply on the strand; the line is written
// afterwards, so nothing the reader needs is held across the write.
Awaitable<AdapterResult<void>> resolve_pending(SharedPtr s, std::string approval_id, ApprovalDecision decision) {
  std::optional<json::Value> reply;
  {
    std::lock_guard lock(s->approvals_mutex);
    auto it = s->approvals.find(approval_id);
    if (it == s->approvals.end()) co_return AdapterError::Protocol;
    auto built = it->second.response(decision);
    if (!built) co_return built.error();
    reply = std::move(*built);
    s->approvals.erase(it);
  }
  auto line = line_of(*reply);
  if (!line) co_return AdapterError::Protocol;
  co_return co_await write_line(s, std::move(*line), false);
}

}  // namespace

Awaitable<AdapterResult<void>> AppServerAdapter::approval_resolve(std::string approval_id, ApprovalDecision decision) {
  SharedPtr s = shared_;
  if (s->omit_jsonrpc)
    co_return co_await async_util::spawn_on(s->strand, resolve_pending(s, std::move(approval_id), decision),
                                            asio::use_awaitable);
  auto result = co_await call("approval/resolve", approval_resolve_params(approval_id, decision));
  if (!result) co_return result.error();
  co_return AdapterResult<void>{};
}

}  // namespace adapter

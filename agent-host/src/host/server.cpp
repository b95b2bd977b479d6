#include "server.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "accept_backoff.hpp"
#include "async_util.hpp"
#include "browser_relay.hpp"
#include "child_reaper.hpp"
#include "crash.hpp"
#include "data_dir_lock.hpp"
#include "held_dir.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "process_tree.hpp"
#include "runtime_tags.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"
#include "server_listener.hpp"
#include "session.hpp"
#include "socket_path.hpp"
#include "strand_spawn.hpp"
#include "unique_fd.hpp"
#include "zark/frame_reader.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

namespace server {

std::string_view error_text(ServerError e) {
  switch (e) {
    case ServerError::Bind: return "failed to bind local IPC endpoint";
    case ServerError::Io: return "host I/O failed";
    case ServerError::Store: return "secure store failed";
    case ServerError::DataDirInUse: return "data directory is in use by another host";
    case ServerError::DataDirUnlockable: return "data directory could not be locked";
  }
  return "host I/O failed";
}

std::filesystem::path default_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && zark::unicode::is_valid_utf8(dir))
    return std::filesystem::path(dir) / "mirkel-agent-host.sock";
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("mirkel-agent-host-" + std::to_string(::getpid()) + ".sock");
}

std::filesystem::path default_data_dir() { return secure_store::default_data_dir(); }

namespace {

// A start killed while it placed the control socket leaves its staging
// folder in the data directory. Only a host holding the folder places a
// socket there, so once it is held, what such a folder holds is known to be
// abandoned. The IPC socket's folder is another matter: a host of another
// data directory may be placing its socket there at this moment, so when it
// is this very folder, nothing is removed.
void remove_abandoned_staging(const HostConfig& config, int held) {
  if (held < 0) return;
  const std::filesystem::path socket_folder =
      config.socket.parent_path().empty() ? std::filesystem::path(".") : config.socket.parent_path();
  struct stat data {};
  struct stat sockets {};
  if (::fstat(held, &data) != 0) return;
  if (::stat(socket_folder.c_str(), &sockets) == 0 && sockets.st_dev == data.st_dev && sockets.st_ino == data.st_ino)
    return;
  socket_path::remove_abandoned_staging(held, config.data_dir.c_str());
}

// The line a start says when it leaves a cut journal as it is, naming why;
// empty when it left none. The cut is remembered beside the journal, so
// the first start that can rebuild it does.
std::string salvage_deferred_line(const secure_store::SalvageDeferred& deferred) {
  using Why = secure_store::SalvageDeferred::Why;
  constexpr std::string_view kCut = "mirkel-agent-host: the journal was cut short and is not rebuilt at this start: ";
  constexpr std::string_view kLater = "; it is read as it is until a start can rebuild it";
  const auto kib = [](std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; };
  switch (deferred.why) {
    case Why::None:
      return {};
    case Why::LogHoldsWrites:
      return "mirkel-agent-host: the journal may have been cut short and is not rebuilt at this start: its "
             "write-ahead log holds writes the file lacks; it is looked at again at the next start";
    case Why::LinksRefused:
      return std::string(kCut) +
             "its file system refuses it a second name (a hard link), by which the damaged journal is kept" +
             std::string(kLater);
    case Why::NoRoom:
      return std::string(kCut) + "its disk has no room for the new journal (" + kib(deferred.needed) +
             " needed, " + kib(deferred.free) + " free)" + std::string(kLater);
    case Why::WriteFailed:
      return std::string(kCut) + "the new journal could not be written or put in its place" + std::string(kLater);
    case Why::RecordUnclear:
      return "mirkel-agent-host: the journal may have been cut short and is not rebuilt at this start: the record "
             "of its cut beside it (journal.sqlite.cut, from an earlier release) names no byte, and the page it "
             "names ends in zeros; it is read as it is, and the record is kept";
  }
  return {};
}

}  // namespace

boost::system::result<HostContext, ServerError> build_context(const HostConfig& config, int give_up_fd) {
  // Other local users may not even count the chats: a folder made here is
  // the owner's alone.
  if (secure_store::create_private_directories(config.data_dir)) return ServerError::Io;

  // One host per data directory, decided before a marker, the key or the
  // journal is looked at: a second host changes nothing of the first's.
  switch (data_dir_lock::hold(config.data_dir)) {
    case data_dir_lock::Outcome::Held: break;
    case data_dir_lock::Outcome::InUse: return ServerError::DataDirInUse;
    case data_dir_lock::Outcome::Unlockable: return ServerError::DataDirUnlockable;
    case data_dir_lock::Outcome::Failed: return ServerError::Io;
  }

  // From here on the folder is reached through the descriptor that holds
  // its lock, never by its name again: moved away while the host runs, it
  // takes the host's markers, key reads and journal along.
  const int held = data_dir_lock::held_folder();
  const std::optional<std::filesystem::path> through = held_dir::path_through(held);
  const std::filesystem::path& files = through ? *through : config.data_dir;
  // The lock is this host's, so whichever host recorded runtime tags for
  // this folder has ended: what its runtimes left running is ended before
  // this host serves. Records copied from another folder, whose host may run
  // on, are dropped without a signal.
  if (!runtime_tags::take_over(held)) {
    const std::string tags = (config.data_dir / runtime_tags::kFolder).string();
    std::fprintf(stderr,
                 "mirkel-agent-host: %s is not a folder the host can open (a file or a link stands there, or it "
                 "cannot be read): no runtime starts until it is moved away\n",
                 tags.c_str());
  }
  remove_abandoned_staging(config, held);
  crash::claim(files);

  std::shared_ptr<policy_engine::LoadedPolicy> policy;
  if (config.policy) {
    auto loaded = policy_engine::LoadedPolicy::load_path(*config.policy, give_up_fd);
    // A policy still to come (a FIFO, a pipe) may be waited for, but a
    // signal ends that wait as it ends the wait for the key: the start is
    // refused the same way.
    if (!loaded && loaded.error() == policy_engine::PolicyError::GivenUp) return ServerError::Store;
    policy = std::make_shared<policy_engine::LoadedPolicy>(loaded ? std::move(*loaded)
                                                                  : policy_engine::LoadedPolicy::deny_all_policy());
  } else {
    policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
  }

  std::shared_ptr<secure_store::SecureStore> store;
  {
    // The resolved key lives only for this block; the store keeps its own copy.
    auto key = secure_store::MasterKey::resolve(files, config.wrap_fd, secure_store::process_environment(),
                                                give_up_fd);
    if (!key) return ServerError::Store;
    // The key's proof reads every sealed value when the key is wrong, which
    // on a large journal takes a while: a signal ends it as it ends the
    // wait for the key.
    auto opened = secure_store::SecureStore::open_in_data_dir(files, *key, give_up_fd);
    if (!opened) return ServerError::Store;
    // The user is told once where the damaged journal is kept: it holds
    // whatever the salvage could not read.
    if (const std::string& kept = opened->kept_damaged_journal(); !kept.empty()) {
      const std::string copy = (config.data_dir / kept).string();
      std::fprintf(stderr,
                   "mirkel-agent-host: the journal was cut short; what could be read was moved to a new journal, "
                   "and the damaged journal is kept as %s\n",
                   copy.c_str());
    }
    // A salvage that cannot be made now is said once a start, with why.
    if (const std::string line = salvage_deferred_line(opened->salvage_deferred()); !line.empty())
      std::fprintf(stderr, "%s\n", line.c_str());
    store = std::make_shared<secure_store::SecureStore>(std::move(*opened));
  }

  network_broker::NetworkBroker net;
  net.loopback_allowed = true;
  net.web_search_allowed = false;
  net.network_profile = policy->network_profile;

  HostContext ctx;
  ctx.data_dir = config.data_dir;
  ctx.data_dir_fd = held;
  if (through) ctx.held_data_dir = *through;
  // A runtime resolves the path it is handed on every file it opens, so it
  // is handed the real one (never a link's name, which another folder may
  // take), and is stopped once the folder has moved from it.
  if (auto real = held_dir::real_path(held)) ctx.runtime_root = std::move(*real);
  ctx.folder_watch = held_dir::MoveWatch::open(held, ctx.runtime_root);
  ctx.executable = config.executable;
  ctx.store = std::move(store);
  ctx.policy = std::move(policy);
  ctx.network = std::make_shared<network_broker::NetworkBroker>(std::move(net));
  ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
  ctx.force_mock = config.force_mock;
  return ctx;
}

namespace {

using async_util::kTuple;

}  // namespace

// The frames of one client connection. The loop that owns the connection
// reads them itself, when it is ready for the next one: nothing else reads
// the socket, unread frames wait in it, and a frame that came in part stays
// here until the rest comes, in a buffer as large as what came. Closing the
// socket is this object's alone.
class FrameSource {
 public:
  using Taken = zark::framing::FrameReader::Taken;
  enum class Filled : std::uint8_t { Bytes, Nothing, End };

  explicit FrameSource(local_stream::socket sock) : sock_(std::move(sock)) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);  // for `read_now`; waiting reads wait as ever
  }
  ~FrameSource() {
    boost::system::error_code ec;
    sock_.shutdown(local_stream::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  local_stream::socket& socket() { return sock_; }

  // The next whole frame from the bytes already read. End at the end of the
  // stream, on a read error, or on a length outside 1 to 1,048,576 (checked
  // before anything is allocated). NeedBytes leaves the buffer spent.
  Taken take(std::vector<std::uint8_t>& out) { return frames_.take(out); }

  // What the socket holds now, without waiting (after `take` said NeedBytes).
  Filled read_now() {
    boost::system::error_code ec;
    const std::span<std::uint8_t> space = frames_.space();
    const std::size_t n = sock_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Filled::Nothing;
    return account(ec, n);
  }
  // Waits for bytes (after `take` said NeedBytes). Nothing when the wait was
  // cancelled: no byte is lost then.
  asio::awaitable<Filled> read_wait() {
    const std::span<std::uint8_t> space = frames_.space();
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
    if (ec == asio::error::operation_aborted) co_return Filled::Nothing;
    co_return account(ec, n);
  }

 private:
  Filled account(const boost::system::error_code& ec, std::size_t n) {
    if (ec || n == 0) {
      frames_.end();
      return Filled::End;
    }
    frames_.filled(n);
    return Filled::Bytes;
  }

  local_stream::socket sock_;
  zark::framing::FrameReader frames_;
};

namespace {

// Ends a connection loop's wait when an input arrives. Lives on the loop's
// strand; `fire` is posted there by whoever queues the input.
struct LoopWake {
  explicit LoopWake(const asio::any_io_executor& strand) : event(strand) {}
  // Waited on while no client is read (a detached cloud session).
  asio::steady_timer event;
  // The client socket while the loop waits for its bytes.
  local_stream::socket* reading = nullptr;

  void fire() {
    event.cancel();
    if (reading != nullptr) {
      boost::system::error_code ec;
      reading->cancel(ec);
    }
  }
};

std::function<void()> wake_poster(const asio::any_io_executor& strand, const std::shared_ptr<LoopWake>& wake) {
  return [strand, weak = std::weak_ptr<LoopWake>(wake)] {
    asio::post(strand, [weak] {
      if (auto w = weak.lock()) w->fire();
    });
  };
}

// What one turn of a connection loop takes.
struct Item {
  enum class Kind : std::uint8_t { Frame, Input, ClientEnded } kind = Kind::ClientEnded;
  std::vector<std::uint8_t> frame;
  std::optional<session::Input> input;
};

// A whole frame from what `client` has read; with `look`, from what its
// socket holds now too. None when no whole frame is there yet.
std::optional<Item> poll_frame(FrameSource& client, bool look) {
  Item item{Item::Kind::Frame, {}, std::nullopt};
  for (;;) {
    const auto taken = client.take(item.frame);
    if (taken == FrameSource::Taken::Frame) return item;
    if (taken == FrameSource::Taken::End) return Item{};
    if (!look || client.read_now() == FrameSource::Filled::Nothing) return std::nullopt;
  }
}

// Inputs queued for the session go before the client's next frame, so that
// what the runtime said before a command is handled first; after this many
// in a row the client's frame, when one is there, takes its turn.
constexpr unsigned kInputsBeforeFrame = 4;

// The next frame of `client` (none: no client, a detached cloud session) or
// the next input of the session, waiting for whichever comes first.
// `inputs_in_a_row` counts the inputs taken since the last look at the client.
asio::awaitable<Item> next_item(session::Session& s, FrameSource* client, LoopWake& wake, unsigned& inputs_in_a_row) {
  for (;;) {
    if (client != nullptr && inputs_in_a_row >= kInputsBeforeFrame) {
      inputs_in_a_row = 0;
      if (auto item = poll_frame(*client, true)) co_return std::move(*item);
    }
    if (auto input = s.try_next_input()) {
      ++inputs_in_a_row;
      co_return Item{Item::Kind::Input, {}, std::move(input)};
    }
    inputs_in_a_row = 0;
    if (client != nullptr)
      if (auto item = poll_frame(*client, false)) co_return std::move(*item);
    if (!s.arm_input_waker()) continue;
    if (client != nullptr) {
      wake.reading = &client->socket();
      const auto filled = co_await client->read_wait();
      wake.reading = nullptr;
      s.disarm_input_waker();
      if (filled == FrameSource::Filled::End) co_return Item{};
    } else {
      wake.event.expires_at(asio::steady_timer::time_point::max());
      co_await wake.event.async_wait(kTuple);
      s.disarm_input_waker();
    }
  }
}

// Parses one frame and hands a command to the session; a frame that does
// not parse gets an error reply. False when the session could not write.
asio::awaitable<bool> dispatch(const std::vector<std::uint8_t>& body, session::Session& s) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = zark::ids::parse_json_body(text);
  if (!parsed) {
    auto written = co_await s.write_parse_error(text, parsed.error());
    co_return written.has_value();
  }
  if (auto* cmd = std::get_if<zark::ids::ParsedMessage::Command>(&parsed->value)) {
    auto handled = co_await s.on_command(cmd->header, std::move(cmd->payload));
    co_return handled.has_value();
  }
  co_return true;  // responses and events from the client are ignored
}

// What a local and a cloud session's loop do alike with an input that is not
// a client's frame. False when the session ends.
asio::awaitable<bool> handle_session_input(session::Session& s, session::Input& input) {
  if (auto* n = std::get_if<session::Input::Notice>(&input.value)) co_return co_await s.on_runtime_input(std::move(*n));
  if (auto* tool = std::get_if<session::Input::SubagentTool>(&input.value)) {
    auto handled = co_await s.handle_subagent_request(std::move(tool->request));
    co_return handled.has_value();
  }
  if (auto* report = std::get_if<session::Input::SubagentEvent>(&input.value)) {
    auto handled = co_await s.handle_subagent_event(std::move(report->child_id), std::move(report->event));
    co_return handled.has_value();
  }
  if (auto* op = std::get_if<session::Input::BrowserOp>(&input.value)) {
    auto handled = co_await s.emit_browser_op(std::move(op->request));
    co_return handled.has_value();
  }
  if (auto* capture = std::get_if<session::Input::OutputCapture>(&input.value)) {
    s.capture_output(capture->request);
    co_return true;
  }
  if (std::holds_alternative<session::Input::SourceClosed>(input.value)) co_return false;
  if (std::holds_alternative<session::Input::Tick>(input.value)) {
    auto handled = co_await s.expire_user_questions();
    co_return handled.has_value();
  }
  co_return true;
}

// Handles the session's frames and inputs one at a time until one ends it.
asio::awaitable<void> serve_session(session::Session& s, FrameSource& client, LoopWake& wake) {
  unsigned inputs_in_a_row = 0;
  for (;;) {
    Item item = co_await next_item(s, &client, wake, inputs_in_a_row);
    bool go_on = false;
    if (item.kind == Item::Kind::Frame)
      go_on = co_await dispatch(item.frame, s);
    else if (item.kind == Item::Kind::Input)
      go_on = co_await handle_session_input(s, *item.input);
    if (!go_on) co_return;
  }
}

// Binds and listens at `path`, taking over only a host's socket there (see
// socket_path::bind_listening); the socket is never reachable by another
// user.
boost::system::result<int, ServerError> bind_listener(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ServerError::Io;
  }
  const int fd = socket_path::bind_listening(path, 0600);
  if (fd < 0) return ServerError::Bind;
  return fd;
}

// The one-second tick, the first at once, until the session takes no more.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, std::function<bool(session::Input)> post) {
  for (;;) {
    if (!post(session::Input{session::Input::Tick{}})) co_return;
    timer->expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec) co_return;
  }
}

// The connection's own descriptor for its writer. The accept may have taken
// the last free one: a full table is waited out here as it is at accept, so
// that the client waits for its answer instead of seeing the connection
// dropped. None on any other failure, or when the wait is cancelled.
asio::awaitable<UniqueFd> writer_descriptor(local_stream::socket& stream) {
  for (;;) {
    UniqueFd fd(::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 3));
    if (fd) co_return fd;
    if (!async_util::resources_exhausted(errno) || !co_await async_util::accept_backoff()) co_return UniqueFd();
  }
}

// Runs on the connection's own strand, as do its tick and the session's
// helper tasks. The loop is the socket's only reader; it closes the socket
// after the session has gone.
asio::awaitable<void> handle_connection(asio::io_context& io, local_stream::socket stream, HostContext ctx) {
  UniqueFd write_fd = co_await writer_descriptor(stream);
  if (!write_fd) co_return;
  const auto strand = co_await asio::this_coro::executor;
  FrameSource client(std::move(stream));
  auto wake = std::make_shared<LoopWake>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  session::Session s(io, strand, std::move(ctx), session::make_local_writer(io, write_fd.release()));
  s.set_input_waker(wake_poster(strand, wake));
  async_util::spawn_on(strand, tick(timer, s.poster()), asio::detached);
  co_await serve_session(s, client, *wake);
  timer->cancel();
}

}  // namespace

// ------------------------------------------------------------ cloud sessions

// A connection on its way to a cloud session: its frames (the hello taken,
// any bytes read past it kept), its write half and its hello.
struct CloudConnection {
  std::unique_ptr<FrameSource> frames;
  UniqueFd write_fd;
  std::vector<std::uint8_t> hello;
};

bool valid_cloud_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

// The way into one living cloud session. `open` turns false (under the
// mutex) before the session is dropped, so a hand-over never lands in a
// session that can no longer take it.
struct CloudActorHandle {
  std::mutex mutex;
  bool open = true;
  bool attach_waiting = false;  // at most one reconnect waits for the session
  std::function<bool(session::Input)> post;
};

struct CloudRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CloudActorHandle>> sessions;
};

CloudRegistry& cloud_sessions() {
  static CloudRegistry registry;
  return registry;
}

bool handle_open(CloudActorHandle& h) {
  std::lock_guard lock(h.mutex);
  return h.open;
}

std::string cloud_key_prefix(const std::filesystem::path& data_dir) {
  return zark::unicode::to_utf8_lossy(data_dir.native()) + ":";
}

void remove_entries_of(const CloudActorHandle* handle) {
  auto& r = cloud_sessions();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.sessions, [&](const auto& e) { return e.second.get() == handle; });
}

// Puts a reconnect's write half into the session's empty writer slot.
asio::awaitable<bool> attach_connection(session::Session& s, CloudConnection& c) {
  const int fd = c.write_fd.release();
  co_return co_await s.attach_cloud_writer(fd);
}

// A dispatch is followed by the end of the session when it failed, or when
// the session is left with neither a handshake nor a runtime.
bool keeps_running(bool dispatched, const session::Session& s) {
  return dispatched && (s.handshake_done() || s.has_runtime());
}

// Runs on the session's own strand, as do its tick and the session's helper
// tasks. The loop is its clients' only reader.
asio::awaitable<void> cloud_session_actor(asio::io_context& io, HostContext ctx,
                                          std::shared_ptr<CloudActorHandle> handle,
                                          std::shared_ptr<CloudConnection> first) {
  const auto strand = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto wake = std::make_shared<LoopWake>(strand);
  const int fd = first->write_fd.release();
  session::Session s(io, strand, std::move(ctx), session::make_local_writer(io, fd));
  s.into_cloud();
  s.set_input_waker(wake_poster(strand, wake));
  {
    std::lock_guard lock(handle->mutex);
    handle->post = s.poster();
  }
  // Closes the way in and frees every key on every exit path, before the
  // session (and its runtime) goes.
  struct Held {
    std::shared_ptr<CloudActorHandle> handle;
    std::shared_ptr<asio::steady_timer> timer;
    void release() {
      if (!handle) return;
      {
        std::lock_guard lock(handle->mutex);
        handle->open = false;
        handle->post = nullptr;
      }
      remove_entries_of(handle.get());
      timer->cancel();
      handle.reset();
    }
    ~Held() { release(); }
  } held{handle, timer};

  // The attached client, read by this loop alone.
  std::unique_ptr<FrameSource> client = std::move(first->frames);
  const std::vector<std::uint8_t> first_hello = std::move(first->hello);
  first.reset();
  auto drop_client = [&]() -> asio::awaitable<void> {
    client.reset();
    co_await s.detach_cloud_writer();
  };

  const bool hello_ok = co_await dispatch(first_hello, s);
  bool running = keeps_running(hello_ok, s);
  if (running) async_util::spawn_on(strand, tick(timer, s.poster()), asio::detached);

  unsigned inputs_in_a_row = 0;
  while (running) {
    if (client) {
      const bool attached = co_await s.cloud_writer_attached();
      if (!attached) co_await drop_client();
    }
    Item item = co_await next_item(s, client.get(), *wake, inputs_in_a_row);
    if (item.kind == Item::Kind::ClientEnded) {
      co_await drop_client();
    } else if (item.kind == Item::Kind::Frame) {
      const bool dispatched = co_await dispatch(item.frame, s);
      running = keeps_running(dispatched, s);
    } else if (auto* a = std::get_if<session::Input::Attach>(&item.input->value)) {
      {
        std::lock_guard lock(handle->mutex);
        handle->attach_waiting = false;
      }
      auto c = std::move(a->connection);
      if (client) continue;  // the current client keeps the session; `c` closes
      const bool taken = co_await attach_connection(s, *c);
      if (!taken) continue;
      client = std::move(c->frames);
      const bool dispatched = co_await dispatch(c->hello, s);
      running = keeps_running(dispatched, s);
    } else {
      running = co_await handle_session_input(s, *item.input);
    }
  }
  // The key is free before the client sees its connection close, so a
  // client that reconnects after a "session.close" starts a session anew
  // instead of being refused by the one that is ending.
  held.release();
  client.reset();
}

// Runs on a strand of its own until the connection is handed over or refused.
asio::awaitable<void> handle_cloud_connection(asio::io_context& io, local_stream::socket stream, HostContext ctx) {
  auto conn = std::make_shared<CloudConnection>();
  conn->write_fd = co_await writer_descriptor(stream);
  if (!conn->write_fd.valid()) co_return;
  conn->frames = std::make_unique<FrameSource>(std::move(stream));
  std::vector<std::uint8_t> body;
  for (;;) {
    const auto taken = conn->frames->take(body);
    if (taken == FrameSource::Taken::Frame) break;
    if (taken == FrameSource::Taken::End) co_return;
    const auto filled = co_await conn->frames->read_wait();
    if (filled != FrameSource::Filled::Bytes) co_return;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = zark::ids::parse_json_body(text);
  if (!parsed) co_return;
  auto* cmd = std::get_if<zark::ids::ParsedMessage::Command>(&parsed->value);
  if (cmd == nullptr || !std::holds_alternative<zark::commands::ClientHello>(cmd->payload.value)) co_return;
  const std::string id = cmd->header.session_id;
  if (!valid_cloud_session_id(id)) co_return;
  conn->hello = std::move(body);

  const std::string prefix = cloud_key_prefix(ctx.data_dir);
  const std::string key = prefix + id;
  auto& r = cloud_sessions();
  std::shared_ptr<CloudActorHandle> fresh;
  {
    std::lock_guard lock(r.mutex);
    // Entries of sessions that ended can never lock out a new one.
    std::erase_if(r.sessions, [](const auto& e) { return !handle_open(*e.second); });
    auto it = r.sessions.find(key);
    if (it != r.sessions.end()) {
      auto& h = *it->second;
      std::lock_guard hl(h.mutex);
      if (h.open && !h.attach_waiting && h.post) {
        h.attach_waiting = true;
        h.post(session::Input{session::Input::Attach{std::move(conn)}});
      }
      co_return;  // handed over, or refused by dropping `conn`
    }
    for (const auto& e : r.sessions)
      if (e.first.compare(0, prefix.size(), prefix) == 0) co_return;
    fresh = std::make_shared<CloudActorHandle>();
    r.sessions.emplace(key, fresh);
  }
  async_util::spawn_on_new_strand(io, cloud_session_actor(io, std::move(ctx), std::move(fresh), std::move(conn)),
                                  asio::detached);
}

}  // namespace

namespace {
// At most this many connections are taken from the backlog in one turn of
// the accept loop, so that a flood of connections cannot hold a worker.
constexpr unsigned kAcceptBurst = 64;
}  // namespace

asio::awaitable<ServerError> run_listener(asio::io_context& io, const std::filesystem::path& path, HostContext ctx) {
  auto fd = bind_listener(path);
  if (!fd) co_return fd.error();
  auto executor = co_await asio::this_coro::executor;
  local_stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(local_stream(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return ServerError::Io;
  }
  // Each connection on a strand of its own, whatever executor the acceptor has.
  auto start = [&io, &ctx](local_stream::socket stream) {
    if (browser_relay::is_cloud_desktop())
      async_util::spawn_on_new_strand(io, handle_cloud_connection(io, std::move(stream), ctx), asio::detached);
    else
      async_util::spawn_on_new_strand(io, handle_connection(io, std::move(stream), ctx), asio::detached);
  };
  acceptor.non_blocking(true, ec);
  for (;;) {
    local_stream::socket stream(io);
    co_await acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
        ec == asio::error::connection_aborted)
      continue;
    // Out of descriptors or memory: the connection waits in the backlog
    // until some are freed, and the listener goes on.
    if (async_util::accept_resources_exhausted(ec) && co_await async_util::accept_backoff()) continue;
    if (ec) co_return ServerError::Io;
    start(std::move(stream));
    // A burst of clients is taken in one turn: every completion of an
    // asynchronous accept waits behind all the work its predecessors
    // started, so a client at the back of a 100-deep backlog would wait for
    // 100 such turns. Whatever fails here is met again by the next
    // asynchronous accept, which handles it as above.
    for (unsigned taken = 0; taken < kAcceptBurst; ++taken) {
      local_stream::socket more(io);
      acceptor.accept(more, ec);
      if (ec) break;
      start(std::move(more));
    }
  }
}

namespace {

// Two threads: one may be held by a connection's blocking call (a journal
// commit, a digest) while the other serves everything else.
// Every further idle thread costs each client round trip another wake-up of
// the scheduler, for nothing.
constexpr unsigned kWorkerThreads = 2;

// Start-up, then serving raced against the shutdown signal. Start-up runs
// here at once: a signal meanwhile waits in `signals` for the race and, when
// the start waits for its policy or its key, ends that wait through
// `give_up_fd`, which refuses the start. A signal cancels the listener, whose socket is closed
// before this returns: no connection is accepted while the shutdown stops
// the descendants.
asio::awaitable<std::optional<ServerError>> host_body(asio::io_context& io, HostConfig config,
                                                      asio::signal_set& signals, int give_up_fd) {
  using namespace asio::experimental::awaitable_operators;
  auto ctx = build_context(config, give_up_fd);
  if (!ctx) co_return ctx.error();
  browser_relay::spawn_cloud_listener(io, ctx->data_dir, ctx->relay);
  auto raced = co_await (run_listener(io, config.socket, std::move(*ctx)) || signals.async_wait(kTuple));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::nullopt;
}

// Turns SIGTERM or SIGINT into a readable descriptor for the start-up's
// waits for its policy and its key, which block the start's own strand: the shutdown's
// signal set cannot be heard there until the start is over. A set of its
// own, so that the shutdown's set still keeps the signal; later signals
// trip it too, unread.
class StartSignals {
 public:
  explicit StartSignals(asio::io_context& io) : set_(io), fd_(::eventfd(0, EFD_CLOEXEC)) {
    boost::system::error_code ec;
    set_.add(SIGTERM, ec);
    set_.add(SIGINT, ec);
    if (!fd_) return;
    set_.async_wait(asio::bind_executor(asio::make_strand(io), [fd = fd_.get()](boost::system::error_code e, int) {
      const std::uint64_t one = 1;
      if (!e) (void)::write(fd, &one, sizeof one);
    }));
  }
  // Readable once a signal came; -1 when no descriptor could be had.
  int fd() const { return fd_.get(); }

 private:
  asio::signal_set set_;
  UniqueFd fd_;
};

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code().message();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

int run_host(HostConfig config) {
  const std::filesystem::path data_dir = config.data_dir;

  asio::io_context io;
  asio::signal_set signals(io);
  boost::system::error_code term_ec, int_ec;
  signals.add(SIGTERM, term_ec);
  signals.add(SIGINT, int_ec);
  if (term_ec && int_ec) {
    std::fputs("failed to start runtime: signal handlers could not be installed\n", stderr);
    return 1;
  }
  // Made before any thread runs the loop: the loop hands a signal only to
  // the sets that listen when it reads it, and a start that missed one would
  // read its whole journal, or wait for its key, before the shutdown heard it.
  StartSignals start_signals(io);

  // Orphans of the runtimes' processes come to the host from here on, where
  // their runtime's stop finds them and the host reaps them; before any
  // thread starts, so that each inherits SIGCHLD blocked.
  process_tree::adopt_orphans(io);

  // The pool runs before anything is built, so a failure to start it leaves
  // nothing behind.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  auto stop_workers = [&] {
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
  };
  try {
    workers.reserve(kWorkerThreads);
    for (unsigned i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (...) {
    const std::string reason = exception_text(std::current_exception());
    stop_workers();
    std::fprintf(stderr, "failed to start runtime: %s\n", reason.c_str());
    return 1;
  }

  std::promise<std::optional<ServerError>> decided;
  async_util::spawn_on_new_strand(io, host_body(io, std::move(config), signals, start_signals.fd()),
                                  [&](std::exception_ptr e, std::optional<ServerError> outcome) {
                                    decided.set_value(e ? std::optional<ServerError>(ServerError::Io) : outcome);
                                  });

  const std::optional<ServerError> outcome = decided.get_future().get();
  int status = 0;
  if (outcome) {
    std::fprintf(stderr, "mirkel-agent-host: %.*s\n", static_cast<int>(error_text(*outcome).size()),
                 error_text(*outcome).data());
    status = 1;
  } else {
    // Through the held folder, wherever it is now; by name only on a system
    // that shows no descriptors, where the marker must still name this host.
    const auto through = held_dir::path_through(data_dir_lock::held_folder());
    crash::clear_live(through ? *through : data_dir);
  }
  // Every runtime's tree at once, with one grace, on this thread (no worker):
  // stopping them session by session would add a grace for each. The host
  // adopted every orphan its runtimes left, so this reaches them all.
  process_tree::kill_descendants(static_cast<std::uint32_t>(::getpid()));
  // Dropping the remaining tasks drops their sessions, which hand their
  // runtimes to the reaper; with no worker left it kills and reaps them
  // there, together, on this thread.
  stop_workers();
  return status;
}

}  // namespace server

// The loopback model endpoint: one HTTP/1.1 request per connection, answered
// with an event stream. The accept loop and every connection run as
// coroutines, each on a strand of its own, so that a connection can be
// aborted from any thread by posting to its strand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "accept_backoff.hpp"
#include "connection_slots.hpp"
#include "deadline_io.hpp"
#include "local_provider_net.hpp"
#include "sock_diag.hpp"
#include "strand_spawn.hpp"
#include "zark/unicode.hpp"

namespace local_provider {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Strand = asio::any_io_executor;  // always a strand, from async_util::new_strand
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kTooLarge = "413 Payload Too Large";
constexpr std::size_t kBodyReadStep = 16384;  // the first read of a body at most
constexpr std::size_t kAnswerPiece = 65536;   // bytes of an answer encoded at a time

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

// Where a connection stands as the accept loop sees it: waiting for its
// whole request, which it may lose its place for, or holding one, which it
// never does. Each of the two may only ever come from Waiting.
enum class Stage : std::uint8_t { Waiting, Requested, Displaced };

// One accepted connection. Everything but `finished`, `stage`, `fd` (under
// its mutex) and `accepted_at` is touched only on the connection's strand;
// the last is written before the connection starts and only read after.
struct EndpointConnection {
  EndpointConnection(const asio::any_io_executor& ex, std::weak_ptr<EndpointControl> endpoint)
      : strand(async_util::new_strand(ex)), socket(strand), control(std::move(endpoint)) {}
  Strand strand;
  tcp::socket socket;
  asio::cancellation_signal signal;
  bool done = false;
  std::atomic<bool> finished{false};  // read by the accept loop when pruning
  std::atomic<Stage> stage{Stage::Waiting};
  // Whether the host has read any byte of the peer's: one that has sent
  // none since it connected is held to a shorter silence.
  std::atomic<bool> heard{false};
  Clock::time_point accepted_at;
  // Bytes of the request read so far, for the pace it is owed at.
  std::uint64_t request_bytes = 0;
  std::optional<async_util::ConnectionSlots::Slot> slot;  // freed when the connection ends
  // The endpoint, told when this connection may have a place to give.
  std::weak_ptr<EndpointControl> control;
  // The socket's descriptor, for the accept loop to look at the peer's
  // bytes; -1 once the socket is closed, which happens under the mutex.
  std::mutex fd_mutex;
  int fd = -1;
};

// The running endpoint, shared by the provider and its accept loop. The
// acceptor, the timer and `stopped` are touched only on `strand`.
struct EndpointControl {
  explicit EndpointControl(const asio::any_io_executor& ex)
      : executor(ex), strand(async_util::new_strand(ex)), acceptor(strand), place_timer(strand) {}
  asio::any_io_executor executor;
  Strand strand;
  tcp::acceptor acceptor;
  bool stopped = false;
  std::mutex mutex;  // held only to prune, append or drain
  std::vector<std::shared_ptr<EndpointConnection>> connections;
  async_util::ConnectionSlots slots{kMaxEndpointConnections};
  // The accept loop's wait for a place for a connection it holds; set
  // before it looks for one, so that a change after the look wakes it.
  asio::steady_timer place_timer;
  std::atomic<bool> awaiting_place{false};
};

namespace {

void close_socket(EndpointConnection& c) {
  std::lock_guard lock(c.fd_mutex);
  c.fd = -1;
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

// Wakes the accept loop when it waits for a place: `c` has given its place
// up, or its peer's bytes may have been read, or it holds a request now.
void place_may_have_changed(const EndpointConnection& c) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto control = c.control.lock();
  if (!control || !control->awaiting_place.load()) return;
  asio::post(control->strand, [control] { control->place_timer.cancel(); });
}

// Ends a connection at its next wait and closes it without a response.
void abort_connection(const std::shared_ptr<EndpointConnection>& c) {
  asio::post(c->strand, [c] {
    if (c->done) return;
    c->signal.emit(asio::cancellation_type::terminal);
    close_socket(*c);
  });
}

void abort_all(EndpointControl& control) {
  std::vector<std::shared_ptr<EndpointConnection>> taken;
  {
    std::lock_guard lock(control.mutex);
    taken.swap(control.connections);
  }
  for (const auto& c : taken) abort_connection(c);
}

// ------------------------------------------------------------- peer check

// The owner of one TCP socket, found by its exact address pair through the
// kernel's socket diagnostics: one lookup in the kernel's table of
// connections, whose answer is ready when the request has been sent, so
// nothing here waits. `local` is that socket's own end, `remote` its peer;
// addresses are 4 or 16 bytes as `family` says. None when no such socket is
// owned by anyone (closed, or waiting out TIME_WAIT), or when the kernel
// cannot tell.
enum class Lookup : std::uint8_t { Found, Absent, Unavailable };
struct Owner {
  Lookup lookup = Lookup::Unavailable;
  uid_t uid = 0;
};

Owner tcp_socket_owner(int family, const std::uint8_t* local, std::uint16_t local_port, const std::uint8_t* remote,
                       std::uint16_t remote_port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  inet_diag_sockid& id = request.id;
  id.idiag_sport = htons(local_port);
  id.idiag_dport = htons(remote_port);
  const std::size_t length = family == AF_INET ? 4 : 16;
  std::memcpy(id.idiag_src, local, length);
  std::memcpy(id.idiag_dst, remote, length);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Owner owner;
  const UniqueFd fd = sock_diag::ask(request, 0);
  if (fd.valid()) {
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(h, static_cast<unsigned>(n))) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A socket in TIME_WAIT, or one its owner has closed, has no owner.
        if (m->idiag_state == TCP_TIME_WAIT || m->idiag_inode == 0)
          owner.lookup = Lookup::Absent;
        else
          owner = {Lookup::Found, m->idiag_uid};
      } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Not found, and not a table the kernel lacks (both read ENOENT):
        // told apart by the caller.
        if (e->error == -ENOENT) owner.lookup = Lookup::Absent;
      }
    }
  }
  return owner;
}

// The peer's socket of an accepted IPv4 connection: `peer` is its own end,
// `local` ours. A client on an IPv6 socket reaches an IPv4 listener as a
// v4-mapped peer, so that table is asked too.
Owner peer_owner(const asio::ip::address_v4::bytes_type& peer, std::uint16_t peer_port,
                 const asio::ip::address_v4::bytes_type& local, std::uint16_t local_port) {
  const Owner v4 = tcp_socket_owner(AF_INET, peer.data(), peer_port, local.data(), local_port);
  if (v4.lookup == Lookup::Found) return v4;
  std::array<std::uint8_t, 16> pm{}, lm{};
  pm[10] = pm[11] = lm[10] = lm[11] = 0xff;
  std::copy(peer.begin(), peer.end(), pm.begin() + 12);
  std::copy(local.begin(), local.end(), lm.begin() + 12);
  const Owner v6 = tcp_socket_owner(AF_INET6, pm.data(), peer_port, lm.data(), local_port);
  if (v6.lookup == Lookup::Found) return v6;
  return v4.lookup == Lookup::Unavailable ? v4 : v6;
}

// An address and port as /proc/net/tcp{,6} print them: every 32-bit word of
// the address in host byte order, then the port, in upper-case hex.
std::string proc_net_text(const std::uint8_t* bytes, std::size_t len, std::uint16_t port) {
  std::string out;
  char word[9];
  for (std::size_t i = 0; i + 4 <= len; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(w));
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(port));
  out += word;
  return out;
}

std::optional<std::string> read_proc(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The owner of the live socket whose local and remote ends are the given
// ones. Sockets in TIME_WAIT or already closed by their owner (inode 0) are
// not owned by anyone.
std::optional<uid_t> socket_owner(const char* table, const std::string& local, const std::string& remote) {
  const auto text = read_proc(table);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // column titles
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = line.find(' ');
      fields[count++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (count < 10 || fields[1] != local || fields[2] != remote) continue;
    if (fields[3] == "06" || fields[9] == "0") return std::nullopt;
    uid_t uid = 0;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

// The same from the kernel's whole table of connections, for a kernel without
// socket diagnostics: a read of every connection of the machine, which the
// lookup above spares every other kernel.
bool table_says_host_user(const tcp::endpoint& peer, const tcp::endpoint& local) {
  const uid_t self = ::geteuid();
  if (peer.address().is_v4() && local.address().is_v4()) {
    const auto p = peer.address().to_v4().to_bytes();
    const auto l = local.address().to_v4().to_bytes();
    const std::string p4 = proc_net_text(p.data(), 4, peer.port());
    const std::string l4 = proc_net_text(l.data(), 4, local.port());
    if (socket_owner("/proc/net/tcp", p4, l4) == self) return true;
    // A client on an IPv6 socket reaches an IPv4 listener as a v4-mapped peer.
    std::array<std::uint8_t, 16> pm{}, lm{};
    pm[10] = pm[11] = lm[10] = lm[11] = 0xff;
    std::copy(p.begin(), p.end(), pm.begin() + 12);
    std::copy(l.begin(), l.end(), lm.begin() + 12);
    return socket_owner("/proc/net/tcp6", proc_net_text(pm.data(), 16, peer.port()),
                        proc_net_text(lm.data(), 16, local.port())) == self;
  }
  if (peer.address().is_v6() && local.address().is_v6()) {
    const auto p = peer.address().to_v6().to_bytes();
    const auto l = local.address().to_v6().to_bytes();
    return socket_owner("/proc/net/tcp6", proc_net_text(p.data(), 16, peer.port()),
                        proc_net_text(l.data(), 16, local.port())) == self;
  }
  return false;
}

// The endpoint may spend the desktop's model broker under the host's token,
// so only the host's own user may talk to it: the peer's socket, found by
// its address pair, must belong to the host's effective user. A peer that
// is refused costs one lookup of its own socket, never a read of the whole
// table of connections.
bool peer_is_host_user(const tcp::endpoint& peer, const tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return false;
  const auto p = peer.address().to_v4().to_bytes();
  const auto l = local.address().to_v4().to_bytes();
  const Owner owner = peer_owner(p, peer.port(), l, local.port());
  if (owner.lookup == Lookup::Found) return owner.uid == ::geteuid();
  // Not found: gone already, or a kernel that cannot look sockets up at all,
  // which cannot find the host's own end of the connection either.
  if (owner.lookup == Lookup::Absent &&
      tcp_socket_owner(AF_INET, l.data(), local.port(), p.data(), peer.port()).lookup == Lookup::Found)
    return false;
  return table_says_host_user(peer, local);
}

bool admitted(tcp::socket& s) {
  boost::system::error_code ec;
  const tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint local = s.local_endpoint(ec);
  if (ec) return false;
  const auto a = peer.address();
  const bool loopback = a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6() == asio::ip::address_v6::loopback();
  return loopback && peer_is_host_user(peer, local);
}

// ------------------------------------------------------------- the body

// When the request of `c` falls behind the pace it is owed at: the grace
// after it took its place, and the time its bytes so far pay for.
Clock::time_point pace_due(const EndpointConnection& c) {
  return c.accepted_at + kRequestPaceGrace +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::nanoseconds(c.request_bytes * 1'000'000'000 / kRequestMinPace));
}

// One read of the request of `c`, owed by `deadline` and by its pace;
// `timed_out` when either passes first. Bytes waiting to be read are taken
// whenever the host comes to them: a peer whose bytes are there when its
// pace is due kept it, and only the host was late. The wait is for bytes to
// be readable, so a wait that times out has taken none of them.
awaitable<std::pair<boost::system::error_code, std::size_t>> read_request_some(EndpointConnection& c,
                                                                               asio::mutable_buffer into,
                                                                               Clock::time_point deadline) {
  using Got = std::pair<boost::system::error_code, std::size_t>;
  asio::steady_timer timer(c.strand);
  for (;;) {
    const ssize_t n = ::recv(c.socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.request_bytes += static_cast<std::size_t>(n);
      co_return Got{{}, static_cast<std::size_t>(n)};
    }
    if (n == 0) co_return Got{asio::error::eof, 0};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return Got{last_error(), 0};
    // Nothing waits to be read: past its time, the peer is behind.
    const Clock::time_point by = std::min(deadline, pace_due(c));
    if (Clock::now() >= by) co_return Got{asio::error::timed_out, 0};
    timer.expires_at(by);
    auto raced = co_await (c.socket.async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    if (raced.index() == 0) {
      if (const auto [ec] = std::get<0>(raced); ec) co_return Got{ec, 0};
    }
  }
}

enum class BodyOutcome : std::uint8_t { Ok, Bad, TooLarge };

// The request body: first the bytes that came in with the head, then the
// connection.
class BodyReader {
 public:
  BodyReader(EndpointConnection& c, std::string buffered) : c_(c), buffered_(std::move(buffered)) {}

  // Whether a read failed because the peer sent nothing in time.
  bool stalled() const { return stalled_; }

  awaitable<bool> read_exact(char* dest, std::size_t n) {
    const std::size_t take = std::min(n, buffered_.size() - pos_);
    std::memcpy(dest, buffered_.data() + pos_, take);
    pos_ += take;
    for (std::size_t at = take; at < n;) {
      auto [ec, got] = co_await next_piece(asio::buffer(dest + at, n - at));
      if (ec || got == 0) co_return false;
      at += got;
    }
    co_return true;
  }

  // Appends exactly `n` bytes to `out`. It grows with the bytes that came,
  // at most doubling ahead of them, never with what the head announced.
  awaitable<bool> append_exact(std::string& out, std::size_t n) {
    const std::size_t take = std::min(n, buffered_.size() - pos_);
    out.append(buffered_, pos_, take);
    pos_ += take;
    n -= take;
    while (n > 0) {
      const std::size_t at = out.size();
      const std::size_t room = std::min(n, std::max(at, kBodyReadStep));
      out.resize(at + room);
      auto [ec, got] = co_await next_piece(asio::buffer(out.data() + at, room));
      out.resize(at + (ec ? 0 : got));
      if (ec || got == 0) co_return false;
      n -= got;
    }
    co_return true;
  }

  // One line with its CR LF, at most kChunkLineLimit bytes; none when it is
  // longer or the stream ends or fails first.
  awaitable<std::optional<std::string>> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == buffered_.size() && !co_await refill()) co_return std::nullopt;
      const char c = buffered_[pos_++];
      if (line.size() >= kChunkLineLimit) co_return std::nullopt;
      line += c;
      if (line.size() >= 2 && line.ends_with("\r\n")) co_return line;
    }
  }

 private:
  // Framing lines are read through a buffer rather than a byte per read;
  // what is read past a line stays buffered for the next read.
  awaitable<bool> refill() {
    buffered_.resize(kChunkLineLimit);
    pos_ = 0;
    auto [ec, n] = co_await next_piece(asio::buffer(buffered_));
    buffered_.resize(ec ? 0 : n);
    co_return !ec && n > 0;
  }

  // Every piece of a body is owed within a while of the one before, and
  // the whole at the request's pace.
  awaitable<std::pair<boost::system::error_code, std::size_t>> next_piece(asio::mutable_buffer into) {
    auto got = co_await read_request_some(c_, into, Clock::now() + kRequestPieceWait);
    if (got.first == asio::error::timed_out) stalled_ = true;
    co_return got;
  }

  EndpointConnection& c_;
  std::string buffered_;
  std::size_t pos_ = 0;
  bool stalled_ = false;
};

// A chunk size: optional "+", then hexadecimal digits, below 2^64.
std::optional<std::uint64_t> parse_chunk_size(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

awaitable<BodyOutcome> read_request_body(BodyReader& reader, const RequestFraming& framing, std::string& body) {
  if (framing.kind == RequestFraming::Kind::Length) {
    co_return co_await reader.append_exact(body, framing.length) ? BodyOutcome::Ok : BodyOutcome::Bad;
  }
  for (;;) {
    const auto line = co_await reader.read_line();
    if (!line || *line == "\r\n") co_return BodyOutcome::Bad;
    std::string_view text(*line);
    text.remove_suffix(2);
    const auto size = parse_chunk_size(text.substr(0, text.find(';')));
    if (!size) co_return BodyOutcome::Bad;
    if (*size > kRequestBodyLimit || body.size() + *size > kRequestBodyLimit) co_return BodyOutcome::TooLarge;
    if (*size == 0) break;
    if (!co_await reader.append_exact(body, *size)) co_return BodyOutcome::Bad;
    char crlf[2];
    if (!co_await reader.read_exact(crlf, 2) || crlf[0] != '\r' || crlf[1] != '\n') co_return BodyOutcome::Bad;
  }
  for (;;) {
    const auto line = co_await reader.read_line();
    if (!line) co_return BodyOutcome::Bad;
    if (*line == "\r\n") co_return BodyOutcome::Ok;
    if (std::string_view(*line).find(':') >= line->size() - 2) co_return BodyOutcome::Bad;
  }
}

// ------------------------------------------------------------ answers

awaitable<void> write_http_error(tcp::socket& s, std::string_view status) {
  std::string response = "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await async_util::write_progressing(s, response);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The answer saying `text`, written a piece at a time: its exact length is
// known before a byte of it is encoded, so a long text is never held encoded
// (five copies of up to six bytes a character), and each piece is a short
// step between waits on a thread that also serves the sessions.
awaitable<void> write_sse_response(tcp::socket& s, std::string_view text) {
  SsePreviewStream stream(text);
  std::string piece =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(stream.size()) + "\r\n\r\n";
  // A runtime that stops reading its answer ends it: the slot and the text
  // are not held for a reader that has gone quiet.
  for (;;) {
    if (!co_await async_util::write_progressing(s, piece)) break;
    stream.next(piece, kAnswerPiece);
    if (piece.empty()) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends when anything comes from the runtime after its request: its end of
// stream, a reset or a stray byte. The runtime waits for the answer with its
// side open; one that went away has given the request up.
awaitable<void> runtime_gone(tcp::socket& s) {
  char one;
  co_await s.async_read_some(asio::buffer(&one, 1), kNoThrow);
}

std::optional<std::size_t> header_end_from(std::string_view bytes, std::size_t from) {
  const std::size_t at = bytes.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

awaitable<void> handle_conn(EndpointConnection& c, const LocalKind& kind) {
  tcp::socket& s = c.socket;
  // The whole head is owed by one time; each piece of the body then in
  // turn; and the whole request at its pace.
  const Clock::time_point head_deadline = c.accepted_at + kRequestHeadWait;
  std::string buf(kRequestHeadStep, '\0');
  std::size_t filled = 0;
  std::size_t head_end = 0;
  for (;;) {
    if (filled == buf.size()) {
      if (buf.size() >= kRequestHeadLimit) co_return;
      buf.resize(buf.size() + kRequestHeadStep, '\0');
    }
    auto [ec, n] = co_await read_request_some(c, asio::buffer(buf.data() + filled, buf.size() - filled), head_deadline);
    if (ec || n == 0) co_return;
    // What waited for the accept has been read: the peer's silence is its own.
    if (filled == 0) {
      c.heard.store(true, std::memory_order_release);
      place_may_have_changed(c);
    }
    // Only the bytes that just arrived (and the three before them) can
    // complete the terminator.
    const std::size_t from = filled >= 3 ? filled - 3 : 0;
    filled += n;
    if (auto end = header_end_from(std::string_view(buf.data(), filled), from)) {
      head_end = *end;
      break;
    }
  }
  const std::string_view head(buf.data(), head_end);
  BodyReader reader(c, buf.substr(head_end, filled - head_end));

  if (!zark::unicode::is_valid_utf8(head)) co_return co_await write_http_error(s, kBadRequest);
  std::string_view request_line = head.substr(0, head.find('\n'));
  if (request_line.ends_with('\r')) request_line.remove_suffix(1);
  if (!request_line.starts_with("POST /v1/responses") && !request_line.starts_with("POST /responses")) {
    co_await async_util::write_progressing(s, kNotFound);
    co_return;
  }

  const RequestFraming framing = request_framing(head);
  if (framing.kind == RequestFraming::Kind::TooLarge) co_return co_await write_http_error(s, kTooLarge);
  if (framing.kind == RequestFraming::Kind::BadRequest) co_return co_await write_http_error(s, kBadRequest);
  std::string body;
  const BodyOutcome outcome = co_await read_request_body(reader, framing, body);
  // A peer that stopped sending is given nothing more: it reads nothing.
  if (reader.stalled()) co_return;
  switch (outcome) {
    case BodyOutcome::Ok:
      break;
    case BodyOutcome::TooLarge:
      co_return co_await write_http_error(s, kTooLarge);
    case BodyOutcome::Bad:
      co_return co_await write_http_error(s, kBadRequest);
  }
  // From here on the connection keeps its place; one that lost it in the
  // meantime is being ended.
  Stage waiting = Stage::Waiting;
  if (!c.stage.compare_exchange_strong(waiting, Stage::Requested, std::memory_order_acq_rel)) co_return;
  place_may_have_changed(c);

  if (std::holds_alternative<Preview>(kind)) {
    co_await write_sse_response(s, kPreviewText);
  } else if (const Chat* chat = std::get_if<Chat>(&kind)) {
    // The exchange ends with the runtime's connection: nobody would read its
    // answer, and the chat server's connection would stay open until the
    // chat server closes it.
    auto raced =
        co_await (proxy_chat_to_responses(chat->model, chat->address, std::move(body)) || runtime_gone(s));
    if (raced.index() != 0) co_return;
    const std::optional<std::string>& text = std::get<0>(raced);
    co_await write_sse_response(s, text ? std::string_view(*text) : kNotRunningText);
  } else if (const Broker* broker = std::get_if<Broker>(&kind)) {
    co_await forward_to_broker(broker->broker, std::move(body), s);
  }
}

awaitable<void> serve(std::shared_ptr<EndpointConnection> c, LocalKind kind) {
  try {
    co_await handle_conn(*c, kind);
  } catch (const std::exception&) {
    // Cancelled by cancel_requests, or out of memory: close without more.
  }
  close_socket(*c);
  c->slot.reset();
  c->done = true;
  c->finished.store(true, std::memory_order_release);
  place_may_have_changed(*c);
}

void prune(EndpointControl& control) {
  std::erase_if(control.connections, [](const std::shared_ptr<EndpointConnection>& x) {
    return x->finished.load(std::memory_order_acquire);
  });
}

// Places held by connections that cancel_requests took out of the list:
// they are being ended, and their places come free.
std::size_t places_held_unlisted(const EndpointControl& control,
                                 const std::vector<std::shared_ptr<EndpointConnection>>& listed) {
  const auto live = static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [](const auto& x) {
    return !x->finished.load(std::memory_order_acquire);
  }));
  const std::size_t held = control.slots.held();
  return held > live ? held - live : 0;
}

// Whether a place may come free without a request being served: a
// connection owes its request, or is giving its place up.
bool place_may_come(EndpointControl& control) {
  std::lock_guard lock(control.mutex);
  return places_held_unlisted(control, control.connections) > 0 ||
         std::any_of(control.connections.begin(), control.connections.end(), [](const auto& x) {
           return !x->finished.load(std::memory_order_acquire) &&
                  x->stage.load(std::memory_order_acquire) != Stage::Requested;
         });
}

// How long the peer of a connection has sent nothing, as the kernel saw its
// bytes arrive, so that a connection that waited to be accepted has been
// silent since it connected whenever it was accepted; and how long that
// silence may last before the connection gives its place up. None while
// bytes wait to be read (the peer is ahead of the host, not silent), once
// the socket is closed, or when the kernel cannot tell.
struct Silence {
  std::chrono::milliseconds length;
  std::chrono::milliseconds allowed;
};
std::optional<Silence> peer_silence(EndpointConnection& c) {
  std::lock_guard lock(c.fd_mutex);
  if (c.fd < 0) return std::nullopt;
  int unread = 0;
  if (::ioctl(c.fd, FIONREAD, &unread) != 0 || unread > 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    return std::nullopt;
  // Nothing read and nothing waiting: nothing has arrived.
  const bool sent_nothing = !c.heard.load(std::memory_order_acquire);
  return Silence{std::chrono::milliseconds(info.tcpi_last_data_recv),
                 sent_nothing ? std::chrono::milliseconds(kSilentSinceConnect) : std::chrono::milliseconds(kOwedSilence)};
}

// What a connection held by the accept loop gets while every slot is held.
struct Place {
  enum class Kind : std::uint8_t { Taken, Wait, Refused };
  Kind kind;
  std::optional<async_util::ConnectionSlots::Slot> slot;  // Taken
  Clock::time_point look_again{};                          // Wait
};

// A slot, or the place of the connection whose peer has owed its request
// in silence the longest, at least what its silence is allowed (kOwedSilence,
// or kSilentSinceConnect for one that never sent a byte): a connection whose bytes
// are arriving keeps its place, whatever it still owes, as long as they keep
// the request's pace (one that falls behind gives it up by itself). Otherwise when to
// look again: when the quietest owing peer will have been silent long
// enough, or (time_point::max) once a place is given up; the poke of
// place_may_have_changed comes first when anything changes. Refused when
// every place holds a request. At most as many places are being given up
// at once as there are slots: live connections stay below twice the bound.
Place find_place(EndpointControl& control) {
  if (auto slot = control.slots.take()) return {Place::Kind::Taken, std::move(slot)};
  std::vector<std::shared_ptr<EndpointConnection>> held;
  {
    std::lock_guard lock(control.mutex);
    prune(control);
    held = control.connections;
  }
  const Clock::time_point now = Clock::now();
  Place wait{Place::Kind::Wait, std::nullopt, Clock::time_point::max()};
  std::size_t leaving = places_held_unlisted(control, held);
  bool owing = false;
  std::shared_ptr<EndpointConnection> quietest;
  std::chrono::milliseconds longest{};
  for (const auto& x : held) {
    if (x->finished.load(std::memory_order_acquire)) continue;
    const Stage stage = x->stage.load(std::memory_order_acquire);
    if (stage == Stage::Displaced) ++leaving;
    if (stage != Stage::Waiting) continue;
    owing = true;
    const auto silence = peer_silence(*x);
    if (!silence) {
      wait.look_again = std::min(wait.look_again, now + kSilentSinceConnect);
    } else if (silence->length < silence->allowed) {
      wait.look_again = std::min(wait.look_again, now + (silence->allowed - silence->length));
    } else if (!quietest || silence->length > longest) {
      quietest = x;
      longest = silence->length;
    }
  }
  if (!owing && leaving == 0) return {Place::Kind::Refused, std::nullopt};
  if (!quietest || leaving >= control.slots.limit()) return wait;
  Stage waiting = Stage::Waiting;
  // Its request came whole meanwhile: look again at once.
  if (!quietest->stage.compare_exchange_strong(waiting, Stage::Displaced, std::memory_order_acq_rel))
    return {Place::Kind::Wait, std::nullopt, now};
  abort_connection(quietest);
  return {Place::Kind::Taken, control.slots.take_over()};
}

// A place for `c` in its slot, which the loop holds meanwhile: the
// connections behind it wait in the listener's queue, where they cost
// nothing. None when it is refused or the endpoint stops.
awaitable<void> wait_for_place(EndpointControl& control, EndpointConnection& c) {
  for (;;) {
    control.awaiting_place.store(true);
    // Pairs with the fence of place_may_have_changed: either the change is
    // seen here, or its poke comes after the wait below has begun.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Place place = find_place(control);
    if (place.kind == Place::Kind::Taken) {
      c.slot = std::move(place.slot);
      break;
    }
    if (place.kind == Place::Kind::Refused) break;
    control.place_timer.expires_at(place.look_again);
    co_await control.place_timer.async_wait(kNoThrow);
    if (control.stopped) break;
  }
  control.awaiting_place.store(false);
}

awaitable<void> accept_loop(std::shared_ptr<EndpointControl> control, LocalKind kind) {
  try {
    while (!control->stopped) {
      auto c = std::make_shared<EndpointConnection>(control->executor, control);
      auto [ec] = co_await control->acceptor.async_accept(c->socket, kNoThrow);
      if (control->stopped) break;
      if (ec) {
        // Out of descriptors or memory: waited out, the endpoint stays.
        if (async_util::accept_resources_exhausted(ec) && co_await async_util::accept_backoff()) continue;
        break;
      }
      ::fcntl(c->socket.native_handle(), F_SETFD, FD_CLOEXEC);
      c->fd = c->socket.native_handle();
      // A connection from anyone but the host's own user is closed at once,
      // and so is one past the bound when every slot holds a request. A
      // refused peer costs a lookup only when it could have a place.
      c->slot = control->slots.take();
      const bool allowed = (c->slot || place_may_come(*control)) && admitted(c->socket);
      if (allowed && !c->slot) co_await wait_for_place(*control, *c);
      if (!allowed || !c->slot) {
        close_socket(*c);
        c->slot.reset();
        continue;
      }
      // What it owes is owed from when it has a place.
      c->accepted_at = Clock::now();
      // Spawned and recorded under one lock, so that cancel_requests finds
      // every connection that has begun to work, and never emits on a slot
      // that is still being connected.
      std::lock_guard lock(control->mutex);
      prune(*control);
      async_util::spawn_on(c->strand, serve(c, kind), asio::bind_cancellation_slot(c->signal.slot(), asio::detached));
      control->connections.push_back(std::move(c));
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  control->acceptor.close(ignored);
}

}  // namespace

// ------------------------------------------------------------ framing

std::optional<std::size_t> find_header_end(std::string_view bytes) { return header_end_from(bytes, 0); }

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

RequestFraming request_framing(std::string_view head) {
  constexpr RequestFraming kBad{RequestFraming::Kind::BadRequest, 0};
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool first = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(first, false) || line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kBad;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (equals_ascii_nocase(name, "content-length")) {
      const auto n = parse_decimal(zark::unicode::trim(value));
      if (!n || (length && *length != *n)) return kBad;
      length = n;
    } else if (equals_ascii_nocase(name, "transfer-encoding")) {
      if (value.find(',') != std::string_view::npos) return kBad;
      if (!equals_ascii_nocase(zark::unicode::trim(value), "chunked")) return kBad;
      chunked = true;
    }
  }
  if (chunked) return length ? kBad : RequestFraming{RequestFraming::Kind::Chunked, 0};
  if (length.value_or(0) > kRequestBodyLimit) return {RequestFraming::Kind::TooLarge, 0};
  return {RequestFraming::Kind::Length, length.value_or(0)};
}

// ------------------------------------------------------------ provider

LocalModelInfo model_info(const LocalKind& kind) {
  LocalModelInfo info;
  if (const Broker* b = std::get_if<Broker>(&kind)) {
    info.kind = LocalModelInfo::Kind::Broker;
    info.model = b->broker.model;
  } else if (const Chat* c = std::get_if<Chat>(&kind)) {
    info.kind = LocalModelInfo::Kind::Chat;
    info.model = c->model;
    info.vendor = c->vendor;
  }
  return info;
}

LocalProvider::LocalProvider(LocalKind kind, std::uint16_t port, std::shared_ptr<EndpointControl> control)
    : kind_(std::move(kind)), port_(port), control_(std::move(control)) {}

LocalProvider::LocalProvider(LocalProvider&& other) noexcept
    : kind_(std::move(other.kind_)), port_(other.port_), control_(std::move(other.control_)) {}

LocalProvider& LocalProvider::operator=(LocalProvider&& other) noexcept {
  if (this != &other) {
    stop();
    kind_ = std::move(other.kind_);
    port_ = other.port_;
    control_ = std::move(other.control_);
  }
  return *this;
}

LocalProvider::~LocalProvider() { stop(); }

void LocalProvider::cancel_requests() const {
  if (control_) abort_all(*control_);
}

void LocalProvider::stop() {
  if (!control_) return;
  abort_all(*control_);
  // On the accept strand, so that no connection accepted in the meantime
  // is left running: once the acceptor is closed nothing is appended.
  asio::post(control_->strand, [control = control_] {
    control->stopped = true;
    boost::system::error_code ignored;
    control->acceptor.close(ignored);
    control->place_timer.cancel();
    abort_all(*control);
  });
  control_.reset();
}

// ------------------------------------------------------------ starting

awaitable<boost::system::result<LocalProvider>> start_with_kind(LocalKind kind) {
  // Strands of their own for the endpoint, also when started from a strand.
  const asio::any_io_executor ex = async_util::pool_executor(co_await asio::this_coro::executor);
  auto control = std::make_shared<EndpointControl>(ex);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return last_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const auto ec = last_error();
    ::close(fd);
    co_return ec;
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  boost::system::error_code ec;
  control->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }

  const Strand strand = control->strand;
  async_util::spawn_on(strand, accept_loop(control, kind), asio::detached);
  LocalProvider provider(std::move(kind), port, std::move(control));
  try {
    // The loop starts on its strand before this turn comes, so it is
    // waiting for connections when the provider is handed out.
    co_await asio::post(strand, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return make_error_code(boost::system::errc::operation_canceled);
  }
  co_return std::move(provider);
}

awaitable<boost::system::result<LocalProvider>> start_loopback_responses(std::filesystem::path home,
                                                                         ChoiceInputs choice,
                                                                         ProviderConfigInputs config) {
  auto kind = co_await resolve_local_kind(std::move(choice));
  if (!kind) co_return kind.error();
  auto provider = co_await start_with_kind(std::move(*kind));
  if (!provider) co_return provider.error();
  // A failed write drops the provider, which stops the endpoint.
  if (auto written = write_isolated_provider_config(home, provider->port(), config); !written)
    co_return written.error();
  co_return std::move(*provider);
}

}  // namespace local_provider

// The write half of a session's client behind its asynchronous mutex. Shared
// by the session's writers and the browser-operation forwarding, which writes
// its event on the locked write half itself. Include only from .cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "async_util.hpp"

namespace session {

class ClientWriter {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  ClientWriter(boost::asio::any_io_executor ex, std::unique_ptr<Socket> sock, bool cloud)
      : mutex_(ex), sock_(std::move(sock)), cloud_(cloud) {
    if (sock_) make_non_blocking(*sock_);
  }

  // Local: false when the write failed. Cloud: always true; a failed write
  // detaches the client and later frames are dropped until a reattach.
  boost::asio::awaitable<bool> write(const std::vector<std::uint8_t>& frame) {
    auto guard = co_await mutex_.lock();
    if (!sock_) co_return cloud_;
    // A frame that the socket takes at once is written without waiting for
    // the reactor; only the rest of a longer one is.
    boost::system::error_code ec;
    std::size_t n = sock_->write_some(boost::asio::buffer(frame), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec.clear();
      n = 0;
    }
    if (!ec && n < frame.size()) {
      auto [rest_ec, rest] = co_await boost::asio::async_write(
          *sock_, boost::asio::buffer(frame.data() + n, frame.size() - n), async_util::kTuple);
      ec = rest_ec;
      n += rest;
    }
    if (!ec && n == frame.size()) co_return true;
    if (!cloud_) co_return false;
    close_locked();
    co_return true;
  }

  // Cloud slot: fills an empty slot; a slot that still holds a writer keeps
  // it and the new one is closed.
  boost::asio::awaitable<bool> attach(std::unique_ptr<Socket> sock) {
    auto guard = co_await mutex_.lock();
    if (!cloud_ || sock_) {
      boost::system::error_code ec;
      sock->close(ec);
      co_return false;
    }
    sock_ = std::move(sock);
    make_non_blocking(*sock_);
    co_return true;
  }
  boost::asio::awaitable<void> detach() {
    auto guard = co_await mutex_.lock();
    close_locked();
  }
  // A local client whose session was taken over: the write under way, which
  // a client that reads nothing would hold for ever, fails now, and so does
  // every later one, so that the loop reaches its end and stops the
  // runtime. The socket object stays, closed, for a writer that holds it.
  // On the session's strand. A cloud client is kept: its session lives on.
  void abandon() {
    if (cloud_ || !sock_) return;
    boost::system::error_code ec;
    sock_->close(ec);
  }
  void make_cloud() { cloud_ = true; }
  bool cloud() const { return cloud_; }
  boost::asio::awaitable<bool> attached() {
    auto guard = co_await mutex_.lock();
    co_return sock_ != nullptr;
  }

  // For writers that hold `mutex()` themselves: the write half (none while a
  // cloud client is detached), and the cloud client's detachment.
  async_util::AsyncMutex& mutex() { return mutex_; }
  Socket* socket_locked() { return sock_.get(); }
  void close_locked() {
    if (!sock_) return;
    boost::system::error_code ec;
    sock_->close(ec);
    sock_.reset();
  }

 private:
  // Only the immediate writes above see it; asynchronous writes wait as before.
  static void make_non_blocking(Socket& sock) {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
  }

  async_util::AsyncMutex mutex_;
  std::unique_ptr<Socket> sock_;
  bool cloud_;
};

}  // namespace session

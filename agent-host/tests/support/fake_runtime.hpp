// An in-process stand-in for the runtime child: the adapter gets one end of
// two pipes, and a thread of the test answers each line the adapter writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "adapter.hpp"

namespace fake_runtime {

class IoPool {
 public:
  IoPool() : guard_(boost::asio::make_work_guard(io)) {
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoPool() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!io.stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(adapter::Awaitable<T> task) {
    return run_on(io.get_executor(), std::move(task));
  }
  // On `ex`: a session's operations run on the session's strand.
  template <class T, class Executor>
  T run_on(const Executor& ex, adapter::Awaitable<T> task) {
    auto done = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    return done.get();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// `answer` gets each parsed line the adapter wrote and returns the lines to
// write back (none: stay silent).
class Runtime {
 public:
  using Answer = std::function<std::vector<std::string>(const nlohmann::json&)>;

  Runtime(IoPool& pool, Answer answer, adapter::TransportOptions options = {}) : answer_(std::move(answer)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    read_fd_ = in[0];
    write_fd_ = out[1];
    auto attached = adapter::AppServerAdapter::attach(pool.io, {in[1], out[0], -1}, std::move(options));
    if (!attached) std::abort();
    adapter.emplace(std::move(*attached));
    thread_ = std::thread([this] { serve(); });
  }
  ~Runtime() {
    adapter.reset();  // closes the adapter's end of stdin; the server sees the end
    thread_.join();
    ::close(read_fd_);
    close_output();
  }

  // Writes one line as the runtime.
  void send(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    std::string text = line + "\n";
    if (write_fd_ >= 0 && ::write(write_fd_, text.data(), text.size()) < 0) std::abort();
  }
  void close_output() {
    std::lock_guard lock(write_mutex_);
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // Every line the adapter wrote so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until at least `count` lines were written; false after 5 s.
  bool wait_lines(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= count; });
  }

  std::optional<adapter::AppServerAdapter> adapter;

 private:
  void serve() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        cv_.notify_all();
        if (answer_)
          for (const std::string& reply : answer_(nlohmann::json::parse(line))) send(reply);
      }
    }
  }

  Answer answer_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace fake_runtime

#include "held_dir.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "unique_fd.hpp"

namespace held_dir {

namespace asio = boost::asio;

namespace {

bool same_folder(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::optional<std::filesystem::path> path_through(int fd) {
  if (fd < 0) return std::nullopt;
  std::filesystem::path through = fd_link(fd);
  struct stat held {};
  struct stat seen {};
  if (::fstat(fd, &held) != 0 || ::stat(through.c_str(), &seen) != 0 || !same_folder(held, seen)) return std::nullopt;
  return through;
}

Reach reach(const std::filesystem::path& path, int fd) {
  if (fd < 0) return Reach::Unknown;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return Reach::Unknown;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR ? Reach::Moved : Reach::Unknown;
  return same_folder(held, named) ? Reach::Reached : Reach::Moved;
}

bool still_named(const std::filesystem::path& path, int fd) {
  if (fd < 0) return false;
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && same_folder(held, named);
}

std::optional<std::filesystem::path> real_path(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = fd_link(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // A full buffer may be a cut path.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A deleted folder shows its last path with a suffix; that path and any
  // other relative form name nothing the folder can be reached by.
  std::filesystem::path path(target);
  if (!path.is_absolute() || !still_named(path, fd)) return std::nullopt;
  return path;
}

// ---------------------------------------------------------------- the watch

struct MoveWatch::State {
  std::mutex mutex;
  UniqueFd inotify;
  std::unique_ptr<asio::posix::stream_descriptor> reader;  // once started
  std::map<std::uint64_t, std::function<void()>> subscribers;
  std::uint64_t next_id = 0;
  // The path's looks: on the reader's strand, while anyone subscribes.
  int fd = -1;
  std::filesystem::path path;
  std::unique_ptr<asio::steady_timer> ticker;
  bool ticking = false;  // under `mutex`
  bool closed = false;   // under `mutex`
};

namespace {

using StatePtr = std::shared_ptr<MoveWatch::State>;

// Every subscriber once, outside the lock: a subscriber may drop its own
// subscription meanwhile.
void tell_subscribers(MoveWatch::State& state) {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, moved] : state.subscribers) told.push_back(moved);
  }
  for (const auto& moved : told) moved();
}

void read_events(const StatePtr& state) {
  state->reader->async_wait(asio::posix::stream_descriptor::wait_read, [state](boost::system::error_code ec) {
    if (ec) return;  // closed with the watch
    alignas(inotify_event) char buffer[4096];
    bool moved = false;
    bool gone = false;
    for (;;) {
      const ssize_t n = ::read(state->reader->native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) moved = true;
        if (event->mask & IN_IGNORED) gone = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (moved) tell_subscribers(*state);
    // Once the kernel dropped the watch (the folder deleted, its file system
    // unmounted) nothing more will come.
    if (!gone) read_events(state);
  });
}

// Often enough that a move is noticed well within a second; a look is two
// stat calls.
constexpr auto kLookEvery = std::chrono::milliseconds(200);

// Looks at the path while anyone subscribes; a subscription made after the
// looks stopped starts them again.
void look_later(const StatePtr& state) {
  state->ticker->expires_after(kLookEvery);
  state->ticker->async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed || state->subscribers.empty()) {
        state->ticking = false;
        return;
      }
    }
    if (reach(state->path, state->fd) == Reach::Moved) tell_subscribers(*state);
    look_later(state);
  });
}

}  // namespace

std::shared_ptr<MoveWatch> MoveWatch::open(int fd, std::filesystem::path path) {
  if (fd < 0) return nullptr;
  auto state = std::make_shared<State>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return nullptr;
  // Through the descriptor, so that the watch lands on the held folder
  // itself, whatever bears its name now.
  const std::string link = fd_link(fd);
  if (::inotify_add_watch(state->inotify.get(), link.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR) < 0)
    return nullptr;
  state->fd = fd;
  state->path = std::move(path);
  return std::shared_ptr<MoveWatch>(new MoveWatch(std::move(state)));
}

MoveWatch::MoveWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

MoveWatch::~MoveWatch() {
  std::lock_guard lock(state_->mutex);
  state_->subscribers.clear();
  state_->closed = true;
  if (!state_->reader) return;
  // Closed on its strand, where its waits run; their handlers hold the
  // state until then.
  asio::post(state_->reader->get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->reader->close(ignored);
    if (state->ticker) state->ticker->cancel();
  });
}

MoveWatch::Subscription MoveWatch::subscribe(asio::io_context& io, std::function<void()> moved) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->subscribers.emplace(id, std::move(moved));
    if (!state_->reader) {
      auto reader = std::make_unique<asio::posix::stream_descriptor>(asio::make_strand(io));
      boost::system::error_code ec;
      reader->assign(state_->inotify.get(), ec);
      if (!ec) {
        state_->inotify.release();  // the reader owns it now
        state_->reader = std::move(reader);
        state_->ticker = std::make_unique<asio::steady_timer>(state_->reader->get_executor());
        asio::post(state_->reader->get_executor(), [state = state_] { read_events(state); });
      }
    }
    if (state_->reader && !state_->path.empty() && !state_->ticking) {
      state_->ticking = true;
      asio::post(state_->reader->get_executor(), [state = state_] { look_later(state); });
    }
  }
  class Unsubscribe {
   public:
    Unsubscribe(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Unsubscribe(const Unsubscribe&) = delete;
    Unsubscribe& operator=(const Unsubscribe&) = delete;
    ~Unsubscribe() {
      if (auto s = state_.lock()) {
        std::lock_guard lock(s->mutex);
        s->subscribers.erase(id_);
      }
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
  };
  return std::make_shared<Unsubscribe>(state_, id);
}

}  // namespace held_dir

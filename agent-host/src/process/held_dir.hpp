// A folder held open by its descriptor, reached whatever it is called now.
// The host keeps its data directory this way: moved away (renamed, a link
// re-pointed), the folder takes the host's files with it, and the folder
// that now bears the old name is never touched.
//
// Another process can only be handed a path, which it resolves again on
// every file it opens: it is handed the folder's real path, and told to stop
// once that path no longer reaches the folder (see `MoveWatch`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace held_dir {

// A path that resolves through `fd` itself ("/proc/self/fd/N"), for code
// that takes paths; none when the system does not show the descriptor
// there (no /proc), or it is not a folder.
std::optional<std::filesystem::path> path_through(int fd);

// Whether `path` still names the folder open on `fd`: a path handed to
// another process must be the folder the host holds, not whatever now
// bears its name.
bool still_named(const std::filesystem::path& path, int fd);

// What a look at `path` tells of the folder open on `fd`: Moved only when
// the path no longer reaches it (nothing there, a component that is no
// folder, or another folder). A look that fails otherwise (no permission
// for a moment, no memory, an interrupted call) tells nothing: Unknown.
enum class Reach : std::uint8_t { Reached, Moved, Unknown };
Reach reach(const std::filesystem::path& path, int fd);

// The real path of the folder open on `fd` now: absolute, through no link,
// and naming that folder when it was looked at; none when the system does
// not show it, or the folder has no path any more (deleted).
std::optional<std::filesystem::path> real_path(int fd);

// Tells its subscribers when the folder open on a descriptor was moved (or
// deleted, which the system reports only once the folder is no longer held
// open). The system reports neither the move of a folder above it nor the
// deletion of a folder still held, so while anyone subscribes the watch also
// looks at the folder's path a few times a second, and tells them once it no
// longer reaches the folder. What a report means to each path is for the
// subscriber to check (`reach`).
class MoveWatch {
 public:
  // Watches the folder open on `fd`, which must stay open, and `path`, by
  // which it is reached (none: the system's reports alone); none when the
  // system gives no such watch.
  static std::shared_ptr<MoveWatch> open(int fd, std::filesystem::path path = {});
  ~MoveWatch();
  MoveWatch(const MoveWatch&) = delete;
  MoveWatch& operator=(const MoveWatch&) = delete;

  // `moved` runs, on a strand of the watch's own, each time the folder is
  // reported moved or deleted, until the returned handle is dropped. The
  // first subscription starts the watch on `io`, which every later one
  // must share.
  using Subscription = std::shared_ptr<void>;
  Subscription subscribe(boost::asio::io_context& io, std::function<void()> moved);

  struct State;

 private:
  explicit MoveWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace held_dir

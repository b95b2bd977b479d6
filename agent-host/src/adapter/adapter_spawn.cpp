// Starting the runtime child, its handshake, and putting it down again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "adapter_stamp.hpp"
#include "child_limits.hpp"
#include "env_allowlist.hpp"
#include "held_dir.hpp"
#include "local_provider_net.hpp"
#include "plugin_broker.hpp"
#include "child_reaper.hpp"
#include "process_tree.hpp"
#include "strand_spawn.hpp"
#include "unique_fd.hpp"

namespace adapter {

namespace asio = boost::asio;
namespace json = zark::json;
namespace fs = std::filesystem;

// The child process and what must live exactly as long as it. Releasing it
// hands the process tree to the reaper (when that was not done yet), which
// stops it, reaps the child and only then lets the local model provider go.
// The owner and the transport's strand may both stop it: the record of the
// child is taken under a lock.
struct AppServerAdapter::Child {
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { hand_over({}); }

  // Whether the stop has had its first look at the tree, and who waits for
  // it; shared with the stop, which may outlive the child's record.
  struct FirstLook {
    std::mutex mutex;
    bool taken = false;
    std::vector<std::function<void()>> waiting;

    void take() {
      std::vector<std::function<void()>> told;
      {
        std::lock_guard lock(mutex);
        taken = true;
        told.swap(waiting);
      }
      for (auto& then : told) then();
    }
  };

  // Hands the tree to the reaper once; `done` runs once the child is reaped,
  // or at once when the tree was handed over before. `at_once` kills the
  // tree without a grace, and hurries a stop with one that is under way.
  void hand_over(std::function<void()> done, bool at_once = false) {
    std::optional<std::uint32_t> group;
    std::optional<std::uint32_t> hurry;
    std::shared_ptr<FirstLook> look;
    {
      std::lock_guard lock(mutex);
      group = std::exchange(process_group, std::nullopt);
      if (group) {
        stopping = *group;
      } else if (at_once && stopping && !hurried && io != nullptr) {
        // Whoever waits for the look from now on waits for the kill: the
        // grace's first look may have let earlier waiters close the pipes,
        // but nobody later.
        hurry = stopping;
        first_look = std::make_shared<FirstLook>();
      }
      if (at_once) hurried = true;
      look = first_look;
    }
    if (hurry) process_tree::hurry_stop(*io, *hurry, [look] { look->take(); });
    if (!group || io == nullptr) {
      // Nothing to stop, now or ever: nothing to look at.
      if (!hurry && (group || !stopping)) look->take();
      if (done) done();
      return;
    }
    // The stop holds the provider, which the runtime may still be using,
    // until the child is reaped.
    process_tree::StopOptions options;
    options.at_once = at_once;
    options.looked = [look] { look->take(); };
    process_tree::stop_tree(
        *io, *group, [provider = provider, done = std::move(done)] {
          if (done) done();
        },
        std::move(options));
  }

  // Runs `then` once the stop has looked at the tree; at once when it has,
  // or when there is no child to stop.
  void after_first_look(std::function<void()> then) {
    std::shared_ptr<FirstLook> look;
    {
      std::lock_guard lock(mutex);
      look = first_look;
    }
    {
      std::lock_guard lock(look->mutex);
      if (!look->taken) {
        look->waiting.push_back(std::move(then));
        return;
      }
    }
    then();
  }

  // Stops the child's descendants while the child is still this adapter's;
  // `done` runs after, or at once when the tree was handed over. Asked
  // under the lock, so that the stop reaches the reaper before any stop of
  // the whole tree does, and ends when that one reaps the child: a scan is
  // never made of an id that may have been given to another process.
  void stop_descendants(std::function<void()> done) {
    std::unique_lock lock(mutex);
    if (!process_group || io == nullptr) {
      lock.unlock();
      if (done) done();
      return;
    }
    process_tree::stop_descendants(*io, *process_group, std::move(done));
  }

  std::optional<std::uint32_t> group() const {
    std::lock_guard lock(mutex);
    return process_group;
  }

  asio::io_context* io = nullptr;
  fs::path executable;
  std::shared_ptr<local_provider::LocalProvider> provider;
  std::shared_ptr<FirstLook> first_look = std::make_shared<FirstLook>();

 private:
  friend Awaitable<AdapterResult<AppServerAdapter>> spawn_with_args(
      asio::io_context&, fs::path, std::vector<std::string>, std::optional<local_provider::LocalProvider>, fs::path,
      fs::path, bool, std::optional<VerifiedFile>, std::chrono::steady_clock::duration, std::optional<FolderGuard>);
  mutable std::mutex mutex;
  // The child's id, which also names its process group; none once handed over.
  std::optional<std::uint32_t> process_group;
  // The id handed over, and whether its stop was asked to kill at once.
  std::optional<std::uint32_t> stopping;
  bool hurried = false;
};

void AppServerAdapter::release_child(Child& child, std::function<void()> after_first_look, bool at_once) {
  child.hand_over({}, at_once);
  if (after_first_look) child.after_first_look(std::move(after_first_look));
}

json::Value initialize_params() {
  json::Value params = json::Value::object();
  params["capabilities"] = {{"experimentalApi", false}};
  params["clientInfo"] = {{"name", "mirkel-agent-host"}, {"title", "Mirkel Desktop"}, {"version", "0.1.0"}};
  return params;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are both above the standard streams, so
// that placing the child's ends on 0, 1 and 2 never overwrites another end.
bool make_pipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  close_fd(fds[0]);
  close_fd(fds[1]);
  return false;
}

struct Pipes {
  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() {
    for (auto& p : fds) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

struct Started {
  pid_t pid = -1;
  ChildPipes pipes;
};

// Where the child finds the program it runs: the host opens the file once
// (a pinned runtime's is the descriptor that was hashed) and the child runs
// that descriptor, so a name swapped meanwhile for another file never
// matters. dup2 leaves this copy open across the exec, as a script's
// interpreter needs it (it opens /proc/self/fd/3); any other program runs
// from a close-on-exec copy of it instead, and keeps nothing.
constexpr int kProgramFd = 3;
constexpr int kProgramCopyFd = 4;
constexpr const char* kProgramPath = "/proc/self/fd/3";
constexpr const char* kProgramCopyPath = "/proc/self/fd/4";

enum class Launch {
  Descriptor,  // the child runs the program's descriptor
  Wrapped,     // the host's image lowers the open-file limit, then runs it
  Path,        // no /proc to name a descriptor by: an unverified program by its path
};

// The child's ends of three pipes on 0, 1 and 2, its working directory, the
// program's descriptor where `how` needs it and every other descriptor
// closed, an empty signal mask, every signal back to its default, and a
// process group of its own.
bool prepare(SpawnSetup& setup, const int (&child_end)[3], const fs::path& workspace, int program, Launch how,
             bool script) {
  bool ok = true;
  for (int stream = 0; stream < 3; ++stream)
    ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, child_end[stream], stream) == 0;
  ok = ok && posix_spawn_file_actions_addchdir_np(&setup.actions, workspace.c_str()) == 0;
  if (how == Launch::Path) {
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&setup.actions, kProgramFd) == 0;
  } else {
    ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, program, kProgramFd) == 0;
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&setup.actions, kProgramFd + 1) == 0;
    if (how == Launch::Descriptor && !script) {
      ok = ok && posix_spawn_file_actions_addopen(&setup.actions, kProgramCopyFd, kProgramPath,
                                                  O_PATH | O_CLOEXEC, 0) == 0;
      ok = ok && posix_spawn_file_actions_addclose(&setup.actions, kProgramFd) == 0;
    }
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ok = ok && posix_spawnattr_setsigmask(&setup.attr, &empty) == 0;
  ok = ok && posix_spawnattr_setsigdefault(&setup.attr, &all) == 0;
  ok = ok && posix_spawnattr_setpgroup(&setup.attr, 0) == 0;
  ok = ok && posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETPGROUP) == 0;
  return ok;
}

// One posix_spawn of the program open on `program` (or, without /proc and
// with nothing verified, of `target` by its path): see `prepare`.
AdapterResult<Started> start_process(const fs::path& target, const fs::path& argv0,
                                     const std::vector<std::string>& args, const fs::path& home,
                                     const fs::path& workspace, const VerifiedFile* verified) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env_allowlist::child_environment(home)) env_text.push_back(name + "=" + value);
  if (auto token = plugin_broker::token()) env_text.push_back("MIRKEL_TASK_APPS_TOKEN=" + *token);
  // Every process the runtime starts inherits it: orphans that left its
  // group and session are still known as this runtime's.
  const std::string tag = process_tree::new_tag();
  env_text.push_back(std::string(process_tree::kTagVariable) + "=" + tag);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string argv0_text = argv0.native();
  std::vector<std::string> args_text = args;
  std::vector<char*> argv{argv0_text.data()};
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The program's own descriptor, above the standard streams that the
  // child's pipes take.
  UniqueFd opened;
  if (!verified) {
    opened.reset(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return AdapterError::Spawn;
  }
  const UniqueFd program(::fcntl(verified ? verified->fd.get() : opened.get(), F_DUPFD_CLOEXEC, kProgramFd));
  if (!program) return AdapterError::Spawn;
  opened.reset();
  const bool script = child_limits::is_script(program.get());

  Pipes pipes;
  for (auto& p : pipes.fds)
    if (!make_pipe(p)) return AdapterError::Spawn;
  // Child ends: stdin reads, stdout and stderr write.
  const int child_end[3] = {pipes.fds[0][0], pipes.fds[1][1], pipes.fds[2][1]};

  // The last look before the start: the verified file rewritten since it was
  // hashed is not started.
  if (verified) {
    struct stat st;
    if (::fstat(program.get(), &st) != 0) return AdapterError::Spawn;
    if (stamp_of(st) != verified->stamp) return AdapterError::Integrity;
  }

  pid_t pid = -1;
  const auto launch = [&](Launch how) -> int {
    SpawnSetup setup;
    if (!prepare(setup, child_end, workspace, program.get(), how, script)) return EINVAL;
    switch (how) {
      case Launch::Descriptor:
        return ::posix_spawn(&pid, script ? kProgramPath : kProgramCopyPath, &setup.actions, &setup.attr,
                             argv.data(), envp.data());
      case Launch::Wrapped: {
        std::vector<std::string> whole{argv0_text};
        whole.insert(whole.end(), args_text.begin(), args_text.end());
        auto wrapped =
            child_limits::wrap(child_limits::open_files_to_restore(), ::getpid(), kProgramFd, whole);
        std::vector<char*> wrapped_argv;
        for (auto& a : wrapped.argv) wrapped_argv.push_back(a.data());
        wrapped_argv.push_back(nullptr);
        return ::posix_spawn(&pid, wrapped.program.c_str(), &setup.actions, &setup.attr, wrapped_argv.data(),
                             envp.data());
      }
      case Launch::Path:
        return ::posix_spawn(&pid, target.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    }
    return EINVAL;
  };
  // The host's raised open-file limit stays the host's, and the child ends
  // with the host: it gets back the limit the host found, and asks for its
  // parent-death signal, through the host's own image, which becomes the
  // child's program in place. A program that cannot run is still refused
  // here rather than by a child that ends at once.
  const auto spawn = [&]() -> pid_t {
    int failed = ENOENT;
    if (child_limits::exec_mode_served() && ::faccessat(program.get(), "", X_OK, AT_EMPTY_PATH) == 0)
      failed = launch(Launch::Wrapped);
    // Without /proc neither the host's image nor a descriptor can be named:
    // the child then keeps the host's limit, bound to nothing, rather than
    // not starting; only a program nobody verified is started by its path.
    if (failed == ENOENT) failed = launch(Launch::Descriptor);
    if (failed == ENOENT && !verified) failed = launch(Launch::Path);
    return failed == 0 ? pid : -1;
  };
  const pid_t started_pid = process_tree::start_child(spawn, tag);
  if (started_pid <= 0) return AdapterError::Spawn;

  Started started;
  started.pid = pid;
  started.pipes.stdin_fd = std::exchange(pipes.fds[0][1], -1);
  started.pipes.stdout_fd = std::exchange(pipes.fds[1][0], -1);
  started.pipes.stderr_fd = std::exchange(pipes.fds[2][0], -1);
  return started;
}

// A started provider, or none: co_spawn needs a result it can default-construct.
Awaitable<std::optional<local_provider::LocalProvider>> start_provider(fs::path home,
                                                                      local_provider::ChoiceInputs choice,
                                                                      local_provider::ProviderConfigInputs config) {
  auto provider = co_await local_provider::start_loopback_responses(std::move(home), std::move(choice),
                                                                     std::move(config));
  if (!provider) co_return std::nullopt;
  co_return std::move(*provider);
}

bool make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec;
}

}  // namespace

Awaitable<AdapterResult<AppServerAdapter>> spawn_with_args(asio::io_context& io, fs::path executable,
                                                           std::vector<std::string> args,
                                                           std::optional<local_provider::LocalProvider> provider,
                                                           fs::path home, fs::path workspace, bool omit_jsonrpc,
                                                           std::optional<VerifiedFile> verified,
                                                           std::chrono::steady_clock::duration handshake_limit,
                                                           std::optional<FolderGuard> guard) {
  if (!env_allowlist::command_line_is_clean(args)) co_return AdapterError::Spawn;
  for (const std::string& arg : args)
    if (arg == "exec") co_return AdapterError::Spawn;
  std::error_code ec;
  fs::path canonical = fs::canonical(executable, ec);
  if (ec) co_return AdapterError::Spawn;
  // The child changes into its workspace before exec, so a relative path
  // must be made absolute against the host's own directory first.
  fs::path target = fs::absolute(executable, ec);
  if (ec) co_return AdapterError::Spawn;

  // The last look at the folder before the child is handed its name; from
  // here on the transport looks before every line.
  if (guard && !held_dir::still_named(guard->root, guard->fd)) co_return AdapterError::Spawn;
  auto started = start_process(target, executable, args, home, workspace, verified ? &*verified : nullptr);
  if (!started) co_return started.error();

  auto child = std::make_shared<AppServerAdapter::Child>();
  child->io = &io;
  child->process_group = static_cast<std::uint32_t>(started->pid);  // before anyone else sees it
  child->executable = canonical;
  if (provider) child->provider = std::make_shared<local_provider::LocalProvider>(std::move(*provider));

  // From here every early return releases `child`, which stops the tree.
  // The restricted sandbox modes check the sandbox tool against the embedded
  // manifest, and the thread parameters name the runtime's own executable.
  TransportOptions options{omit_jsonrpc, {}, std::move(canonical), std::string(embedded_bwrap_manifest()), {}};
  std::shared_ptr<held_dir::MoveWatch> watch;
  if (guard) {
    // Only a path that no longer reaches the folder stops the runtime; a
    // look that fails for a moment tells nothing, and the next one decides.
    options.folder_reached = [root = guard->root, fd = guard->fd] {
      return held_dir::reach(root, fd) != held_dir::Reach::Moved;
    };
    watch = guard->watch;
  }
  auto attached = AppServerAdapter::attach(io, started->pipes, std::move(options));
  if (!attached) co_return attached.error();
  AppServerAdapter adapter = std::move(*attached);
  std::weak_ptr<AppServerAdapter::Child> weak_child = child;
  adapter.child_ = std::move(child);
  adapter.bind_child(io, static_cast<std::uint32_t>(started->pid),
                     [weak_child](std::function<void()> reaped, bool at_once) {
                       if (auto c = weak_child.lock())
                         c->hand_over(std::move(reaped), at_once);
                       else if (reaped)
                         reaped();
                     },
                     std::move(watch));

  auto shaken = co_await adapter.handshake(handshake_limit);
  if (!shaken) co_return shaken.error();
  co_return std::move(adapter);
}

Awaitable<AdapterResult<AppServerAdapter>> AppServerAdapter::spawn_pinned(asio::io_context& io, fs::path executable,
                                                                          fs::path home, fs::path workspace,
                                                                          SpawnOptions options) {
  const json::Value* manifest = options.manifest;
  if (manifest == nullptr) manifest = &manifest_json();
  std::string_view compiled = compiled_pinned_sha256();
  if (options.compiled_sha256) compiled = *options.compiled_sha256;
  auto verified = verify_pinned_file(executable, *manifest, compiled);
  if (!verified) co_return verified.error();

  // The folders are made by the names the runtime will be handed, so only
  // while those names still lead into the guarded folder.
  const auto& guard = options.guard;
  if (guard && !held_dir::still_named(guard->root, guard->fd)) co_return AdapterError::Spawn;
  if (!make_dirs(home) || !make_dirs(workspace)) co_return AdapterError::Spawn;

  // The model choice races its probes against their deadlines: on a strand
  // of its own, not on whatever strand the caller may be on. The endpoint
  // then runs beside it, a strand per connection.
  auto provider = co_await async_util::spawn_on_new_strand(
      io, start_provider(home, std::move(options.choice), std::move(options.config)), asio::use_awaitable);
  if (!provider) co_return AdapterError::Spawn;

  co_return co_await spawn_with_args(io, std::move(executable), pinned_stdio_args(), std::move(*provider),
                                     std::move(home), std::move(workspace), true, std::move(*verified),
                                     options.handshake_limit, std::move(options.guard));
}

Awaitable<AdapterResult<AppServerAdapter>> AppServerAdapter::spawn_mock(asio::io_context& io, fs::path executable,
                                                                        fs::path home,
                                                                        std::chrono::steady_clock::duration handshake_limit,
                                                                        std::optional<FolderGuard> guard) {
  if (guard && !held_dir::still_named(guard->root, guard->fd)) co_return AdapterError::Spawn;
  if (!make_dirs(home)) co_return AdapterError::Spawn;
  fs::path workspace = home;
  std::vector<std::string> args{"--mock-app-server"};
  co_return co_await spawn_with_args(io, std::move(executable), std::move(args), std::nullopt, std::move(home),
                                     std::move(workspace), false, std::nullopt, handshake_limit, std::move(guard));
}

Awaitable<AdapterResult<void>> AppServerAdapter::handshake(std::chrono::steady_clock::duration limit) {
  auto initialized = co_await call_with_timeout("initialize", initialize_params(), limit);
  if (!initialized) co_return initialized.error();
  auto notified = co_await notify("initialized", json::Value::object());
  if (!notified) co_return notified.error();
  co_return AdapterResult<void>{};
}

namespace {

// Waits until `start` calls the callback it is given, from whatever thread:
// the caller resumes on its own executor.
Awaitable<void> until_called(std::function<void(std::function<void()>)> start) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&start](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared] {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, std::move(*shared));
        });
      },
      asio::use_awaitable);
}

}  // namespace

// The starts are named before they are awaited: g++ 12 destroys a temporary
// with a destructor twice when it sits in a co_await expression.
Awaitable<void> AppServerAdapter::kill_descendants() const {
  if (!child_ || !child_->group()) co_return;
  std::function<void(std::function<void()>)> start = [child = child_](std::function<void()> done) {
    child->stop_descendants(std::move(done));
  };
  co_await until_called(std::move(start));
}

Awaitable<void> AppServerAdapter::kill_tree() {
  if (!child_ || !child_->group()) co_return;
  std::function<void(std::function<void()>)> start = [child = child_](std::function<void()> done) {
    child->hand_over(std::move(done));
  };
  co_await until_called(std::move(start));
}

std::optional<std::uint32_t> AppServerAdapter::process_group() const {
  if (!child_) return std::nullopt;
  return child_->group();
}

std::optional<fs::path> AppServerAdapter::executable() const {
  if (!child_) return std::nullopt;
  return child_->executable;
}

std::optional<local_provider::LocalModelInfo> AppServerAdapter::local_model_info() const {
  if (!child_ || !child_->provider) return std::nullopt;
  return child_->provider->model_info();
}

void AppServerAdapter::cancel_model_requests() const {
  if (child_ && child_->provider) child_->provider->cancel_requests();
}

}  // namespace adapter

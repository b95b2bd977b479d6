#include "recovery_history.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "change_history.hpp"
#include "recovery.hpp"
#include "restore_files.hpp"
#include "zark/ids.hpp"

namespace {

using recovery_history::FileAccess;

TEST(FileAccess, SidesExcludeEachOtherWithoutWaiting) {
  auto lock = FileAccess::create();
  {
    auto r1 = lock->try_read();
    auto r2 = lock->try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock->try_write());
    r1.reset();
    EXPECT_FALSE(lock->try_write());
  }
  {
    auto w = lock->try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock->try_read());
    EXPECT_FALSE(lock->try_write());
    w->release();
    w->release();  // a second release changes nothing
    EXPECT_TRUE(lock->try_read());
  }
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, ReadGuardDroppedOnAnotherThreadFreesTheWriteSide) {
  auto lock = FileAccess::create();
  auto guard = lock->try_read();
  ASSERT_TRUE(guard);
  std::thread worker([g = std::move(*guard)]() mutable { g.release(); });
  guard.reset();  // the moved-from guard holds nothing
  worker.join();
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, MovedGuardsReleaseOnce) {
  auto lock = FileAccess::create();
  auto w = lock->try_write();
  ASSERT_TRUE(w);
  FileAccess::WriteGuard moved = std::move(*w);
  w.reset();
  EXPECT_FALSE(lock->try_read());
  {
    FileAccess::WriteGuard sink = std::move(moved);
  }
  auto r = lock->try_read();
  ASSERT_TRUE(r);
  std::thread([g = std::move(*r)] {}).join();  // destroyed on the other thread
  EXPECT_TRUE(lock->try_write());
}

TEST(FileAccess, OneLockPerProcess) {
  auto a = recovery_history::file_access();
  auto b = recovery_history::file_access();
  EXPECT_EQ(a, b);
  auto r = a->try_read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(b->try_write());
}

}  // namespace

// ------------------------------------------------------------ operations

namespace secure_store {
// Readable records in failure messages.
void PrintTo(const RecoveryChange& r, std::ostream* os) {
  *os << "{" << r.id << " " << recovery_state_text(r.state) << " rev " << r.revision
      << (r.retained ? " retained" : "") << "}";
}
}  // namespace secure_store

namespace {

namespace fs = std::filesystem;
using change_history::ChangeData;
using recovery_guard::FileTarget;
using recovery_guard::Fingerprint;
using recovery_guard::PostimagePlan;
using recovery_guard::PreparedFileChanges;
using recovery_guard::PreparedTarget;
using recovery_history::Reason;
using recovery_history::RestoreStep;
using secure_store::RecoveryChange;
using secure_store::RecoveryState;
using Json = nlohmann::json;
using Request = zark::commands::RecoveryManage;

fs::path make_temp_dir(const fs::path& parent, const char* tag) {
  std::string tmpl = (parent / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> content_of(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

unsigned mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }

// A regular file at the name itself; a link to one does not count.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder whose entries cannot be added, removed or renamed while this
// lives: by its mode for an ordinary user, by the immutable flag for root,
// whom modes do not stop. Empty when neither can be had here.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      struct stat st {};
      if (::stat(dir_.c_str(), &st) != 0 || ::chmod(dir_.c_str(), 0555) != 0) return;
      mode_ = st.st_mode & 07777;
      on_ = true;
      return;
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      on_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() { lift(); }

  explicit operator bool() const { return on_; }
  void lift() {
    if (!std::exchange(on_, false)) return;
    if (::geteuid() != 0) {
      (void)::chmod(dir_.c_str(), mode_);
      return;
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }

  // Whether a folder in `parent` can be made read-only here, and then really
  // refuses a new entry.
  static bool available(const fs::path& parent) {
    const fs::path probe = parent / "read-only-probe";
    std::error_code ec;
    fs::create_directories(probe, ec);
    bool refused = false;
    {
      ReadOnlyFolder frozen(probe);
      if (frozen) {
        const int fd = ::open((probe / "x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        refused = fd < 0;
        if (fd >= 0) ::close(fd);
      }
    }
    fs::remove_all(probe, ec);
    return refused;
  }

 private:
  fs::path dir_;
  mode_t mode_ = 0700;
  bool on_ = false;
};

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A record that no change of the tests touches, with `slots` slot entries.
std::string unrelated_metadata(std::size_t slots, const fs::path& slot_dir) {
  ChangeData d;
  Fingerprint fp;
  fp.parent = "/nonexistent-parent";
  fp.parent_identity = {1, 1};
  d.prepared.targets.push_back(PreparedTarget{"/nonexistent-parent/f", "f", fp, std::nullopt, std::nullopt});
  for (std::size_t i = 0; i < slots; ++i) {
    const std::string base = ".unrelated-" + std::to_string(i);
    d.slots.push_back(restore_files::RestoreSlot{slot_dir / (base + ".tmp"), slot_dir / (base + ".saved"),
                                                 slot_dir / (base + ".conflict"), {1, 1}});
  }
  return d.encode().value_or("");
}

// Real files, a real journal and real recovery copies: changes are prepared,
// authorized, made on disk and confirmed as a turn would.
class RecoveryOps : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir(fs::temp_directory_path(), "recovery-ops");
    ASSERT_FALSE(base_.empty());
    data_ = base_ / "data";
    work_ = base_ / "work";
    fs::create_directories(data_);
    fs::create_directories(work_);
    auto key = secure_store::MasterKey::from_hex(std::string(64, '5'));
    ASSERT_TRUE(key.has_value());
    journal_ = base_ / "journal" / "journal.sqlite";
    auto opened = secure_store::SecureStore::open(journal_, *key);
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    for (const char* thread : {"t", "other"}) ASSERT_TRUE(store_->insert_thread(thread, std::nullopt, std::nullopt));
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // One target of a change: its new content, or none to delete it.
  struct Edit {
    fs::path path;
    std::optional<std::string> after;
    std::optional<unsigned> mode_after = std::nullopt;
  };

  std::string change(const std::vector<Edit>& edits, const std::string& thread = "t") {
    std::vector<FileTarget> targets;
    for (const Edit& e : edits) {
      PostimagePlan plan;
      if (e.after)
        plan.value = PostimagePlan::Content{*e.after};
      else
        plan.value = PostimagePlan::Delete{};
      targets.push_back(FileTarget{e.path.native(), e.path.filename().native(), "update", plan});
    }
    auto prepared = PreparedFileChanges::prepare(data_, targets, work_, false);
    EXPECT_TRUE(prepared.has_value());
    if (!prepared) return {};
    auto id = change_history::authorize(*store_, *prepared, thread, "u", std::string("item"));
    EXPECT_TRUE(id);
    std::vector<std::string> paths;
    for (const Edit& e : edits) {
      if (e.after)
        put(e.path, *e.after);
      else
        fs::remove(e.path);
      if (e.mode_after) fs::permissions(e.path, static_cast<fs::perms>(*e.mode_after));
      paths.push_back(e.path.native());
    }
    change_history::confirm(*store_, thread, "u", std::string("item"), paths);
    return id.value_or("");
  }

  std::vector<RecoveryChange> rows() const {
    auto listed = store_->list_recovery_changes();
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<RecoveryChange>{};
  }
  RecoveryChange row(std::string_view id) const {
    for (RecoveryChange& r : rows())
      if (r.id == id) return std::move(r);
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  ChangeData data(std::string_view id) const {
    const RecoveryChange r = row(id);
    auto d = ChangeData::decode(std::string_view(reinterpret_cast<const char*>(r.metadata.data()), r.metadata.size()));
    EXPECT_TRUE(d);
    return d ? *d : ChangeData{};
  }
  std::uint64_t revision(std::string_view id) const { return row(id).revision; }

  Json call(Request r) {
    const zark::json::Value v = recovery_history::handle(*store_, data_, data_, std::move(r));
    return Json::parse(v.dump());
  }
  Request op(std::string operation, std::string id = {}, std::string thread = "t") {
    Request r;
    r.operation = std::move(operation);
    r.thread_id = std::move(thread);
    if (!id.empty()) {
      r.revision = revision(id);
      r.id = std::move(id);
    }
    return r;
  }
  Json restore(const std::string& id, std::vector<std::string> roots = {}) {
    Request r = op("restore", id);
    r.backup_roots = std::move(roots);
    return call(std::move(r));
  }
  Json read(const std::string& id, std::uint64_t index, std::string source, std::uint64_t chunk = 0) {
    Request r = op("read", id);
    r.file_index = index;
    r.source = std::move(source);
    r.chunk = chunk;
    return call(std::move(r));
  }
  Json copied(const std::string& id, std::uint64_t index, std::string source, std::string sha) {
    Request r = op("copied", id);
    r.file_index = index;
    r.source = std::move(source);
    r.sha256 = std::move(sha);
    return call(std::move(r));
  }
  // The restore directly, with a hook between its steps.
  recovery_history::Outcome<std::string> restore_with(const std::string& id,
                                                      const recovery_history::RestoreHook& hook) {
    auto loaded = recovery_history::load(rows());
    EXPECT_TRUE(loaded);
    return recovery_history::restore(*store_, data_, data_, *loaded, op("restore", id), hook);
  }

  static Json refused(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }
  static Json ok() { return Json{{"ok", true}}; }

  fs::path saved_dir() const { return data_ / "recovery-saved"; }
  fs::path slot_file(const std::string& undo, int index, std::string_view ext) const {
    return saved_dir() / (".mirkel-restore-" + undo + "-" + std::to_string(index) + std::string(ext));
  }

  // Objects that someone else may put where a target is.
  enum class Object { Regular, Oversize, HardLink, Symlink, Directory };
  struct Swapped {
    fs::path at;
    Object kind;
    ino_t inode = 0;
    std::string bytes;  // the content, the link text, or the content of the file inside
  };
  // Moves whatever is at `target` out of the way, into a folder of the test's
  // own where it stays whole, and puts a new object of `kind` there.
  Swapped swap_in(const fs::path& target, Object kind) {
    const fs::path keep = base_ / "keep";
    fs::create_directories(keep);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) fs::rename(target, keep / ("moved-" + std::to_string(kept_++)));
    Swapped s{target, kind, 0, {}};
    switch (kind) {
      case Object::Regular:
        s.bytes = "swapped in at the last moment\n";
        put(target, s.bytes);
        break;
      case Object::Oversize:
        put(target, "");
        fs::resize_file(target, recovery::kMaxFileBytes + 1);
        break;
      case Object::HardLink: {
        s.bytes = "one of two links\n";
        const fs::path other = keep / ("link-" + std::to_string(kept_++));
        put(other, s.bytes);
        fs::create_hard_link(other, target);
        break;
      }
      case Object::Symlink:
        s.bytes = "somewhere/else";
        fs::create_symlink(s.bytes, target);
        break;
      case Object::Directory:
        s.bytes = "inside a folder";
        fs::create_directory(target);
        put(target / "inner.txt", s.bytes);
        break;
    }
    s.inode = stat_of(target).st_ino;
    return s;
  }
  // The object is still where it was put, whole.
  static void expect_in_place(const Swapped& s) {
    struct stat st {};
    ASSERT_EQ(::lstat(s.at.c_str(), &st), 0) << s.at;
    EXPECT_EQ(st.st_ino, s.inode);
    switch (s.kind) {
      case Object::Regular:
      case Object::HardLink:
        EXPECT_EQ(content_of(s.at), s.bytes);
        break;
      case Object::Oversize:
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), recovery::kMaxFileBytes + 1);
        break;
      case Object::Symlink:
        EXPECT_EQ(fs::read_symlink(s.at).native(), s.bytes);
        break;
      case Object::Directory:
        EXPECT_EQ(content_of(s.at / "inner.txt"), s.bytes);
        break;
    }
  }

  // One copy that the client can read back whole through "recovery.manage".
  struct Copy {
    std::string id;  // the change record
    std::string source;
    fs::path path;  // the slot file it was read from; empty for "before"
    std::string bytes;
  };
  // Every copy that the client can read back whole in thread "t".
  std::vector<Copy> readable_copies() {
    std::vector<Copy> out;
    const Json listed = call(op("list"));
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    for (const Json& item : listed["items"]) {
      const ChangeData d = data(item["id"].get<std::string>());
      for (std::size_t i = 0; i < item["files"].size(); ++i) {
        for (const char* source : {"before", "staged", "saved", "conflict"}) {
          std::string bytes;
          for (std::uint64_t chunk = 0;; ++chunk) {
            Request r;
            r.operation = "read";
            r.thread_id = "t";
            r.id = item["id"];
            r.revision = item["revision"];
            r.file_index = i;
            r.source = source;
            r.chunk = chunk;
            const Json got = call(std::move(r));
            if (got["ok"] != true) break;
            bytes += unhex(got["hex"].get<std::string>());
            if (got["done"] == true) {
              fs::path path;
              if (i < d.slots.size()) {
                const std::string_view s = source;
                path = s == "staged" ? d.slots[i].staged : s == "saved" ? d.slots[i].saved : s == "conflict" ? d.slots[i].conflict : fs::path();
              }
              out.push_back(Copy{item["id"], source, path, std::move(bytes)});
              break;
            }
          }
        }
      }
    }
    return out;
  }

  // Checks that no byte of a restore of `original` is lost: what the restore
  // displaces (`displaced`) is in one of `targets` or in a slot file that the
  // client reads as "staged", "saved" or "conflict"; what it puts back
  // (`originals`) may also be the original change's own "before" copy, made
  // when the change was. The restore's own recovery copies of what it
  // displaces do not count: the store keeps only the newest few. Every file
  // in the slot folder is such a slot copy.
  void expect_no_byte_lost(const std::string& original, const std::vector<fs::path>& targets,
                           const std::vector<std::string>& originals, const std::vector<std::string>& displaced) {
    const std::vector<Copy> copies = readable_copies();
    auto in_target = [&](const std::string& bytes) {
      return std::any_of(targets.begin(), targets.end(),
                         [&](const fs::path& t) { return regular_file(t) && content_of(t) == bytes; });
    };
    auto in_slot = [&](const std::string& bytes) {
      return std::any_of(copies.begin(), copies.end(),
                         [&](const Copy& c) { return !c.path.empty() && c.bytes == bytes; });
    };
    auto before_of_original = [&](const std::string& bytes) {
      return std::any_of(copies.begin(), copies.end(),
                         [&](const Copy& c) { return c.id == original && c.source == "before" && c.bytes == bytes; });
    };
    for (const std::string& bytes : displaced) EXPECT_TRUE(in_target(bytes) || in_slot(bytes)) << bytes;
    for (const std::string& bytes : originals)
      EXPECT_TRUE(in_target(bytes) || in_slot(bytes) || before_of_original(bytes)) << bytes;
    for (const fs::path& p : entries(saved_dir())) {
      ASSERT_TRUE(regular_file(p)) << p;
      EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                              [&](const Copy& c) { return c.path == p && content_of(p) == c.bytes; }))
          << p << " is not a copy the client can read";
    }
  }

  // Runs the restore of `id` in a child of its own, with its own journal
  // connection, that ends without a word at `step` of target `index`, as a
  // host killed there would.
  void stop_restore_at(const std::string& id, RestoreStep step, std::size_t index) {
    const Request request = op("restore", id);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto key = secure_store::MasterKey::from_hex(std::string(64, '5'));
      if (!key) ::_exit(2);
      auto store = secure_store::SecureStore::open(journal_, *key);
      if (!store) ::_exit(2);
      auto listed = store->list_recovery_changes();
      if (!listed) ::_exit(2);
      auto loaded = recovery_history::load(*listed);
      if (!loaded) ::_exit(2);
      (void)recovery_history::restore(*store, data_, data_, *loaded, request, [&](RestoreStep s, std::size_t i) {
        if (s == step && i == index) ::_exit(42);
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the restore ended before the step";
  }

  // The undo change of the newest restore of `id`, whatever became of it.
  std::string undo_of(const std::string& id) const {
    for (const RecoveryChange& r : rows())
      if (data(r.id).undo_of == id) return r.id;
    return {};
  }

  fs::path base_, data_, work_, journal_;
  std::optional<secure_store::SecureStore> store_;
  int kept_ = 0;
};

TEST_F(RecoveryOps, RestoreOfAModificationAndItsUndo) {
  const fs::path a = work_ / "a.txt";
  put(a, "old content");
  fs::permissions(a, static_cast<fs::perms>(0640));
  const std::string id = change({{a, "new content!", 0600}});
  ASSERT_EQ(row(id).state, RecoveryState::Confirmed);
  const ino_t displaced = stat_of(a).st_ino;

  const Json answer = restore(id);
  ASSERT_EQ(answer.size(), 2u) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  const std::string undo = answer["id"];
  EXPECT_EQ(undo.size(), 36u);
  EXPECT_EQ(undo[14], '7');
  EXPECT_EQ(content_of(a), "old content");
  EXPECT_EQ(mode_of(a), 0640u);
  // The displaced file is the very inode the change left behind.
  const fs::path saved = slot_file(undo, 0, ".saved");
  EXPECT_EQ(stat_of(saved).st_ino, displaced);
  EXPECT_EQ(content_of(saved), "new content!");
  EXPECT_EQ(mode_of(saved_dir()), 0700u);

  const RecoveryChange u = row(undo);
  EXPECT_EQ(u.state, RecoveryState::Confirmed);
  EXPECT_TRUE(u.retained);
  EXPECT_EQ(u.thread_id, "t");
  EXPECT_EQ(u.turn_id, "u");
  const ChangeData ud = data(undo);
  EXPECT_EQ(ud.undo_of, id);
  EXPECT_TRUE(ud.touched);
  ASSERT_TRUE(ud.after);
  EXPECT_EQ((*ud.after)[0].file->sha256, recovery::sha256_hex("old content"));
  ASSERT_EQ(ud.slots.size(), 1u);
  EXPECT_EQ(ud.slots[0].saved, saved);
  EXPECT_TRUE(ud.prepared.targets[0].snapshot_id);
  EXPECT_EQ(ud.prepared.targets[0].postimage, recovery_guard::FileState::file(11, recovery::sha256_hex("old content")));
  const RecoveryChange original = row(id);
  EXPECT_EQ(original.state, RecoveryState::Restored);
  EXPECT_FALSE(original.retained);
  EXPECT_EQ(data(id).restored_by, undo);

  // Everything is already as it was: nothing to do, nothing written.
  auto before = rows();
  EXPECT_EQ(restore(id), refused("unchanged"));
  EXPECT_EQ(rows(), before);

  // Restoring the undo record redoes the change, from the copy it displaced.
  const Json redo = restore(undo);
  ASSERT_EQ(redo["ok"], true) << redo.dump();
  EXPECT_EQ(content_of(a), "new content!");
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(data(redo["id"].get<std::string>()).undo_of, undo);
  EXPECT_EQ(row(undo).state, RecoveryState::Restored);

  const Json listed = call(op("list"));
  ASSERT_EQ(listed["items"].size(), 3u);
  EXPECT_EQ(listed["items"][0]["id"], redo["id"]);
  EXPECT_EQ(listed["items"][0]["undoOf"], undo);
  EXPECT_EQ(listed["items"][2]["undoOf"], nullptr);
}

TEST_F(RecoveryOps, RestoreOfACreationAndOfADeletion) {
  const fs::path made = work_ / "sub" / "made.txt";
  fs::create_directories(made.parent_path());
  const std::string created = change({{made, "fresh"}});
  const Json first = restore(created);
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string u1 = first["id"];
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(content_of(slot_file(u1, 0, ".saved")), "fresh");
  EXPECT_EQ(row(u1).state, RecoveryState::Confirmed);
  EXPECT_TRUE(row(u1).retained);
  EXPECT_EQ(data(u1).slots.size(), 1u);

  const fs::path gone = work_ / "gone.txt";
  put(gone, "keep me");
  fs::permissions(gone, static_cast<fs::perms>(0604));
  const std::string deleted = change({{gone, std::nullopt}});
  ASSERT_FALSE(fs::exists(gone));
  const Json second = restore(deleted);
  ASSERT_EQ(second["ok"], true) << second.dump();
  const std::string u2 = second["id"];
  EXPECT_EQ(content_of(gone), "keep me");
  EXPECT_EQ(mode_of(gone), 0604u);
  // Nothing was displaced, so nothing is kept.
  EXPECT_EQ(row(u2).state, RecoveryState::Confirmed);
  EXPECT_FALSE(row(u2).retained);
  EXPECT_TRUE(data(u2).slots.empty());
  for (const fs::path& p : entries(saved_dir())) EXPECT_EQ(p.filename().native().find(u2), std::string::npos) << p;
}

TEST_F(RecoveryOps, NewerChangesDecideWhatTheFileMustLookLike) {
  const fs::path a = work_ / "a.txt";
  put(a, "one");
  const std::string first = change({{a, "two"}});
  const std::string second = change({{a, "three"}});
  // The file is as the newer change left it, so the older "before" goes back.
  ASSERT_EQ(restore(first)["ok"], true);
  EXPECT_EQ(content_of(a), "one");

  const fs::path b = work_ / "b.txt";
  put(b, "b1");
  const std::string confirmed = change({{b, "b2"}});
  // A newer change that was allowed but never confirmed.
  std::vector<FileTarget> targets{FileTarget{b.native(), "b.txt", "update", {PostimagePlan::Content{"b3"}}}};
  auto prepared = PreparedFileChanges::prepare(data_, targets, work_, false);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(change_history::authorize(*store_, *prepared, "t", "u2", std::string("item2")));
  const auto before = rows();
  EXPECT_EQ(restore(confirmed), refused("unverified"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(content_of(b), "b2");
  (void)second;
}

TEST_F(RecoveryOps, RestoreRefusalsWriteNothing) {
  const fs::path a = work_ / "a.txt";
  put(a, "before");
  const std::string id = change({{a, "after"}});

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Json()> act;
    Json expected;
    std::function<void()> undo_arrangement;
  };
  const std::vector<Case> cases = {
      {"edited after confirmation",
       [&] {
         fs::rename(a, base_ / "kept");
         put(a, "edited");
       },
       [&] { return restore(id); }, refused("conflict"), [&] { fs::rename(base_ / "kept", a); }},
      {"a revision one behind",
       [] {},
       [&] {
         Request r = op("restore", id);
         r.revision -= 1;
         return call(std::move(r));
       },
       refused("stale"), [] {}},
      {"another thread", [] {}, [&] {
         Request r = op("restore", id, "other");
         r.revision = revision(id);
         r.id = id;
         return call(std::move(r));
       },
       refused("unavailable"), [] {}},
      {"a backup root that does not exist", [] {},
       [&] { return restore(id, {(base_ / "no-such-root").native()}); }, refused("location"), [] {}},
      {"the before copy was pruned",
       [&] { fs::rename(recovery::meta_path(data_, *data(id).prepared.targets[0].snapshot_id), base_ / "meta"); },
       [&] { return restore(id); }, refused("expired"),
       [&] { fs::rename(base_ / "meta", recovery::meta_path(data_, *data(id).prepared.targets[0].snapshot_id)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto before = rows();
    const std::string file = content_of(a).value_or("");
    EXPECT_EQ(c.act(), c.expected);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(content_of(a), file);
    if (fs::exists(saved_dir())) {
      EXPECT_TRUE(entries(saved_dir()).empty());
    }
    c.undo_arrangement();
  }
  // With everything put right the same restore goes through.
  EXPECT_EQ(restore(id)["ok"], true);
}

TEST_F(RecoveryOps, SlotLimitCountsEveryLoadedRecord) {
  const fs::path a = work_ / "a.txt";
  const fs::path b = work_ / "b.txt";
  const fs::path c = work_ / "c.txt";
  for (const fs::path& p : {a, b, c}) put(p, "x");
  const std::string pair = change({{a, "y"}, {b, "y"}});
  const std::string single = change({{c, "y"}});
  const std::string metadata = unrelated_metadata(3, base_ / "elsewhere");
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(store_->insert_recovery_change(zark::ids::new_message_id(), "other", "u", RecoveryState::Conflict,
                                               secure_store::as_bytes(metadata), true));
  ASSERT_TRUE(store_->insert_recovery_change(zark::ids::new_message_id(), "other", "u", RecoveryState::Conflict,
                                             secure_store::as_bytes(unrelated_metadata(2, base_ / "elsewhere")), true));
  // 41 stored slots: three times 43 is too many, three times 42 fits.
  const auto before = rows();
  EXPECT_EQ(restore(pair), refused("full"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(content_of(a), "y");
  const Json done = restore(single);
  ASSERT_EQ(done["ok"], true) << done.dump();
  ASSERT_EQ(data(done["id"].get<std::string>()).slots.size(), 1u);
  // 42 stored slots refuse any restore.
  const fs::path d = work_ / "d.txt";
  put(d, "x");
  const std::string another = change({{d, "y"}});
  EXPECT_EQ(restore(another), refused("full"));
  EXPECT_EQ(content_of(d), "y");
}

TEST_F(RecoveryOps, StrayEntryAtASlotNameAffectsOnlyItsOwnRecord) {
  std::vector<std::string> changes;
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
    put(work_ / name, "old");
    changes.push_back(change({{work_ / name, "new"}}));
  }
  const std::string ux = restore(changes[0])["id"];
  const std::string uy = restore(changes[1])["id"];
  // Something that is not a file where a copy of the newest undo change
  // would be; nothing of the host can read or remove it.
  put(slot_file(uy, 0, ".tmp") / "inner.txt", "not ours");

  // Other records are restored and cleared as ever.
  const Json restored = restore(changes[2]);
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(content_of(work_ / "z.txt"), "old");
  const std::string uz = restored["id"];
  EXPECT_EQ(call(op("clear", uz)), ok());
  EXPECT_FALSE(fs::exists(slot_file(uz, 0, ".saved")));

  // The purge goes on past the record it cannot empty, and says it failed.
  EXPECT_EQ(call(op("purge", "", "local-profile")), refused("unavailable"));
  EXPECT_TRUE(data(ux).slots.empty());
  EXPECT_FALSE(row(ux).retained);
  EXPECT_FALSE(fs::exists(slot_file(ux, 0, ".saved")));
  EXPECT_EQ(data(uy).slots.size(), 1u);
  EXPECT_TRUE(row(uy).retained);
  EXPECT_EQ(content_of(slot_file(uy, 0, ".saved")), "new");
  EXPECT_EQ(content_of(slot_file(uy, 0, ".tmp") / "inner.txt"), "not ours");
  EXPECT_EQ(call(op("clear", uy)), refused("unavailable"));
  EXPECT_EQ(restore(uy), refused("unavailable"));

  // Once it is gone, its own record clears too.
  fs::remove_all(slot_file(uy, 0, ".tmp"));
  EXPECT_EQ(call(op("clear", uy)), ok());
  EXPECT_TRUE(entries(saved_dir()).empty());
}

TEST_F(RecoveryOps, TargetsOnAnotherDeviceNeedABackupRoot) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = make_temp_dir("/dev/shm", "recovery-ops");
  ASSERT_FALSE(shm.empty());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{shm};
  if (stat_of(shm).st_dev == stat_of(data_).st_dev) GTEST_SKIP() << "/dev/shm is on the data directory's device";
  work_ = shm / "work";
  const fs::path a = work_ / "a.txt";
  put(a, "x");
  const std::string id = change({{a, "y"}});
  const auto before = rows();
  EXPECT_EQ(restore(id), refused("location"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(content_of(a), "y");

  // A backup root on the targets' device serves instead.
  const fs::path root = shm / "backups";
  fs::create_directories(root);
  const Json done = restore(id, {root.native()});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(content_of(a), "x");
  const std::string folder =
      ".mirkel-recovery-" + recovery::sha256_hex(data_.native()).substr(0, 16);
  EXPECT_EQ(content_of(root / folder / (".mirkel-restore-" + done["id"].get<std::string>() + "-0.saved")), "y");
  EXPECT_EQ(mode_of(root / folder), 0700u);
}

TEST_F(RecoveryOps, BackupParentChoice) {
  PreparedFileChanges prepared;
  prepared.root = work_;
  Fingerprint fp;
  fp.parent = work_ / "dir";
  prepared.targets.push_back(PreparedTarget{work_ / "dir" / "f", "f", fp, std::nullopt, std::nullopt});
  const std::uint64_t device = stat_of(data_).st_dev;

  // The data directory's own folder comes first.
  auto chosen = recovery_history::backup_parent(data_, data_, {}, prepared, device);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, data_ / "recovery-saved");
  EXPECT_EQ(mode_of(*chosen), 0700u);

  // A data directory inside the task folder is never used; the roots are.
  const fs::path inner = work_ / "data";
  fs::create_directories(inner);
  const fs::path as_started = work_ / "." / "data";  // the text the host was given
  const fs::path root = base_ / "root";
  fs::create_directories(root);
  const std::string name = ".mirkel-recovery-" + recovery::sha256_hex(as_started.native()).substr(0, 16);
  chosen = recovery_history::backup_parent(as_started, as_started, {root.native()}, prepared, device);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, root / name);
  EXPECT_NE(name, ".mirkel-recovery-" + recovery::sha256_hex(inner.native()).substr(0, 16));

  // Only the first 16 roots are looked at: here all of them lie in the task folder.
  std::vector<std::string> roots;
  for (int i = 0; i < 16; ++i) {
    fs::create_directories(work_ / ("r" + std::to_string(i)));
    roots.push_back((work_ / ("r" + std::to_string(i))).native());
  }
  roots.push_back(root.native());
  EXPECT_EQ(recovery_history::backup_parent(as_started, as_started, roots, prepared, device).error(), Reason::Location);
  roots.pop_back();
  roots.pop_back();
  roots.push_back(root.native());
  EXPECT_TRUE(recovery_history::backup_parent(as_started, as_started, roots, prepared, device));
  // One root that cannot be resolved spoils the whole call.
  roots.insert(roots.begin(), (base_ / "missing").native());
  EXPECT_EQ(recovery_history::backup_parent(as_started, as_started, roots, prepared, device).error(), Reason::Location);

  // A candidate that is a link to a directory, or is not ours to use, is skipped.
  const fs::path linked_root = base_ / "linked";
  fs::create_directories(linked_root);
  fs::create_directory_symlink(root / name, linked_root / name);
  EXPECT_EQ(recovery_history::backup_parent(as_started, as_started, {linked_root.native()}, prepared, device).error(),
            Reason::Location);
  // Another device is never chosen.
  EXPECT_EQ(recovery_history::backup_parent(data_, data_, {}, prepared, device + 1).error(), Reason::Location);
}

TEST_F(RecoveryOps, ConflictBeforeTheSecondInstallLeavesTheFirstInstalled) {
  const fs::path a = work_ / "a.txt";
  const fs::path b = work_ / "b.txt";
  put(a, "a old");
  put(b, "b old");
  const std::string id = change({{a, "a new"}, {b, "b new"}});
  std::string undo;
  auto result = restore_with(id, [&](RestoreStep step, std::size_t index) {
    if (step != RestoreStep::Install || index != 1) return;
    for (const fs::path& p : entries(saved_dir())) {
      const std::string name = p.filename();
      if (name.size() > 6 && name.substr(name.size() - 6) == "-1.tmp") undo = name.substr(16, 36);
    }
    put(slot_file(undo, 1, ".saved"), "in the way");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Reason::Conflict);
  ASSERT_EQ(undo.size(), 36u);
  EXPECT_EQ(content_of(a), "a old");
  EXPECT_EQ(content_of(b), "b old");  // exchanged in before the rename failed
  EXPECT_EQ(content_of(slot_file(undo, 1, ".tmp")), "b new");
  EXPECT_EQ(content_of(slot_file(undo, 0, ".saved")), "a new");
  EXPECT_EQ(row(undo).state, RecoveryState::Conflict);
  EXPECT_TRUE(row(undo).retained);
  EXPECT_TRUE(data(undo).touched);
  EXPECT_EQ(row(id).state, RecoveryState::Restoring);
  EXPECT_EQ(data(id).restored_by, undo);

  // The undo record still lists its copies; a restoring record is cleared
  // into a conflict.
  const Json listed = call(op("list"));
  EXPECT_EQ(listed["items"][0]["files"][1]["savedCopies"], Json({"staged", "saved"}));
  EXPECT_EQ(listed["items"][0]["canRestore"], false);
  EXPECT_EQ(call(op("clear", id)), ok());
  EXPECT_EQ(row(id).state, RecoveryState::Conflict);
  EXPECT_FALSE(row(id).retained);
}

TEST_F(RecoveryOps, FileChangedAfterStagingPutsTheOriginalBack) {
  const fs::path a = work_ / "a.txt";
  const fs::path b = work_ / "b.txt";
  put(a, "a old");
  put(b, "b old");
  const std::string id = change({{a, "a new"}, {b, "b new"}});
  const RecoveryChange was = row(id);
  const ChangeData was_data = data(id);
  auto result = restore_with(id, [&](RestoreStep step, std::size_t) {
    if (step == RestoreStep::Staged) put(b, "b edited elsewhere");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Reason::Conflict);
  EXPECT_EQ(content_of(a), "a new");
  EXPECT_EQ(content_of(b), "b edited elsewhere");
  const RecoveryChange now = row(id);
  EXPECT_EQ(now.state, RecoveryState::Confirmed);
  EXPECT_EQ(now.retained, was.retained);
  EXPECT_EQ(now.revision, was.revision + 2);
  EXPECT_EQ(data(id), was_data);
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, RecoveryState::Conflict);
  EXPECT_TRUE(all[0].retained);
  EXPECT_FALSE(data(all[0].id).touched);
  // The staged copies stay for the client to read.
  EXPECT_EQ(content_of(slot_file(all[0].id, 0, ".tmp")), "a old");
}

TEST_F(RecoveryOps, UndoRecordThatCannotBeStoredPutsTheOriginalBack) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  const RecoveryChange was = row(id);
  const std::string metadata = unrelated_metadata(0, base_);
  for (int i = 0; i < 63; ++i)
    ASSERT_TRUE(store_->insert_recovery_change(zark::ids::new_message_id(), "other", "u", RecoveryState::Authorized,
                                               secure_store::as_bytes(metadata), true));
  EXPECT_EQ(restore(id), refused("unavailable"));
  EXPECT_EQ(content_of(a), "new");
  const RecoveryChange now = row(id);
  EXPECT_EQ(now.state, RecoveryState::Confirmed);
  EXPECT_EQ(now.revision, was.revision + 2);
  EXPECT_EQ(now.metadata, was.metadata);
  EXPECT_EQ(rows().size(), 64u);
}

TEST_F(RecoveryOps, ReadHandsOutChunks) {
  const fs::path big = work_ / "big.bin";
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  put(big, bytes);
  const fs::path empty = work_ / "empty.txt";
  put(empty, "");
  const std::string id = change({{big, "small"}, {empty, "filled"}});

  struct Case {
    std::uint64_t chunk;
    std::size_t size;
    bool done;
  };
  std::string joined;
  for (const Case& c : {Case{0, 131072, false}, Case{1, 131072, false}, Case{2, 37856, true}}) {
    SCOPED_TRACE(c.chunk);
    const Json r = read(id, 0, "before", c.chunk);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["done"], c.done);
    EXPECT_EQ(r["size"], 300000);
    EXPECT_EQ(r["sha256"], recovery::sha256_hex(bytes));
    EXPECT_EQ(r["displayName"], "big.bin");
    const std::string hex = r["hex"];
    ASSERT_EQ(hex.size(), 2 * c.size);
    for (std::size_t i = 0; i < hex.size(); i += 2) joined.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(joined, bytes);
  for (std::uint64_t chunk : {std::uint64_t{3}, (std::uint64_t{1} << 47) - 1, std::uint64_t{1} << 47,
                              std::numeric_limits<std::uint64_t>::max()})
    EXPECT_EQ(read(id, 0, "before", chunk), refused("unavailable")) << chunk;
  // Keys in ascending byte order, hex in lower case.
  const std::string text = recovery_history::handle(*store_, data_, data_, [&] {
                             Request r = op("read", id);
                             r.file_index = 1;
                             r.source = "before";
                             return r;
                           }()).dump();
  EXPECT_EQ(text, R"({"displayName":"empty.txt","done":true,"hex":"","ok":true,"sha256":")" +
                      recovery::sha256_hex("") + R"(","size":0})");
}

TEST_F(RecoveryOps, OperationRefusals) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const fs::path made = work_ / "made.txt";
  const std::string id = change({{a, "new"}, {made, "fresh"}});
  const std::string digest = recovery::sha256_hex("old");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::function<Request()> request;
    Json expected;
  };
  auto with = [&](std::string operation, std::function<void(Request&)> edit) {
    return [this, operation, edit, &id] {
      Request r = op(operation, id);
      edit(r);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"unknown operation", with("Restore", [](Request&) {}), refused("unavailable")},
      {"empty operation", with("", [](Request&) {}), refused("unavailable")},
      {"unknown id", with("read", [](Request& r) { r.id = "0191e4a2-7c3b-7d2e-9f10-123456789abc"; }),
       refused("unavailable")},
      {"another thread's record", with("read", [](Request& r) { r.thread_id = "other"; r.source = "before"; }),
       refused("unavailable")},
      {"a revision one behind", with("read", [](Request& r) { r.revision -= 1; r.source = "before"; }),
       refused("stale")},
      {"a revision ahead", with("copied", [](Request& r) { r.revision += 1; }), refused("stale")},
      {"unknown source", with("read", [](Request& r) { r.source = "Before"; }), refused("unavailable")},
      {"index past the targets", with("read", [](Request& r) { r.file_index = 2; r.source = "before"; }),
       refused("unavailable")},
      {"before of a file that did not exist",
       with("read", [](Request& r) { r.file_index = 1; r.source = "before"; }), refused("unavailable")},
      {"a slot copy of a record without slots", with("read", [](Request& r) { r.source = "saved"; }),
       refused("unavailable")},
      {"copied before", with("copied", [&](Request& r) { r.source = "before"; r.sha256 = digest; }),
       refused("conflict")},
      {"copied with an upper-case digest", with("copied", [&](Request& r) { r.source = "before"; r.sha256 = upper; }),
       refused("conflict")},
      {"purge of a thread", with("purge", [](Request&) {}), refused("unavailable")},
      {"restore of another thread's record", with("restore", [](Request& r) { r.thread_id = "other"; }),
       refused("unavailable")},
  };
  const auto before = rows();
  for (const Case& c : cases) EXPECT_EQ(call(c.request()), c.expected) << c.name;
  EXPECT_EQ(rows(), before);

  // A "before" copy that was pruned has expired.
  fs::remove(recovery::meta_path(data_, *data(id).prepared.targets[0].snapshot_id));
  EXPECT_EQ(read(id, 0, "before"), refused("expired"));
  EXPECT_EQ(call(op("list"))["items"][0]["canRestore"], false);
  EXPECT_EQ(call(op("list"))["items"][0]["files"][0]["snapshotId"], nullptr);
}

TEST_F(RecoveryOps, BusyWhileTheLockIsHeld) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  auto turn = recovery_history::file_access()->try_read();
  ASSERT_TRUE(turn);
  for (const char* operation : {"read", "copied", "clear", "purge", "restore", "no-such-operation"})
    EXPECT_EQ(call(op(operation, id)), refused("busy")) << operation;
  EXPECT_EQ(call(op("list"))["items"].size(), 1u);
  turn.reset();
  // The handler gives the write side back when it answers.
  EXPECT_EQ(call(op("no-such-operation")), refused("unavailable"));
  EXPECT_TRUE(recovery_history::file_access()->try_read());
}

TEST_F(RecoveryOps, MalformedRecordRefusesEveryOperation) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  ChangeData d = data(id);
  const struct {
    const char* name;
    std::string metadata;
  } cases[] = {
      {"version 2", [&] {
         ChangeData v2 = d;
         v2.version = 2;
         return v2.encode().value_or("");
       }()},
      {"no targets", [&] {
         ChangeData none = d;
         none.prepared.targets.clear();
         none.after.reset();
         return none.encode().value_or("");
       }()},
      {"after of another length", [&] {
         ChangeData longer = d;
         longer.after->push_back(longer.after->front());
         return longer.encode().value_or("");
       }()},
      {"not a change", std::string(R"({"version":1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = zark::ids::new_message_id();
    ASSERT_TRUE(store_->insert_recovery_change(bad, "other", "u", RecoveryState::Confirmed,
                                               secure_store::as_bytes(c.metadata), false));
    for (const char* operation : {"list", "read", "clear", "restore"})
      EXPECT_EQ(call(op(operation, id)), refused("unavailable")) << operation;
    RecoveryChange r = row(bad);
    ASSERT_TRUE(store_->update_recovery_change(r, RecoveryState::Confirmed,
                                               secure_store::as_bytes(unrelated_metadata(0, base_)), false));
  }
  EXPECT_EQ(call(op("list"))["ok"], true);
}

TEST_F(RecoveryOps, ListDescribesEachChange) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  change({{work_ / "other.txt", "x"}}, "other");
  const Json undo = restore(id);
  ASSERT_EQ(undo["ok"], true);
  const std::string u = undo["id"];

  const zark::json::Value value = recovery_history::handle(*store_, data_, data_, op("list"));
  const Json listed = Json::parse(value.dump());
  ASSERT_EQ(listed["items"].size(), 2u);  // the other thread's change is not listed
  const RecoveryChange ur = row(u);
  const ChangeData ud = data(u);
  const Json expected_undo = {
      {"canRestore", true},
      {"createdAt", ur.created_at},
      {"files", Json::array({{{"displayName", "a.txt"},
                              {"savedCopies", Json::array({"saved"})},
                              {"snapshotId", *ud.prepared.targets[0].snapshot_id}}})},
      {"hasSavedCopies", true},
      {"id", u},
      {"revision", ur.revision},
      {"state", "confirmed"},
      {"undoOf", id},
  };
  EXPECT_EQ(listed["items"][0], expected_undo);
  EXPECT_EQ(listed["items"][1]["state"], "restored");
  EXPECT_EQ(listed["items"][1]["hasSavedCopies"], false);
  EXPECT_EQ(listed["items"][1]["files"][0]["savedCopies"], Json::array());
  EXPECT_EQ(value.dump().rfind(R"({"items":[{"canRestore":true,"createdAt":)", 0), 0u);
  EXPECT_EQ(value.dump().substr(value.dump().size() - 12), R"(],"ok":true})");
  EXPECT_EQ(call(op("list", "", "nobody")), Json({{"items", Json::array()}, {"ok", true}}));
}

TEST_F(RecoveryOps, ClearWantsChangedCopiesExportedFirst) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  const Json undo = restore(id);
  ASSERT_EQ(undo["ok"], true);
  const std::string u = undo["id"];
  const fs::path saved = slot_file(u, 0, ".saved");

  // The saved copy is the file the restore displaced: known, no export needed.
  // Once altered it must be exported first.
  put(saved, "altered after the restore");
  const auto before = rows();
  EXPECT_EQ(call(op("clear", u)), refused("export_first"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(copied(u, 0, "saved", recovery::sha256_hex("other bytes")), refused("conflict"));
  EXPECT_EQ(copied(u, 0, "saved", recovery::sha256_hex("altered after the restore")), ok());
  EXPECT_EQ(data(u).saved_exports, (std::map<std::string, std::string>{
                                       {"0:saved", recovery::sha256_hex("altered after the restore")}}));
  EXPECT_EQ(row(u).state, RecoveryState::Confirmed);
  EXPECT_TRUE(row(u).retained);

  // Changed again after the export: refused again.
  put(saved, "altered twice");
  EXPECT_EQ(call(op("clear", u)), refused("export_first"));
  put(saved, "altered after the restore");
  EXPECT_EQ(call(op("clear", u)), ok());
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(row(u).retained);
  EXPECT_TRUE(data(u).slots.empty());
  EXPECT_TRUE(data(u).saved_exports.empty());
  EXPECT_EQ(row(u).state, RecoveryState::Confirmed);
  // A record without slots clears at once.
  EXPECT_EQ(call(op("clear", id)), ok());
  EXPECT_FALSE(row(id).retained);
}

TEST_F(RecoveryOps, PurgeDeletesEveryRestoreCopyWithoutAsking) {
  const fs::path a = work_ / "a.txt";
  const fs::path b = work_ / "b.txt";
  put(a, "a");
  put(b, "b");
  const std::string first = change({{a, "a2"}});
  const std::string second = change({{b, "b2"}}, "other");
  const std::string u1 = restore(first)["id"];
  Request r = op("restore", second, "other");
  r.revision = revision(second);
  r.id = second;
  const std::string u2 = call(r)["id"];
  put(slot_file(u1, 0, ".saved"), "never exported");
  const std::uint64_t untouched = revision(first);

  EXPECT_EQ(call(op("purge", "", "local-profile")), ok());
  EXPECT_TRUE(entries(saved_dir()).empty());
  for (const std::string& u : {u1, u2}) {
    EXPECT_FALSE(row(u).retained);
    EXPECT_TRUE(data(u).slots.empty());
  }
  EXPECT_EQ(revision(first), untouched);  // records without slots are left alone
}

TEST_F(RecoveryOps, CopiedRecordsTheDigestOfASlotCopy) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  const std::string u = restore(id)["id"];
  const Json r = read(u, 0, "saved");
  EXPECT_EQ(r["sha256"], recovery::sha256_hex("new"));
  EXPECT_EQ(r["hex"], "6e6577");
  EXPECT_EQ(read(u, 0, "staged"), refused("unavailable"));  // no such file
  const std::uint64_t rev = revision(u);
  EXPECT_EQ(copied(u, 0, "saved", recovery::sha256_hex("new")), ok());
  EXPECT_EQ(revision(u), rev + 1);
  // The "before" copy of the undo record is the displaced file's recovery copy.
  EXPECT_EQ(read(u, 0, "before")["hex"], "6e6577");
}

TEST_F(RecoveryOps, ClearAsksForAnExportOnceNoRecoveryCopyHoldsTheBytes) {
  // Each slot copy, with the recovery copies that hold the same bytes kept or
  // pruned away by newer copies.
  for (const char* source : {"saved", "staged", "conflict"}) {
    for (const bool pruned : {false, true}) {
      const std::string name = std::string(source) + (pruned ? "-pruned" : "-kept");
      SCOPED_TRACE(name);
      const fs::path a = work_ / (name + ".txt");
      put(a, "old " + name);
      const std::string id = change({{a, "new " + name}});
      std::string undo;
      if (std::string_view(source) == "saved") {
        // A restore that went through: the task's version was displaced.
        undo = restore(id)["id"];
      } else {
        // A restore that stopped after staging, or whose displaced file was
        // not the one observed and went back.
        const RestoreStep at = std::string_view(source) == "staged" ? RestoreStep::Staged : RestoreStep::Install;
        auto result = restore_with(id, [&](RestoreStep step, std::size_t) {
          if (step == at) swap_in(a, Object::Regular);
        });
        ASSERT_FALSE(result);
        undo = undo_of(id);
      }
      ASSERT_FALSE(undo.empty());
      const std::string kept = std::string_view(source) == "saved" ? "new " + name : "old " + name;
      const std::string ext = std::string_view(source) == "saved" ? ".saved"
                              : std::string_view(source) == "staged" ? ".tmp"
                                                                      : ".conflict";
      ASSERT_EQ(content_of(slot_file(undo, 0, ext)), kept);
      if (pruned) {
        for (int i = 0; i < 40; ++i)
          ASSERT_TRUE(recovery::snapshot_bytes(data_, "filler.txt", "filler " + std::to_string(i), "update"));
      }

      const Json cleared = call(op("clear", undo));
      if (!pruned) {
        EXPECT_EQ(cleared, ok());
        EXPECT_FALSE(fs::exists(slot_file(undo, 0, ext)));
        continue;
      }
      // The slot file is the only copy left: it goes only once exported.
      EXPECT_EQ(cleared, refused("export_first"));
      EXPECT_EQ(content_of(slot_file(undo, 0, ext)), kept);
      EXPECT_EQ(copied(undo, 0, source, recovery::sha256_hex(kept)), ok());
      EXPECT_EQ(call(op("clear", undo)), ok());
      EXPECT_FALSE(fs::exists(slot_file(undo, 0, ext)));
    }
  }
}

TEST_F(RecoveryOps, DisplacedObjectIsPutBackWhateverItIs) {
  // Swapped in between the last look at the target and its rename: the
  // restore moves it aside with the rename, finds it is not the file it
  // observed, and must put it back even when it cannot read it.
  const struct {
    const char* name;
    Object kind;
  } cases[] = {
      {"a regular file", Object::Regular},      {"a file over the size limit", Object::Oversize},
      {"a second hard link", Object::HardLink}, {"a symbolic link", Object::Symlink},
      {"a directory", Object::Directory},
  };
  int n = 0;
  for (const auto& c : cases) {
    // At a target that the restore gives its old content back, and at one
    // that it removes.
    for (const int index : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + " at target " + std::to_string(index));
      const fs::path kept = work_ / ("kept-" + std::to_string(n) + ".txt");
      const fs::path made = work_ / ("made-" + std::to_string(n++) + ".txt");
      put(kept, "old");
      const std::string id = change({{kept, "new"}, {made, "made"}});
      std::optional<Swapped> swapped;
      auto result = restore_with(id, [&](RestoreStep step, std::size_t i) {
        if (step == RestoreStep::Install && i == static_cast<std::size_t>(index))
          swapped = swap_in(index == 0 ? kept : made, c.kind);
      });
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Reason::Conflict);
      ASSERT_TRUE(swapped);
      expect_in_place(*swapped);
      const std::string undo = undo_of(id);
      EXPECT_FALSE(fs::exists(fs::symlink_status(slot_file(undo, index, ".saved"))));
      if (index == 0) {
        EXPECT_EQ(content_of(slot_file(undo, 0, ".conflict")), "old");
      } else {
        // The target before it stays restored.
        EXPECT_EQ(content_of(kept), "old");
        EXPECT_EQ(content_of(slot_file(undo, 0, ".saved")), "new");
      }
      // The slot folder holds only files the client can read back.
      for (const fs::path& p : entries(saved_dir())) EXPECT_TRUE(regular_file(p)) << p;
    }
  }
}

TEST_F(RecoveryOps, RestoreThatChangedNoFileCanBeTriedAgain) {
  if (!ReadOnlyFolder::available(base_)) GTEST_SKIP() << "no way to make a folder read-only here";
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  {
    ReadOnlyFolder frozen(work_);
    ASSERT_TRUE(frozen);
    // Staged, but the target's folder refuses the rename.
    EXPECT_EQ(restore(id), refused("conflict"));
  }
  EXPECT_EQ(content_of(a), "new");
  EXPECT_EQ(row(id).state, RecoveryState::Confirmed);
  EXPECT_FALSE(data(id).restored_by);
  const std::string failed = undo_of(id);
  EXPECT_EQ(row(failed).state, RecoveryState::Conflict);
  EXPECT_FALSE(data(failed).touched);
  EXPECT_EQ(call(op("list"))["items"][1]["canRestore"], true);

  const Json again = restore(id);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(content_of(a), "old");
}

// A restore stopped with its process, as a host killed at that moment leaves
// it, and what the next load makes of it.
TEST_F(RecoveryOps, RestoreStoppedWithItsProcessIsSettledAtTheNextLoad) {
  struct Case {
    const char* name;
    std::optional<std::pair<RestoreStep, std::size_t>> stop;  // none: stopped right after marking the change
    bool only_copy;                                           // the staged copies are the only copies left
    RecoveryState original;
    std::optional<RecoveryState> undo;  // none: the undo change is gone
    std::array<const char*, 2> files;
    const char* again;  // a second restore of the change: "ok" or the reason
  };
  const Case cases[] = {
      {"no undo change yet", std::nullopt, false, RecoveryState::Confirmed, std::nullopt, {"a new", "b new"}, "ok"},
      {"undo change stored", std::pair{RestoreStep::Recorded, 0}, false, RecoveryState::Confirmed, std::nullopt,
       {"a new", "b new"}, "ok"},
      {"staged", std::pair{RestoreStep::Staged, 0}, false, RecoveryState::Confirmed, std::nullopt, {"a new", "b new"},
       "ok"},
      {"touched, nothing renamed yet", std::pair{RestoreStep::Install, 0}, false, RecoveryState::Confirmed,
       std::nullopt, {"a new", "b new"}, "ok"},
      {"staged copies are the only ones", std::pair{RestoreStep::Staged, 0}, true, RecoveryState::Confirmed,
       RecoveryState::Conflict, {"a new", "b new"}, "expired"},
      {"exchanged, the displaced file not yet saved", std::pair{RestoreStep::Exchanged, 0}, false,
       RecoveryState::Restoring, RecoveryState::Conflict, {"a old", "b new"}, "unverified"},
      {"one of two installed", std::pair{RestoreStep::Installed, 0}, false, RecoveryState::Restoring,
       RecoveryState::Conflict, {"a old", "b new"}, "unverified"},
      {"both installed", std::pair{RestoreStep::Installed, 1}, false, RecoveryState::Restored,
       RecoveryState::Confirmed, {"a old", "b old"}, "unchanged"},
      {"undo change confirmed", std::pair{RestoreStep::Confirmed, 0}, false, RecoveryState::Restored,
       RecoveryState::Confirmed, {"a old", "b old"}, "unchanged"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path a = work_ / ("a" + std::to_string(n) + ".txt");
    const fs::path b = work_ / ("b" + std::to_string(n++) + ".txt");
    put(a, "a old");
    put(b, "b old");
    const std::string id = change({{a, "a new"}, {b, "b new"}});
    const RecoveryChange was = row(id);
    const ChangeData was_data = data(id);
    std::string undo;
    if (c.stop) {
      stop_restore_at(id, c.stop->first, c.stop->second);
      undo = undo_of(id);
      ASSERT_FALSE(undo.empty());
    } else {
      // What the first write of a restore leaves.
      undo = zark::ids::new_message_id();
      ChangeData marked = was_data;
      marked.restored_by = undo;
      ASSERT_TRUE(recovery_history::persist(*store_, was, RecoveryState::Restoring, marked, was.retained));
    }
    ASSERT_EQ(row(id).state, RecoveryState::Restoring);
    if (c.only_copy) {
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(recovery::snapshot_bytes(data_, "filler.txt", "filler " + std::to_string(i), "update"));
    }

    expect_no_byte_lost(id, {a, b}, {"a old", "b old"}, {"a new", "b new"});
    EXPECT_EQ(row(id).state, c.original);
    EXPECT_EQ(content_of(a), c.files[0]);
    EXPECT_EQ(content_of(b), c.files[1]);
    if (c.original == RecoveryState::Confirmed) {
      EXPECT_EQ(data(id), was_data);
      EXPECT_EQ(row(id).retained, was.retained);
    } else {
      EXPECT_EQ(data(id).restored_by, undo);
    }
    bool undo_listed = false;
    for (const RecoveryChange& r : rows()) undo_listed = undo_listed || r.id == undo;
    ASSERT_EQ(undo_listed, c.undo.has_value());
    if (c.undo) {
      EXPECT_EQ(row(undo).state, *c.undo);
      EXPECT_TRUE(row(undo).retained);
      // A restore that moved nothing says so, and is left out of what the
      // files must look like.
      EXPECT_EQ(data(undo).touched, c.original != RecoveryState::Confirmed);
    }
    if (c.original == RecoveryState::Confirmed && !c.undo) {
      for (const fs::path& p : entries(saved_dir())) EXPECT_EQ(p.native().find(undo), std::string::npos) << p;
    }

    const Json again = restore(id);
    EXPECT_EQ(again["ok"] == true ? std::string("ok") : again["reason"].get<std::string>(), c.again) << again.dump();
    if (c.undo == RecoveryState::Confirmed) {
      // The finished restore can itself be restored: the change is redone.
      EXPECT_EQ(restore(undo)["ok"], true);
      EXPECT_EQ(content_of(a), "a new");
    }
  }
}

// A restore of a change that was restored once before, stopped before it
// moved anything, leaves the change restored as it was.
TEST_F(RecoveryOps, InterruptedRestoreOfARestoredChangeKeepsItRestored) {
  const fs::path a = work_ / "a.txt";
  put(a, "one");
  const std::string id = change({{a, "two"}});
  const std::string first = restore(id)["id"];
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(restore(first)["ok"], true);  // redone: the file is "two" again
  ASSERT_EQ(row(id).state, RecoveryState::Restored);
  const ChangeData was = data(id);

  stop_restore_at(id, RestoreStep::Staged, 0);
  ASSERT_EQ(row(id).state, RecoveryState::Restoring);
  EXPECT_EQ(call(op("list"))["ok"], true);
  EXPECT_EQ(row(id).state, RecoveryState::Restored);
  EXPECT_EQ(data(id), was);
  EXPECT_EQ(data(id).restored_by, first);
  EXPECT_EQ(restore(id)["ok"], true);
  EXPECT_EQ(content_of(a), "one");
}

// Only a holder of the write side settles: a "list" while a restore is at
// work, or while a turn runs, leaves the records as they are.
TEST_F(RecoveryOps, ListSettlesOnlyWhenNoRestoreCanBeRunning) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  {
    auto working = recovery_history::file_access()->try_write();
    ASSERT_TRUE(working);
    Json listed;
    auto result = restore_with(id, [&](RestoreStep step, std::size_t) {
      if (step == RestoreStep::Staged) listed = call(op("list"));
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(listed["items"][1]["state"], "restoring");
    EXPECT_EQ(listed["items"][0]["state"], "restoring");
  }
  EXPECT_EQ(content_of(a), "old");
  EXPECT_EQ(row(id).state, RecoveryState::Restored);

  const fs::path b = work_ / "b.txt";
  put(b, "old");
  const std::string other = change({{b, "new"}});
  stop_restore_at(other, RestoreStep::Staged, 0);
  {
    auto turn = recovery_history::file_access()->try_read();
    ASSERT_TRUE(turn);
    EXPECT_EQ(call(op("list"))["items"][1]["state"], "restoring");
  }
  EXPECT_EQ(call(op("list"))["items"][0]["state"], "confirmed");
  EXPECT_EQ(row(other).state, RecoveryState::Confirmed);
  // The settling "list" gave the write side back.
  EXPECT_TRUE(recovery_history::file_access()->try_read());
}

// The mark of a verified restore's change fails: the undo change stays
// confirmed, and the next load marks the change.
TEST_F(RecoveryOps, VerifiedRestoreWhoseLastMarkFailsIsFinishedAtTheNextLoad) {
  const fs::path a = work_ / "a.txt";
  put(a, "old");
  const std::string id = change({{a, "new"}});
  auto result = restore_with(id, [&](RestoreStep step, std::size_t) {
    if (step != RestoreStep::Confirmed) return;
    // Someone else updates the change in between: the mark is refused.
    const RecoveryChange r = row(id);
    ASSERT_TRUE(store_->update_recovery_change(r, r.state, r.metadata, r.retained));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Reason::Stale);
  const std::string undo = undo_of(id);
  EXPECT_EQ(row(undo).state, RecoveryState::Confirmed);
  EXPECT_EQ(row(id).state, RecoveryState::Restoring);
  EXPECT_EQ(call(op("list"))["items"][1]["state"], "restored");
  EXPECT_EQ(content_of(a), "old");
  EXPECT_EQ(restore(undo)["ok"], true);
  EXPECT_EQ(content_of(a), "new");
}

// ---------------------------------------------------------- fault table

enum class Fault {
  SwapRegular,
  SwapOversize,
  SwapHardLink,
  SwapSymlink,
  SwapDirectory,
  ReadOnlyTargetFolder,
  ReadOnlySlotFolder,
  Stop,
};

struct StepAt {
  RestoreStep step;
  std::size_t index;
  const char* name;
};
// Every place between two steps of a restore of three targets, and between
// the two renames of the one target whose file is exchanged.
constexpr StepAt kSteps[] = {
    {RestoreStep::Planned, 0, "Planned"},       {RestoreStep::Recorded, 0, "Recorded"},
    {RestoreStep::Staged, 0, "Staged"},         {RestoreStep::Install, 0, "Install0"},
    {RestoreStep::Exchanged, 0, "Exchanged0"},  {RestoreStep::Install, 1, "Install1"},
    {RestoreStep::Install, 2, "Install2"},      {RestoreStep::Installed, 0, "Installed0"},
    {RestoreStep::Installed, 1, "Installed1"},  {RestoreStep::Installed, 2, "Installed2"},
    {RestoreStep::Verified, 0, "Verified"},     {RestoreStep::Confirmed, 0, "Confirmed"},
};
constexpr std::size_t kStepCount = std::size(kSteps);

// The answer to a restore with the fault at each step, in the order of
// kSteps. A swap is caught up to the verification and is no business of the
// restore after it; a read-only folder fails the next rename or file that
// needs it.
using Answers = std::array<const char*, kStepCount>;
constexpr Answers kSwapAnswers = {"conflict", "conflict", "conflict", "conflict", "conflict", "conflict",
                                  "conflict", "conflict", "conflict", "conflict", "ok",       "ok"};
constexpr Answers kReadOnlyTargetAnswers = {"conflict", "conflict", "conflict", "conflict", "conflict", "conflict",
                                            "conflict", "conflict", "conflict", "ok",       "ok",       "ok"};
constexpr Answers kReadOnlySlotAnswers = {"unavailable", "unavailable", "conflict", "conflict", "conflict", "conflict",
                                          "conflict",    "conflict",    "conflict", "ok",       "ok",       "ok"};

// How a restore stopped at each step with its process is settled at the
// next load: the restored change back as it was, the undo change gone (no
// file had moved); the restore left as a conflict (some had); or finished
// (every file was in place).
enum class Settled { Back, Conflict, Finished };
constexpr std::array<Settled, kStepCount> kStopSettled = {
    Settled::Back,     Settled::Back,     Settled::Back,     Settled::Back,
    Settled::Conflict, Settled::Conflict, Settled::Conflict, Settled::Conflict,
    Settled::Conflict, Settled::Finished, Settled::Finished, Settled::Finished};

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::SwapRegular:
      return "SwapRegular";
    case Fault::SwapOversize:
      return "SwapOversize";
    case Fault::SwapHardLink:
      return "SwapHardLink";
    case Fault::SwapSymlink:
      return "SwapSymlink";
    case Fault::SwapDirectory:
      return "SwapDirectory";
    case Fault::ReadOnlyTargetFolder:
      return "ReadOnlyTargetFolder";
    case Fault::ReadOnlySlotFolder:
      return "ReadOnlySlotFolder";
    case Fault::Stop:
      return "Stop";
  }
  return "";
}

void PrintTo(Fault f, std::ostream* os) { *os << fault_name(f); }

class RestoreFaults : public RecoveryOps, public ::testing::WithParamInterface<std::tuple<Fault, std::size_t>> {};

// One change of three files: a.txt modified, b.txt created, c.txt deleted,
// so the restore exchanges, removes and re-creates. The fault hits at one
// step; afterwards the original content of every file and whatever the
// restore displaced must be in a target or in a slot file that the client
// can read, whatever was swapped in must be where it was put, and the answer
// must say whether the restore happened. A restore stopped with its process
// is settled at the next load and can be restored again, or says why not.
TEST_P(RestoreFaults, NoByteIsLost) {
  const Fault fault = std::get<0>(GetParam());
  const std::size_t step_index = std::get<1>(GetParam());
  const StepAt& at = kSteps[step_index];
  const bool read_only = fault == Fault::ReadOnlyTargetFolder || fault == Fault::ReadOnlySlotFolder;
  if (read_only && !ReadOnlyFolder::available(base_)) GTEST_SKIP() << "no way to make a folder read-only here";

  const fs::path a = work_ / "a.txt", b = work_ / "b.txt", c = work_ / "c.txt";
  put(a, "a old");
  put(c, "c old");
  const std::string id = change({{a, "a new"}, {b, "b new"}, {c, std::nullopt}});
  ASSERT_EQ(row(id).state, RecoveryState::Confirmed);
  const std::vector<fs::path> targets = {a, b, c};
  const bool per_target =
      at.step == RestoreStep::Install || at.step == RestoreStep::Exchanged || at.step == RestoreStep::Installed;
  const fs::path victim = per_target ? targets[at.index] : a;

  std::optional<Swapped> swapped;
  std::optional<std::string> aside;  // what a swap moved out of the victim's place
  std::optional<ReadOnlyFolder> frozen;
  auto inject = [&](RestoreStep step, std::size_t index) {
    if (step != at.step || index != at.index) return;
    if (regular_file(victim)) aside = content_of(victim);
    switch (fault) {
      case Fault::SwapRegular:
        swapped = swap_in(victim, Object::Regular);
        break;
      case Fault::SwapOversize:
        swapped = swap_in(victim, Object::Oversize);
        break;
      case Fault::SwapHardLink:
        swapped = swap_in(victim, Object::HardLink);
        break;
      case Fault::SwapSymlink:
        swapped = swap_in(victim, Object::Symlink);
        break;
      case Fault::SwapDirectory:
        swapped = swap_in(victim, Object::Directory);
        break;
      case Fault::ReadOnlyTargetFolder:
        frozen.emplace(work_);
        break;
      case Fault::ReadOnlySlotFolder:
        frozen.emplace(saved_dir());
        break;
      case Fault::Stop:
        break;
    }
  };

  if (fault == Fault::Stop) {
    stop_restore_at(id, at.step, at.index);
    if (HasFatalFailure()) return;
    // The journal tells no more than what happened.
    std::string undo = undo_of(id);
    if (at.step == RestoreStep::Planned) {
      EXPECT_TRUE(undo.empty());
      EXPECT_EQ(row(id).state, RecoveryState::Confirmed);
    } else {
      ASSERT_FALSE(undo.empty());
      EXPECT_EQ(row(undo).state,
                at.step == RestoreStep::Confirmed ? RecoveryState::Confirmed : RecoveryState::Restoring);
      EXPECT_EQ(row(id).state, RecoveryState::Restoring);
    }
    expect_no_byte_lost(id, targets, {"a old", "c old"}, {"a new", "b new"});
    // The next load settles it, and the change can be restored again or
    // says why not.
    const Settled settled = kStopSettled[step_index];
    switch (settled) {
      case Settled::Back:
        EXPECT_EQ(row(id).state, RecoveryState::Confirmed);
        EXPECT_FALSE(data(id).restored_by);
        EXPECT_TRUE(undo_of(id).empty());
        EXPECT_EQ(content_of(a), "a new");
        EXPECT_EQ(restore(id)["ok"], true);
        EXPECT_EQ(content_of(a), "a old");
        break;
      case Settled::Conflict:
        EXPECT_EQ(row(id).state, RecoveryState::Restoring);
        EXPECT_EQ(row(undo).state, RecoveryState::Conflict);
        EXPECT_TRUE(row(undo).retained);
        EXPECT_EQ(restore(id), refused("unverified"));
        break;
      case Settled::Finished:
        EXPECT_EQ(row(id).state, RecoveryState::Restored);
        EXPECT_EQ(row(undo).state, RecoveryState::Confirmed);
        EXPECT_EQ(content_of(a), "a old");
        EXPECT_EQ(restore(id), refused("unchanged"));
        EXPECT_EQ(restore(undo)["ok"], true);
        EXPECT_EQ(content_of(a), "a new");
        break;
    }
    expect_no_byte_lost(id, targets, {"a old", "c old"}, {"a new", "b new"});
    return;
  }

  auto result = restore_with(id, inject);
  if (frozen) frozen->lift();
  const Answers& answers = read_only ? (fault == Fault::ReadOnlyTargetFolder ? kReadOnlyTargetAnswers
                                                                              : kReadOnlySlotAnswers)
                                     : kSwapAnswers;
  EXPECT_EQ(result ? std::string_view("ok") : recovery_history::reason_text(result.error()), answers[step_index]);
  // The journal says the same as the answer.
  const std::string undo = undo_of(id);
  if (result) {
    EXPECT_EQ(row(undo).state, RecoveryState::Confirmed);
    EXPECT_EQ(row(id).state, RecoveryState::Restored);
  } else if (!undo.empty()) {
    EXPECT_EQ(row(undo).state, RecoveryState::Conflict);
    EXPECT_NE(row(id).state, RecoveryState::Restored);
  }
  // Whatever was swapped in is where it was put: the host cannot hand it out.
  std::vector<std::string> displaced = {"a new", "b new"};
  if (swapped) {
    expect_in_place(*swapped);
    // What the swap moved aside is the test's doing, kept in its own folder.
    std::erase(displaced, aside.value_or(""));
  }
  expect_no_byte_lost(id, targets, {"a old", "c old"}, displaced);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, RestoreFaults,
    ::testing::Combine(::testing::Values(Fault::SwapRegular, Fault::SwapOversize, Fault::SwapHardLink,
                                         Fault::SwapSymlink, Fault::SwapDirectory, Fault::ReadOnlyTargetFolder,
                                         Fault::ReadOnlySlotFolder, Fault::Stop),
                       ::testing::Range(std::size_t{0}, kStepCount)),
    [](const ::testing::TestParamInfo<RestoreFaults::ParamType>& info) {
      return std::string(fault_name(std::get<0>(info.param))) + "_" + kSteps[std::get<1>(info.param)].name;
    });

}  // namespace

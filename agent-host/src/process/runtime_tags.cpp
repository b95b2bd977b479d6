#include "runtime_tags.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "fd_read/fd_read.hpp"
#include "fd_write.hpp"
#include "left_behind.hpp"
#include "process_tree.hpp"
#include "unique_fd.hpp"

namespace runtime_tags {

namespace {

// Far above any tag the host makes (32 hexadecimal digits, or a few more
// without the random source), and above any boot id.
constexpr std::size_t kMaxTagBytes = 64;
// A record: its tag, the folder, the writer and the runtime's group, each
// on a line.
constexpr std::size_t kMaxRecordBytes = 384;

// A tag is a file name as it stands: letters, digits and inner dashes, so
// that it names nothing but a file of this folder, and never a file left
// half-written (those start with a dot).
bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagBytes || tag.front() == '-') return false;
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// The folder the tags of this process's runtimes go to: none until a host
// takes one over; an unopened one when it could not be made or opened,
// which refuses every runtime start.
struct Book {
  std::mutex mutex;
  bool taken = false;
  UniqueFd folder;
  Writer self;
};

Book& book() {
  static auto* b = new Book();  // never destroyed: a runtime may be reaped during exit
  return *b;
}

// Exclusively created under a name of its own with its final mode, synced,
// renamed into place and the folder synced: once this returns true the
// record is there whatever ends the host next.
bool write_durably(int dir, const std::string& name, std::string_view bytes) {
  const std::string temp = "." + name + ".new";
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool written = fd_write::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                       ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return ::fsync(dir) == 0;
}

// Removes what stands at `name` unless it is a folder, without following it.
void remove_entry(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) ::unlinkat(dir, name, 0);
}

// A decimal number that is the whole of `text`.
template <class Number>
std::optional<Number> number_in(std::string_view text) {
  Number n{};
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || text.empty() || stop != text.data() + text.size()) return std::nullopt;
  return n;
}

bool valid_boot(std::string_view boot) {
  if (boot.empty() || boot.size() > kMaxTagBytes) return false;
  for (char c : boot)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// `text` cut at each blank, the line's words; exactly `count` of them.
std::optional<std::vector<std::string_view>> words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> found;
  while (!line.empty()) {
    const auto blank = line.find(' ');
    found.push_back(line.substr(0, blank));
    if (found.back().empty()) return std::nullopt;
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
    if (line.empty()) return std::nullopt;
  }
  if (found.size() != count) return std::nullopt;
  return found;
}

// The record held by the file named `name`, exactly as record_text writes it.
std::optional<Record> parse_record(std::string_view name, std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 3 || lines.size() > 4 || lines[0] != name) return std::nullopt;
  const auto folder = words(lines[1], 3);
  const auto host = words(lines[2], 4);
  if (!folder || !host || (*folder)[0] != "folder" || (*host)[0] != "host") return std::nullopt;
  const auto device = number_in<std::uint64_t>((*folder)[1]);
  const auto inode = number_in<std::uint64_t>((*folder)[2]);
  const auto pid = number_in<std::uint32_t>((*host)[2]);
  const auto started = number_in<std::uint64_t>((*host)[3]);
  if (!device || !inode || !valid_boot((*host)[1]) || !pid || *pid == 0 || !started) return std::nullopt;
  Record record{std::string(name), Writer{*device, *inode, std::string((*host)[1]), *pid, *started}, std::nullopt};
  if (lines.size() == 4) {
    const auto group = words(lines[3], 3);
    if (!group || (*group)[0] != "group") return std::nullopt;
    const auto leader = number_in<std::uint32_t>((*group)[1]);
    const auto leader_started = number_in<std::uint64_t>((*group)[2]);
    if (!leader || *leader <= 1 || !leader_started) return std::nullopt;
    record.group = process_tree::LeftGroup{*leader, *leader_started};
  }
  return record;
}

// The id of the boot this process runs in.
std::optional<std::string> boot_id() {
  const UniqueFd proc(::open("/proc/sys/kernel/random", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  auto text = fd_read::read_small_file_at(proc.get(), "boot_id", kMaxTagBytes + 1);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  if (!valid_boot(*text)) return std::nullopt;
  return text;
}

// Whether the host that wrote a record of this boot still runs: the process
// with its id started when it did.
bool still_runs(const Writer& writer) {
  const std::string path = "/proc/" + std::to_string(writer.pid);
  const UniqueFd proc(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return false;
  const auto stat = process_tree::stat_at(proc.get());
  return stat && stat->started == writer.started && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace

std::optional<Writer> writer_for(int data_dir_fd) {
  struct stat folder {};
  if (::fstat(data_dir_fd, &folder) != 0) return std::nullopt;
  auto boot = boot_id();
  const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto stat = self ? process_tree::stat_at(self.get()) : std::nullopt;
  if (!boot || !stat || stat->started == 0) return std::nullopt;
  return Writer{static_cast<std::uint64_t>(folder.st_dev), static_cast<std::uint64_t>(folder.st_ino),
                std::move(*boot), static_cast<std::uint32_t>(::getpid()), stat->started};
}

std::string record_text(std::string_view tag, const Writer& writer,
                        const std::optional<process_tree::LeftGroup>& group) {
  std::string text(tag);
  text += "\nfolder " + std::to_string(writer.folder_device) + " " + std::to_string(writer.folder_inode);
  text += "\nhost " + writer.boot + " " + std::to_string(writer.pid) + " " + std::to_string(writer.started) + "\n";
  if (group) text += "group " + std::to_string(group->leader) + " " + std::to_string(group->started) + "\n";
  return text;
}

std::vector<Record> read_recorded(int tags_dir) {
  std::vector<Record> records;
  try {
    // The listing gets a descriptor of its own, which it closes.
    const int listed = ::fcntl(tags_dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return records;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), &::closedir);
    if (!dir) {
      ::close(listed);
      return records;
    }
    ::rewinddir(dir.get());
    while (records.size() < kMaxEntries) {
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Folders are passed over without a look inside, and cost no record.
      if (entry->d_type == DT_DIR) continue;
      if (valid_tag(name)) {
        const auto held = fd_read::read_small_file_at(tags_dir, entry->d_name, kMaxRecordBytes);
        if (held) {
          if (auto record = parse_record(name, *held)) {
            records.push_back(std::move(*record));
            continue;
          }
        }
      }
      remove_entry(tags_dir, entry->d_name);
    }
  } catch (...) {
    // Only an allocation failure lands here; what was read so far stands.
  }
  return records;
}

bool take_over(int data_dir_fd) {
  const std::string name(kFolder);
  // Made with its final mode; whatever else stands at its name stays as it
  // is, and the runtimes then do not start.
  ::mkdirat(data_dir_fd, name.c_str(), 0700);
  UniqueFd folder(::openat(data_dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<Writer> self = writer_for(data_dir_fd);
  if (folder && self) {
    try {
      std::unordered_set<std::string> ours;
      std::vector<process_tree::LeftGroup> groups;
      for (const Record& r : read_recorded(folder.get())) {
        const Writer& w = r.writer;
        if (w.folder_device != self->folder_device || w.folder_inode != self->folder_inode || w.boot != self->boot) {
          // A copy's record is its original's, whose host may well run on;
          // nothing of another boot runs any more.
          ::unlinkat(folder.get(), r.tag.c_str(), 0);
        } else if (!still_runs(w)) {
          ours.insert(r.tag);
          if (r.group) groups.push_back(*r.group);
        }
      }
      const auto still = process_tree::end_left_behind(ours, groups);
      for (const std::string& tag : ours)
        if (!still.count(tag)) ::unlinkat(folder.get(), tag.c_str(), 0);
    } catch (...) {
      // Only an allocation failure lands here; the tags stay for the next start.
    }
  }
  const bool usable = static_cast<bool>(folder);
  Book& b = book();
  std::lock_guard lock(b.mutex);
  b.taken = true;
  // Without its own identity the host could write no record a later start
  // would act on, so its runtimes do not start.
  if (self) {
    b.folder = std::move(folder);
    b.self = *self;
  }
  return usable;
}

bool record(std::string_view tag) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (!b.taken) return true;
  if (!b.folder || !valid_tag(tag)) return false;
  try {
    return write_durably(b.folder.get(), std::string(tag), record_text(tag, b.self));
  } catch (...) {
    return false;  // only an allocation failure lands here
  }
}

void record_group(std::string_view tag, const process_tree::LeftGroup& group) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (!b.taken || !b.folder || !valid_tag(tag)) return;
  try {
    const std::string name(tag);
    // Forgotten meanwhile: everything that carried it has ended.
    struct stat st {};
    if (::fstatat(b.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    write_durably(b.folder.get(), name, record_text(tag, b.self, group));
  } catch (...) {
    // Only an allocation failure lands here; the record as it was stands.
  }
}

void forget(std::string_view tag) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (!b.folder || !valid_tag(tag)) return;
  try {
    ::unlinkat(b.folder.get(), std::string(tag).c_str(), 0);
  } catch (...) {
    // Only an allocation failure lands here; the next start forgets it.
  }
}

}  // namespace runtime_tags

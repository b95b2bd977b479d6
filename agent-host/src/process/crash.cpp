#include "crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "fd_read/fd_read.hpp"
#include "unique_fd.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace crash {

namespace fs = std::filesystem;
namespace json = zark::json;

namespace {

constexpr std::size_t kMinIdBytes = 8;
constexpr std::size_t kSummaryChars = 160;

struct LiveMarker {
  std::uint32_t pid = 0;
};

void write_value(json::Writer& w, const LiveMarker& m) {
  w.begin_object();
  w.field("pid", m.pid);
  w.end_object();
}

json::Status read_value(const json::Node& n, LiveMarker& m) {
  return json::Fields(json::Unknown::Skip).required("pid", m.pid).read(n);
}

// Every marker is reached through one descriptor of the data directory,
// opened for the operation: the files then stay with that folder whatever
// its name comes to be, and a host handed a path through its held
// descriptor never touches the folder that now bears the old name.
UniqueFd open_folder(const fs::path& data_dir) {
  return UniqueFd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// For a write: the folder is made first when it is missing.
UniqueFd made_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  return open_folder(data_dir);
}

void remove_quietly(int dir, std::string_view name) { ::unlinkat(dir, std::string(name).c_str(), 0); }

// The markers carry the user's task summary: the file is owner-only from
// the moment it exists (or is truncated), before any byte is written, and a
// symbolic link planted at the marker's name is never written through, nor
// a pipe there waited on for a reader.
void write_at(int dir, const char* name, std::string_view bytes) {
  const UniqueFd fd(
      ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

template <class T>
void write_json(int dir, std::string_view name, const T& value) {
  // A text that is not valid UTF-8 gives no document; the marker is then
  // simply not written, like any other failed write.
  try {
    if (auto text = json::to_text(value)) write_at(dir, std::string(name).c_str(), *text);
  } catch (...) {
    // Best effort: nothing may escape, not even an allocation failure.
  }
}

// Far above anything the host writes (a checkpoint's summary is 160
// characters), so that a marker that is not one of ours, such as a link to
// an endless device or a huge sparse file, is read no further than this.
constexpr std::uint64_t kMaxMarkerBytes = 64 * 1024;

// A marker is read only when it is a regular file of a marker's size, and
// never through a link: anything else is a damaged marker. A pipe at its
// name must not hold the start until someone writes to it either, as no
// signal would end that wait.
std::optional<std::string> read_marker(int dir, std::string_view name) {
  return fd_read::read_small_file_at(dir, std::string(name).c_str(), kMaxMarkerBytes);
}

std::optional<CrashCheckpoint> read_checkpoint_at(int dir);
void write_notice_at(int dir, const CrashNotice& notice);

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Found by argument-dependent lookup from the JSON layer, so they live in
// the records' own namespace.
static json::Status read_value(const json::Node& n, CrashCheckpoint& c) {
  return json::Fields(json::Unknown::Skip)
      .required("threadId", c.thread_id)
      .required("turnId", c.turn_id)
      .defaulted("workType", c.work_type)
      .defaulted("summary", c.summary)
      .defaulted("phase", c.phase)
      .defaulted("replayUnsafe", c.replay_unsafe)
      .read(n);
}

static void write_value(json::Writer& w, const CrashCheckpoint& c) {
  w.begin_object();
  w.field("threadId", c.thread_id);
  w.field("turnId", c.turn_id);
  w.field("workType", c.work_type);
  w.field("summary", c.summary);
  w.field("phase", c.phase);
  w.field("replayUnsafe", c.replay_unsafe);
  w.end_object();
}

static void write_value(json::Writer& w, const CrashNotice& n) {
  w.begin_object();
  w.field("needed", n.needed);
  w.field("unclean", n.unclean);
  w.field("inProgress", n.in_progress);
  w.field("threadId", n.thread_id);
  w.field("turnId", n.turn_id);
  w.field("workType", n.work_type);
  w.field("summary", n.summary);
  w.field("replayed", n.replayed);
  w.field("bills_hp", n.bills_hp);
  w.field("charged_hp", n.charged_hp);
  w.end_object();
}

CrashNotice claim(const fs::path& data_dir) {
  const UniqueFd dir(made_folder(data_dir));
  if (!dir) return notice_from(false, std::nullopt);
  const std::string live(kLiveFile);
  struct stat st {};
  const bool unclean = ::fstatat(dir.get(), live.c_str(), &st, 0) == 0;
  CrashNotice notice = notice_from(unclean, read_checkpoint_at(dir.get()));
  // The notice goes first so that `unclean` speaks of the previous host.
  write_notice_at(dir.get(), notice);
  // Only a regular file is ever a host's marker, and the marker is never
  // written through a link: whatever else stands at its name (a link, a
  // pipe, a device, an empty folder) is reported above as it is found and
  // then gives way, or no marker of this host would ever be there and every
  // start would report an unclean stop.
  if (::fstatat(dir.get(), live.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    ::unlinkat(dir.get(), live.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  write_json(dir.get(), kLiveFile, LiveMarker{static_cast<std::uint32_t>(::getpid())});
  return notice;
}

void clear_live(const fs::path& data_dir) {
  const UniqueFd dir(open_folder(data_dir));
  if (!dir) return;
  // Only this host's own: a live marker that names another process is a
  // host that now runs in a folder of this name, and its marker must stay.
  const auto text = read_marker(dir.get(), kLiveFile);
  if (!text) return;
  const auto marker = json::read_text<LiveMarker>(*text);
  if (!marker || marker->pid != static_cast<std::uint32_t>(::getpid())) return;
  remove_quietly(dir.get(), kLiveFile);
}

void write_checkpoint(const fs::path& data_dir, const CrashCheckpoint& checkpoint) {
  CrashCheckpoint c = checkpoint;
  c.summary = clip_summary(c.summary);
  c.replay_unsafe = true;
  const UniqueFd dir(made_folder(data_dir));
  if (dir) write_json(dir.get(), kCheckpointFile, c);
}

std::optional<CrashCheckpoint> read_checkpoint(const fs::path& data_dir) {
  const UniqueFd dir(open_folder(data_dir));
  if (!dir) return std::nullopt;
  return read_checkpoint_at(dir.get());
}

namespace {

std::optional<CrashCheckpoint> read_checkpoint_at(int dir) {
  auto text = read_marker(dir, kCheckpointFile);
  if (!text) return std::nullopt;
  auto parsed = json::read_text<CrashCheckpoint>(*text);
  if (!parsed) return std::nullopt;
  CrashCheckpoint c = std::move(*parsed);
  c.thread_id = std::string(zark::unicode::trim(c.thread_id));
  c.turn_id = std::string(zark::unicode::trim(c.turn_id));
  if (c.thread_id.size() < kMinIdBytes || c.turn_id.size() < kMinIdBytes) return std::nullopt;
  if (looks_like_path(c.thread_id) || looks_like_path(c.turn_id)) return std::nullopt;
  c.summary = clip_summary(c.summary);
  c.replay_unsafe = true;
  if (c.phase != "running") c.phase = "prepared";
  if (c.work_type != "do" && c.work_type != "project") c.work_type = "ask";
  return c;
}

void write_notice_at(int dir, const CrashNotice& notice) { write_json(dir, kNoticeFile, notice); }

}  // namespace

void clear_checkpoint(const fs::path& data_dir) {
  const UniqueFd dir(open_folder(data_dir));
  if (dir) remove_quietly(dir.get(), kCheckpointFile);
}

CrashNotice notice_from(bool unclean, const std::optional<CrashCheckpoint>& checkpoint) {
  CrashNotice n;
  n.needed = unclean || checkpoint.has_value();
  n.unclean = unclean;
  n.in_progress = checkpoint.has_value();
  if (checkpoint) {
    n.thread_id = checkpoint->thread_id;
    n.turn_id = checkpoint->turn_id;
    n.work_type = checkpoint->work_type;
    n.summary = checkpoint->summary;
  }
  return n;
}

void write_notice(const fs::path& data_dir, const CrashNotice& notice) {
  const UniqueFd dir(made_folder(data_dir));
  if (dir) write_notice_at(dir.get(), notice);
}

void refresh_notice(const fs::path& data_dir) {
  const UniqueFd dir(made_folder(data_dir));
  if (dir) write_notice_at(dir.get(), notice_from(false, read_checkpoint_at(dir.get())));
}

void resolve(const fs::path& data_dir) {
  const UniqueFd dir(made_folder(data_dir));
  if (!dir) return;
  remove_quietly(dir.get(), kCheckpointFile);
  remove_quietly(dir.get(), kNoticeFile);
  write_notice_at(dir.get(), CrashNotice{});
}

std::string clip_summary(std::string_view text) {
  std::string kept;
  kept.reserve(std::min(text.size(), kSummaryChars * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < kSummaryChars;) {
    const zark::unicode::Scalar c = zark::unicode::decode(text, i);
    const std::string_view bytes = text.substr(i, c.length);
    i += c.length;
    if (c.value < 32 || c.value == 127) continue;
    // Callers hand over valid UTF-8; a stray byte becomes U+FFFD so that the
    // summary can always be written as JSON.
    kept.append(c.valid ? bytes : std::string_view("\xEF\xBF\xBD"));
    ++count;
  }
  std::string_view trimmed = zark::unicode::trim(kept);
  if (trimmed.empty() || looks_like_path(trimmed)) return std::string(kFallbackSummary);
  return std::string(trimmed);
}

bool looks_like_path(std::string_view text) {
  std::string_view t = zark::unicode::trim(text);
  if (t.find("..") != std::string_view::npos) return true;
  if (t.empty()) return false;
  if (t.find('\0') != std::string_view::npos) return true;
  if (t.front() == '/' || t.front() == '\\') return true;
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

}  // namespace crash

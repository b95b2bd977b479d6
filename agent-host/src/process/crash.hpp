// Crash markers in the data directory: the live marker, the checkpoint of the
// turn in flight, and the recovery notice that summarises both for the
// desktop. Every operation is best effort: failures are swallowed, because a
// marker that cannot be written must never stop the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crash {

// Kept in "session.crash" while a turn is being started or is running.
struct CrashCheckpoint {
  std::string thread_id;
  std::string turn_id;
  std::string work_type;  // "do", "project" or "ask"
  std::string summary;
  std::string phase;  // "prepared" or "running"
  bool replay_unsafe = true;

  bool operator==(const CrashCheckpoint&) const = default;
};

// Kept in "session.recovery.json". The four texts are present together,
// exactly when a checkpoint was found.
struct CrashNotice {
  bool needed = false;
  bool unclean = false;
  bool in_progress = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> work_type;
  std::optional<std::string> summary;
  bool replayed = false;
  bool bills_hp = false;
  bool charged_hp = false;

  bool operator==(const CrashNotice&) const = default;
};

inline constexpr std::string_view kLiveFile = "session.live";
inline constexpr std::string_view kCheckpointFile = "session.crash";
inline constexpr std::string_view kNoticeFile = "session.recovery.json";
inline constexpr std::string_view kFallbackSummary = "A task on this computer";

// At start-up: reports what the previous host left behind, writes that
// notice, then marks this host as live.
CrashNotice claim(const std::filesystem::path& data_dir);
// At a clean shutdown.
void clear_live(const std::filesystem::path& data_dir);

void write_checkpoint(const std::filesystem::path& data_dir, const CrashCheckpoint& checkpoint);
// None when the file is missing, malformed or suspicious (short or path-like ids).
std::optional<CrashCheckpoint> read_checkpoint(const std::filesystem::path& data_dir);
void clear_checkpoint(const std::filesystem::path& data_dir);

CrashNotice notice_from(bool unclean, const std::optional<CrashCheckpoint>& checkpoint);
void write_notice(const std::filesystem::path& data_dir, const CrashNotice& notice);
// Rewrites the notice from the checkpoint now on disk.
void refresh_notice(const std::filesystem::path& data_dir);
// Drops the interrupted turn: removes checkpoint and notice, writes an all-false notice.
void resolve(const std::filesystem::path& data_dir);

// One clean line of at most 160 characters, or the fallback summary.
std::string clip_summary(std::string_view text);
bool looks_like_path(std::string_view text);

}  // namespace crash

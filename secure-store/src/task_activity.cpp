// Task activity rows: the "task.activity" events of a turn, opened and
// checked, newest first, one page at a time.
#include "task_activity.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "zark/json.hpp"

namespace secure_store {

namespace task_activity {

namespace {

constexpr std::array<std::string_view, 9> kKinds = {"web",   "read",   "tool",    "wait",        "files",
                                                    "image", "search", "command", "image_create"};
constexpr std::array<std::string_view, 6> kStates = {"running",  "completed",   "failed",
                                                     "declined", "interrupted", "unknown"};

bool one_of(std::string_view value, const auto& accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool is_activity_id(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

struct Activity {
  std::string activity_id;
  std::string kind;
  std::string state;
};

// The opened payload of one event: its three members, or none when it is not
// an activity this host can show.
std::optional<Activity> parse_activity(std::string_view json) {
  auto doc = zark::json::parse(json);
  if (!doc) return std::nullopt;
  Activity out;
  const auto status = zark::json::Fields(zark::json::Unknown::Skip)
                          .required("activityId", out.activity_id)
                          .required("kind", out.kind)
                          .required("state", out.state)
                          .read(*doc);
  if (!status) return std::nullopt;
  if (!is_activity_id(out.activity_id) || !one_of(out.kind, kKinds) || !one_of(out.state, kStates)) return std::nullopt;
  return out;
}

struct StoredRow {
  std::uint64_t sequence = 0;
  std::string at;
  Bytes payload;
};

}  // namespace

StoreResult<std::vector<JournalTaskActivity>> task_activity_rows(const SecureStore::Impl& impl,
                                                                 detail::Connection& connection,
                                                                 std::string_view turn_id,
                                                                 std::optional<std::uint64_t> before_sequence) {
  auto query = connection.prepare(
      "SELECT sequence, created_at, payload_enc FROM events\n"
      "            WHERE turn_id = ?1 AND type = 'task.activity' AND (?2 IS NULL OR sequence < ?2)\n"
      "            ORDER BY sequence DESC LIMIT 21");
  if (!query) return query.error();
  query->bind_text(1, turn_id);
  // Every stored sequence lies below 2^63, so a bound at or above it excludes
  // nothing: it reads as no bound rather than being bound as a negative
  // number, which would exclude everything.
  constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (before_sequence && *before_sequence <= kMaxStored)
    query->bind_int64(2, static_cast<std::int64_t>(*before_sequence));
  else
    query->bind_null(2);

  // The whole page is fetched before anything is opened, so that a damaged
  // row anywhere in it fails the page the same way whatever its position.
  std::vector<StoredRow> stored;
  stored.reserve(kTaskActivityPageRows);
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    auto sequence = query->stored_int64(0);
    auto at = query->stored_text(1);
    auto payload = query->stored_blob(2);
    if (!sequence || *sequence < 0 || !at || !payload) return StoreError::Database;
    stored.push_back(
        StoredRow{static_cast<std::uint64_t>(*sequence), std::move(*at), Bytes(payload->begin(), payload->end())});
  }

  std::vector<JournalTaskActivity> out;
  out.reserve(stored.size());
  for (auto& row : stored) {
    auto opened = detail::open_string(impl.key, row.payload);
    if (!opened) return StoreError::Decrypt;
    auto activity = parse_activity(*opened);
    if (!activity) return StoreError::Database;
    out.push_back(JournalTaskActivity{row.sequence, std::move(row.at), std::move(activity->activity_id),
                                      std::move(activity->kind), std::move(activity->state)});
  }
  return out;
}

}  // namespace task_activity

StoreResult<std::vector<JournalTaskActivity>> SecureStore::task_activities_before(
    std::string_view thread_id, std::string_view turn_id, std::optional<std::uint64_t> before_sequence) const {
  return impl_->locked([&](detail::Connection& c) -> StoreResult<std::vector<JournalTaskActivity>> {
    auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND thread_id = ?2)");
    if (!st) return st.error();
    st->bind_text(1, turn_id);
    st->bind_text(2, thread_id);
    auto belongs = st->single_int64();
    if (!belongs) return belongs.error();
    if (*belongs == 0) return std::vector<JournalTaskActivity>();
    return task_activity::task_activity_rows(*impl_, c, turn_id, before_sequence);
  });
}

}  // namespace secure_store

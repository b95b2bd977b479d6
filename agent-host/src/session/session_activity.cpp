// Task activities of the live turn, and the one event that ends a turn
// towards the client, with the manifest of its published outputs on a cloud
// desktop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <utility>

#include "browser_relay.hpp"
#include "output_handoff.hpp"
#include "recovery.hpp"
#include "session.hpp"

namespace zc = zark::commands;
namespace ze = zark::events;

namespace session {

namespace {

constexpr std::string_view kCloudResultUnavailable = "cloud_result_unavailable";
constexpr std::string_view kCloudResultMessage = "The cloud result is unavailable.";

}  // namespace

// Derives an activity id that is stable within a turn and distinct across turns: the turn id and
// the runtime's id are joined by a colon and hashed. For turn "t1" and runtime id "a", the hash is
// taken over "t1:a", so the same runtime id in turn "t2" gives another id.
std::string task_activity_id(std::string_view host_turn_id, std::string_view runtime_activity_id) {
  std::string text;
  text.reserve(host_turn_id.size() + 1 + runtime_activity_id.size());
  text.append(host_turn_id);
  text.push_back(':');
  text.append(runtime_activity_id);
  return recovery::sha256_hex(text);
}

ManifestResult<std::vector<zc::OutputReceipt>> merge_terminal_outputs(
    const std::vector<secure_store::BinaryOutput>& pending, const std::vector<secure_store::BinaryOutput>& published,
    std::string_view turn_id) {
  // Ordered by output id, byte for byte.
  std::map<std::string, const secure_store::BinaryOutput*> kept;
  // Pending outputs are visited before published ones, so when an id appears in both lists the
  // pending record is the one kept and the published one must compare equal to it.
  for (const auto* list : {&pending, &published}) {
    for (const secure_store::BinaryOutput& output : *list) {
      // Outputs recorded under another turn are skipped, not rejected.
      if (output.turn_id != turn_id) continue;
      auto [it, inserted] = kept.try_emplace(output.id, &output);
      // A repeated id is accepted only when both records are equal; two different records under
      // one id fail the whole manifest.
      if (!inserted && !(*it->second == output)) return ManifestError::Conflict;
    }
  }
  if (kept.size() > kMaxManifestOutputs) return ManifestError::TooLarge;
  std::uint64_t total = 0;
  for (const auto& [id, output] : kept) {
    // Compared against the room left rather than the sum, so the total cannot overflow. With a
    // limit of 100, a running total of 70 and an output of 40, 40 > 30 rejects it. Each addition
    // is checked first, so the total never passes the limit.
    if (output->size_bytes > kMaxManifestBytes - total) return ManifestError::TooLarge;
    total += output->size_bytes;
  }
  std::vector<zc::OutputReceipt> receipts;
  receipts.reserve(kept.size());
  // The map is ordered, so receipts come out sorted by output id.
  for (const auto& [id, output] : kept) receipts.push_back(output_handoff::receipt(*output));
  return receipts;
}

ManifestResult<std::optional<std::vector<zc::OutputReceipt>>> Session::terminal_output_manifest(
    std::string_view thread_id, std::string_view turn_id) const {
  using Manifest = std::optional<std::vector<zc::OutputReceipt>>;
  // Off a cloud desktop the result is a success holding an empty optional, which callers can tell
  // apart from both an error and an empty manifest.
  if (!browser_relay::is_cloud_desktop()) return ManifestResult<Manifest>(boost::system::in_place_value);
  auto pending = ctx_.store->binary_outputs_for_turn(thread_id, turn_id);
  // A failure of either store read ends the call with a store error; no partial manifest is built.
  if (!pending) return ManifestError::Store;
  auto published = ctx_.store->published_binary_outputs_for_turn(thread_id, turn_id);
  if (!published) return ManifestError::Store;
  auto merged = merge_terminal_outputs(*pending, *published, turn_id);
  if (!merged) return merged.error();
  // On a cloud desktop, even a turn with no outputs gets an engaged optional holding an empty
  // list.
  return ManifestResult<Manifest>(boost::system::in_place_value, std::move(*merged));
}

Awaitable<SessionResult<>> Session::emit_task_activity(std::string runtime_activity_id, std::string kind,
                                                       std::string state) {
  // With no live turn the activity is dropped and success is reported.
  if (!live_turn_) co_return SessionResult<>{};
  LiveTurn& turn = *live_turn_;
  std::string id = task_activity_id(turn.turn_id, runtime_activity_id);
  ze::TaskActivity activity;
  // Any state other than "running" is treated as closing the activity.
  if (state == "running") {
    // A repeated "running" for an id that is open or already finished is ignored, so an activity
    // opens at most once per turn.
    if (turn.open_activities.contains(id) || turn.finished_activities.contains(id)) co_return SessionResult<>{};
    activity = ze::TaskActivity{id, std::move(kind), "running"};
    turn.open_activities.emplace(id, activity);
  } else {
    auto open = turn.open_activities.find(id);
    // A close for an id that was never opened, or was already closed, is dropped without an event.
    if (open == turn.open_activities.end()) co_return SessionResult<>{};
    // An activity ends under the kind it opened with.
    activity = std::move(open->second);
    turn.open_activities.erase(open);
    // Recording the id as finished keeps a late "running" from reopening it.
    turn.finished_activities.insert(std::move(id));
    activity.state = std::move(state);
  }
  // Copies, not references into the live turn, so they stay valid across the suspension in emit.
  const std::string thread_id = turn.thread_id;
  const std::string turn_id = turn.turn_id;
  ze::EventPayload event{std::move(activity)};
  co_return co_await emit(std::move(event), thread_id, turn_id);
}

Awaitable<SessionResult<>> Session::finish_task_activities(std::string final_state) {
  if (!live_turn_) co_return SessionResult<>{};
  // Keyed by activity id, so already in the order they are sent. What is not
  // sent after a failed emission is lost with the map.
  std::map<std::string, ze::TaskActivity> open = std::exchange(live_turn_->open_activities, {});
  const std::string thread_id = live_turn_->thread_id;
  const std::string turn_id = live_turn_->turn_id;
  // Every remaining activity is sent with the same final state. The first failed emission stops
  // the loop and is returned.
  for (auto& [id, activity] : open) {
    activity.state = final_state;
    ze::EventPayload event{std::move(activity)};
    auto sent = co_await emit(std::move(event), thread_id, turn_id);
    if (!sent) co_return sent;
  }
  co_return SessionResult<>{};
}

Awaitable<SessionResult<>> Session::emit_terminal_turn(LiveTurn turn, std::string status) {
  const std::string thread_id = turn.thread_id;
  const std::string turn_id = turn.turn_id;
  std::optional<std::vector<zc::OutputReceipt>> manifest;
  // Only a completed turn carries an output manifest; every other status is sent with none.
  if (status == "completed") {
    auto built = terminal_output_manifest(thread_id, turn_id);
    if (built) {
      manifest = std::move(*built);
    } else if (browser_relay::is_cloud_desktop()) {
      // A cloud desktop shows nothing it cannot account for: the turn fails
      // and its file changes are not reported.
      (void)ctx_.store->set_turn_status(turn_id, "failed");
      ze::EventPayload event{
          ze::TurnFailed{thread_id, turn_id, std::string(kCloudResultUnavailable), std::string(kCloudResultMessage)}};
      auto sent = co_await emit(std::move(event), thread_id, turn_id);
      { LiveTurn ended = std::move(turn); }
      co_return sent;
    }
  }
  (void)ctx_.store->set_turn_status(turn_id, status);
  ze::EventPayload event{
      ze::TurnCompleted{thread_id, turn_id, std::move(status), std::move(turn.file_changes), std::move(manifest)}};
  auto sent = co_await emit(std::move(event), thread_id, turn_id);
  // Gives the file-restore lock back.
  { LiveTurn ended = std::move(turn); }
  co_return sent;
}

}  // namespace session

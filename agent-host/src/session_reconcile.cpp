// Pending history reverts: deciding from the runtime's own turn list whether
// a revert recorded in the journal was applied, never happened, or cannot be
// told, and settling the journal to match.
#include <set>

#include "async_util.hpp"
#include "session.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace session {

namespace {

constexpr std::size_t kMaxExpectedTurns = 10'000;

}  // namespace

zark::ZarkError revert_recovery_required() {
  return zark::ZarkError::make("THREAD_REVERT_RECOVERY_REQUIRED", zark::ErrorCategory::Runtime, false,
                               "This chat's history needs checking before another edit or reply. Its messages are "
                               "still readable and exportable.");
}

namespace revert_reconcile {

std::optional<std::vector<std::string>> expected_turn_ids(const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                                                          std::string_view runtime_thread_id) {
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (const auto& m : mappings) {
    if (!m.upstream_thread_id || *m.upstream_thread_id != runtime_thread_id) continue;
    if (!m.upstream_turn_id || m.upstream_turn_id->empty()) return std::nullopt;
    if (!seen.insert(*m.upstream_turn_id).second) return std::nullopt;
    if (ids.size() == kMaxExpectedTurns) return std::nullopt;
    ids.push_back(*m.upstream_turn_id);
  }
  return ids;
}

Classification classify_revert(const secure_store::PendingRevert& intent,
                               const std::vector<secure_store::UpstreamTurnMapping>& mappings,
                               const std::vector<std::string>& runtime_turn_ids) {
  const auto expected = expected_turn_ids(mappings, intent.upstream_thread_id);
  if (!expected) return Classification::Inconclusive;
  const auto cut = std::find(expected->begin(), expected->end(), intent.upstream_turn_id);
  if (cut == expected->end()) return Classification::Inconclusive;
  const auto kept = static_cast<std::size_t>(cut - expected->begin());
  const auto& prefix = intent.upstream_prefix_turn_ids;
  if (prefix.size() != kept || !std::equal(prefix.begin(), prefix.end(), expected->begin()))
    return Classification::Inconclusive;
  if (runtime_turn_ids == *expected) return Classification::Unchanged;
  if (runtime_turn_ids == prefix) return Classification::Applied;
  return Classification::Inconclusive;
}

}  // namespace revert_reconcile

SessionResult<bool> reconciliation_resolved(const secure_store::SecureStore& store, std::string_view thread_id,
                                            const ReconcileResult& result) {
  if (!result) return false;
  if (*result != ReconcileOutcome::Committed && *result != ReconcileOutcome::Discarded) return false;
  auto pending = store.pending_revert(thread_id);
  if (!pending) return SessionError::Store;
  return !pending->has_value();
}

SessionResult<> resolve_unchanged_revert(const secure_store::SecureStore& store, std::string_view thread_id,
                                         std::string_view generation) {
  if (!store.clear_pending_revert(thread_id, generation)) return SessionError::Store;
  return {};
}

Awaitable<SessionResult<bool>> Session::stop_live_turn_for_revert(const std::string&, const std::string&) {
  co_return false;
}

Awaitable<ReconcileResult> Session::reconcile_pending_revert_inner(const std::string& thread_id) {
  auto intent = ctx_.store->pending_revert(thread_id);
  if (!intent) co_return SessionError::Store;
  if (!*intent) co_return ReconcileOutcome::NoneStored;
  co_return ReconcileOutcome::Inconclusive;
}

}  // namespace session

// Pending-revert reconciliation of a thread.
#include "session.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace session {

// Stand-in until the runtime's side of a revert is compared with the
// journal: a stored intent is never settled here, so the thread stays in
// recovery and new turns of it are refused.
Awaitable<ReconcileResult> Session::reconcile_pending_revert_inner(const std::string& thread_id) {
  auto pending = ctx_.store->pending_revert(thread_id);
  if (!pending) co_return SessionError::Store;
  if (!*pending) co_return Reconciliation::NoneStored;
  co_return Reconciliation::Inconclusive;
}

SessionResult<bool> reconciliation_resolved(const secure_store::SecureStore& journal, std::string_view thread_id,
                                            const ReconcileResult& result) {
  if (!result) return false;
  if (*result != Reconciliation::Committed && *result != Reconciliation::Discarded) return false;
  auto pending = journal.pending_revert(thread_id);
  if (!pending) return SessionError::Store;
  return !pending->has_value();
}

}  // namespace session

// The store's one error type: a plain kind, never text, so that nothing of a
// stored value can leak through an error. Callers map it to their own errors.
#pragma once

#include <boost/system/result.hpp>

namespace secure_store {

enum class StoreError : int {
  EvidenceTooLarge = 0,
  Io = 1,
  InvalidKey = 2,
  KeyUnavailable = 3,
  Database = 4,
  Encrypt = 5,
  Decrypt = 6,
  NotFound = 7,
  InvalidOutput = 8,
  QuotaExceeded = 9,
  InvalidInput = 10,
  RecoveryFull = 11,
  RevertMismatch = 12,
  RevertPending = 13,
  // SQLite or the file system refused the call for a reason of the moment,
  // not of what the journal holds: the disk is full, a write or lock
  // failed, the journal stayed busy past the timeout, memory ran out, the
  // file became read-only or a companion could not be opened. Nothing of
  // the call is kept, and the same call may succeed later. Database stays
  // the kind for damage (a page that cannot be read, a value SQLite finds
  // malformed).
  Unavailable = 14,
  // A write whose sync failed: its commit had reached the write-ahead log
  // before the sync was refused, so whether it is kept is not known. The
  // connection goes on without it, but a restart after a crash may find it
  // there, and a device that failed a sync may have lost it all the same.
  Unconfirmed = 15,
};

template <class T>
using StoreResult = boost::system::result<T, StoreError>;

}  // namespace secure_store

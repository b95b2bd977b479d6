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
};

template <class T>
using StoreResult = boost::system::result<T, StoreError>;

}  // namespace secure_store

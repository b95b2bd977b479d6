#include "local_provider.hpp"

#include <cerrno>

namespace local_provider {

// Nothing reads the model broker yet: a given descriptor is refused.
boost::system::result<void> initialize_model_broker(int) {
  return boost::system::error_code(ENOTSUP, boost::system::generic_category());
}

}  // namespace local_provider

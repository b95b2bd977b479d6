// Local model provider: the model-broker descriptor.
#pragma once

#include <boost/system/result.hpp>

namespace local_provider {

boost::system::result<void> initialize_model_broker(int fd);

}  // namespace local_provider

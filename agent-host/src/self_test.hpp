// `--self-test`: one thread and one turn against a private host and the
// built-in mock runtime.
#pragma once

#include <string>

#include <boost/system/result.hpp>

namespace self_test {

boost::system::result<void, std::string> run();

}  // namespace self_test

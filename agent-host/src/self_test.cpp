/*
 * Runs the self-test, which always fails with the text "not built".
 */
#include "self_test.hpp"

namespace self_test {

boost::system::result<void, std::string> run() { return std::string("not built"); }

}  // namespace self_test

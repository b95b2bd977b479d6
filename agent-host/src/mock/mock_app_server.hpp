// The built-in mock runtime: a scripted stand-in for the outside coding
// runtime, run as the `--mock-app-server` mode of this executable. It speaks
// JSON-RPC lines on standard input and output, answers the handful of methods
// the runtime adapter uses and plays a fixed turn script with one approval.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/system/result.hpp>

namespace mock_app_server {

enum class MockError : std::uint8_t {
  Stdio,           // "stdio failed"
  InvalidRequest,  // "request was not valid JSON-RPC"
};

std::string_view error_text(MockError e);

// Serves standard input until it ends. Runs synchronously on the calling
// thread; every failure ends the dialogue at once.
boost::system::result<void, MockError> run_stdio();

}  // namespace mock_app_server

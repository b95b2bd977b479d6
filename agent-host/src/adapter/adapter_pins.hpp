// The texts and digest built into the host. One generated source defines
// them, so that builds pinning different runtimes differ in that one object.
#pragma once

#include <chrono>
#include <string_view>

namespace adapter {

std::string_view embedded_runtime_manifest();
std::string_view embedded_bwrap_manifest();
std::string_view compiled_pinned_sha256();
// The time limit of every call the host makes to its runtime.
std::chrono::seconds call_limit();

}  // namespace adapter

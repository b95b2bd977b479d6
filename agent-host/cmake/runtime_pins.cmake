# The pins a host executable carries (the runtime manifest, the bubblewrap
# manifest and the runtime executable's digest) as one small generated
# source, so that executables differing only in their pins share every other
# object. Included by agent-host/CMakeLists.txt for the host itself. Run as a
# script at build time for the test host, whose pinned runtime is a program of
# the tests and has a digest only once it is linked:
#
#   cmake -DPIN_RUNTIME=<executable> -DRUNTIME_MANIFEST=<json>
#         -DBWRAP_MANIFEST=<json> -DOUTPUT=<source> -P runtime_pins.cmake
#
# which pins <executable>: its SHA-256 becomes both the compiled-in digest and
# the linux-x64 binarySha256 of a copy of RUNTIME_MANIFEST. A test host may
# also carry a shorter time limit for its calls to the runtime
# (-DCALL_LIMIT_SECONDS=<n>), so that its tests of a runtime that never
# answers do not wait out the host's minute; the host's own is 60 seconds.

# Writes `output` only when its text changes, so an unchanged pin does not
# rebuild or relink anything.
function(mirkel_write_runtime_pins output runtime_manifest bwrap_manifest sha256 call_limit_seconds)
  string(HEX "${runtime_manifest}" runtime_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," RUNTIME_MANIFEST_BYTES "${runtime_hex}")
  string(HEX "${bwrap_manifest}" bwrap_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BWRAP_MANIFEST_BYTES "${bwrap_hex}")
  set(RUNTIME_SHA256 "${sha256}")
  set(CALL_LIMIT_SECONDS "${call_limit_seconds}")
  file(CONFIGURE
    OUTPUT ${output}
    CONTENT [[// Generated from the runtime and bubblewrap manifests; do not edit.
#include "adapter_pins.hpp"

namespace adapter {
namespace {
constexpr unsigned char kRuntimeManifest[] = {@RUNTIME_MANIFEST_BYTES@};
constexpr unsigned char kBwrapManifest[] = {@BWRAP_MANIFEST_BYTES@};
}  // namespace

std::string_view embedded_runtime_manifest() {
  return {reinterpret_cast<const char*>(kRuntimeManifest), sizeof kRuntimeManifest};
}

std::string_view embedded_bwrap_manifest() {
  return {reinterpret_cast<const char*>(kBwrapManifest), sizeof kBwrapManifest};
}

std::string_view compiled_pinned_sha256() { return "@RUNTIME_SHA256@"; }

std::chrono::seconds call_limit() { return std::chrono::seconds(@CALL_LIMIT_SECONDS@); }

}  // namespace adapter
]]
    @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED PIN_RUNTIME)
  file(SHA256 "${PIN_RUNTIME}" digest)
  file(READ "${RUNTIME_MANIFEST}" manifest)
  string(JSON manifest SET "${manifest}" platforms linux-x64 binarySha256 "\"${digest}\"")
  file(READ "${BWRAP_MANIFEST}" bwrap)
  if(NOT DEFINED CALL_LIMIT_SECONDS)
    set(CALL_LIMIT_SECONDS 60)
  endif()
  mirkel_write_runtime_pins("${OUTPUT}" "${manifest}" "${bwrap}" "${digest}" "${CALL_LIMIT_SECONDS}")
endif()

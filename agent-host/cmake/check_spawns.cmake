# Fails when a source under SOURCE_DIR starts a coroutine other than through
# util/strand_spawn.hpp, which takes only a strand: a coroutine on the bare
# io_context runs on any worker thread at once with its siblings.
#   cmake -DSOURCE_DIR=<agent-host/src> -P check_spawns.cmake
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR is not a folder: ${SOURCE_DIR}")
endif()
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "/util/strand_spawn\\.hpp$")
    continue()
  endif()
  file(STRINGS "${source}" lines REGEX "co_spawn[ \t]*(\\(|$)|using[ \t].*co_spawn")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "co_spawn outside util/strand_spawn.hpp; use async_util::spawn_on with a strand:${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources start coroutines only on strands")

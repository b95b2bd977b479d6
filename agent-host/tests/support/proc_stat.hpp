// What /proc says of one process, for tests: read without throwing, as an
// entry may vanish at any moment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The fields of a stat line after the command name: state, parent, group,
// ...; none once the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// 0 once the process is gone.
inline char state_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() ? 0 : fields[0][0];
}

inline pid_t group_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 2 ? static_cast<pid_t>(std::stol(fields[2])) : 0;
}

}  // namespace test_support

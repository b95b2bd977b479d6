// Of a journal's bytes: the pages that hold data and end in zeros, as the
// last page of a long value's overflow chain does in any journal. Shared by
// the store's tests and the host's.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace store_test {

// Of the pages `pages` (numbered from 1) of the journal whose bytes are
// `bytes`: those that hold data and end in more than 101 zeros, each with
// the offset in it where its zeros begin, in the order given.
inline std::vector<std::pair<std::int64_t, std::int64_t>> zero_ended_pages(std::string_view bytes,
                                                                           std::int64_t page_size,
                                                                           const std::vector<std::int64_t>& pages) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const std::int64_t p : pages) {
    if (p < 1 || p * page_size > static_cast<std::int64_t>(bytes.size())) continue;
    const std::string_view page = bytes.substr(static_cast<std::size_t>((p - 1) * page_size),
                                               static_cast<std::size_t>(page_size));
    const std::size_t last = page.find_last_not_of('\0');
    if (last != std::string_view::npos && last + 102 < page.size())
      out.emplace_back(p, static_cast<std::int64_t>(last + 1));
  }
  return out;
}

}  // namespace store_test

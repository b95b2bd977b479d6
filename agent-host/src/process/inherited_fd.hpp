// Descriptor numbers handed in on the command line (the wrap key, the
// brokers), checked and made the process's own before it opens anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace inherited_fd {

struct Handed {
  // As given on the command line; none when the option is absent.
  std::optional<std::int32_t> fd;
  // Whether its owner will read it. One it refuses by its number alone, or
  // does not read at all, stays as it is.
  bool read = true;
  // The lowest number its owner reads; a moved descriptor lands no lower.
  int lowest = 3;
  // Where its owner reads it from now on; none when nothing readable was
  // open under `fd` (or the option is absent).
  std::optional<std::int32_t> taken = std::nullopt;
};

// Checks that each descriptor to be read is open for reading (one that is
// not counts as not open), then moves those to fresh close-on-exec numbers
// and closes the numbers they came on. Every
// number is checked before any is moved, so that a move never fills a number
// named by another that was not open; afterwards nothing the process opens
// can take such a number and be read as what was handed in. A standard
// stream's number is checked and stays where it is. A number named twice
// goes to the first that names it, and a descriptor that cannot be moved
// (no number left) counts as not open.
void take(std::span<Handed> handed);

}  // namespace inherited_fd

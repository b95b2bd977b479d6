// Lower-case hexadecimal text of bytes, two digits a byte: the form every
// digest, key and content chunk of the host is written in.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zark {

std::string to_hex(std::span<const unsigned char> bytes);
std::string to_hex(std::string_view bytes);

}  // namespace zark

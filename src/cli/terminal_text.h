#pragma once
#include <string>
#include <string_view>

namespace velumo {

// Text from the network on a terminal: shown as it is, except control
// characters, which would split the line or drive the terminal.
std::string printable(std::string_view text);

}  // namespace velumo

#pragma once
// Path lists: full paths joined by '|', with an optional trailing '|'. Every
// way of choosing files (picker, drop, paste, hand-off, command line) hands
// one of these to the main window.
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

// The paths in order; an empty element ends the list ("a||b" is just "a").
std::vector<std::string> splitPathList(std::string_view text);

}  // namespace velumo

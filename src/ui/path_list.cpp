/*
 * Cuts paths off the front of the view and copies each into a string: "a|b|" gives "a" and "b".
 */
#include "ui/path_list.h"

namespace velumo {

std::vector<std::string> splitPathList(std::string_view text) {
    std::vector<std::string> paths;
    while (!text.empty()) {
        const auto bar = text.find('|');
        // Without a further '|', `bar` is npos and this takes the rest.
        const std::string_view element = text.substr(0, bar);
        if (element.empty())
            break;
        paths.emplace_back(element);
        if (bar == std::string_view::npos)
            break;
        text.remove_prefix(bar + 1);
    }
    return paths;
}

}  // namespace velumo

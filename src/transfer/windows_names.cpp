/*
 * Judges names by their text against Windows naming rules and collects a path and a reason for
 * each one in trouble. windowsNameWarnings checks the top name first, then the entries found by a
 * recursive walk; a file system error ends the walk and keeps what was found.
 */
#include "transfer/windows_names.h"

#include <filesystem>

namespace velumo {

std::string windowsNameTrouble(std::string_view name) {
    for (const char c : name) {
        if (c == '\\')
            return "a backslash, which Windows takes as a folder separator";
        if (std::string_view(":*?\"<>|").find(c) != std::string_view::npos)
            return std::string("the character '") + c + "', which Windows does not allow in names";
        // The cast matters where char is signed: bytes of UTF-8 characters would be negative and
        // pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            return "a control character, which Windows does not allow in names";
    }
    if (!name.empty() && name != "." && name != ".." && (name.back() == '.' || name.back() == ' '))
        return name.back() == '.' ? "ends with a dot, which Windows drops" : "ends with a blank, which Windows drops";
    return {};
}

std::vector<NameWarning> windowsNameWarnings(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<NameWarning> out;
    auto check = [&](const fs::path& p) {
        std::string why = windowsNameTrouble(p.filename().string());
        if (!why.empty())
            out.push_back({p.string(), std::move(why)});
    };
    fs::path top(path);
    // "dir/" has an empty last component, so its parent "dir" is checked instead.
    if (!top.has_filename())
        top = top.parent_path();
    check(top);
    std::error_code ec;
    if (!fs::is_directory(top, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        check(it->path());
    return out;
}

}  // namespace velumo

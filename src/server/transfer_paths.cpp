#include "server/transfer_paths.h"

#include <string_view>

namespace velumo {

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string shownNameOf(const std::string& full) {
    std::string_view path = full;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/'))
        path.remove_suffix(1);
    std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos || cut == 0)
        cut = path.rfind('/');
    if (cut == std::string_view::npos)
        return {};
    return std::string(path.substr(cut + 1));
}

std::string fileInFolder(const std::string& folder, const std::string& file) {
    const std::string trimmed = withoutTrailingSlashes(file);
    if (trimmed == folder)
        return {};
    if (!folder.empty() && trimmed.size() > folder.size() + 1 && trimmed.compare(0, folder.size(), folder) == 0 &&
        trimmed[folder.size()] == '/') {
        std::string rest = trimmed.substr(folder.size() + 1);
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        return rest;
    }
    return shownNameOf(trimmed);
}

std::string itemPathOf(const TransferView& t) {
    if (t.folder)
        return t.folderPath;
    if (t.direction == TransferDirection::kSending)
        return t.displayPath;
    return t.finishedAsPath.empty() ? t.storedAsPath : t.finishedAsPath;
}

}  // namespace velumo

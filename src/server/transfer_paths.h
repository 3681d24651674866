#pragma once
// Which path of a transfer a front end shows or opens, decided once for
// the window and the command line.
#include <string>

#include "server/session_views.h"

namespace velumo {

// `path` without the '/' at its end (the root stays "/").
std::string withoutTrailingSlashes(std::string path);

// The name shown for a path: the text after the last '\' (one that is not
// the first character), else after the last '/'; trailing separators are
// ignored. Empty for a path with no separator.
std::string shownNameOf(const std::string& path);

// The file in progress below `folder`, with '/' between the parts; empty
// while `file` still names the folder itself; the file's shown name when it
// lies elsewhere.
std::string fileInFolder(const std::string& folder, const std::string& file);
// Of a folder's view: the file in progress as above.
inline std::string fileInFolder(const TransferView& t) { return fileInFolder(t.folderPath, t.displayPath); }

// What the transfer stands for on this machine: a folder's folder; a sent
// file's source; a received file where it is stored (its final name once
// it has one). Empty when a receive stored nothing yet.
std::string itemPathOf(const TransferView& t);

}  // namespace velumo

#pragma once
// File lists on the clipboard and in drags: what the desktop's file managers
// put there (a URI list, plus GNOME's copied-files list that carries the
// copy-or-cut choice) and our path lists.
#include <QString>
#include <string>
#include <vector>

class QMimeData;

namespace velumo {

class MainWindow;
class TransferLog;

inline constexpr const char* kUriListMime = "text/uri-list";
inline constexpr const char* kGnomeCopiedFilesMime = "x-special/gnome-copied-files";

// A file list of `paths` with the copy effect. No existence test.
QMimeData* fileListMimeData(const std::vector<std::string>& paths);
// The local paths of a file list, in order; empty when the data has none
// (plain text is not a file list).
std::vector<std::string> filesOf(const QMimeData* data);
// The same joined with '|', no trailing '|'.
QString dropPathList(const QMimeData* data);

// Ctrl+V: adds the clipboard's files to the window. False when the
// clipboard holds no file.
bool pasteFiles(MainWindow& window);
// Ctrl+C: puts the selected log rows that are readable files or folders on
// the clipboard; missing and unreadable files drop out. False (clipboard left as it
// was) when none remains.
bool copyLogRows(const TransferLog& log);

}  // namespace velumo

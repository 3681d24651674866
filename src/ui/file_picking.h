#pragma once
// The file dialog and the folder picker.
#include <QString>
#include <QStringList>

class QWidget;

namespace velumo {

inline constexpr const char* kChooseFolderFilter = "dir";

// The built-in filter list: descriptions and patterns alternate, separated
// by line breaks or '|'.
QString defaultFileFilter();
// That list in the form the toolkit's dialog takes ("text (patterns)").
QStringList dialogFilters(const QString& filter);

// With kChooseFolderFilter the folder picker: the chosen folder, empty when
// cancelled. Otherwise the open dialog with multiple selection (an empty
// filter is the built-in one): the chosen files as a path list, empty when
// cancelled.
QString chooseFiles(const QString& filter, QWidget* owner = nullptr);

// Where both pickers open: the folder of the last choice in this run while
// it exists, else the home folder (never the working folder).
QString pickerStartFolder();
// A file or folder chosen: its folder is where the pickers open next.
void rememberPickedFolder(const QString& chosen);

}  // namespace velumo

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

}  // namespace velumo

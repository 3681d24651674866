#pragma once
// Showing a file or folder in the desktop's file manager, with the item
// selected where the file manager can do that.
#include <string>

namespace velumo {

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems)
// without waiting for it; when that fails, opens the item's folder with
// xdg-open. Programs are started with an argument vector, never a shell.
void showItemInFileManager(const std::string& path);

// The fallback alone: xdg-open on the folder that holds `path`. False when
// it could not be started.
bool openContainingFolder(const std::string& path);

}  // namespace velumo

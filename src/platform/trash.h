#pragma once
// The user's trash, as the freedesktop.org trash specification has it: a
// file moved there keeps its name under files/ and gets a .trashinfo under
// info/ with its original path and the time of deletion, so that any file
// manager can show it and put it back. Files on the file system of the
// home trash ($XDG_DATA_HOME/Trash) go there; others to the trash at the
// top of their own file system ($topdir/.Trash/$uid when an administrator
// made $topdir/.Trash, else $topdir/.Trash-$uid).
#include <string>

namespace velumo {

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::string homeTrashFolder();

// Moves the regular file `name` of the folder `folderFd`, whose full path is
// `fullPath`, into the trash of its file system, with its .trashinfo written
// and on disk before the move. Never copies: a trash on another file system
// is not used. False with errno set when no trash can take it (the file is
// then where it was).
bool moveToTrash(int folderFd, const std::string& name, const std::string& fullPath);

}  // namespace velumo

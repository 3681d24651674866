#pragma once
// Names that survive a power cut. A file renamed into a folder is only
// there after a crash once that folder is synced, and a folder made for it
// only once the folder above it is synced too.
#include <string>
#include <string_view>

namespace velumo {

// Syncs the folder `belowRoot` ('/'-separated, relative to `root`; empty for
// the root itself), and the entry of each level of it, up to the root's own
// entry in its parent, that this process has not synced before. The syncs
// are shared with the files finishing at the same moment. Levels are opened
// beneath the root, never through a link. False with errno set when a sync
// failed.
bool makeNamesDurable(const std::string& root, std::string_view belowRoot);

// Forgets which levels were synced (tests that make a file system anew).
void forgetDurableFolders();

}  // namespace velumo

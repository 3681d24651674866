#pragma once
// Where a received file goes: the target folder of a transfer, the folder
// of a folder transfer, the creation of those folders and the final name
// with its conflict rules.
//
// Names and folders from the wire never leave the save folder (or the
// staging folder temp/ of the data folder): a file name is one component, a
// relative folder or folder name may not climb up or start at the root.
// What breaks these rules is refused, and the caller fails the task with the
// refusal text without writing anything.
//
// Paths use '/', and every folder result ends with '/'. On the wire folders
// are separated by '\'; a received '\' or '/' both separate components.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include "platform/translatable.h"

namespace velumo {

class HostTable;

// The settings these rules read.
struct SaveSettings {
    std::string saveFolder;  // savedir; ends with '/'
    std::string dataFolder;  // the application's data folder
    int dirTimeType = 0;     // 1 year-month-day folder, 2 or 3 year-month, else none
    int autoRecv = 0;        // 2: no per-sender folder
    int recvFileRename = 0;  // 1: single files get the sender's host name
};

struct LocalDate {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
};
LocalDate localDate(std::time_t when);

// A path, or the reason a name or folder from the wire was refused.
struct CheckedPath {
    std::string path;
    std::string refusal;  // empty when the path is usable
    // The folder `path` lies in or below (the save or the staging folder,
    // ending with '/'): what the path adds to it is resolved beneath it.
    std::string root;
    bool ok() const { return refusal.empty(); }
};

// Begins every refusal; the offending text follows.
inline constexpr std::string_view kUnsafePathRefusal = VELUMO_TRANSLATABLE("Core", "拒绝接收:路径不安全 ");
// A link stands where a received file or folder would go; the path follows.
inline constexpr std::string_view kLinkRefusal = VELUMO_TRANSLATABLE("Core", "拒绝接收:路径中有链接 ");

// True when the first component of `belowRoot` (a path relative to the save
// or staging folder) is hidden: nothing received creates or replaces such a
// name at the top, where ~/.ssh and ~/.config would be if the folder were
// a home folder.
bool hiddenAtTop(std::string_view belowRoot);

// `name` (UTF-8) shortened to the file system's limit for one name (255
// bytes), at a character boundary, keeping its extension.
std::string fitName(const std::string& name);

// The file name of a sender's path: the part after the last separator, or
// empty when there is none or it is the first character, shortened with
// fitName (a Windows name may hold more bytes once in UTF-8). Empty, "."
// and ".." are refused.
CheckedPath receivedFileName(std::string_view wirePath);

// A relative folder or a folder's own name from the wire, as '/'-separated
// components without a trailing '/', each shortened with fitName. Empty and
// "." components are dropped; a ".." component or a leading separator is
// refused.
CheckedPath cleanWireFolder(std::string_view folder);

// cHostName of the host at `address` ("127.0.0.1" is this machine); empty
// when the table does not know the address.
std::string hostNameOf(const HostTable& hosts, std::string_view address);

// The folder a file of a task is stored in. `relativeFolder` is the
// file-info packet's (wire form, empty for a single file); `hostName` the
// sender's. A file stored as temporary goes to the staging folder. A
// relative folder hidden at the top is refused.
CheckedPath targetFolder(const SaveSettings& settings, const LocalDate& date,
                         bool storeAsTemporary, std::string_view relativeFolder,
                         std::string_view hostName);

// The folder of a folder transfer: the target folder of a task without a
// relative folder, then the folder's own name (wire form), which may not be
// hidden at the top.
CheckedPath folderTarget(const SaveSettings& settings, const LocalDate& date,
                         std::string_view folderName, std::string_view hostName);

// Creates every missing level of `folder`, from the root down, stopping at
// the first level that cannot be created. True when the whole folder exists.
// For the configured save folder itself, whose links are the user's.
bool createFolders(const std::string& folder);
// Creates `root` as above, then each missing level of `folder` below it
// with mkdirat, never through a link. False when a level cannot be made, a
// link is in the way, or `folder` is not below `root` or hidden at its top.
bool createFolders(const std::string& root, const std::string& folder);

// Tried at most this many numbers before giving up on a name.
inline constexpr int kMaxNameNumber = 100000;

// The path a completed file is moved to, from `targetFolder` (ends with '/';
// `folderFd` is its descriptor) and `fileName` (one checked component).
// With `overwrite` an existing file at the name goes to the user's trash
// (`*replaced` tells whether it did); one the trash cannot take is kept.
// Otherwise, with
// recvfilerename 1, the sender's host name is added to the name as
// "-(host)". Then a name held by a file that can be opened for reading is
// numbered: name.1.ext, name.2.ext, ... Refused when a link holds a name on
// the way (it is neither replaced nor followed), or when no number up to
// kMaxNameNumber is free.
CheckedPath finalName(const SaveSettings& settings, int folderFd, const std::string& targetFolder,
                      const std::string& fileName, bool overwrite, std::string_view hostName,
                      bool* replaced = nullptr);

// Whether this process can open `name` in the folder `folderFd` for
// reading: a file that exists and is not kept from us. Never blocks (a FIFO
// counts as readable); a link is never followed, so it counts as absent.
bool canOpenForReading(int folderFd, const std::string& name);

// Moves a file to `to` unless something already has that name; never
// replaces. Names are relative to the folder descriptors (or AT_FDCWD).
// False with errno set on failure (EEXIST when the name is taken).
bool moveWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to);

}  // namespace velumo

#pragma once
// Local file system entries in the terms of a file description: FILETIME
// stamps, Windows attribute bits and the sender's path on the wire.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "transfer/records.h"

namespace velumo {

// 100-ns units from 1601-01-01 to 1970-01-01 (both UTC).
inline constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;

// Times before 1601 give 0; times past the FILETIME range give its maximum.
std::uint64_t toFileTime(const timespec& t);
// The other way; 0 (no time given) gives UTIME_OMIT, which leaves a time
// as it is.
timespec fromFileTime(std::uint64_t fileTime);

// Directory 0x10, regular file 0x20, anything else a device 0x40; read-only
// 0x01 when the owner cannot write; hidden 0x02 when `name` (the last
// component) begins with '.'.
std::uint32_t fileAttributes(mode_t mode, std::string_view name);

// The path shortened so that its GB18030 form fits the description's path
// field: leading folders are dropped at a separator, the file name is kept,
// and at least one folder stays in front of it (a receiver takes the name
// from after the last separator that is not the first character).
std::string wirePath(std::string_view path);

// The description of the entry at `path` (symbolic links followed): wire
// path, attribute bits, times and size (0 for anything but a regular file).
// All zero when the entry does not exist.
FileDescription describeFile(const std::string& path);

}  // namespace velumo

#pragma once
// What both front ends ask before they send: whether a path can go at all,
// and which of its names a Windows peer cannot create.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure_reason.h"

namespace velumo {

struct SendablePath {
    bool sendable = false;
    bool folder = false;
    std::uint64_t size = 0;  // of a file
    // When it cannot go: the system's reason, or `notKind` for what is
    // neither a regular file nor a folder.
    FailureReason reason;
    std::string notKind;
};

// Exists, is a regular file or a folder, and can be opened for reading.
SendablePath checkSendable(const std::string& path);

// "name: why" for every name of `paths` (and inside their folders) that a
// Windows peer cannot create; they are sent as they are all the same.
std::vector<std::string> windowsNameWarningLines(const std::vector<std::string>& paths);

}  // namespace velumo

#pragma once
// Why a transfer failed, beside the message its record keeps: the system's
// error where one is known, the file of a folder it concerns, and who said
// so. The front ends put it in the user's words.
#include <cstdint>
#include <string>

namespace velumo {

enum class ReasonOrigin : std::int32_t {
    kUnknown = 0,
    kThisMachine = 1,
    kPeer = 2,  // the peer answered with a refusal or an error
};

struct FailureReason {
    ReasonOrigin origin = ReasonOrigin::kUnknown;
    int systemError = 0;  // an errno value; 0: none known
    std::string file;     // of a folder: the file (or folder inside it) that failed
    bool known() const { return origin != ReasonOrigin::kUnknown; }
    bool operator==(const FailureReason&) const = default;
};

// An entry of a folder that was left out or failed, and why.
struct SkippedPath {
    std::string path;
    std::string reason;
    bool operator==(const SkippedPath&) const = default;
};

}  // namespace velumo

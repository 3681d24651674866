#pragma once
// Names that a Linux file system takes but a Windows receiver cannot create:
// the sender warns about them and still sends them as they are.
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

// Why a Windows peer cannot create a file or folder of this name; empty when
// it can.
std::string windowsNameTrouble(std::string_view name);

struct NameWarning {
    std::string path;
    std::string why;
};

// The warnings for `path` and, for a folder, for every name inside it.
std::vector<NameWarning> windowsNameWarnings(const std::string& path);

}  // namespace velumo

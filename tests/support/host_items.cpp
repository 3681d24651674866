#include "support/host_items.h"

namespace velumo::test {

HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  std::uint8_t online, const std::string& eGuid) {
    HostItem h;
    h.cGuid = guid;
    h.eGuid = eGuid;
    h.cHostName = name;
    h.cHostIp = address;
    h.bOnlineFlag = online;
    h.nSource = kSourceContacted | kSourceReached;
    return h;
}

}  // namespace velumo::test

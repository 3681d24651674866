/*
 * Builds host records for tests from a few values, with both short forms passing through the one
 * overload that fills in the fields.
 */
#include "support/host_items.h"

namespace velumo::test {

HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  std::uint8_t online, const std::string& eGuid) {
    // Source, change count, work group and version keep the HostDetails defaults.
    return makeHost(guid, name, address, HostDetails{.online = online, .eGuid = eGuid});
}

HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  const HostDetails& details) {
    HostItem h;
    h.cGuid = guid;
    h.eGuid = details.eGuid;
    h.cHostName = name;
    h.cHostIp = address;
    h.cWorkGroup = details.workGroup;
    h.bOnlineFlag = details.online;
    h.bChangeCount = details.changeCount;
    h.bVerType = details.version.edition;
    h.bVerMain = details.version.main;
    h.bVerSec = details.version.sec;
    h.nSource = details.source;
    return h;
}

HostItem makeOwnHost(const std::string& guid, const std::string& name, HostDetails details) {
    // Overrides whatever source the caller set; `details` is a copy, so the caller's own stays
    // unchanged.
    details.source = kSourceOwn;
    return makeHost(guid, name, std::string(kOwnAddress), details);
}

}  // namespace velumo::test

/*
 * Reads the host table on every call, so a cGuid that is loaded later takes precedence over the
 * computed fallback, which is worked out once and kept.
 */
#include "transfer/own_machine_id.h"

#include "hosts/host_list_file.h"
#include "hosts/host_table.h"

namespace velumo {

std::string ownMachineId() {
    {
        HostTable& table = hostTable();
        auto guard = table.lock();
        if (const HostItem* own = table.ownItem(); own && !own->cGuid.empty())
            return own->cGuid;
    }
    static const std::string computed = ownIdentity(OwnHostSource::thisMachine()).cGuid;
    return computed;
}

}  // namespace velumo

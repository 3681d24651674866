#include "transfer/own_machine_id.h"

#include "app/machine_identity.h"

namespace velumo {
namespace {

bool usableDiskNumber(std::int64_t n) { return n > 1 && n != kNoDiskNumber; }

}  // namespace

std::string machineIdOf(std::int64_t diskNumber, std::uint32_t adapterNumber) {
    std::string id;
    if (usableDiskNumber(diskNumber)) {
        id = "M_" + std::to_string(diskNumber);
    } else {
        if (adapterNumber != 0)
            id = "M_" + std::to_string(adapterNumber);
        // Numbers that stand for "no real identity" are marked as such.
        if (adapterNumber == 1 || adapterNumber == static_cast<std::uint32_t>(kNoDiskNumber))
            id[0] = 'X';
    }
    if (id.size() > kMachineIdChars)
        id.resize(kMachineIdChars);
    return id;
}

std::string ownMachineId() {
    static const std::string id = [] {
        const std::int64_t disk = diskNumber(nullptr);
        // The adapter is only looked at when the disk gives no number.
        return machineIdOf(disk, usableDiskNumber(disk) ? 0 : adapterNumber());
    }();
    return id;
}

}  // namespace velumo

// A host record change message, as the user-record pipe carries it from
// peers, merged into a table of our own: checked, filtered by the answer
// flag, merged (twice, the second time changing nothing) and written out
// as the host list's file would be.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "hosts/host_list_file.h"
#include "support/scratch_folder.h"
#include "tests/support/fixed_machine.h"

using namespace velumo;
namespace fs = std::filesystem;

namespace {

const fs::path& dataFolder() {
    static const fs::path dir = fuzz::scratchFolder("velumo-fuzz-hosts");
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh table for each message, so that one input does not depend on
    // the ones before it. Its file, written by the first load, stays as it
    // is: merges only mark it as behind, and what a save would write is
    // made below.
    HostTable table;
    HostListSettings settings{dataFolder().string() + "/", 6, dataFolder().string()};
    HostListFile list(table, settings, test::fixedMachine());
    list.gatherSaves(true);
    list.load();
    const std::span<const std::uint8_t> message(data, size);
    const std::optional<int> merged = list.handleChangeMessage(message, size % 2);
    const std::optional<int> again = list.handleChangeMessage(message, (size + 1) % 2);
    // Unless a merge changed the table, its document is the one loaded.
    if (merged.value_or(-1) >= 0 || again.value_or(-1) >= 0)
        list.documentBytes();
    return 0;
}

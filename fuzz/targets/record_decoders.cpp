// The decoders of fixed-size wire records and host records on arbitrary
// bytes, and a host record change message merged into a table of our own.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "hosts/CXmlHostList.h"
#include "hosts/host_record.h"
#include "tests/support/fixed_machine.h"
#include "support/scratch_folder.h"
#include "transfer/records.h"

using namespace velumo;
namespace fs = std::filesystem;

namespace {

// The first N bytes of the input, zero-filled.
template <std::size_t N>
std::array<std::uint8_t, N> image(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), data, std::min(size, N));
    return out;
}

template <class R>
void roundTrip(const std::uint8_t* data, std::size_t size) {
    const auto in = image<R::kSize>(data, size);
    const R r = R::decode(in);
    r.encode();
}

const fs::path& dataFolder() {
    static const fs::path dir = fuzz::scratchFolder("velumo-fuzz-hosts");
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip<FileDescription>(data, size);
    roundTrip<Handshake>(data, size);
    roundTrip<HandshakeReply>(data, size);
    roundTrip<FileInfoPacket>(data, size);
    roundTrip<RangeRecord>(data, size);
    roundTrip<ResumeReply>(data, size);
    roundTrip<BlockHeader>(data, size);
    roundTrip<BlockReply>(data, size);
    roundTrip<FolderRecord>(data, size);
    decodeInt32(image<4>(data, size));

    const HostRecord record = decodeRecord(image<kHostRecordSize>(data, size));
    encodeRecord(record);
    identityKey(record);
    const HostItem item = decodeItem(image<kHostItemSize>(data, size));
    encodeItem(item);
    sameHost(record, item, AddressCheck::kCompared);
    sameHost(record, item, AddressCheck::kIgnored);

    // A fresh table and file for each message, so that one input does not
    // depend on the ones before it.
    fs::remove(dataFolder() / kHostListFileName);
    HostTable table;
    HostListSettings settings{dataFolder().string() + "/", 6, dataFolder().string()};
    CXmlHostList list(table, settings, test::fixedMachine());
    list.load();
    const std::span<const std::uint8_t> message(data, size);
    list.handleChangeMessage(message, size % 2);
    list.handleChangeMessage(message, (size + 1) % 2);  // the same again: nothing changes
    list.documentBytes();
    return 0;
}

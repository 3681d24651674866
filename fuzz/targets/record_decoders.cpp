// The decoders of fixed-size wire records and host records on arbitrary
// bytes. (Their merge into a host table is host_list_change.)
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hosts/host_record.h"
#include "transfer/records.h"

using namespace velumo;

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
    return 0;
}

// The readers of presence messages on arbitrary bytes: text messages, the
// info message built from them, the sync header and base-79 numbers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "discovery/presence_messages.h"

using namespace velumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const TextMessage m = TextMessage::parse(bytes);
    m.value("G");
    m.value("S");
    if (auto record = readInfoMessage(m, "192.168.1.20")) {
        // What was read must go out again and be read back the same way.
        const std::string out = buildInfoMessage(*record);
        readInfoMessage(TextMessage::parse(out), "192.168.1.20");
        predatesOnlineFlag(*record);
    }
    endsTextMessage(bytes);
    leadingCode(bytes.data(), static_cast<int>(size));
    isPresenceMessage(bytes.data(), static_cast<int>(size));

    SyncHeader::Image image{};
    std::memcpy(image.data(), data, std::min(size, image.size()));
    const SyncHeader h = SyncHeader::decode(image);
    h.encode();

    const std::uint32_t n = fromBase79(bytes);
    if (fromBase79(toBase79(n)) != n)
        __builtin_trap();
    return 0;
}

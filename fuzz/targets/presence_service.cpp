// The presence service on arbitrary conversations: a sender on a loopback
// address (one the host table knows, or a stranger) writes the input and
// closes its writing side; the service answers and publishes into a
// stand-in for the user-record pipe. Reachability tests towards the sender
// meet a port that refuses at once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/ServerOnline.h"
#include "support/presence_script.h"
#include "support/presence_stand_in.h"

using namespace velumo;
using namespace velumo::fuzz;

namespace {

const char* senderAddress(int pick) {
    switch (pick % presence_script::kSenders) {
    case 0:
        return kStoredHost;
    case 1:
        return kStrangers[0];
    case 2:
        return kContactedHost;
    default:
        return kStrangers[1];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    PresenceStandIn& in = PresenceStandIn::get();
    in.isAnswer.store(presence_script::kAnswerFlags[(data[0] >> 2) & 3]);
    in.port.store(refusingPort());
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    const std::size_t n = size - 2;

    const LoopbackPair pair = loopbackPair(senderAddress(data[0] & 3));
    // The socket buffers hold far more than -max_len: the whole input goes
    // before the service runs.
    if (n > 0 && ::send(pair.client, bytes, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        std::abort();
    ::shutdown(pair.client, SHUT_WR);

    ServerOnline<YSocket> service(in.context());
    service.setMessageBox([](const std::string&, const std::string&) {});
    YServerListen<YSocket> listener;  // never listens: only its stop is used
    service.SetOwner(&listener);
    {
        YConnRecord<YSocket> record(0);
        YSocket accepted(pair.served);
        record.socket.Attach(accepted);
        // The listener hands over what it read, and only a presence message.
        const std::size_t ahead = std::min<std::size_t>(data[1] == 0 ? n : data[1], std::min<std::size_t>(n, kFirstBytesMax));
        std::memcpy(record.buffer, bytes, ahead);
        record.count = static_cast<std::int32_t>(ahead);
        // The listener reads its first bytes from the socket.
        char skip[kFirstBytesMax];
        if (ahead > 0 && ::recv(pair.served, skip, ahead, MSG_WAITALL) != static_cast<ssize_t>(ahead))
            std::abort();
        if (ahead > 0 && service.Accepts(record.buffer, record.count))
            service.Handle(record);
    }
    // A socket made from a bare descriptor does not own it.
    ::close(pair.served);
    ::close(pair.client);
    return 0;
}

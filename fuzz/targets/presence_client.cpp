// The asking side of the presence exchanges on arbitrary answers: a stub
// peer of this target's own answers every connection with the input (all
// of it at once, then the end of its writing side), reads what the asker
// wrote, and closes once the asker has. Publications go to a stand-in for
// the user-record pipe.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/presence_client.h"
#include "support/answering_server.h"
#include "support/presence_script.h"
#include "support/presence_stand_in.h"

using namespace velumo;
using namespace velumo::fuzz;

namespace {

// Answers at once, then reads what the asker wrote until it closes: closing
// on unread bytes would reset the answer away.
void answer(int fd, const std::string& bytes) {
    const timeval wait{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    fuzz::sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    const linger now{1, 0};  // no time-wait left behind
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// On every address: the table's hosts are on several loopback addresses.
AnsweringServer& peer() {
    static AnsweringServer* p = new AnsweringServer(true, answer);
    return *p;
}

const char* peerAddress(int pick) {
    switch (pick & 3) {
    case 0:
        return kStoredHost;
    case 1:
        return kContactedHost;
    default:
        return kStrangers[pick & 1];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    PresenceStandIn& in = PresenceStandIn::get();
    AnsweringServer& stub = peer();
    stub.setAnswer(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    in.isAnswer.store(1);
    in.port.store(stub.port());
    const PresenceContext ctx = in.context();
    const std::string address = peerAddress(data[1]);

    HostRecord buffer;
    if (const auto own = ctx.ownRecord())
        buffer = *own;
    using namespace presence_script;
    switch (data[0] % kExchanges) {
    case kAliveProbe:
        aliveProbe(ctx, address);
        break;
    case kInfoExchange: {
        const int r = infoExchange(ctx, address, nullptr, 1);
        if (r != info_result::kNoConnection && r != info_result::kFailed && r != info_result::kDone &&
            r != info_result::kNoIdentity)
            std::abort();
        break;
    }
    case kCounterSync:
        counterSync(ctx, buffer, 1, address);
        break;
    case kRecordSwap:
        recordSwap(ctx, buffer, 1, address);
        break;
    default:
        serviceProbe(ctx, address);
        break;
    }
    return 0;
}

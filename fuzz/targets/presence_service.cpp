// The presence service on arbitrary conversations: a sender on a loopback
// address (one the host table knows, or a stranger) writes the input and
// closes its writing side; the service answers and publishes into a
// stand-in for the user-record pipe. Reachability tests towards the sender
// meet a port that refuses at once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/presence_service.h"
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

    // Accepted as the listener accepts: the service knows the sender by its address.
    static TcpSocket* const listening = [] {
        auto* l = new TcpSocket;
        if (!l->create() || !l->bind(0) || !l->listen(64))
            std::abort();
        return l;
    }();
    const int client = connectFrom(senderAddress(data[0] & 3), listening->localPort());
    // The socket buffers hold far more than -max_len: the whole input goes
    // before the service runs.
    for (std::size_t sent = 0; sent < n;) {
        const ssize_t k = ::send(client, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;  // libFuzzer's timer
        if (k <= 0)
            std::abort();
        sent += static_cast<std::size_t>(k);
    }
    ::shutdown(client, SHUT_WR);

    PresenceHandler<TcpSocket> service(in.context());
    service.setMessageBox([](const std::string&, const std::string&) {});
    TcpListener<TcpSocket> listener;  // never listens: the service asks it whether it stops
    service.setOwner(&listener);
    {
        PooledConnection<TcpSocket> record(0);
        if (!listening->accept(record.socket))
            std::abort();
        const linger now{1, 0};
        ::setsockopt(record.socket.handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        // The listener hands over what it read, and only a presence message.
        const std::size_t ahead =
            std::min<std::size_t>(data[1] == 0 ? n : data[1], std::min<std::size_t>(n, kFirstBytesMax));
        if (ahead > 0 && record.socket.read(record.buffer, static_cast<int>(ahead), 5) != static_cast<int>(ahead))
            std::abort();
        record.count = static_cast<std::int32_t>(ahead);
        if (ahead > 0 && service.accepts(record.buffer, record.count))
            service.handle(record);  // closes the socket
    }
    ::close(client);
    return 0;
}

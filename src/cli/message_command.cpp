#include "cli/message_command.h"

#include <cstdio>

#include "app/CFtsOption.h"
#include "cli/exit_status.h"
#include "cli/peer_lookup.h"
#include "net/YSocketError.h"
#include "platform/encoding.h"
#include "transfer/YFTransBase.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

// Seconds for the connect and for each step of the conversation: a peer
// that takes the text answers at once.
constexpr int kStepSeconds = 10;

}  // namespace

int runMessage(CFtsOption& options, const MessageArguments& args) {
    std::string text;
    for (std::size_t i = 0; i < args.words.size(); ++i)
        text += (i > 0 ? " " : "") + args.words[i];
    const std::string gb = toGb18030(text);
    if (!textLengthAccepted(static_cast<std::int32_t>(std::min<std::size_t>(gb.size(), INT32_MAX)))) {
        std::fprintf(stderr, "velumo-cli message: the text must be 1 to %d bytes in GBK\n", kMaxTextLength);
        return kExitUsage;
    }
    const PeerLookup peer = lookUpPeer(args.peer);
    if (!peer.found) {
        std::fprintf(stderr, "velumo-cli message: %s\n", peer.error.c_str());
        return kExitUsage;
    }

    const int port = args.port != 0 ? args.port : options.port.load();
    std::string failure;
    try {
        YFTransBase socket;
        std::int32_t answer = 0;
        if (!socket.Create() || !socket.ConnectTimed(peer.address, static_cast<uint16_t>(port), kStepSeconds))
            failure = "cannot connect";
        else if (!socket.WriteInt32(command::kText, kStepSeconds) ||
                 !socket.WriteInt32(static_cast<std::int32_t>(gb.size()), kStepSeconds) ||
                 socket.Write(gb.data(), static_cast<int>(gb.size()), kStepSeconds) != static_cast<int>(gb.size()))
            failure = "the peer did not take the text";
        else if (!socket.ReadInt32(answer, kStepSeconds) || answer != command::kTextAnswer)
            failure = "the peer did not confirm the text";
    } catch (const YSocketError& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "velumo-cli message: %s port %d: %s\n", peer.address.c_str(), port, failure.c_str());
        return kExitFailed;
    }
    std::printf("message sent to %s (%s)\n", peer.name.c_str(), peer.address.c_str());
    return kExitDone;
}

}  // namespace velumo

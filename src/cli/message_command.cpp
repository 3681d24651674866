/*
 * Joins the words into one text, resolves the peer and hands both to a Session, stopping at the
 * first step that fails with its own exit status and a line on standard error.
 */
#include "cli/message_command.h"

#include <cstdio>

#include "app/settings_store.h"
#include "cli/exit_status.h"
#include "cli/peer_lookup.h"
#include "server/session.h"
#include "server/text_message.h"

namespace velumo {

int runMessage(SettingsStore& options, const MessageArguments& args) {
    std::string text;
    // The space goes in front of every word but the first; no words at all leave the text empty.
    for (std::size_t i = 0; i < args.words.size(); ++i)
        text += (i > 0 ? " " : "") + args.words[i];
    // Tested before the lookup, so unusable text never reaches a peer or opens a Session.
    if (!textMessageFits(text)) {
        std::fprintf(stderr, "velumo-cli message: the text must be 1 to %d bytes in GBK\n", kMaxTextMessageBytes);
        return kExitUsage;
    }
    const PeerLookup peer = lookUpPeer(args.peer);
    if (!peer.found) {
        std::fprintf(stderr, "velumo-cli message: %s\n", peer.error.c_str());
        return kExitUsage;
    }
    Session session(options);
    const Session::Peer to{peer.address, peer.name, args.port};
    const Session::TextOutcome outcome = session.sendText(to, text);
    if (!outcome.sent) {
        std::fprintf(stderr, "velumo-cli message: %s port %d: %s\n", peer.address.c_str(), outcome.port,
                     outcome.failure.c_str());
        return kExitFailed;
    }
    std::printf("message sent to %s (%s)\n", peer.name.c_str(), peer.address.c_str());
    return kExitDone;
}

}  // namespace velumo

#include "server/text_message.h"

#include <algorithm>
#include <cstdint>

#include "net/socket_error.h"
#include "platform/encoding.h"
#include "transfer/record_socket.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

// Seconds for the connect and for each step of the conversation: a peer
// that takes the text answers at once.
constexpr int kStepSeconds = 10;
static_assert(kMaxTextMessageBytes == kMaxTextLength);

bool fits(const std::string& gb) {
    return textLengthAccepted(static_cast<std::int32_t>(std::min<std::size_t>(gb.size(), INT32_MAX)));
}

}  // namespace

bool textMessageFits(const std::string& text) { return fits(toGb18030(text)); }

std::string sendTextMessage(const std::string& address, int port, const std::string& text) {
    const std::string gb = toGb18030(text);
    if (!fits(gb))
        return "the text must be 1 to " + std::to_string(kMaxTextMessageBytes) + " bytes in GBK";
    try {
        RecordSocket socket;
        std::int32_t answer = 0;
        if (!socket.create() || !socket.connectTimed(address, static_cast<uint16_t>(port), kStepSeconds))
            return "cannot connect";
        if (!socket.writeInt32(command::kText, kStepSeconds) ||
            !socket.writeInt32(static_cast<std::int32_t>(gb.size()), kStepSeconds) ||
            socket.write(gb.data(), static_cast<int>(gb.size()), kStepSeconds) != static_cast<int>(gb.size()))
            return "the peer did not take the text";
        if (!socket.readInt32(answer, kStepSeconds) || answer != command::kTextAnswer)
            return "the peer did not confirm the text";
    } catch (const SocketError& e) {
        return e.what();
    }
    return {};
}

}  // namespace velumo

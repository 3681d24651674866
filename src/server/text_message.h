#pragma once
// One text message to a peer's file service, which shows it and answers.
#include <string>

namespace velumo {

// The most a text message may hold, in GBK bytes.
inline constexpr int kMaxTextMessageBytes = 65536;

// Sends `text` (UTF-8) to `address`:`port` and waits for the answer; empty
// when the peer confirmed it, else what went wrong, in English. A text that
// is empty or too long in GBK is refused before any connection.
std::string sendTextMessage(const std::string& address, int port, const std::string& text);

// Whether `text` fits a text message (1 to kMaxTextMessageBytes bytes in GBK).
bool textMessageFits(const std::string& text);

}  // namespace velumo

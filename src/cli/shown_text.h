#pragma once
// What velumo-cli prints of the core's texts: English unless the user's
// language is Chinese, the source language of those texts.
#include <string>
#include <string_view>

#include "server/session_views.h"

namespace velumo {

std::string shownCoreText(std::string_view text);

// Why a transfer failed, in words: the file of a folder it concerns, the
// system's reason where known (else its message), and who said so.
std::string failureText(const TransferView& t);

// Who said so, as a word for scripts: "this machine", "peer" or "".
const char* originWord(ReasonOrigin origin);

}  // namespace velumo

#pragma once
#include "cli/command_line.h"

namespace velumo {

class SettingsStore;

// velumo-cli message [--port N] ADDRESS|NAME TEXT...: sends one text
// message (the words joined by spaces), which the peer shows. 0 when the
// peer confirmed it, 1 when it did not, 2 for a usage error.
int runMessage(SettingsStore& options, const MessageArguments& args);

}  // namespace velumo

#pragma once
// Which Qt platform the window asks for. A session that names only Wayland
// (or a Wayland socket that no compositor serves) must not stop the
// program: X11 is tried next where a display is set, and the offscreen
// platform last, so the program still runs and says why nothing is seen.
#include <string>

namespace velumo {

// The QT_QPA_PLATFORM value to start with, from the one set (may be empty:
// Qt's own choice) and whether DISPLAY is set.
std::string platformWithFallbacks(const std::string& requested, bool hasDisplay);

// Sets QT_QPA_PLATFORM from the environment, before the application starts.
void chooseDisplayPlatform();

// After the start: when the window ended up offscreen without being asked
// to, says so on standard error.
void reportOffscreenFallback(const std::string& platformName);

}  // namespace velumo

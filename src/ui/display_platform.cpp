/*
 * Builds the ordered list of Qt platforms to try and puts it in QT_QPA_PLATFORM, then explains an
 * unwanted offscreen start. chooseDisplayPlatform must run before the Qt application is created,
 * since Qt reads the variable then. It keeps the original value, which reportOffscreenFallback
 * needs afterwards.
 */
#include "ui/display_platform.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velumo {
namespace {

// Saved before the variable is overwritten; later the environment holds the extended list, not
// what the user asked for.
std::string requestedAtStart;

bool listed(const std::string& list, const std::string& name) {
    std::istringstream in(list);
    for (std::string part; std::getline(in, part, ';');) {
        // An entry may carry options after a colon, so "xcb:opt" counts as xcb, while "xcbfoo"
        // does not.
        if (part == name || part.rfind(name + ":", 0) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::string platformWithFallbacks(const std::string& requested, bool hasDisplay) {
    if (requested.empty()) {
        // Qt's own choice follows the session (Wayland first under a
        // Wayland session); only the offscreen last resort is added.
        return hasDisplay ? "wayland;xcb;offscreen" : "wayland;offscreen";
    }
    // The requested order stays in front: "wayland" with a display becomes
    // "wayland;xcb;offscreen", and "offscreen;xcb" stays as it is.
    std::string list = requested;
    if (hasDisplay && !listed(list, "xcb"))
        list += ";xcb";
    if (!listed(list, "offscreen"))
        list += ";offscreen";
    return list;
}

void chooseDisplayPlatform() {
    const char* set = std::getenv("QT_QPA_PLATFORM");
    requestedAtStart = set ? set : "";
    const char* display = std::getenv("DISPLAY");
    const bool hasDisplay = display && *display;
    std::string requested = requestedAtStart;
    if (requested.empty()) {
        const char* session = std::getenv("XDG_SESSION_TYPE");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool waylandSession = (session && std::string(session) == "wayland") || (wayland && *wayland);
        // Outside a Wayland session Qt's default (X11) stays first.
        if (!waylandSession)
            requested = "xcb";
    }
    ::setenv("QT_QPA_PLATFORM", platformWithFallbacks(requested, hasDisplay).c_str(), 1);
}

void reportOffscreenFallback(const std::string& platformName) {
    // An offscreen platform requested in first place is no fallback, so nothing is printed.
    if (platformName != "offscreen" || requestedAtStart.rfind("offscreen", 0) == 0)
        return;
    std::fprintf(stderr,
                 "velumo: no display answered (QT_QPA_PLATFORM=%s, DISPLAY unusable or unset): the window runs "
                 "offscreen and cannot be seen; transfers go on\n",
                 requestedAtStart.empty() ? "unset" : requestedAtStart.c_str());
}

}  // namespace velumo

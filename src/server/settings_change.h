#pragma once
// A change of the settings as a front end asks for it, and what it came to.
// The core decides here, once, what takes effect at once, what waits for
// the next start, and which save folders it refuses.
#include <optional>
#include <string>

namespace velumo {

class SettingsStore;

// Bytes of the own name in the host record's 8-bit text.
inline constexpr int kOwnNameBytes = 29;

// Each field left empty stays as it is.
struct SettingsChange {
    std::optional<std::string> ownName;     // told to the peers; cut to kOwnNameBytes
    std::optional<int> hotKey;              // kept for the front end, which binds it (0: none)
    std::optional<std::string> saveFolder;  // the home folder or above is refused
    std::optional<bool> trayShown;          // kept for the front end, which shows the icon
    std::optional<int> port;                // the listener's and the peers' port
    std::optional<int> answer;              // isAnswer: -1 silent, 0 known hosts only, 1 everyone
};

// Where the change is kept.
enum class SettingsKept {
    kInFile,         // the settings file is written too
    kUntilNextSave,  // in memory; the next save writes it
};

struct SettingsOutcome {
    bool renamed = false;          // the peers were told the new name
    std::string saveFolder;        // the save folder in use afterwards
    std::string saveFolderNotice;  // why it is not the one asked for; empty: it is
    bool portAtNextStart = false;  // the running listener keeps its port until the next start
    bool saved = false;            // the settings file holds the change
};

// The name as the host record keeps it: at most kOwnNameBytes bytes of
// GB18030, never half a character.
std::string fittedOwnName(const std::string& name);

// Puts every field but the name into `options`: new transfers take the save
// folder, sends and the presence service the port and the answer switch at
// once. `listenerPort`: the port a running listener is bound to, if any.
SettingsOutcome applySettingsTo(SettingsStore& options, const SettingsChange& change, SettingsKept kept,
                                std::optional<int> listenerPort);

}  // namespace velumo

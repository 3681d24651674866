#include "server/settings_change.h"

#include <array>

#include "app/settings_store.h"
#include "platform/encoding.h"

namespace velumo {

std::string fittedOwnName(const std::string& name) {
    std::array<char, kOwnNameBytes + 1> field{};
    copyFixedGb(field.data(), field.size(), toGb18030(name));
    return fromGb18030(readFixed(field.data(), field.size()));
}

SettingsOutcome applySettingsTo(SettingsStore& options, const SettingsChange& change, SettingsKept kept,
                                std::optional<int> listenerPort) {
    SettingsOutcome outcome;
    if (change.hotKey)
        options.hotKey.store(*change.hotKey);
    if (change.saveFolder && !options.setSaveDir(*change.saveFolder))
        outcome.saveFolderNotice = std::string(kHomeSaveDirText) + *change.saveFolder + ", " +
                                   kHomeSaveDirFallbackText + options.saveDir();
    outcome.saveFolder = options.saveDir();
    if (change.trayShown)
        options.noTray.store(*change.trayShown ? 0 : 1);
    if (change.port) {
        options.port.store(*change.port);
        outcome.portAtNextStart = listenerPort && *listenerPort != *change.port;
    }
    if (change.answer)
        options.isAnswer.store(*change.answer);
    outcome.saved = kept == SettingsKept::kInFile && options.save();
    return outcome;
}

}  // namespace velumo

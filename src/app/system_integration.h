#pragma once
// The three system entries of the program (the "send with" entry, autostart,
// the firewall rules) as the first run and the options dialog set them up:
// first with the user's own rights, then through an elevated run of the
// program itself, and always read back afterwards.
#include "app/settings_store.h"
#include "app/desktop_entries.h"
#include "app/external_tools.h"
#include "app/firewall.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "platform/translatable.h"

namespace velumo {

inline constexpr const char* kNoticeCaption = VELUMO_TRANSLATABLE("Core", "提示");

// The switches of the elevated modes.
inline constexpr const char* kSwitchAll = "-raa";
inline constexpr const char* kSwitchMenuOff = "-rr0";
inline constexpr const char* kSwitchMenuOn = "-rr1";
inline constexpr const char* kSwitchAutostartOff = "-ra0";
inline constexpr const char* kSwitchAutostartOn = "-ra1";
inline constexpr const char* kSwitchFirewall = "-rfire";

struct IntegrationContext {
    std::string modulePath;
    std::string moduleBaseName;  // names the entries' files
    std::string displayName;     // the menu caption
    int32_t port = kProductPort;
    EntryPlaces user;    // the user's folders
    EntryPlaces system;  // the folders for all users (the elevated modes)
    ExternalTools tools;
    // The networks the firewall is opened to; nothing: the adapters' own.
    std::optional<std::vector<std::string>> subnets;

    std::vector<std::string> firewallSubnets() const;
    // The autostart command: the module path with the start-hidden switch.
    std::vector<std::string> autostartCommand() const;
};

// From the settings object, this user's environment and the real system
// folders below `systemRoot` ("" = /).
IntegrationContext integrationContext(const SettingsStore& options, const std::string& systemRoot = "");
// The same for the product's fixed names and port alone, without a settings
// object: the elevated modes run as another user, whose settings are not ours.
IntegrationContext productIntegrationContext(const std::string& modulePath,
                                             const std::string& systemRoot = "");

// The state the user gets, for the options dialog's check boxes.
bool contextMenuInstalled(const IntegrationContext& ctx);
bool autostartSet(const IntegrationContext& ctx);

// First run: installs the entry and the autostart entry for the user; when
// either is not in place afterwards, runs the "-raa" mode elevated. When
// both are, opens the firewall (elevated with "-rfire" only when that needs
// rights).
void firstRunIntegration(const IntegrationContext& ctx);

// The options dialog's choices; each returns the actual state afterwards.
bool applyContextMenuChoice(const IntegrationContext& ctx, bool wanted);
bool applyAutostartChoice(const IntegrationContext& ctx, bool wanted);
// What the firewall button came to, for the user.
struct FirewallOutcome {
    enum class Result {
        kNoManager,   // neither ufw nor firewalld is installed: nothing to do
        kNoNetwork,   // no local network to open to
        kNotActive,   // installed, but filtering nothing: nothing to do
        kRulesAdded,  // the rules are in place in `report.changed`
        kNoRights,    // rights were needed and the elevated run did not happen
        kFailed,      // the elevated run could not add the rules
    };
    Result result = Result::kNoManager;
    FirewallReport report;
    std::vector<FirewallPort> ports;  // what the rules open
};

// Registers the firewall rules, elevated with "-rfire" when that needs
// rights, and says what it came to.
FirewallOutcome openFirewall(const IntegrationContext& ctx);

}  // namespace velumo

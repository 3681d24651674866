/*
 * Ties the program to the desktop and the firewall through a menu entry, an autostart entry and
 * port rules. A context gathers the paths, names and port, either from the settings object or from
 * the product's constants, and the other functions work from it. Menu and autostart changes are
 * tried with the user's own rights first, then through runElevated() with a switch. Their outcome
 * is read back from the user's entries, so it tells what is installed and not what was asked for.
 */
#include "app/system_integration.h"

#include "app/elevation.h"
#include "app/firewall.h"

namespace velumo {
namespace {

DesktopEntries userReg(const IntegrationContext& ctx) { return DesktopEntries(ctx.user, ctx.tools); }

bool registerFirewallFor(const IntegrationContext& ctx) {
    return registerFirewall(ctx.tools, ctx.modulePath, ctx.port, ctx.firewallSubnets());
}

}  // namespace

std::vector<std::string> IntegrationContext::firewallSubnets() const {
    // A list that is set but empty counts as given; only an unset one has the local networks
    // looked up, anew at each call.
    return subnets ? *subnets : localSubnets();
}

std::vector<std::string> IntegrationContext::autostartCommand() const { return {modulePath, "-h"}; }

namespace {

IntegrationContext contextOf(std::string modulePath, std::string moduleBaseName,
                             std::string displayName, int32_t port, const std::string& systemRoot) {
    IntegrationContext ctx;
    ctx.modulePath = std::move(modulePath);
    ctx.moduleBaseName = std::move(moduleBaseName);
    ctx.displayName = std::move(displayName);
    ctx.port = port;
    ctx.user = userEntryPlaces(systemRoot);
    ctx.system = systemEntryPlaces(systemRoot);
    return ctx;
}

}  // namespace

// Takes a snapshot, so a later port change needs a new context. displayName() is empty until
// applyStartupOverrides() has run, which is why runEntry() calls that first.
IntegrationContext integrationContext(const SettingsStore& options, const std::string& systemRoot) {
    return contextOf(options.modulePath(), options.moduleBaseName(), options.displayName(),
                     options.port.load(), systemRoot);
}

// The base name comes from the same function the settings object uses, so both kinds of context
// name the same entries for one executable.
IntegrationContext productIntegrationContext(const std::string& modulePath, const std::string& systemRoot) {
    return contextOf(modulePath, moduleBaseNameOf(modulePath), kProductDisplayName, kProductPort,
                     systemRoot);
}

bool contextMenuInstalled(const IntegrationContext& ctx) {
    return userReg(ctx).testMenu(ctx.modulePath, ctx.displayName, ctx.moduleBaseName);
}

bool autostartSet(const IntegrationContext& ctx) {
    return userReg(ctx).testAutostart(ctx.modulePath, ctx.moduleBaseName);
}

void firstRunIntegration(const IntegrationContext& ctx) {
    DesktopEntries reg = userReg(ctx);
    reg.installMenu(ctx.modulePath, false, ctx.displayName, ctx.moduleBaseName);
    reg.setAutostart(ctx.autostartCommand(), true, ctx.moduleBaseName);
    // The entries themselves are checked, not the results of the two calls above. One missing
    // entry is enough to request everything in a single elevated run.
    if (!contextMenuInstalled(ctx) || !autostartSet(ctx)) {
        runElevated(ctx.tools, ctx.modulePath, kSwitchAll);  // it opens the firewall too
        return;
    }
    // The user's entries need no rights, the firewall does: without this the
    // first run would never open it.
    if (!registerFirewallFor(ctx))
        runElevated(ctx.tools, ctx.modulePath, kSwitchFirewall);
}

bool applyContextMenuChoice(const IntegrationContext& ctx, bool wanted) {
    registerFirewallFor(ctx);
    // The second argument asks for removal, hence the negation: a wanted entry passes false, as
    // the first run does.
    if (!userReg(ctx).installMenu(ctx.modulePath, !wanted, ctx.displayName, ctx.moduleBaseName))
        runElevated(ctx.tools, ctx.modulePath, wanted ? kSwitchMenuOn : kSwitchMenuOff);
    return contextMenuInstalled(ctx);
}

bool applyAutostartChoice(const IntegrationContext& ctx, bool wanted) {
    registerFirewallFor(ctx);
    if (!userReg(ctx).setAutostart(ctx.autostartCommand(), wanted, ctx.moduleBaseName))
        runElevated(ctx.tools, ctx.modulePath, wanted ? kSwitchAutostartOn : kSwitchAutostartOff);
    return autostartSet(ctx);
}

FirewallOutcome openFirewall(const IntegrationContext& ctx) {
    using Result = FirewallOutcome::Result;
    FirewallOutcome o;
    o.ports = firewallPorts(ctx.port);
    // The report is filled even when this returns false, and the choice below depends on it. A
    // missing manager or network is ruled out before elevation is requested, since more rights
    // would not help there.
    const bool done = registerFirewall(ctx.tools, ctx.modulePath, ctx.port, ctx.firewallSubnets(), &o.report);
    if (o.report.installed.empty())
        o.result = Result::kNoManager;
    else if (o.report.subnets.empty())
        o.result = Result::kNoNetwork;
    else if (done)
        o.result = o.report.changed.empty() ? Result::kNotActive : Result::kRulesAdded;
    else if (const std::optional<int> rc = runElevated(ctx.tools, ctx.modulePath, kSwitchFirewall); !rc)
        o.result = Result::kNoRights;
    else if (*rc == 1) {
        // Here 1 is the elevated run's success code, and any other, 0 included, is a failure. That
        // run filled no report in this process, so the active list stands in for the changed one.
        o.result = Result::kRulesAdded;
        o.report.changed = o.report.active;
    } else {
        o.result = Result::kFailed;
    }
    return o;
}

}  // namespace velumo

/*
 * Shows notices through the desktop's notification service and falls back to a callback when that
 * is not possible. notify() checks for the service, sends the call asynchronously and, once the
 * reply brings an id, remembers the notice's path under it. The service's later signals use that
 * id: an action opens the path, and closing the notice forgets it. The fallback can therefore run
 * inside notify() or later from the event loop.
 */
#include "ui/desktop_notice.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "platform/debug_output.h"

namespace velumo {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Only marked for translation here; tr() in notify() looks it up, so the context must stay the
// class name.
const char* const kShowLabel = QT_TRANSLATE_NOOP("velumo::DesktopNotifier", "打开所在文件夹");

// Urgency "normal" of the notification protocol.
constexpr uchar kNormalUrgency = 1;

}  // namespace

Notice Notice::received(const QString& name, const QString& sender, const std::string& path, bool folder,
                        bool failed, int seconds) {
    // Failure wins over the kind of item: a failed folder gets the failure title, not the folder
    // one.
    const QString title = failed   ? QCoreApplication::translate("velumo::DesktopNotifier", "接收失败")
                          : folder ? QCoreApplication::translate("velumo::DesktopNotifier", "收到文件夹")
                                   : QCoreApplication::translate("velumo::DesktopNotifier", "收到文件");
    return Notice{.title = title, .text = name, .sender = sender, .path = path, .failed = failed, .seconds = seconds};
}

QString Notice::body() const {
    // arg() applies to the translated line alone, so a "%1" in the file name stays as it is.
    return sender.isEmpty() ? text : text + u'\n' + QCoreApplication::translate("velumo::DesktopNotifier", "来自: %1").arg(sender);
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, std::function<void(const Notice&)> fallback,
                                 std::function<void(const std::string& path)> open, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), fallback_(std::move(fallback)), open_(std::move(open)) {
    if (!bus_.isConnected())
        return;
    // These connections take string-based slots, whose parameters must match the D-Bus signal: an
    // unsigned id and a string here, two unsigned numbers below.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
}

bool DesktopNotifier::serviceAvailable() const {
    if (!bus_.isConnected() || !bus_.interface())
        return false;
    QDBusConnectionInterface* bus = bus_.interface();
    // A service that is not running but can be activated counts too, since the bus starts it on
    // the first call.
    return bus->isServiceRegistered(kService).value() || bus->activatableServiceNames().value().contains(kService);
}

void DesktopNotifier::notify(const Notice& notice) {
    if (!serviceAvailable()) {
        if (fallback_)
            fallback_(notice);
        return;
    }
    QStringList actions;
    if (!notice.path.empty()) {
        const QString label = tr(kShowLabel);
        // The protocol wants a flat list of key and label pairs, here "default", label, "show",
        // label. Without a path the list stays empty and the notice has no action.
        actions << QStringLiteral("default") << label << QString::fromLatin1(kShowAction) << label;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velumo"));
    hints.insert(QStringLiteral("category"),
                 notice.failed ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));
    // The protocol expects a byte, so the variant must hold a uchar; a plain int would be sent as
    // another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kNormalUrgency));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Names from the network are never markup: escaped where the service
    // reads markup.
    const QString body = bodyMarkup() ? notice.body().toHtmlEscaped() : notice.body();
    // The casts fix the D-Bus types of the arguments. The 0 asks for a new notice rather than
    // replacing one, and the time is in milliseconds, so 7 seconds become 7000.
    call << QStringLiteral("Velumo") << uint(0) << QStringLiteral("velumo") << notice.title << body << actions
         << hints << int(notice.seconds * 1000);
    // As a child of the notifier, the watcher goes with it, and a late reply then runs nothing.
    // The lambda holds its own copy of the notice for the fallback.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notice](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            debugOutput("Notifications.Notify: " + reply.error().message().toStdString());
            if (fallback_)
                fallback_(notice);
            return;
        }
        if (!notice.path.empty())
            paths_[reply.value()] = notice.path;
        emit delivered(reply.value());
    });
}

bool DesktopNotifier::bodyMarkup() {
    if (!capabilitiesAsked_) {
        // Set before the call, so a failed query is not repeated and markup_ stays false. The call
        // blocks the first notice for up to kCallTimeoutMs.
        capabilitiesAsked_ = true;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            markup_ = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    }
    return markup_;
}

void DesktopNotifier::actionInvoked(uint id, const QString& key) {
    // Ids without a stored path are ignored, which covers notices that had no action.
    const auto it = paths_.find(id);
    if (it == paths_.end())
        return;
    if ((key == QLatin1String("default") || key == QLatin1String(kShowAction)) && open_)
        open_(it->second);
}

void DesktopNotifier::closed(uint id, uint) { paths_.erase(id); }

}  // namespace velumo

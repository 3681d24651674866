/*
 * Registers one Ctrl shortcut with the desktop portal over D-Bus and emits activated() when it
 * fires. The constructor asks for the interface's version, the reply leads to CreateSession, and
 * the session's Response leads to BindShortcuts, whose own Response makes the state Bound. step_
 * and pendingRequest_ describe the one request being waited for, and a Response that does not
 * match them is ignored. bind() may be called at any stage, since key_ keeps the wish until a
 * session exists.
 */
#include "ui/portal_shortcut.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "platform/debug_output.h"

namespace velumo {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kShortcutId = QStringLiteral("show-hide");

struct Shortcut {
    QString id;
    QVariantMap properties;
};

// Writes the D-Bus structure (sa{sv}); the reading operator below must take the fields in the same
// order.
QDBusArgument& operator<<(QDBusArgument& out, const Shortcut& s) {
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Shortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

}  // namespace
}  // namespace velumo

// Has to stand at global scope, outside the namespace, and before the first QVariant::fromValue on
// the type.
Q_DECLARE_METATYPE(velumo::Shortcut)

namespace velumo {

// Letters come out in lower case: 0x51 ('Q') gives "CTRL+q", and 0x74 gives 0x74 - 0x70 + 1 = 5,
// so "CTRL+F5". Any other code gives an empty string, which bind() takes as no key.
QString PortalShortcut::triggerOf(int vk) {
    if (vk >= 'A' && vk <= 'Z')
        return QStringLiteral("CTRL+") + QChar(char16_t('a' + (vk - 'A')));
    if (vk >= '0' && vk <= '9')
        return QStringLiteral("CTRL+") + QChar(char16_t(vk));
    if (vk >= 0x70 && vk <= 0x7b)  // VK_F1 .. VK_F12
        return QStringLiteral("CTRL+F%1").arg(vk - 0x70 + 1);
    return {};
}

PortalShortcut::PortalShortcut(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    // Without these registrations QtDBus could not marshal the shortcut list that bindShortcuts()
    // sends inside a QVariant.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    if (!bus_.isConnected()) {
        // Set directly because nobody can be connected to stateChanged yet; the creator reads
        // state() instead.
        state_ = State::Unavailable;
        return;
    }
    // Any request path: the answer may come before the call's own reply.
    bus_.connect(kService, QString(), kRequestInterface, QStringLiteral("Response"), this,
                 SLOT(onResponse(QDBusMessage)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));

    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    ask << kInterface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            debugOutput("hot key: no global shortcuts portal: " + w->error().message().toStdString());
            setState(State::Unavailable);
            return;
        }
        setState(State::Idle);
        // A bind() made during Checking only stored its key, so its session is started here.
        if (key_)
            createSession();
    });
}

void PortalShortcut::setState(State state) {
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state);
}

// A key without a trigger text is stored as 0 and sends nothing. While CreateSession is still
// pending only key_ changes, and onResponse() then binds the latest key. With a session in hand
// the shortcut is bound again in it.
void PortalShortcut::bind(int virtualKey) {
    key_ = triggerOf(virtualKey).isEmpty() ? 0 : virtualKey;
    if (!key_ || state_ == State::Checking || state_ == State::Unavailable)
        return;
    if (session_.isEmpty()) {
        if (step_ != Step::Session)
            createSession();
    } else {
        bindShortcuts();
    }
}

QString PortalShortcut::nextToken() { return QStringLiteral("velumo%1").arg(++tokens_); }

// Computes the request path before the call is sent, so that an early Response is recognised. A
// bus name of ":1.42" and the token "velumo1" give
// /org/freedesktop/portal/desktop/request/1_42/velumo1.
QString PortalShortcut::requestPathOf(const QString& token) const {
    QString sender = bus_.baseService().mid(1);
    sender.replace(u'.', u'_');
    return kPath + QStringLiteral("/request/") + sender + u'/' + token;
}

void PortalShortcut::createSession() {
    const QString token = nextToken();
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("session_handle_token"), QStringLiteral("velumo")}};
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateSession"));
    call << options;
    request(call, Step::Session, token);
}

void PortalShortcut::bindShortcuts() {
    const QString token = nextToken();
    QList<Shortcut> shortcuts{{kShortcutId,
                               {{QStringLiteral("description"), QCoreApplication::translate("velumo::PortalShortcut", "显示或隐藏 velumo 窗口")},
                                {QStringLiteral("preferred_trigger"), triggerOf(key_)}}}};
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcuts) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    request(call, Step::Bind, token);
}

void PortalShortcut::request(const QDBusMessage& call, Step step, const QString& token) {
    // Step and path must be in place before the call goes out, because onResponse() compares
    // against them.
    step_ = step;
    pendingRequest_ = requestPathOf(token);
    setState(State::Binding);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, step](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            step_ = Step::None;
            setState(State::Refused);
        } else if (step_ == step) {
            pendingRequest_ = reply.value().path();  // older portals choose the path themselves
        }
    });
}

void PortalShortcut::onResponse(const QDBusMessage& message) {
    if (step_ == Step::None || message.path() != pendingRequest_ || message.arguments().size() < 2)
        return;
    const uint response = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    const Step step = step_;
    // Cleared before the answer is handled: bindShortcuts() below sets the next step, which a
    // later reset would wipe out.
    step_ = Step::None;
    if (response != 0) {
        setState(State::Refused);
        return;
    }
    if (step == Step::Session) {
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        // The handle is accepted as an object path or as a plain string; an empty one counts as a
        // refusal.
        session_ = handle.canConvert<QDBusObjectPath>() && handle.userType() == qMetaTypeId<QDBusObjectPath>()
                       ? handle.value<QDBusObjectPath>().path()
                       : handle.toString();
        if (session_.isEmpty()) {
            setState(State::Refused);
            return;
        }
        if (key_)
            bindShortcuts();
        return;
    }
    setState(State::Bound);
}

void PortalShortcut::onActivated(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    // Activations are dropped while a new binding is under way, since the state is then Binding.
    if (state_ != State::Bound || args.size() < 2)
        return;
    const QString session = args.at(0).value<QDBusObjectPath>().path();
    if (session == session_ && args.at(1).toString() == kShortcutId)
        emit activated();
}

}  // namespace velumo

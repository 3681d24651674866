// A desktop portal of the tests' own on a private session bus: global
// shortcuts only. It answers CreateSession and BindShortcuts as a portal
// does (a request path in the reply, the result in a Response signal on
// it), and a small control interface lets the test read what was bound
// and fire the shortcut.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDBusVariant>
#include <cstdio>

namespace {

// The object's own path, and also the start of the session and request paths built below.
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kControl = QStringLiteral("org.velumo.test.FakePortal");

// Holds one session at a time: a new CreateSession replaces the handle. The order is
// CreateSession, BindShortcuts, then the control calls, which rely on what the first two stored.
class Portal : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    // True tells Qt that the message was dealt with and that the reply was sent here. False leaves
    // it to Qt to answer with an error.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        QDBusConnection c = bus;
        const QString member = m.member();
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            // Argument 0 is the interface and argument 1 the property, which is not looked at: a
            // property of the shortcuts interface reads as uint 1.
            if (m.arguments().value(0).toString() != kShortcuts)
                c.send(m.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("no such interface")));
            else
                c.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return true;
        }
        if (m.interface() == kShortcuts && member == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(0));
            // A caller ":1.42" with the session token "s1" gets a handle ending in
            // "/session/1_42/s1".
            session_ = kPath + QStringLiteral("/session/") + sender(m) + u'/' +
                       options.value(QStringLiteral("session_handle_token")).toString();
            answer(c, m, options.value(QStringLiteral("handle_token")).toString(),
                   {{QStringLiteral("session_handle"), session_}});
            return true;
        }
        if (m.interface() == kShortcuts && member == QLatin1String("BindShortcuts")) {
            // The list of (id, properties) structures arrives undecoded, so it is walked by hand.
            // The begin and end calls have to follow the nesting exactly, or the reads go out of
            // step.
            const QDBusArgument list = m.arguments().value(1).value<QDBusArgument>();
            // A new bind replaces the earlier one.
            bound_.clear();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                // The id "show" with the trigger "CTRL+S" is noted as "show=CTRL+S", and without a
                // trigger as "show=".
                bound_ += id + u'=' + properties.value(QStringLiteral("preferred_trigger")).toString();
            }
            list.endArray();
            boundSession_ = m.arguments().value(0).value<QDBusObjectPath>().path();
            // Argument 2, the parent window, is passed over; the options with the request token
            // are argument 3.
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(3));
            answer(c, m, options.value(QStringLiteral("handle_token")).toString(), {});
            return true;
        }
        if (m.interface() == kControl && member == QLatin1String("Bound")) {
            // The answer is empty if the bind named a session other than the latest one, so a test
            // also notices a wrong handle.
            c.send(m.createReply(boundSession_ == session_ ? bound_ : QString()));
            return true;
        }
        if (m.interface() == kControl && member == QLatin1String("Activate")) {
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, QStringLiteral("Activated"));
            // The order is session, shortcut id, timestamp, options. The signal goes out before
            // the reply, so it is already on its way when the control caller gets its answer.
            signal << QVariant::fromValue(QDBusObjectPath(session_)) << m.arguments().value(0).toString()
                   << qulonglong(1) << QVariantMap{};
            c.send(signal);
            c.send(m.createReply());
            return true;
        }
        return false;
    }

private:
    // Makes the caller's unique name fit for an object path: the colon is cut off and dots become
    // underscores, so ":1.42" gives "1_42".
    static QString sender(const QDBusMessage& m) {
        QString s = m.service().mid(1);
        s.replace(u'.', u'_');
        return s;
    }
    void answer(QDBusConnection& c, const QDBusMessage& m, const QString& token, const QVariantMap& results) {
        // The client can work out this path from its own name and token, and so can listen for the
        // Response before it makes the call.
        const QString request = kPath + QStringLiteral("/request/") + sender(m) + u'/' + token;
        // The answer before the reply, as a fast portal may send it.
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                           QStringLiteral("Response"));
        // Code 0 means success; this portal never reports a cancelled request.
        response << uint(0) << results;
        c.send(response);
        c.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    }

    QString session_, boundSession_, bound_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Portal portal;
    // The object is registered before the name, so a client that sees the name appear also finds
    // the object. SingleNode leaves the paths below kPath unanswered.
    if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SingleNode) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake_portal: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    // Standard output to a pipe is buffered, so without the flush a waiting reader would not see
    // the line while the loop runs.
    std::fflush(stdout);
    return app.exec();
}

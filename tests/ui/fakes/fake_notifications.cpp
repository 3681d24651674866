// A notification service of the tests' own on a private session bus. It
// answers Notify with an id and keeps what it was given; a control
// interface lets the test read the notices, invoke an action of one (the
// service's ActionInvoked signal), and make Notify fail as a broken
// service does.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kControl = QStringLiteral("org.velumo.test.FakeNotifications");

class Service : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        QDBusConnection c = bus;
        const QString member = m.member();
        if (m.interface() == kInterface && member == QLatin1String("GetCapabilities")) {
            c.send(m.createReply(QStringList{QStringLiteral("actions"), QStringLiteral("body")}));
            return true;
        }
        if (m.interface() == kInterface && member == QLatin1String("Notify")) {
            if (refuse_) {
                c.send(m.createErrorReply(QDBusError::Failed, QStringLiteral("refused by the test")));
                return true;
            }
            const QList<QVariant> a = m.arguments();
            const QVariantMap hints = qdbus_cast<QVariantMap>(a.value(6));
            // One text per notice: app, summary, body, actions, hints, timeout
            // (fields apart by a tab, the lists' items by '|').
            QStringList hintTexts;
            for (auto it = hints.begin(); it != hints.end(); ++it)
                hintTexts << it.key() + u'=' + it.value().toString();
            notices_ << QStringList{a.value(0).toString(), a.value(3).toString(), a.value(4).toString(),
                                    a.value(5).toStringList().join(u'|'), hintTexts.join(u'|'),
                                    QString::number(a.value(7).toInt())}
                            .join(u'\t');
            c.send(m.createReply(uint(++lastId_)));
            return true;
        }
        if (m.interface() == kControl && member == QLatin1String("Notices")) {
            c.send(m.createReply(notices_));
            return true;
        }
        if (m.interface() == kControl && member == QLatin1String("SetRefuse")) {
            refuse_ = m.arguments().value(0).toBool();
            c.send(m.createReply());
            return true;
        }
        if (m.interface() == kControl && member == QLatin1String("Invoke")) {
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
            signal << m.arguments().value(0).toUInt() << m.arguments().value(1).toString();
            c.send(signal);
            c.send(m.createReply());
            return true;
        }
        return false;
    }

private:
    QStringList notices_;
    uint lastId_ = 0;
    bool refuse_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Service service;
    if (!bus.registerVirtualObject(kPath, &service, QDBusConnection::SingleNode) ||
        !bus.registerService(kInterface)) {
        std::fprintf(stderr, "fake_notifications: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

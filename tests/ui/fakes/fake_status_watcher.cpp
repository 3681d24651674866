// A StatusNotifierWatcher of the tests' own on a private session bus: it
// says a host is registered and prints each item that registers, one
// "registered SERVICE" line on standard output.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Items are added to one list and stay there for the life of the process; the list can be read
// back as a property.
class Watcher : public QDBusVirtualObject {
public:
    // Qt's tray looks at the watcher through an introspected interface.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        QDBusConnection c = bus;
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && m.member() == QLatin1String("Get")) {
            // Argument 1 is the property name. The interface in argument 0 is not compared.
            const QString name = m.arguments().value(1).toString();
            // Stays invalid for a name that is not known, which picks the error reply below. The
            // types set here match the introspection text: bool, int and string list.
            QVariant value;
            if (name == QLatin1String("IsStatusNotifierHostRegistered"))
                value = true;
            else if (name == QLatin1String("ProtocolVersion"))
                value = 0;
            else if (name == QLatin1String("RegisteredStatusNotifierItems"))
                value = items_;
            c.send(value.isValid() ? m.createReply(QVariant::fromValue(QDBusVariant(value)))
                                   : m.createErrorReply(QDBusError::UnknownProperty, name));
            return true;
        }
        if (m.interface() == kWatcher && m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            QString item = m.arguments().value(0).toString();
            // An item may register with a service name or with just an object path. A path says
            // nothing about its owner, so the sender's unique name goes in front: ":1.7" and
            // "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
            if (!item.startsWith(u'/'))
                items_ << item;
            else
                items_ << m.service() + item;
            std::printf("registered %s\n", qPrintable(items_.back()));
            // Flushed for each item, as the process keeps running and a reader on a pipe would
            // otherwise wait.
            std::fflush(stdout);
            c.send(m.createReply());
            return true;
        }
        return false;
    }

private:
    QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    // The object comes before the name here, because Qt's tray may call the watcher as soon as the
    // name has an owner.
    if (!bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::SingleNode) ||
        !bus.registerService(kWatcher)) {
        std::fprintf(stderr, "fake_status_watcher: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    // Printed after both registrations succeeded, so a reader of this line can start a client at
    // once. A failure ends the process with code 1 and without it.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

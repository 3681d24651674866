#pragma once
// A session bus of the test's own: a dbus-daemon that this process starts
// and ends, made the session bus of this process (before anything in it
// connects to one), and helper programs that serve on it.
#include <QProcess>
#include <QString>
#include <memory>
#include <vector>

namespace velumo::test {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    bool ok() const { return !address_.isEmpty(); }
    // Starts `program` on the bus and waits for its "ready" line.
    bool startHelper(const QString& program, const QStringList& arguments = {});

private:
    QProcess daemon_;
    QString address_;
    std::vector<std::unique_ptr<QProcess>> helpers_;
};

}  // namespace velumo::test

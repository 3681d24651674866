/*
 * Runs a dbus-daemon as a child process and puts the address it prints into this process's
 * environment. Helpers started later receive the same address and are kept until the destructor,
 * which ends them before the daemon they are connected to. Starting either one blocks until its
 * first line of output; if the daemon gives no address, address_ stays empty and ok() is false.
 */
#include "ui/session_bus.h"

#include <QProcessEnvironment>
#include <cstdlib>

namespace velumo::test {
namespace {

constexpr int kStartMs = 10000;

// Asks the process to quit and kills it only if it is still running after 3 seconds.
void end(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nosyslog"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(kStartMs))
        return;
    // Output can arrive in pieces, so this waits for a whole line. It also ends on a timeout or
    // when the daemon exits.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(kStartMs)) {
    }
    const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address.isEmpty())
        return;
    address_ = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8().constData(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    for (auto& helper : helpers_)
        end(*helper);
    end(daemon_);
}

bool PrivateSessionBus::startHelper(const QString& program, const QStringList& arguments) {
    auto helper = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    helper->setProcessEnvironment(env);
    helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper->start(program, arguments);
    if (!helper->waitForStarted(kStartMs))
        return false;
    while (!helper->canReadLine() && helper->waitForReadyRead(kStartMs)) {
    }
    const bool ready = helper->readLine().trimmed() == "ready";
    // Kept even when it did not report ready, so that the destructor still ends it.
    helpers_.push_back(std::move(helper));
    return ready;
}

}  // namespace velumo::test

/*
 * Shows an item through the session bus and falls back to opening its folder. The fallback runs at
 * once when there is no bus, or later from the reply handler when the call fails.
 */
#include "ui/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "platform/debug_output.h"

namespace velumo {
namespace {

// A file manager that has not answered by then gets the folder opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

bool openContainingFolder(const std::string& path) {
    // absolutePath() drops the last component: "/a/b/c.txt" opens "/a/b", and the folder path
    // "/a/b" opens "/a".
    const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
    const bool started = QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
    if (!started)
        debugOutput("xdg-open could not be started for " + folder.toStdString());
    return started;
}

void showItemInFileManager(const std::string& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a start-up id. Full encoding keeps spaces and non-ASCII
    // names valid in the URI.
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded)}
         << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
    // The path is captured by copy because the reply arrives after this function has returned. A
    // timeout also ends here as an error. The watcher has no parent, so the handler deletes it.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
        if (w->isError()) {
            debugOutput("FileManager1.ShowItems: " + w->error().message().toStdString());
            openContainingFolder(path);
        }
        w->deleteLater();
    });
}

}  // namespace velumo

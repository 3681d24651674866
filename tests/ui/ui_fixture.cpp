/*
 * Builds the services, transfers and files the window tests need, and closes message boxes from a
 * timer so that a call which opens one can return.
 */
#include "ui/ui_fixture.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>


namespace velumo::test {

MainWindow::Services windowServices(std::shared_ptr<FakeSession> session, const QTemporaryDir& dir) {
    MainWindow::Services s;
    s.session = std::move(session);
    s.backgroundFile = dir.filePath("1.bmp").toStdString();
    return s;
}

void sendThroughLog(TransferLog& log, FrontEndSession& session, const std::string& hostKey,
                    const std::vector<std::string>& paths) {
    // Rows and paths are paired by position, so `send` must give its views in path order and no
    // more of them than there are paths.
    const std::vector<TransferView> sends = session.send(hostKey, paths);
    for (std::size_t i = 0; i < sends.size(); ++i)
        log.addSendRow(paths[i], sends[i]);
}

std::string writeFile(const QTemporaryDir& dir, const QString& name, std::int64_t size) {
    const QString path = dir.filePath(name);
    // `f` closes itself on return, so the bytes are written out before the caller uses the path.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(static_cast<int>(size), 'x'));
    return path.toStdString();
}

class MessageBoxWatcher::Impl {
public:
    QTimer timer;
};

MessageBoxWatcher::MessageBoxWatcher() : impl_(std::make_unique<Impl>()) {
    impl_->timer.setInterval(5);
    // A modal box runs an event loop of its own, in which this timer still fires while the code
    // that opened the box waits.
    QObject::connect(&impl_->timer, &QTimer::timeout, [this] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // A box that was answered but not yet deleted is hidden; skipping it keeps it from
            // being recorded twice.
            if (!box || !box->isVisible())
                continue;
            seen_.push_back({box->windowTitle(), box->text(), box->textFormat() == Qt::PlainText});
            box->done(QMessageBox::Ok);
        }
    });
    impl_->timer.start();
}

// Defaulted here because `unique_ptr` needs the complete `Impl` to delete it.
MessageBoxWatcher::~MessageBoxWatcher() = default;

}  // namespace velumo::test

#include "ui/ui_fixture.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include "ui/size_text.h"

namespace velumo::test {

HostsFixture::HostsFixture(const std::string& ownName) {
    own = makeHost("M_OWN", ownName, std::string(kOwnAddress));
    own.nSource = kSourceOwn;
    table.setOwnItem(&own);
    add(own);
}

HostItem* HostsFixture::add(const HostItem& record) {
    HostItem copy = record;
    return table.upsert(copy).item;
}

Session::SendStarter FakeSender::function() {
    return [this](const std::string& path, const std::string& address, const std::string& name,
                  int port) -> TransferTask* {
        calls.push_back({path, address, name, port});
        if (refuse)
            return nullptr;
        auto task = std::make_unique<TransferTask>();
        task->direction.store(Direction::kSending);
        task->displayPath.set(path);
        task->peerAddress.set(address);
        task->peerName.set(name);
        task->size.store(static_cast<std::uint64_t>(readableFileSize(path)));
        tasks.push_back(std::move(task));
        return tasks.back().get();
    };
}

std::shared_ptr<Session> scriptedSession(HostsFixture& hosts, TaskTable& tasks, PendingRows& incoming,
                                         FakeSender* sender, SessionEvents::Clock clock) {
    Session::Parts parts;
    parts.clock = std::move(clock);
    parts.hosts = &hosts.table;
    parts.tasks = &tasks;
    parts.incoming = &incoming;
    parts.startSend = sender ? sender->function() : [](const std::string&, const std::string&, const std::string&, int) -> TransferTask* { return nullptr; };
    return std::make_shared<Session>(std::move(parts));
}

CVL_Trans::Services windowServices(HostsFixture& hosts, TaskTable& tasks, PendingRows& incoming,
                                   FakeSender* sender, const QTemporaryDir& dir) {
    CVL_Trans::Services s;
    s.session = scriptedSession(hosts, tasks, incoming, sender);
    s.backgroundFile = dir.filePath("1.bmp").toStdString();
    return s;
}

std::string writeFile(const QTemporaryDir& dir, const QString& name, std::int64_t size) {
    const QString path = dir.filePath(name);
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
    QObject::connect(&impl_->timer, &QTimer::timeout, [this] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            seen_.push_back({box->windowTitle(), box->text(), box->textFormat() == Qt::PlainText});
            box->done(QMessageBox::Ok);
        }
    });
    impl_->timer.start();
}

MessageBoxWatcher::~MessageBoxWatcher() = default;

}  // namespace velumo::test

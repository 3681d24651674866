#pragma once
// Shared pieces of the window tests: hosts for a host table of the test's
// own, a sending side that only fills in task records, a session over them,
// files of a given size, and a watcher that answers message boxes.
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "hosts/host_table.h"
#include "server/session.h"
#include "support/host_items.h"
#include "transfer/TransferTask.h"
#include "transfer/TaskTable.h"
#include "ui/CVL_Trans.h"
#include "ui/YFileLogListView.h"

namespace velumo::test {

// A host table with the own machine in it ("M_OWN", shown as `ownName`).
struct HostsFixture {
    explicit HostsFixture(const std::string& ownName = "本机");
    HostItem* add(const HostItem& record);

    HostTable table;
    HostItem own;
};

// The sending side in place: each send gets a task record with the path,
// the peer and the file's size, as the real one fills them in at its start.
class FakeSender {
public:
    struct Call {
        std::string path, address, name;
        int port;
    };
    Session::SendStarter function();

    std::vector<Call> calls;
    std::vector<std::unique_ptr<TransferTask>> tasks;
    bool refuse = false;
};

// A session over the host table of `hosts`, `tasks`, `incoming` and
// `sender` (none: every send is refused).
std::shared_ptr<Session> scriptedSession(HostsFixture& hosts, TaskTable& tasks, PendingRows& incoming,
                                         FakeSender* sender, SessionEvents::Clock clock = {});

// What the main window is given in the tests: scriptedSession() and a
// background picture in `dir` that does not exist, so the built-in one is drawn.
CVL_Trans::Services windowServices(HostsFixture& hosts, TaskTable& tasks, PendingRows& incoming,
                                   FakeSender* sender, const QTemporaryDir& dir);

// A file of `size` bytes in `dir`; returns its path.
std::string writeFile(const QTemporaryDir& dir, const QString& name, std::int64_t size);

// Answers the message boxes that open while it lives and remembers them.
class MessageBoxWatcher {
public:
    struct Seen {
        QString caption, text;
        bool plainText;
    };
    MessageBoxWatcher();
    ~MessageBoxWatcher();
    const std::vector<Seen>& seen() const { return seen_; }

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<Seen> seen_;
};

}  // namespace velumo::test

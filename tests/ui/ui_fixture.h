#pragma once
// Shared pieces of the window tests: a fake session, files of a given size,
// and a watcher that answers message boxes.
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "ui/main_window.h"
#include "ui/transfer_log.h"
#include "ui/fake_session.h"

namespace velumo::test {

// What the main window is given in the tests: `session` and a background
// picture in `dir` that does not exist, so the built-in one is drawn.
MainWindow::Services windowServices(std::shared_ptr<FakeSession> session, const QTemporaryDir& dir);

// Sends `paths` to the host of `hostKey` through `session` and adds their
// rows to `log`, as the window's Send does.
void sendThroughLog(TransferLog& log, FrontEndSession& session, const std::string& hostKey,
                    const std::vector<std::string>& paths);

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

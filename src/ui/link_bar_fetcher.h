#pragma once
// The link bar's refresh: the link document downloaded on a short-lived
// thread, its result applied to the bar on the window thread.
#include <QObject>
#include <functional>
#include <string>

#include "ui/background_task.h"
#include "web/CHttpSocket.h"
#include "web/link_bar.h"

class QLabel;

namespace velumo {

// Markup as rich text (it holds only http/https anchors), Plain as plain
// text, Keep leaves the bar as it is.
void applyLinkBar(QLabel& bar, const LinkBarText& content);

class LinkBarFetcher : public QObject {
    Q_OBJECT
public:
    // `ended` runs on the window thread after every fetch, whatever its
    // outcome, once the bar has been updated.
    LinkBarFetcher(QLabel& bar, std::function<void()> ended, CHttpSocket::Limits limits = {},
                   QObject* parent = nullptr);

    // Starts the download of the link document of `site` for the given
    // identity; false while the previous one runs.
    bool start(const std::string& site, const std::string& cGuid, const std::string& eGuid);
    bool running() const { return task_.running(); }

signals:
    // After `ended`, on the window thread.
    void fetched();

private:
    QLabel& bar_;
    std::function<void()> ended_;
    CHttpSocket::Limits limits_;
    BackgroundTask task_;
};

}  // namespace velumo

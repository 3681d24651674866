#pragma once
// The link bar's refresh: the link document downloaded on a short-lived
// thread, its result applied to the bar on the window thread.
#include <QObject>
#include <string>

#include "ui/background_task.h"
#include "server/web_content.h"

class QLabel;

namespace velumo {

// Markup as rich text (it holds only http/https anchors), Plain as plain
// text, Keep leaves the bar as it is.
void applyLinkBar(QLabel& bar, const LinkBarText& content);

class LinkBarFetcher : public QObject {
    Q_OBJECT
public:
    LinkBarFetcher(QLabel& bar, DownloadLimits limits = {}, QObject* parent = nullptr);

    // Starts the download of the link document of `site` for the given
    // identity; false while the previous one runs.
    bool start(const std::string& site, const std::string& cGuid, const std::string& eGuid);
    bool running() const { return task_.running(); }

signals:
    // On the window thread after every fetch, whatever its outcome, once
    // the bar has been updated.
    void fetched();

private:
    QLabel& bar_;
    DownloadLimits limits_;
    BackgroundTask task_;
};

}  // namespace velumo

/*
 * Downloads the link text on a background task and hands the result back as a continuation, which
 * writes it into the label and then announces the fetch.
 */
#include "ui/link_bar_fetcher.h"

#include <QLabel>


namespace velumo {

void applyLinkBar(QLabel& bar, const LinkBarText& content) {
    switch (content.kind) {
    case LinkBarText::Kind::Keep:
        return;
    case LinkBarText::Kind::Markup:
        // The format is set before the text, so new text is never shown under the previous call's
        // format.
        bar.setTextFormat(Qt::RichText);
        break;
    case LinkBarText::Kind::Plain:
        bar.setTextFormat(Qt::PlainText);
        break;
    }
    bar.setText(QString::fromStdString(content.text));
}

LinkBarFetcher::LinkBarFetcher(QLabel& bar, DownloadLimits limits, QObject* parent)
    : QObject(parent), bar_(bar), limits_(limits) {}

bool LinkBarFetcher::start(const std::string& site, const std::string& cGuid, const std::string& eGuid) {
    // The limits are copied in the capture, so the download itself reads no member of this object.
    return task_.start([this, site, cGuid, eGuid, limits = limits_]() -> BackgroundTask::Continuation {
        // Only copies here: this thread may outlive the window.
        LinkBarText content = fetchLinkBar(site, cGuid, eGuid, limits);
        return [this, content = std::move(content)] {
            applyLinkBar(bar_, content);
            emit fetched();
        };
    });
}

}  // namespace velumo

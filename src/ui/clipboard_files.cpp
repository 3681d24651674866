/*
 * Translates between the desktop's file lists and the program's own path lists. Incoming clipboard
 * or drag data goes through filesOf(), which reads a URI list or GNOME's list and lets
 * localPaths() keep what the program can use. Outgoing log rows are filtered by copyLogRows() and
 * written in both formats by fileListMimeData().
 */
#include "ui/clipboard_files.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <algorithm>

#include "server/send_checks.h"
#include "ui/main_window.h"

namespace velumo {
namespace {

std::vector<std::string> localPaths(const QList<QUrl>& urls) {
    std::vector<std::string> paths;
    for (const QUrl& url : urls) {
        // A path list cannot carry a '|', and remote items are no files here.
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty() && !path.contains(u'|'))
            paths.push_back(path.toStdString());
    }
    return paths;
}

}  // namespace

QMimeData* fileListMimeData(const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    QByteArray gnome("copy");
    for (const std::string& path : paths) {
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
        urls.push_back(url);
        gnome += '\n' + url.toEncoded();
    }
    data->setUrls(urls);
    data->setData(QString::fromLatin1(kGnomeCopiedFilesMime), gnome);
    return data;
}

std::vector<std::string> filesOf(const QMimeData* data) {
    if (!data)
        return {};
    // URLs take precedence: GNOME's list is read only when there are none, even if localPaths()
    // then drops them all.
    if (data->hasUrls())
        return localPaths(data->urls());
    const QString gnome = QString::fromLatin1(kGnomeCopiedFilesMime);
    if (!data->hasFormat(gnome))
        return {};
    // "copy" or "cut", then one URI a line; the effect itself is ignored.
    const QList<QByteArray> lines = data->data(gnome).split('\n');
    QList<QUrl> urls;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Trimming removes a carriage return left by the split, and a trailing newline gives an
        // empty line that is skipped.
        const QByteArray line = lines[i].trimmed();
        if (!line.isEmpty())
            urls.push_back(QUrl::fromEncoded(line));
    }
    return localPaths(urls);
}

QString dropPathList(const QMimeData* data) {
    QStringList parts;
    for (const std::string& path : filesOf(data))
        parts.push_back(QString::fromStdString(path));
    return parts.join(u'|');
}

bool pasteFiles(MainWindow& window) {
    QString text;
    // Each path ends in '|', so two files give "/a|/b|", where dropPathList() gives "/a|/b". The
    // clipboard may have no data at all, which filesOf() turns into an empty list.
    for (const std::string& path : filesOf(QGuiApplication::clipboard()->mimeData()))
        text += QString::fromStdString(path) + u'|';
    if (text.isEmpty())
        return false;
    window.addPaths(text);
    return true;
}

bool copyLogRows(const TransferLog& log) {
    std::vector<std::string> files;
    for (const auto& [path, row] : log.collectPaths()) {
        // Rows of one file (sent to several people) give it once.
        if (std::find(files.begin(), files.end(), path) != files.end())
            continue;
        if (checkSendable(path).sendable)
            files.push_back(path);
    }
    if (files.empty())
        return false;
    // The clipboard takes ownership of the data object.
    QGuiApplication::clipboard()->setMimeData(fileListMimeData(files));
    return true;
}

}  // namespace velumo

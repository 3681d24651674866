/*
 * Turns log rows into a copy-only file drag. run refuses an empty list, prepare attaches the paths
 * and the picture, and dragImage cuts that picture out of the log's viewport.
 */
#include "ui/drag_source.h"

#include <QDrag>
#include <QMimeData>

#include "ui/transfer_log.h"
#include "ui/clipboard_files.h"

namespace velumo {

DragSource::DragSource(TransferLog& log) : log_(log) {}

QPixmap DragSource::dragImage(const std::vector<std::pair<std::string, int>>& rows) const {
    QRect area;
    for (const auto& [path, row] : rows) {
        if (QTreeWidgetItem* item = log_.topLevelItem(row)) {
            // Each row is widened to the full viewport and clipped to its visible part. The union
            // is one rectangle, so rows lying between two dragged ones appear in the picture too.
            QRect r = log_.visualItemRect(item);
            r.setLeft(0);
            r.setRight(log_.viewport()->width() - 1);
            area |= r.intersected(log_.viewport()->rect());
        }
    }
    if (area.isEmpty())
        return {};
    return log_.viewport()->grab(area);
}

QDrag* DragSource::prepare(const std::vector<std::pair<std::string, int>>& rows) const {
    std::vector<std::string> paths;
    for (const auto& entry : rows)
        paths.push_back(entry.first);
    auto* drag = new QDrag(&log_);
    drag->setMimeData(fileListMimeData(paths));
    const QPixmap picture = dragImage(rows);
    if (!picture.isNull()) {
        drag->setPixmap(picture);
        // Pixmap sizes are in device pixels, the hot spot in logical ones: 400x40 at ratio 2 gives
        // (100, 10).
        drag->setHotSpot(QPoint(picture.width() / 2, picture.height() / 2) / picture.devicePixelRatio());
    }
    return drag;
}

Qt::DropAction DragSource::run(const std::vector<std::pair<std::string, int>>& rows) const {
    if (rows.empty())
        return Qt::IgnoreAction;
    return prepare(rows)->exec(Qt::CopyAction, Qt::CopyAction);
}

}  // namespace velumo

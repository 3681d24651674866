#pragma once
// Rows of the transfer log dragged out as files: a file list with the copy
// effect, shown with a picture of the dragged rows. The drop target does the
// copying; nothing happens here when the drop completes.
#include <QPixmap>
#include <string>
#include <utility>
#include <vector>

class QDrag;

namespace velumo {

class TransferLog;

class DragSource {
public:
    explicit DragSource(TransferLog& log);

    // The drag of `rows` (path, row), ready to run; no existence test.
    QDrag* prepare(const std::vector<std::pair<std::string, int>>& rows) const;
    // Prepares and runs the drag loop (copy only). The effect it ended with.
    Qt::DropAction run(const std::vector<std::pair<std::string, int>>& rows) const;
    // The picture of the dragged rows, taken from the log itself.
    QPixmap dragImage(const std::vector<std::pair<std::string, int>>& rows) const;

private:
    TransferLog& log_;
};

}  // namespace velumo

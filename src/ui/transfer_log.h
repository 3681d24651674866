#pragma once
// The transfer log: every transfer since the start, outgoing and incoming,
// newest on top. The session starts the sends; every tick brings its views
// of the transfers. A row keeps the last view it got. Rows are never removed.
#include <QTreeWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/session_views.h"

namespace velumo {

// Shows a file or folder to the user (the file manager with the item
// selected).
using OpenItemFn = std::function<void(const std::string& path)>;

class TransferLog : public QTreeWidget {
    Q_OBJECT
public:
    enum RowState : std::int32_t {
        kSending = 1,
        kReceiving = 2,
        kSent = 3,
        kReceived = 4,
        // A send that the session could not start: final, with no transfer
        // to follow.
        kNotStarted = 5,
    };
    enum Column {
        kNumber = 0,
        kDirection,
        kName,
        kPeer,
        kSize,
        kProgress,
        kSpeed,
        kColumnCount
    };

    struct CellStyle {
        QColor colour;
        qreal points;
    };

    explicit TransferLog(QWidget* parent = nullptr);
    ~TransferLog() override;

    // Binds the view to the file manager.
    void initialise(OpenItemFn openItem);

    // A row at the top for the send of `path` the session started (or could
    // not start), from its first view; returns its row.
    int addSendRow(const std::string& path, const TransferView& first);
    // A row for an incoming transfer at the top; returns its row.
    int addReceivingRow(const TransferView& transfer);
    // Moves ended rows to their final state and refreshes the running ones
    // from the snapshot's views. `notification` is the name of a receive that
    // ended during this poll (the lowest such row), else empty. Returns the
    // number of rows.
    int poll(const SessionSnapshot& snapshot, QString& notification);
    // A receive that ended, as the desktop is told of it.
    struct FinishedReceive {
        QString name;    // as the row names it
        QString sender;  // the peer's name
        // What a click on the notice opens: the stored file or the folder;
        // empty when nothing was stored.
        std::string path;
        bool folder = false;
        bool failed = false;
    };
    int poll(const SessionSnapshot& snapshot, std::optional<FinishedReceive>& finished);
    // Paths of the selected rows that name something on this machine, top to
    // bottom, with their rows.
    std::vector<std::pair<std::string, int>> collectPaths() const;
    // Shows the row's file or folder in the file manager, when it has one
    // that exists.
    void open(int row);

    RowState rowState(int row) const;
    // The transfer a row follows; 0 for one that never started.
    TransferId rowTransfer(int row) const;
    // Colour and font size of one cell.
    CellStyle cellStyle(int row, int column) const;
    QFont cellFont(int row, int column) const;
    // The size of the small font: never below the desktop's smallest
    // readable size, never above the regular one.
    static qreal smallPoints();
    // Why the row's transfer failed, in the user's language (also the row's
    // tool tip and the first item of its menu); empty while nothing failed.
    QString failureReason(int row) const;

signals:
    // Rows dragged out, with their paths as collectPaths() gives them (the
    // drag itself belongs to the drag-and-drop side).
    void dragOutRequested(const std::vector<std::pair<std::string, int>>& rows);

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    class Row;
    Row* row(int index) const;
    void renumber();
    // Every column of a row whose transfer began; then its progress.
    void showStarted(Row* row);
    // The columns that change while the transfer runs.
    void showProgress(Row* row);
    void showFolder(Row* row);
    void showNotStarted(Row* row);

    std::array<QFont, 2> fonts_;  // regular, small
    OpenItemFn openItem_;
};

// The name a row shows for a path: the text after the last '\' (one that is
// not the first character), else after the last '/'; trailing separators
// are ignored.
QString displayNameOf(const std::string& path);

}  // namespace velumo

#pragma once
// The transfer log: every transfer since the start, outgoing and incoming,
// newest on top. Queued sends wait here until the next UI tick, when the
// list itself starts them, and every tick polls the task records that the
// transfer threads write. Rows are never removed.
#include <QTreeWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velumo {

class HostTable;
struct HostItem;
struct TransferTask;

// Starts one send and returns its task record, or none when it could not
// be started. The record belongs to the sending side and stays valid for
// the rest of the run.
using SendPathFn = std::function<TransferTask*(const std::string& path, const std::string& peerAddress,
                                               const std::string& peerName, int port)>;
// Shows a file or folder to the user (the file manager with the item
// selected).
using OpenItemFn = std::function<void(const std::string& path)>;
// Hands back the record of an incoming transfer whose row has ended.
using ReleaseTaskFn = std::function<void(TransferTask& task)>;

class YFileLogListView : public QTreeWidget {
    Q_OBJECT
public:
    enum RowState : std::int32_t {
        kQueued = 0,
        kSending = 1,
        kReceiving = 2,
        kSent = 3,
        kReceived = 4,
        // A queued send that the sending side refused to start: final, with
        // no task to read.
        kNotStarted = 5,
    };
    enum Column { kNumber = 0, kDirection, kName, kPeer, kSize, kProgress, kSpeed, kColumnCount };

    struct CellStyle {
        QColor colour;
        qreal points;
    };

    explicit YFileLogListView(QWidget* parent = nullptr);
    ~YFileLogListView() override;

    // Binds the view to its sources: the host table the rows' peers come
    // from, the sending side, the configured port and the file manager.
    void initialise(HostTable& hosts, SendPathFn sendPath, std::function<int()> port, OpenItemFn openItem);

    // A queued send of `path` to `host` (a live item of the host table) at
    // the top; returns its row.
    int queueSend(const std::string& path, HostItem* host);
    // A row for an incoming transfer at the top; returns its row.
    int addReceivingRow(TransferTask* task);
    // Starts the queued rows, moves finished ones to their final state and
    // refreshes the running ones. `notification` is the name of a receive
    // that ended during this poll (the lowest such row), else empty. Returns
    // the number of rows with a record.
    int poll(QString& notification);
    // Paths of the selected rows that name something on this machine, top to
    // bottom, with their rows.
    std::vector<std::pair<std::string, int>> collectPaths() const;
    // Shows the row's file or folder in the file manager, when it has one
    // that exists.
    void open(int row);

    RowState rowState(int row) const;
    TransferTask* rowTask(int row) const;
    // Colour and font size of one cell.
    CellStyle cellStyle(int row, int column) const;
    QFont cellFont(int row, int column) const;

    // Set: a received row, once ended, keeps what it shows and hands its
    // record back here; rowTask() is then none. Unset, it keeps the record.
    void setReleaseReceived(ReleaseTaskFn release) { releaseReceived_ = std::move(release); }

signals:
    // Rows dragged out, with their paths as collectPaths() gives them (the
    // drag itself belongs to the drag-and-drop side).
    void dragOutRequested(const std::vector<std::pair<std::string, int>>& rows);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    class Row;
    Row* row(int index) const;
    void renumber();
    void refresh(Row* row, bool full);
    void showFolder(Row* row);
    void showNotStarted(Row* row);
    QString peerName(const TransferTask& task) const;

    std::array<QFont, 4> fonts_;  // regular, small, smaller, smallest
    HostTable* hosts_ = nullptr;
    SendPathFn sendPath_;
    std::function<int()> port_;
    OpenItemFn openItem_;
    ReleaseTaskFn releaseReceived_;
};

// The name a row shows for a path: the text after the last '\' (one that is
// not the first character), else after the last '/'; trailing separators
// are ignored.
QString displayNameOf(const std::string& path);

}  // namespace velumo

#pragma once
// The people online: one row per host of the session's view that is online,
// the own machine included. Refreshed from the UI tick; the discovery
// threads never touch it. In check mode (the selection view)
// the rows carry check boxes, and the ticked rows receive the next send.
#include <QTreeWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/session_views.h"

namespace velumo {

class FrontEndSession;
class TransferLog;

class UserList : public QTreeWidget {
    Q_OBJECT
public:
    // Characters of a host name a row shows.
    static constexpr int kNameChars = 19;

    explicit UserList(QWidget* parent = nullptr);

    // Binds the view to the session that sends what is dropped on a row,
    // and to the log that shows those sends.
    void initialise(TransferLog* transferLog, FrontEndSession* session);

    // From the hosts in identity order: adds the online hosts met for the
    // first time at the top, renames rows whose host changed its name,
    // follows a host to a new address, and removes the rows of hosts that
    // are not online. `generation` tells one refresh from the next.
    void refresh(const std::vector<HostView>& hosts, int generation);

    void enterCheckMode();
    void leaveCheckMode();
    bool checkMode() const { return checkMode_; }
    void setTicked(int row, bool ticked);
    bool isTicked(int row) const;
    // The identity key of the host a row shows.
    std::string rowKey(int row) const;
    // Image of a row: 1 for the own machine, 0 for every other host.
    int rowImage(int row) const;
    // The address a row's host was last reached at (the row's tool tip).
    QString rowAddress(int row) const;

    // The drop target's side: whether a drag at `point` (viewport
    // coordinates) may drop (it selects the row under it), and the drop of
    // a path list there, which sends each folder and readable file to that
    // row's host.
    bool dragOver(QPoint point);
    void drop(const QString& pathList, QPoint point);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Entry {
        QTreeWidgetItem* item;
        int generation;
    };
    void addRow(const HostView& host, const QString& name, int generation);
    void setRowAddress(QTreeWidgetItem* item, const std::string& address);
    void applyColours();

    TransferLog* log_ = nullptr;
    FrontEndSession* session_ = nullptr;
    std::map<std::string, Entry> entries_;
    bool checkMode_ = false;
    QPersistentModelIndex pressed_;
};

}  // namespace velumo

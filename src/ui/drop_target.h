#pragma once
// Files dragged onto the program: onto a person of the user list (sent to
// that person at once) or anywhere else on the main window (added to the
// files waiting to be sent).
#include <QObject>
#include <QString>

class QWidget;

namespace velumo {

class UserList;

// The drop target of the user list: rows accept file lists with the copy
// effect, and a drop hands the path list to the list.
class DropTarget : public QObject {
    Q_OBJECT
public:
    explicit DropTarget(UserList& users);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UserList& users_;
};

// Makes `window` (and every child without a drop target of its own) accept
// dropped files; a drop hands their path list on.
class WindowFileDrop : public QObject {
    Q_OBJECT
public:
    explicit WindowFileDrop(QWidget& window);

signals:
    void pathsDropped(const QString& pathList);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace velumo

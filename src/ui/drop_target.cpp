/*
 * Two event filters that turn drags over the program into path lists. DropTarget watches the user
 * list's viewport and lets the row under the pointer decide; WindowFileDrop watches the window and
 * decides by whether the data holds files. Both return true for the drag events they handle, so
 * the watched widget's own handlers don't see them.
 */
#include "ui/drop_target.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QWidget>

#include "ui/user_list.h"
#include "ui/clipboard_files.h"

namespace velumo {

DropTarget::DropTarget(UserList& users) : QObject(&users), users_(users) {
    users_.setAcceptDrops(true);
    users_.viewport()->setAcceptDrops(true);
    // In a Qt scroll area the drag events arrive at the viewport, not at the list widget itself,
    // so the filter sits there.
    users_.viewport()->installEventFilter(this);
}

bool DropTarget::eventFilter(QObject* watched, QEvent* event) {
    if (watched != users_.viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* e = static_cast<QDragEnterEvent*>(event);
        // Entering is always welcome; the rows decide while moving.
        e->setDropAction(Qt::CopyAction);
        e->accept();
        return true;
    }
    case QEvent::DragMove: {
        auto* e = static_cast<QDragMoveEvent*>(event);
        // Asked again on every move, because the answer depends on the row under the pointer.
        if (users_.dragOver(e->position().toPoint())) {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        } else {
            e->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        return true;
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        // The source copies nothing itself: the sends read the files.
        e->setDropAction(Qt::IgnoreAction);
        e->accept();
        const QString paths = dropPathList(e->mimeData());
        if (!paths.isEmpty())
            users_.drop(paths, e->position().toPoint());
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

// The window is also the QObject parent, so the filter is deleted with it.
WindowFileDrop::WindowFileDrop(QWidget& window) : QObject(&window) {
    window.setAcceptDrops(true);
    window.installEventFilter(this);
}

bool WindowFileDrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so this one cast serves both event types.
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (filesOf(e->mimeData()).empty()) {
            e->ignore();
        } else {
            e->setDropAction(Qt::CopyAction);
            e->accept();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        e->setDropAction(Qt::CopyAction);
        e->accept();
        emit pathsDropped(dropPathList(e->mimeData()));
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

}  // namespace velumo

#include "ui/window_report.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>

#include "ui/CVL_Trans.h"
#include "ui/YImageButton.h"
#include "ui/YUserListView.h"

namespace velumo {
namespace {

// Tabs and line breaks of a shown text would break the line format.
std::string field(const QString& text) {
    QString t = text;
    t.replace(u'\t', u' ').replace(u'\n', u' ').replace(u'\r', u' ');
    return t.toStdString();
}

std::string screenPoint(const QWidget& widget, QPoint local) {
    const QPoint global = widget.mapToGlobal(local) * widget.devicePixelRatioF();
    return std::to_string(global.x()) + "\t" + std::to_string(global.y());
}

}  // namespace

std::string windowReport(const CVL_Trans& w) {
    std::string out;
    const char* view = w.view() == CVL_Trans::View::Selection   ? "selection"
                       : w.view() == CVL_Trans::View::Transfers ? "transfer"
                                                                : "options";
    out += "window\t" + std::to_string(w.isVisible()) + "\t" + std::to_string(w.activeFlag()) + "\t" + view + "\t" +
           std::to_string(w.isMinimized()) + "\t" + std::to_string(w.trayPresent()) + "\n";

    for (CVL_Trans::Button id : {CVL_Trans::kChooseFiles, CVL_Trans::kSend, CVL_Trans::kSettings, CVL_Trans::kClose}) {
        const YImageButton* b = w.button(id);
        out += "button\t" + std::to_string(CVL_Trans::controlId(id)) + "\t" + std::to_string(!b->isHidden()) + "\t" +
               screenPoint(*b, b->rect().center()) + "\n";
    }

    const QTreeWidget* pending = w.pendingList();
    for (int i = 0; i < pending->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = pending->topLevelItem(i);
        out += "pending\t" + field(row->text(0)) + "\t" + field(row->text(1)) + "\t" + field(row->text(2)) + "\n";
    }

    const YUserListView* users = w.userList();
    for (int i = 0; i < users->topLevelItemCount(); ++i) {
        const QRect r = users->visualItemRect(users->topLevelItem(i));
        out += "user\t" + users->rowKey(i) + "\t" + field(users->topLevelItem(i)->text(0)) + "\t" +
               std::to_string(users->isTicked(i)) + "\t" + screenPoint(*users->viewport(), r.center()) + "\n";
    }

    const YFileLogListView* log = w.transferLog();
    for (int i = 0; i < log->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = log->topLevelItem(i);
        out += "log\t" + std::to_string(log->rowState(i)) + "\t" + field(row->text(YFileLogListView::kName)) + "\t" +
               field(row->text(YFileLogListView::kPeer)) + "\t" + field(row->text(YFileLogListView::kSize)) + "\t" +
               field(row->text(YFileLogListView::kProgress)) + "\t" + field(row->text(YFileLogListView::kSpeed)) +
               "\t" + field(log->failureReason(i)) + "\t" +
               screenPoint(*log->viewport(), log->visualItemRect(row).center()) + "\n";
    }

    if (const QRect icon = w.trayArea(); !icon.isEmpty()) {
        const QPoint c = icon.center() * w.devicePixelRatioF();
        out += "tray\t" + std::to_string(c.x()) + "\t" + std::to_string(c.y()) + "\n";
    }

    for (const QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        if (const auto* box = qobject_cast<const QMessageBox*>(top))
            out += "box\t" + field(box->windowTitle()) + "\t" + field(box->text()) + "\n";
        if (const auto* menu = qobject_cast<const QMenu*>(top))
            for (QAction* action : menu->actions())
                if (!action->isSeparator())
                    out += "menu\t" + field(action->text()) + "\t" +
                           screenPoint(*menu, menu->actionGeometry(action).center()) + "\n";
    }
    return out;
}

}  // namespace velumo

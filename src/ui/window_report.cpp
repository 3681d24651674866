/*
 * Turns the present state of the main window into tab-separated text lines by reading its widgets,
 * without changing them. The lines come in a fixed order: window, buttons, pending files, users,
 * log rows, tray icon, then open message boxes and menus. Displayed texts pass through field() and
 * widget positions through screenPoint(), which keep the line format intact and the coordinates in
 * one unit.
 */
#include "ui/window_report.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>

#include "ui/main_window.h"
#include "ui/image_button.h"
#include "ui/user_list.h"

namespace velumo {
namespace {

// Tabs and line breaks of a shown text would break the line format.
std::string field(const QString& text) {
    // Replacement is one for one, so a text holding "a\r\nb" comes out with two blanks between the
    // letters.
    QString t = text;
    t.replace(u'\t', u' ').replace(u'\n', u' ').replace(u'\r', u' ');
    return t.toStdString();
}

// `local` must be in the coordinates of `widget`. Qt maps it to logical screen pixels, and the
// device pixel ratio turns those into device pixels: at ratio 1.5, (100, 40) becomes (150, 60).
std::string screenPoint(const QWidget& widget, QPoint local) {
    const QPoint global = widget.mapToGlobal(local) * widget.devicePixelRatioF();
    return std::to_string(global.x()) + "\t" + std::to_string(global.y());
}

}  // namespace

std::string windowReport(const MainWindow& w) {
    std::string out;
    const char* view = w.view() == MainWindow::View::Selection   ? "selection"
                       : w.view() == MainWindow::View::Transfers ? "transfer"
                                                                 : "options";
    out += "window\t" + std::to_string(w.isVisible()) + "\t" + std::to_string(w.activeFlag()) + "\t" + view + "\t" +
           std::to_string(w.isMinimized()) + "\t" + std::to_string(w.trayPresent()) + "\n";

    for (MainWindow::Button id : {MainWindow::kChooseFiles, MainWindow::kSend, MainWindow::kSettings, MainWindow::kClose}) {
        const ImageButton* b = w.button(id);
        // isHidden() reflects the button's own state, so a button can count as shown while its
        // window is not visible; the window line reports that separately.
        out += "button\t" + std::to_string(MainWindow::controlId(id)) + "\t" + std::to_string(!b->isHidden()) + "\t" +
               screenPoint(*b, b->rect().center()) + "\n";
    }

    const QTreeWidget* pending = w.pendingList();
    for (int i = 0; i < pending->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = pending->topLevelItem(i);
        out += "pending\t" + field(row->text(0)) + "\t" + field(row->text(1)) + "\t" + field(row->text(2)) + "\n";
    }

    const UserList* users = w.userList();
    for (int i = 0; i < users->topLevelItemCount(); ++i) {
        // Item rectangles are relative to the viewport, not to the tree widget, so the viewport
        // has to do the mapping.
        const QRect r = users->visualItemRect(users->topLevelItem(i));
        out += "user\t" + users->rowKey(i) + "\t" + field(users->topLevelItem(i)->text(0)) + "\t" +
               std::to_string(users->isTicked(i)) + "\t" + screenPoint(*users->viewport(), r.center()) + "\n";
    }

    const TransferLog* log = w.transferLog();
    for (int i = 0; i < log->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = log->topLevelItem(i);
        out += "log\t" + std::to_string(log->rowState(i)) + "\t" + field(row->text(TransferLog::kName)) + "\t" +
               field(row->text(TransferLog::kPeer)) + "\t" + field(row->text(TransferLog::kSize)) + "\t" +
               field(row->text(TransferLog::kProgress)) + "\t" + field(row->text(TransferLog::kSpeed)) +
               "\t" + field(log->failureReason(i)) + "\t" +
               screenPoint(*log->viewport(), log->visualItemRect(row).center()) + "\n";
    }

    // The icon's rectangle is scaled but not mapped, unlike the widget positions above. An empty
    // rectangle yields no tray line at all.
    if (const QRect icon = w.trayArea(); !icon.isEmpty()) {
        const QPoint c = icon.center() * w.devicePixelRatioF();
        out += "tray\t" + std::to_string(c.x()) + "\t" + std::to_string(c.y()) + "\n";
    }

    // Message boxes and menus are windows of their own, so they are looked up through the
    // application and not among the main window's children.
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

/*
 * Keeps a one-column tree in step with a list of hosts, and sends what is dropped on a row to that
 * row's host. refresh() drives the rows: entries_ maps a host key to its tree item and to the
 * generation that last saw the host online. Each item also carries its key as data, so code that
 * starts from a row gets back to the host without searching the map. checkMode_ decides the
 * background, the check boxes and whether a click ticks a row. Until initialise() has supplied the
 * session and the log, a drop on a row does nothing.
 */
#include "ui/user_list.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QMouseEvent>

#include "server/front_end_session.h"
#include "server/send_checks.h"
#include "ui/transfer_log.h"
#include "ui/path_list.h"
#include "ui/pictures.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

constexpr int kKeyRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
// Clicks right of the check box toggle it too.
constexpr int kCheckBoxRight = 21;

// The limit counts UTF-16 units, not visible characters. If the cut after unit 19 splits a
// surrogate pair, the leftover half is dropped too and 18 units remain.
QString rowName(const std::string& hostName) {
    QString name = QString::fromStdString(hostName);
    if (name.size() > UserList::kNameChars) {
        name.truncate(UserList::kNameChars);
        if (name.back().isHighSurrogate())
            name.chop(1);
    }
    return name;
}

}  // namespace

UserList::UserList(QWidget* parent) : QTreeWidget(parent) {}

void UserList::initialise(TransferLog* transferLog, FrontEndSession* session) {
    log_ = transferLog;
    session_ = session;
    setColumnCount(1);
    setHeaderLabels({tr("好友列表")});
    setHeaderHidden(true);
    setColumnWidth(0, 157);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setIndentation(0);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(kUserImageSize, kUserImageSize));
    setFont(yaheiFont(11));
    checkMode_ = false;
    applyColours();
}

// Only the background depends on checkMode_, so callers set the flag first and call this
// afterwards.
void UserList::applyColours() {
    QPalette pal = palette();
    pal.setColor(QPalette::Base, checkMode_ ? QColor(kWhiteRgb) : QColor(kPanelRgb));
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Highlight, QColor(0xc4, 0xcf, 0x96));
    pal.setColor(QPalette::HighlightedText, Qt::black);
    setPalette(pal);
}

// Each new row goes in at index 0, so hosts A and B first met in the same refresh end up with B
// above A. A row added during check mode gets its box here, because enterCheckMode() only reaches
// the rows that exist when it runs.
void UserList::addRow(const HostView& host, const QString& name, int generation) {
    const int image = host.own ? 1 : 0;
    const std::string& key = host.key;
    auto* item = new QTreeWidgetItem;
    item->setText(0, name);
    item->setIcon(0, userListIcon(image));
    item->setData(0, kKeyRole, QByteArray::fromStdString(key));
    item->setData(0, kImageRole, image);
    if (checkMode_) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
    }
    insertTopLevelItem(0, item);
    // The tree owns the item and the map merely points to it, so a row and its entry must go
    // together.
    entries_[key] = Entry{item, generation};
}

void UserList::setRowAddress(QTreeWidgetItem* item, const std::string& address) {
    // A host that moved (a new lease, another adapter) shows where it is now.
    const QString text = QString::fromStdString(address);
    if (item->toolTip(0) != text)
        item->setToolTip(0, text);
}

QString UserList::rowAddress(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->toolTip(0) : QString();
}

// Works by mark and sweep. With generation 7, online hosts get their entries stamped 7, while a
// host that is offline or absent keeps 6 and loses its row below. Passing the same number twice in
// a row would let stale rows survive.
void UserList::refresh(const std::vector<HostView>& hosts, int generation) {
    for (const HostView& host : hosts) {
        if (!host.online)
            continue;
        const QString name = rowName(host.name);
        auto it = entries_.find(host.key);
        if (it == entries_.end()) {
            addRow(host, name, generation);
            setRowAddress(entries_[host.key].item, host.address);
            continue;
        }
        QTreeWidgetItem* item = it->second.item;
        if (item->text(0).trimmed() != name)
            item->setText(0, name);
        setRowAddress(item, host.address);
        it->second.generation = generation;
    }
    // Runs from the last row up, because taking a row out shifts the ones after it and a forward
    // loop would skip one.
    for (int i = topLevelItemCount() - 1; i >= 0; --i) {
        const std::string key = rowKey(i);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.generation == generation)
            continue;
        // Taking the item out hands its ownership to this code, hence the delete. The entry is
        // erased right after it, so no pointer to the dead item stays in the map.
        delete takeTopLevelItem(i);
        if (it != entries_.end())
            entries_.erase(it);
    }
}

void UserList::enterCheckMode() {
    // A second call returns here, since going on would clear the ticks already made.
    if (checkMode_)
        return;
    checkMode_ = true;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
    }
    applyColours();
}

void UserList::leaveCheckMode() {
    checkMode_ = false;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        // The view draws a box for as long as this role holds a value, so clearing the flag alone
        // would leave the box visible.
        item->setData(0, Qt::CheckStateRole, QVariant());
        item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
    }
    setFont(yaheiFont(11));
    applyColours();
}

// Outside check mode this does nothing, because setting a state would make a box appear on the
// row.
void UserList::setTicked(int row, bool ticked) {
    if (QTreeWidgetItem* item = topLevelItem(row); item && checkMode_)
        item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

bool UserList::isTicked(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item && checkMode_ && item->checkState(0) == Qt::Checked;
}

std::string UserList::rowKey(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kKeyRole).toByteArray().toStdString() : std::string();
}

// Returns -1 for a missing row, as 0 is a real image number.
int UserList::rowImage(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kImageRole).toInt() : -1;
}

void UserList::mousePressEvent(QMouseEvent* event) {
    // A persistent index follows its row when a refresh inserts or removes others before the
    // button is released, and turns invalid if the row itself goes.
    pressed_ = indexAt(event->position().toPoint());
    QTreeWidget::mousePressEvent(event);
}

// A tick needs press and release on the same row. A release at x = 21 is left to the base class
// and one at x = 22 toggles here; without that limit, a click on the box would toggle twice.
void UserList::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    QTreeWidget::mouseReleaseEvent(event);
    // The box itself toggles by the view's own handling; a click on the rest
    // of the row toggles it here, so the whole row is the box.
    if (checkMode_ && event->button() == Qt::LeftButton && index.isValid() && index == pressed_ &&
        at.x() > kCheckBoxRight) {
        if (QTreeWidgetItem* item = itemFromIndex(index))
            item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
    pressed_ = QPersistentModelIndex();
}

bool UserList::dragOver(QPoint point) {
    QTreeWidgetItem* item = itemAt(point);
    if (!item)
        return false;
    setCurrentItem(item);
    item->setSelected(true);
    scrollToItem(item);
    setFocus();
    return true;
}

void UserList::drop(const QString& pathList, QPoint point) {
    QTreeWidgetItem* item = itemAt(point);
    if (!item) {
        QMessageBox::information(nullptr, QString(), QString());
        return;
    }
    if (!session_ || !log_)
        return;
    // What cannot be sent is left out without a word, as a drop is a gesture.
    std::vector<std::string> paths;
    // The filtered list is what gets sent, so the index that pairs a path with its transfer view
    // below refers to this list and not to the dropped one.
    for (const std::string& path : splitPathList(pathList.toStdString()))
        if (checkSendable(path).sendable)
            paths.push_back(path);
    const std::vector<TransferView> sends = session_->send(rowKey(indexOfTopLevelItem(item)), paths);
    for (std::size_t i = 0; i < sends.size(); ++i)
        log_->addSendRow(paths[i], sends[i]);
}

}  // namespace velumo

/*
 * Shows transfers as rows of a tree, each row keeping a copy of the last view of its transfer. The
 * add methods insert a row at index 0 and fill it in; poll() then looks up each running row's
 * transfer by id, copies the new view, settles the state once it has ended and rewrites the texts.
 * Colours and fonts are not stored in the rows: the delegate asks cellStyle() and cellFont() at
 * each drawing. initialise() has to come first, as it sets the columns, fonts and delegate that
 * the rest builds on.
 */
#include "ui/transfer_log.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <algorithm>
#include <filesystem>

#include "server/transfer_paths.h"
#include "ui/grid_line_delegate.h"
#include "ui/shown_texts.h"
#include "ui/size_text.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

constexpr QRgb kErrorRgb = qRgb(255, 0, 0);
constexpr QRgb kReceiveRgb = qRgb(0, 0, 255);
constexpr QRgb kSendRgb = qRgb(0, 255, 0);

constexpr qreal kRegularPoints = 11;
constexpr qreal kSmallPoints = 10;

// Longer texts in the peer, size and speed columns take the small font;
// nothing is drawn smaller than the desktop's own small font, and the row
// numbers keep the regular one (their column widens instead).
constexpr qsizetype kLongestRegularText = 5;
// Pixels that renumber() adds to the widest number's text width.
constexpr int kNumberPadding = 8;

struct ColumnSpec {
    const char* header;
    int width;
    Qt::Alignment alignment;
};
// Indexed by TransferLog::Column, so the entries must keep the enum's order. The macro only marks
// the headers for translation; initialise() translates them with tr(). The name's width is just a
// start, since that column stretches.
const ColumnSpec kColumns[TransferLog::kColumnCount] = {
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "-"), 23, Qt::AlignHCenter},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "收"), 28, Qt::AlignHCenter},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "文件名"), 239, Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "收发人"), 60, Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "大小"), 57, Qt::AlignRight},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "进度"), 60, Qt::AlignRight},
    {QT_TRANSLATE_NOOP("velumo::TransferLog", "速率"), 57, Qt::AlignRight},
};

// The folder's own name: the last part of its name on the wire, else the
// last part of its path.
QString folderNameOf(const TransferView& t) {
    // "a/b" gives "b" and a name without a slash is taken whole. "a/" leaves nothing after the
    // cut, so the folder's path names it instead.
    const std::size_t cut = t.folderName.rfind('/');
    const std::string name = cut == std::string::npos ? t.folderName : t.folderName.substr(cut + 1);
    return name.empty() ? displayNameOf(t.folderPath) : QString::fromStdString(name);
}

const char* const kFolderMark = QT_TRANSLATE_NOOP("velumo::TransferLog", "[目录]");
const char* const kInterruptedText = QT_TRANSLATE_NOOP("velumo::TransferLog", "中断");
// Running, and nothing moved for a while.
const char* const kWaitingText = QT_TRANSLATE_NOOP("velumo::TransferLog", "等待");

// "3/14" of a folder's files, or only the files done where the total is
// not known.
QString filesText(const TransferView& t) {
    return t.filesTotal ? QStringLiteral("%1/%2").arg(t.filesDone).arg(t.filesTotal) : QString::number(t.filesDone);
}

// The folder's progress in words, for its tool tip: files and bytes (of the
// totals where known), the file in progress, the files that failed.
QString folderDetails(const TransferView& t, const QString& fileInProgress) {
    // Failed files are listed while the folder still runs, but the reason for the whole transfer
    // is added only after it has ended. showFolder() hands in the file name it has already worked
    // out.
    QStringList lines;
    QString bytes = sizeText(static_cast<std::int64_t>(t.bytesSoFar));
    if (t.bytesTotal)
        bytes += u'/' + sizeText(static_cast<std::int64_t>(t.bytesTotal));
    lines << QCoreApplication::translate("velumo::TransferLog", "%1 个文件, %2").arg(filesText(t), bytes);
    if (!t.ended && !fileInProgress.isEmpty())
        lines << QCoreApplication::translate("velumo::TransferLog", "正在传送: %1").arg(fileInProgress);
    if (!t.failedFiles.empty()) {
        lines << QCoreApplication::translate("velumo::TransferLog", "失败的文件:");
        for (const SkippedPath& f : t.failedFiles) {
            // A path for which fileInFolder() gives nothing is listed in full, so the entry never
            // has a blank name.
            QString name = QString::fromStdString(fileInFolder(t.folderPath, f.path));
            if (name.isEmpty())
                name = QString::fromStdString(f.path);
            lines << QStringLiteral("  ") + name + (f.reason.empty() ? QString() : QStringLiteral(": ") + coreText(f.reason));
        }
    }
    if (t.ended && isFailure(t.state))
        lines << failureReasonText(t);
    return lines.join(u'\n');
}

QString progressText(double percent) {
    if (percent >= 100.0)
        return QStringLiteral("100%");
    // One decimal below 100: 42.34 becomes "42.3%".
    return QString::asprintf("%.1f%%", percent);
}

// Cell colours and fonts are chosen as each cell is drawn, from its text and
// its row's record.
class LogCellDelegate : public GridLineDelegate {
public:
    explicit LogCellDelegate(TransferLog* view) : GridLineDelegate(view), view_(view) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        GridLineDelegate::initStyleOption(option, index);
        // A child's row number counts within its parent, so it would pick the wrong record; only
        // top-level indexes match the log's rows.
        if (index.parent().isValid())
            return;
        const TransferLog::CellStyle style = view_->cellStyle(index.row(), index.column());
        option->font = view_->cellFont(index.row(), index.column());
        // The base class has filled in metrics for the former font; text is measured and shortened
        // with these, so they must follow the new one.
        option->fontMetrics = QFontMetrics(option->font);
        option->palette.setColor(QPalette::Text, style.colour);
        // The same colour when selected, so a failed row stays red under the highlight.
        option->palette.setColor(QPalette::HighlightedText, style.colour);
    }

private:
    TransferLog* view_;
};

}  // namespace

// A tree item that carries its record. The tree owns it once inserted, and row() casts top-level
// items to this type, so no other kind of item may be added at the top level.
class TransferLog::Row : public QTreeWidgetItem {
public:
    Row(RowState s, TransferView v) : state(s), view(std::move(v)) {
        for (int c = 0; c < kColumnCount; ++c)
            setTextAlignment(c, kColumns[c].alignment | Qt::AlignVCenter);
    }
    RowState state;
    TransferView view;     // the last view of its transfer
    std::string sentPath;  // of a send: the path as it was chosen
    // Why it failed, in the user's language; empty while nothing failed.
    QString reason;

    bool failed() const { return isFailure(view.state); }
    // A row that never started counts as a send whatever direction its view holds. The others go
    // by the view, so the answer stays the same when kSending turns into kSent.
    bool sending() const { return state == kNotStarted || view.direction == TransferDirection::kSending; }
};

QString displayNameOf(const std::string& path) { return QString::fromStdString(shownNameOf(path)); }

TransferLog::TransferLog(QWidget* parent) : QTreeWidget(parent) {}

TransferLog::~TransferLog() = default;

// To be called once: another call would connect the double click again and open the item twice. An
// empty openItem is allowed, and open() then does nothing.
void TransferLog::initialise(OpenItemFn openItem) {
    openItem_ = std::move(openItem);

    setColumnCount(kColumnCount);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSortingEnabled(false);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setTextElideMode(Qt::ElideMiddle);
    // Made before the delegate is set, because cellFont() searches these two for the size a cell
    // needs.
    fonts_ = {yaheiFont(kRegularPoints), yaheiFont(smallPoints())};
    setFont(fonts_[0]);
    setItemDelegate(new LogCellDelegate(this));

    QStringList headers;
    for (const ColumnSpec& c : kColumns)
        headers << tr(c.header);
    setHeaderLabels(headers);
    // Lowered before the widths are set, as the style's own minimum may be wider than the 23 and
    // 28 pixels of the first columns.
    header()->setMinimumSectionSize(8);
    header()->setSectionsMovable(true);
    header()->setSectionsClickable(false);
    header()->setStretchLastSection(false);
    header()->setFont(yaheiFont(9));
    for (int c = 0; c < kColumnCount; ++c) {
        setColumnWidth(c, kColumns[c].width);
        headerItem()->setTextAlignment(c, kColumns[c].alignment | Qt::AlignVCenter);
    }
    // The name takes what the view has left, so the columns fit beside a
    // vertical scroll bar and the rate stays in view.
    header()->setSectionResizeMode(kName, QHeaderView::Stretch);

    QPalette pal = palette();
    pal.setColor(QPalette::Base, QColor(kPanelRgb));
    pal.setColor(QPalette::AlternateBase, QColor(kPanelRgb));
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Highlight, QColor(0xc4, 0xcf, 0x96));
    pal.setColor(QPalette::HighlightedText, Qt::black);
    setPalette(pal);

    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { open(indexOfTopLevelItem(item)); });
}

// Null for an index outside the rows, since topLevelItem() gives null there and the cast keeps it.
// Callers test for that.
TransferLog::Row* TransferLog::row(int index) const {
    return static_cast<Row*>(topLevelItem(index));
}

// A new row goes in at the top and shifts the others down, so each number is written again. For
// the same reason an index handed out earlier no longer fits after an insertion.
void TransferLog::renumber() {
    for (int i = 0; i < topLevelItemCount(); ++i)
        topLevelItem(i)->setText(kNumber, QString::number(i + 1));
    // The widest number decides the column's width, not a smaller font.
    const int wanted = QFontMetrics(fonts_[0]).horizontalAdvance(QString::number(topLevelItemCount())) + kNumberPadding;
    setColumnWidth(kNumber, std::max(kColumns[kNumber].width, wanted));
}

// A view counts as started only with an id other than 0, because poll() needs the id to follow the
// transfer. Otherwise the row is final from the start and shows the reason at once.
int TransferLog::addSendRow(const std::string& path, const TransferView& first) {
    const bool started = first.started && first.id != 0;
    auto* r = new Row(started ? kSending : kNotStarted, first);
    r->sentPath = path;
    // Inserted before it is filled in: renumber() walks the tree's items, and a row outside the
    // tree would get no number.
    insertTopLevelItem(0, r);
    if (started) {
        showStarted(r);
        return 0;
    }
    showNotStarted(r);
    r->reason = failureReasonText(first);
    for (int c = 0; c < kColumnCount; ++c)
        r->setToolTip(c, r->reason);
    return 0;
}

int TransferLog::addReceivingRow(const TransferView& transfer) {
    // Ended already, it still ends at the next poll, which tells of it.
    auto* r = new Row(kReceiving, transfer);
    insertTopLevelItem(0, r);
    showStarted(r);
    return 0;
}

// The peer is written only here, as polls don't refresh it. Progress comes last because, for a
// folder, it replaces the plain name and size set just before.
void TransferLog::showStarted(Row* r) {
    const TransferView& t = r->view;
    renumber();
    r->setText(kDirection, t.direction == TransferDirection::kSending ? tr("发", "sending row") : tr("收", "receiving row"));
    r->setText(kName, displayNameOf(t.displayPath));
    r->setText(kPeer, QString::fromStdString(t.peerName));
    r->setText(kSize, sizeText(static_cast<std::int64_t>(t.size)));
    showProgress(r);
}

// Also called one last time for a row that has just ended, which leaves its final texts in place.
void TransferLog::showProgress(Row* r) {
    const TransferView& t = r->view;
    r->setText(kProgress, progressText(t.percent));
    if (t.state == TransferState::kFailed)
        r->setText(kSpeed, tr(kInterruptedText));
    else if (t.waiting)
        r->setText(kSpeed, tr(kWaitingText));
    else
        r->setText(kSpeed, sizeText(t.speed));
    // After the progress and speed texts, since a folder whose percent is unknown puts a file
    // count in place of the percentage. It sets its own tool tips too, so the loop below leaves
    // folders out.
    if (t.folder)
        showFolder(r);
    // Kept for folders as well: the context menu and failureReason() read it.
    r->reason = failureReasonText(t);
    if (!t.folder)
        for (int c = 0; c < kColumnCount; ++c)
            r->setToolTip(c, r->reason);
}

QString TransferLog::failureReason(int index) const {
    const Row* r = row(index);
    return r ? r->reason : QString();
}

void TransferLog::contextMenuEvent(QContextMenuEvent* event) {
    const auto* r = static_cast<const Row*>(itemAt(event->pos()));
    if (!r || r->reason.isEmpty())
        return QTreeWidget::contextMenuEvent(event);
    QMenu menu(this);
    QAction* shown = menu.addAction(tr("原因: %1").arg(r->reason));
    shown->setEnabled(false);
    QAction* copy = menu.addAction(tr("复制原因"));
    // The menu runs its own event loop, so polls may update the row meanwhile. The pointer holds
    // because rows stay in the tree, and the text copied is the reason at the moment of the click.
    // Closing the menu without a choice gives null and copies nothing.
    if (menu.exec(event->globalPos()) == copy)
        QGuiApplication::clipboard()->setText(r->reason);
}

// A folder row shows the folder: while it runs, the file in progress and
// the files done (of the total where this side knows it), its bytes and its
// own percent; once ended, its files and their size, and with failures how
// many of them came, never 100%. The tool tip says it in words and names the
// files that failed.
void TransferLog::showFolder(Row* r) {
    const TransferView& t = r->view;
    const QString folder = tr(kFolderMark) + folderNameOf(t);
    // Entries the walk could not send are not dropped without a word.
    const QString skippedNote = t.skipped.empty() ? QString() : tr(" (跳过%1项)").arg(t.skipped.size());
    const QString file = t.ended ? QString() : QString::fromStdString(fileInFolder(t));
    QString name = file.isEmpty() ? folder : folder + u'/' + file;
    // A folder that came through shows just its count, while one that ended otherwise shows it
    // against the total where known: with 3 of 14 files done, "3/14".
    if (t.ended && t.state == TransferState::kDone) {
        name += tr(" (%1个文件)").arg(t.filesDone);
        // Files that replaced the user's own say so: the old ones are in the trash.
        if (t.filesReplaced > 0)
            name += tr(" (替换%1个,旧文件在回收站)").arg(t.filesReplaced);
    } else if (t.ended)
        name += tr(" (%1个文件)").arg(filesText(t));
    else if (t.filesDone || t.filesTotal)
        name += QStringLiteral(" (%1)").arg(filesText(t));
    r->setText(kName, name + skippedNote);
    // A running folder shows its full size if known, else what has moved so far; an ended one
    // shows what was done. With 4096 bytes in total and 1024 done at a failure, "4.0K" turns into
    // "1.0K".
    const std::uint64_t bytes = t.ended ? t.bytesDone : t.bytesTotal ? t.bytesTotal
                                                                     : t.bytesSoFar;
    r->setText(kSize, sizeText(static_cast<std::int64_t>(bytes)));
    // Without a known percent the files done stand in for it, except for a folder that ended well,
    // which keeps the percentage from showProgress().
    if (!t.percentKnown && !(t.ended && t.state == TransferState::kDone))
        r->setText(kProgress, tr("%1个", "files of a folder").arg(t.filesDone));
    const QString details = folderDetails(t, file);
    for (int c = 0; c < kColumnCount; ++c)
        r->setToolTip(c, details);
}

// The size stays blank and there is no later refresh, because poll() passes over this state.
void TransferLog::showNotStarted(Row* r) {
    renumber();
    r->setText(kDirection, tr("发", "sending row"));
    r->setText(kName, displayNameOf(r->sentPath));
    r->setText(kPeer, QString::fromStdString(r->view.peerName));
    r->setText(kProgress, QString());
    r->setText(kSpeed, tr(kInterruptedText));
}

// Keeps only the name from the fuller overload. A receive that failed gives its name too.
int TransferLog::poll(const SessionSnapshot& snapshot, QString& notification) {
    std::optional<FinishedReceive> finished;
    const int count = poll(snapshot, finished);
    notification = finished ? finished->name : QString();
    return count;
}

int TransferLog::poll(const SessionSnapshot& snapshot, std::optional<FinishedReceive>& finished) {
    finished.reset();
    int count = 0;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        Row* r = row(i);
        if (!r)
            continue;
        ++count;
        switch (r->state) {
        case kSending:
        case kReceiving:
            // A transfer the snapshot doesn't hold keeps its last view. If that view had ended
            // already, the row still settles below.
            if (const TransferView* now = snapshot.find(r->view.id))
                r->view = *now;
            if (r->view.ended) {
                // The state leaves the running pair here, so each row ends once and a receive
                // isn't announced again at the next poll.
                if (r->state == kSending) {
                    r->state = kSent;
                } else {
                    r->state = kReceived;
                    const TransferView& v = r->view;
                    finished = FinishedReceive{
                        .name = v.folder ? tr(kFolderMark) + folderNameOf(v) : displayNameOf(v.displayPath),
                        .sender = QString::fromStdString(v.peerName),
                        .path = itemPathOf(v),
                        .folder = v.folder,
                        .failed = r->failed()};
                }
            }
            showProgress(r);
            break;
        default:
            break;
        }
    }
    return count;
}

std::vector<std::pair<std::string, int>> TransferLog::collectPaths() const {
    std::vector<std::pair<std::string, int>> paths;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const Row* r = row(i);
        if (!r || !r->isSelected())
            continue;
        // A receive still running is left out, and so is one that failed. A send that never
        // started gives the path as chosen.
        switch (r->state) {
        case kNotStarted:
            paths.emplace_back(r->sentPath, i);
            break;
        case kSending:
        case kSent:
            paths.emplace_back(itemPathOf(r->view), i);
            break;
        case kReceived:
            if (!r->failed())
                paths.emplace_back(itemPathOf(r->view), i);
            break;
        default:
            break;
        }
    }
    return paths;
}

void TransferLog::open(int index) {
    const Row* r = row(index);
    if (!r || !openItem_)
        return;
    if (r->state != kSending && r->state != kSent && r->state != kReceived)
        return;
    std::string path = itemPathOf(r->view);
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec))
        return;
    // Doubled separators, as joined paths sometimes carry them.
    for (int pass = 0; pass < 2; ++pass) {
        // Each erase drops one slash and the search starts over, so "a///b" becomes "a//b", then
        // "a/b".
        for (std::size_t at; (at = path.find("//")) != std::string::npos;)
            path.erase(at, 1);
    }
    // Checked again because the text of the path may have changed since the first test.
    if (std::filesystem::exists(path, ec))
        openItem_(path);
}

// An index outside the rows also gives kNotStarted, so this state alone doesn't prove that a row
// is there.
TransferLog::RowState TransferLog::rowState(int index) const {
    const Row* r = row(index);
    return r ? r->state : kNotStarted;
}

TransferId TransferLog::rowTransfer(int index) const {
    const Row* r = row(index);
    return r ? r->view.id : 0;
}

TransferLog::CellStyle TransferLog::cellStyle(int index, int column) const {
    CellStyle style{QColor(Qt::black), kRegularPoints};
    const Row* r = row(index);
    if (!r)
        return style;
    switch (column) {
    case kDirection:
        if (r->sending())
            style.colour = QColor(kSendRgb);
        else
            style.colour = QColor(kReceiveRgb);
        break;
    case kName:
    case kProgress:
        // The state is tested as well as the view, so a send that never started is red even if its
        // view reports no failure.
        if (r->state == kNotStarted || r->failed())
            style.colour = QColor(kErrorRgb);
        break;
    case kPeer:
    case kSize:
    case kSpeed:
        // "1.0K" has four characters and keeps the regular font; "1023 B" has six and takes the
        // small one.
        if (r->text(column).size() > kLongestRegularText)
            style.points = smallPoints();
        break;
    default:
        break;
    }
    return style;
}

// The sizes must be exactly equal to match. A small size that has changed on the desktop since
// initialise() finds no match, and the font is made for this call.
QFont TransferLog::cellFont(int index, int column) const {
    const qreal points = cellStyle(index, column).points;
    for (const QFont& f : fonts_) {
        if (f.pointSizeF() == points)
            return f;
    }
    return yaheiFont(points);
}

// A desktop size of 9 gives 10, 10.5 stays and 14 gives 11. A font sized in pixels reports -1 and
// so gives 10.
qreal TransferLog::smallPoints() {
    const qreal desktop = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF();
    return std::clamp(desktop, kSmallPoints, kRegularPoints);
}

// Replaces the tree's own drag of items. Nothing is emitted when no selected row yields a path,
// for instance when only failed receives are selected.
void TransferLog::startDrag(Qt::DropActions) {
    const auto paths = collectPaths();
    if (!paths.empty())
        emit dragOutRequested(paths);
}

}  // namespace velumo

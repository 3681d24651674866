/*
 * Keeps a row for each transfer and turns its task record into text, colours and a state.
 * queueSend() and addReceivingRow() insert rows; poll() starts the queued ones, moves ended ones
 * to their final state and rewrites the cells that change. A row reads its record live while it
 * has one, and a received row that hands its record back goes on from a copy. Opening, dragging
 * and drawing all go through the same row data. initialise() has to come first, since it sets up
 * the columns, the fonts and the sources.
 */
#include "ui/YFileLogListView.h"

#include <QHeaderView>
#include <filesystem>

#include "hosts/host_table.h"
#include "transfer/TransferTask.h"
#include "ui/GridLineDelegate.h"
#include "ui/size_text.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

constexpr QRgb kErrorRgb = qRgb(255, 0, 0);
constexpr QRgb kReceiveRgb = qRgb(0, 0, 255);
constexpr QRgb kSendRgb = qRgb(0, 255, 0);
constexpr QRgb kQueuedRgb = kTextRgb;

constexpr qreal kRegularPoints = 11;
constexpr qreal kSmallPoints = 10;
constexpr qreal kSmallerPoints = 8;
constexpr qreal kSmallestPoints = 6;

struct ColumnSpec {
    const char16_t* header;
    int width;
    Qt::Alignment alignment;
};
// Indexed by Column, so the entries must stay in the order of that enum.
const ColumnSpec kColumns[YFileLogListView::kColumnCount] = {
    {u"-", 23, Qt::AlignHCenter},  {u"收", 28, Qt::AlignHCenter},  {u"文件名", 239, Qt::AlignLeft},
    {u"收发人", 60, Qt::AlignLeft}, {u"大小", 57, Qt::AlignRight}, {u"进度", 60, Qt::AlignRight},
    {u"速率", 57, Qt::AlignRight},
};

bool isFolderTask(const TransferTask& task) {
    return task.folderRecord.with([](const FolderRecord& r) { return r.isFolder != 0; });
}

// "/a/b//" becomes "/a/b"; the length test keeps the root "/" from becoming empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder itself on this machine: the sender's source or the receiver's
// target, both kept in the folder record.
std::string folderPathOf(const TransferTask& task) {
    // The lambda returns a copy of the string, so nothing refers into the shared record once
    // with() is over.
    return withoutTrailingSlashes(task.folderRecord.with([](const FolderRecord& r) { return r.localPath; }));
}

// The folder's own name: the record's (it ends with a backslash), else the
// last part of its path.
QString folderNameOf(const TransferTask& task) {
    std::string name = task.folderRecord.with([](const FolderRecord& r) { return r.folderName; });
    // "C:\docs\album\" loses its last backslash first and is then cut after the remaining last
    // one, which leaves "album". Without the first step the cut would leave nothing.
    while (!name.empty() && name.back() == '\\')
        name.pop_back();
    if (const std::size_t cut = name.rfind('\\'); cut != std::string::npos)
        name.erase(0, cut + 1);
    return name.empty() ? displayNameOf(folderPathOf(task)) : QString::fromStdString(name);
}

// The file in progress below its folder, with '/' between the parts; empty
// while the record still names the folder itself.
QString fileInFolder(const std::string& folder, const std::string& file) {
    // `folder` comes without trailing slashes from folderPathOf(), so the file has to be trimmed
    // the same way before the two are compared.
    const std::string trimmed = withoutTrailingSlashes(file);
    if (trimmed == folder)
        return {};
    // For the folder "/a/pics", "/a/pics/x/1.jpg" gives "x/1.jpg". The test for a slash right
    // after the prefix keeps "/a/pics2/1.jpg" from passing as a file inside it; that one falls
    // through to its last part, "1.jpg".
    if (!folder.empty() && trimmed.size() > folder.size() + 1 && trimmed.compare(0, folder.size(), folder) == 0 &&
        trimmed[folder.size()] == '/') {
        std::string rest = trimmed.substr(folder.size() + 1);
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        return QString::fromStdString(rest);
    }
    return displayNameOf(trimmed);
}

const QString kFolderMark = QStringLiteral("[目录]");

QString progressText(double percent) {
    // 37.5 is shown as "37.5%", while 100 and anything above it is shown as a plain "100%".
    if (percent >= 100.0)
        return QStringLiteral("100%");
    return QString::asprintf("%.1f%%", percent);
}

// Cell colours and fonts are chosen as each cell is drawn, from its text and
// its row's record.
class LogCellDelegate : public GridLineDelegate {
public:
    explicit LogCellDelegate(YFileLogListView* view) : GridLineDelegate(view), view_(view) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base class fills the option first; called later, it could overwrite the font and
        // colours set below.
        GridLineDelegate::initStyleOption(option, index);
        // Only top-level items are rows of the log; a child's row number would pick the record of
        // an unrelated transfer.
        if (index.parent().isValid())
            return;
        const YFileLogListView::CellStyle style = view_->cellStyle(index.row(), index.column());
        option->font = view_->cellFont(index.row(), index.column());
        // The text is measured and shortened with these metrics, so they must follow the font of
        // the cell.
        option->fontMetrics = QFontMetrics(option->font);
        option->palette.setColor(QPalette::Text, style.colour);
        // Set as well as Text, so that a selected row keeps its state colour.
        option->palette.setColor(QPalette::HighlightedText, style.colour);
    }

private:
    YFileLogListView* view_;
};

}  // namespace

class YFileLogListView::Row : public QTreeWidgetItem {
public:
    Row(RowState s, HostItem* h, TransferTask* t) : state(s), host(h), task(t) {
        for (int c = 0; c < kColumnCount; ++c)
            setTextAlignment(c, kColumns[c].alignment | Qt::AlignVCenter);
    }
    RowState state;
    HostItem* host;        // queued rows: the recipient
    TransferTask* task;    // started rows, until a received one hands it back
    std::string queuedPath;

    // What an ended received row still needs once its record is gone.
    struct Kept {
        std::string displayPath;
        std::string storedAsPath;
        bool folder = false;
        std::string folderPath;
        ErrorLevel errorLevel = ErrorLevel::kNone;
    };
    Kept kept;

    // Copies what the row still shows or opens, then drops the pointer, after which the accessors
    // below answer from the copy. It needs a task, and must run before the record is handed back.
    void keep() {
        kept = {task->displayPath.get(), task->storedAsPath.get(), isFolderTask(*task), folderPathOf(*task),
                task->errorLevel.load()};
        task = nullptr;
    }
    std::string displayPath() const { return task ? task->displayPath.get() : kept.displayPath; }
    std::string storedAsPath() const { return task ? task->storedAsPath.get() : kept.storedAsPath; }
    bool folder() const { return task ? isFolderTask(*task) : kept.folder; }
    std::string folderPath() const { return task ? folderPathOf(*task) : kept.folderPath; }
    // What the row stands for on this machine: the folder for a folder, the
    // file otherwise.
    std::string itemPath() const { return folder() ? folderPath() : displayPath(); }
    ErrorLevel errorLevel() const { return task ? task->errorLevel.load() : kept.errorLevel; }
    // The direction is not kept: a row that handed its record back is a received one, so false is
    // right for it. A row that never started has no task either and is told by its state.
    bool sending() const { return state == kNotStarted || (task && task->direction.load() == Direction::kSending); }
};

// "C:\docs\a.txt" gives "a.txt" and "/home/b/" gives "b". A path with no separator at all, such as
// "a.txt", gives an empty text, as does "/" alone.
QString displayNameOf(const std::string& full) {
    std::string_view path = full;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/'))
        path.remove_suffix(1);
    std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos || cut == 0)
        cut = path.rfind('/');
    if (cut == std::string_view::npos)
        return {};
    return QString::fromStdString(std::string(path.substr(cut + 1)));
}

YFileLogListView::YFileLogListView(QWidget* parent) : QTreeWidget(parent) {}

YFileLogListView::~YFileLogListView() = default;

void YFileLogListView::initialise(HostTable& hosts, SendPathFn sendPath, std::function<int()> port,
                                  OpenItemFn openItem) {
    // Kept as a pointer and read at later polls, so the table must stay alive as long as the view
    // uses it.
    hosts_ = &hosts;
    sendPath_ = std::move(sendPath);
    port_ = std::move(port);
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
    // cellFont() looks these up by point size, so that drawing a cell need not build a font each
    // time.
    fonts_ = {yaheiFont(kRegularPoints), yaheiFont(kSmallPoints), yaheiFont(kSmallerPoints),
              yaheiFont(kSmallestPoints)};
    setFont(fonts_[0]);
    setItemDelegate(new LogCellDelegate(this));

    QStringList headers;
    for (const ColumnSpec& c : kColumns)
        headers << QString::fromUtf16(c.header);
    setHeaderLabels(headers);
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

    // A child item has the index -1 here, for which row() finds nothing and open() returns.
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { open(indexOfTopLevelItem(item)); });
}

// The cast holds because queueSend() and addReceivingRow() insert nothing but Row items at the top
// level. An index out of range gives null, which callers have to test.
YFileLogListView::Row* YFileLogListView::row(int index) const {
    return static_cast<Row*>(topLevelItem(index));
}

// New rows go in at the top and shift all the others, so every number is written again.
void YFileLogListView::renumber() {
    for (int i = 0; i < topLevelItemCount(); ++i)
        topLevelItem(i)->setText(kNumber, QString::number(i + 1));
}

// Nothing is sent yet: the row waits for the next poll(). The path, peer and size shown here are
// provisional, and refresh() replaces them from the task record once there is one. Without a host
// the peer cell stays empty.
int YFileLogListView::queueSend(const std::string& path, HostItem* host) {
    auto* r = new Row(kQueued, host, nullptr);
    r->queuedPath = path;
    // The tree owns the item from here on and deletes it.
    insertTopLevelItem(0, r);
    renumber();
    r->setText(kDirection, QStringLiteral("等"));
    r->setText(kName, QString::fromStdString(path));
    if (host && hosts_)
        r->setText(kPeer, QString::fromStdString(hosts_->copyOf(host).cHostName));
    r->setText(kSize, sizeText(readableFileSize(path)));
    return 0;
}

// `task` must not be null, and must stay valid until the row hands it back, because refresh() and
// poll() read it without a test.
int YFileLogListView::addReceivingRow(TransferTask* task) {
    auto* r = new Row(kReceiving, nullptr, task);
    insertTopLevelItem(0, r);
    refresh(r, true);
    return 0;
}

QString YFileLogListView::peerName(const TransferTask& task) const {
    const std::string address = task.peerAddress.get();
    if (hosts_) {
        if (auto host = hosts_->copyByAddress(address))
            return QString::fromStdString(host->cHostName);
    }
    // A peer that is not (or no longer) in the host table: the name the
    // sender was given, else its address.
    const std::string given = task.peerName.get();
    return QString::fromStdString(given.empty() ? address : given);
}

// `full` is for a row that has just received its task; later polls rewrite only the cells that
// move. The row must have a task.
void YFileLogListView::refresh(Row* r, bool full) {
    const TransferTask& task = *r->task;
    const std::string displayPath = task.displayPath.get();
    if (full) {
        renumber();
        r->setText(kDirection, task.direction.load() == Direction::kSending ? QStringLiteral("发") : QStringLiteral("收"));
        r->setText(kName, displayNameOf(displayPath));
        r->setText(kPeer, peerName(task));
        r->setText(kSize, sizeText(static_cast<std::int64_t>(task.size.load())));
    }
    // Comes after the full part because it replaces the name and size written there with those of
    // the folder.
    if (isFolderTask(task))
        showFolder(r);
    // A failed transfer shows the word for "broken off" in place of its rate.
    r->setText(kProgress, progressText(task.percent.load()));
    r->setText(kSpeed, task.errorLevel.load() == ErrorLevel::kFailed ? QStringLiteral("中断")
                                                                     : sizeText(task.speed.load()));
}

// While it runs a folder row names the file in progress; once it has all
// arrived, the number of files and their total size.
void YFileLogListView::showFolder(Row* r) {
    const TransferTask& task = *r->task;
    const QString folder = kFolderMark + folderNameOf(task);
    // Entries the walk could not send are not dropped without a word.
    const auto skipped = task.skipped.with([](const std::vector<SkippedEntry>& list) { return list.size(); });
    const QString skippedNote = skipped > 0 ? QStringLiteral(" (跳过%1项)").arg(skipped) : QString();
    // Only an end without any error gives the summary, for example "[目录]album (12个文件) (跳过2项)" for
    // 12 files sent and 2 entries skipped. A folder that ended with an error goes on naming the
    // file it had reached.
    if (task.finished.load() && task.errorLevel.load() == ErrorLevel::kNone) {
        r->setText(kName, folder + QStringLiteral(" (%1个文件)").arg(task.filesDone.load()) + skippedNote);
        r->setText(kSize, sizeText(static_cast<std::int64_t>(task.bytesDone.load())));
        return;
    }
    const QString file = fileInFolder(folderPathOf(task), task.displayPath.get());
    r->setText(kName, (file.isEmpty() ? folder : folder + u'/' + file) + skippedNote);
    r->setText(kSize, sizeText(static_cast<std::int64_t>(task.size.load())));
}

// Such a row has no task, so the name comes from the queued path, and the peer and size stay as
// queueSend() wrote them.
void YFileLogListView::showNotStarted(Row* r) {
    renumber();
    r->setText(kDirection, QStringLiteral("发"));
    r->setText(kName, displayNameOf(r->queuedPath));
    r->setText(kProgress, QString());
    r->setText(kSpeed, QStringLiteral("中断"));
}

// One pass from top to bottom in which a row takes at most one step: a send started here is first
// tested for its end at the next poll. A later row that ends overwrites `notification`, so one
// name at most is reported for each call.
int YFileLogListView::poll(QString& notification) {
    notification.clear();
    int count = 0;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        Row* r = row(i);
        if (!r)
            continue;
        ++count;
        switch (r->state) {
        case kQueued: {
            r->state = kSending;
            // A row without a host, or a view without a table, passes an empty address and name on
            // to the sending side.
            HostItem peer = hosts_ && r->host ? hosts_->copyOf(r->host) : HostItem{};
            r->task = sendPath_ ? sendPath_(r->queuedPath, peer.cHostIp, peer.cHostName, port_ ? port_() : 0)
                                : nullptr;
            if (r->task) {
                refresh(r, true);
            } else {
                // The branch for running rows reads the task without a null test, so a refused
                // send must not stay in kSending.
                r->state = kNotStarted;
                showNotStarted(r);
            }
            break;
        }
        case kSending:
        case kReceiving:
            // The end is tested before refresh(), so the refresh that follows shows the final
            // figures. Ended rows fall to the default branch at later polls and are not refreshed
            // again. If the transfer ends just after this test, the next poll picks it up.
            if (r->task->finished.load()) {
                if (r->state == kSending) {
                    r->state = kSent;
                } else {
                    r->state = kReceived;
                    // Taken while the record is still attached; further down it may be handed
                    // back.
                    notification = r->folder() ? kFolderMark + folderNameOf(*r->task)
                                               : displayNameOf(r->task->displayPath.get());
                }
            }
            refresh(r, false);
            // The order matters: the last refresh and the copy both need the record, and after the
            // release nothing in the row may refer to it. Failed receives are handed back too;
            // their error level is kept so that they stay red.
            if (r->state == kReceived && releaseReceived_) {
                // keep() clears the row's pointer, so the record is held here for the call after
                // it.
                TransferTask& task = *r->task;
                r->keep();
                releaseReceived_(task);
            }
            break;
        default:
            break;
        }
    }
    return count;
}

std::vector<std::pair<std::string, int>> YFileLogListView::collectPaths() const {
    std::vector<std::pair<std::string, int>> paths;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const Row* r = row(i);
        if (!r || !r->isSelected())
            continue;
        switch (r->state) {
        // Neither state has a task, so the path given to queueSend() is used.
        case kQueued:
        case kNotStarted:
            paths.emplace_back(r->queuedPath, i);
            break;
        // The source of a send lies on this machine from the start, so it can be dragged out even
        // while it is running.
        case kSending:
        case kSent:
            paths.emplace_back(r->itemPath(), i);
            break;
        case kReceived:
            // A receive that ended with an error is left out, and so is one still running, which
            // falls to the default branch.
            if (r->errorLevel() == ErrorLevel::kNone)
                paths.emplace_back(r->itemPath(), i);
            break;
        default:
            break;
        }
    }
    return paths;
}

void YFileLogListView::open(int index) {
    const Row* r = row(index);
    if (!r || !openItem_)
        return;
    std::string path;
    // Queued, receiving and unstarted rows open nothing.
    switch (r->state) {
    case kSending:
    case kSent:
        path = r->itemPath();
        break;
    case kReceived:
        // A received file is looked up under the path it was stored as, which the record holds
        // apart from the one it displays.
        path = r->folder() ? r->folderPath() : r->storedAsPath();
        break;
    default:
        return;
    }
    std::error_code ec;
    // With the error code the test does not throw; a path that cannot be examined counts as
    // absent.
    if (path.empty() || !std::filesystem::exists(path, ec))
        return;
    // Doubled separators, as joined paths sometimes carry them.
    for (int pass = 0; pass < 2; ++pass) {
        // "/a///b" becomes "/a//b" and then "/a/b": each step removes one slash and searches again
        // from the start.
        for (std::size_t at; (at = path.find("//")) != std::string::npos;)
            path.erase(at, 1);
    }
    if (std::filesystem::exists(path, ec))
        openItem_(path);
}

// An index without a row answers kNotStarted, so that value alone does not prove that a row
// exists.
YFileLogListView::RowState YFileLogListView::rowState(int index) const {
    const Row* r = row(index);
    return r ? r->state : kNotStarted;
}

// Null for a row that is queued, was never started or has handed its record back, and for an index
// out of range.
TransferTask* YFileLogListView::rowTask(int index) const {
    const Row* r = row(index);
    return r ? r->task : nullptr;
}

// Worked out from the row's present state and text each time a cell is drawn, so no colour has to
// be updated when a transfer changes state.
YFileLogListView::CellStyle YFileLogListView::cellStyle(int index, int column) const {
    CellStyle style{QColor(Qt::black), kRegularPoints};
    const Row* r = row(index);
    if (!r)
        return style;
    switch (column) {
    case kDirection:
        if (r->state == kQueued)
            style.colour = QColor(kQueuedRgb);
        else if (r->sending())
            style.colour = QColor(kSendRgb);
        else
            style.colour = QColor(kReceiveRgb);
        break;
    case kName:
    case kProgress:
        // Any error level turns the name and progress red, whereas the speed cell changes its
        // wording only for kFailed.
        if (r->state == kNotStarted ||
            (r->state != kQueued && r->errorLevel() != ErrorLevel::kNone))
            style.colour = QColor(kErrorRgb);
        break;
    case kNumber:
    case kPeer:
    case kSize:
    case kSpeed: {
        const qsizetype length = r->text(column).size();
        if (column == kNumber) {
            // Row 7 keeps 11 points, row 12 gets 8 and row 100 gets 6, to fit the narrow column.
            if (length == 2)
                style.points = kSmallerPoints;
            else if (length >= 3)
                style.points = kSmallestPoints;
        } else if (column == kPeer) {
            // A peer name of three characters stays at 11 points, one of four gets 8 and one of
            // five gets 6.
            if (length == 4)
                style.points = kSmallerPoints;
            else if (length >= 5)
                style.points = kSmallestPoints;
        }
        // Sizes and rates of six characters or more go from 11 to 10 points.
        if (length > 5)
            style.points = kSmallPoints;
        break;
    }
    default:
        break;
    }
    return style;
}

QFont YFileLogListView::cellFont(int index, int column) const {
    const qreal points = cellStyle(index, column).points;
    for (const QFont& f : fonts_) {
        if (f.pointSizeF() == points)
            return f;
    }
    return yaheiFont(points);
}

// The base class is not called, so the view starts no drag of its own; listeners get the paths
// instead. If no selected row has a usable path, nothing is emitted.
void YFileLogListView::startDrag(Qt::DropActions) {
    const auto paths = collectPaths();
    if (!paths.empty())
        emit dragOutRequested(paths);
}

}  // namespace velumo

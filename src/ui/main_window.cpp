/*
 * Builds the frameless main window and drives it from a timer tick. The constructor makes the
 * controls before anything that uses them and starts the timer last. addPaths() fills the pending
 * list, send() hands those paths to the session for each ticked person and logs the transfers it
 * gets back, and setView() decides what the right panel shows. uiTick() polls the session once and
 * spreads that snapshot over the user list, the log and the message boxes.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <cstdio>

#include "app/settings_store.h"
#include "platform/atomic_file.h"
#include "server/send_checks.h"
#include "server/session.h"
#include "ui/grid_line_delegate.h"
#include "ui/tray_icon.h"
#include "ui/global_hot_key.h"
#include "ui/image_button.h"
#include "ui/user_list.h"
#include "ui/file_manager.h"
#include "ui/listen_failure.h"
#include "ui/message_boxes.h"
#include "ui/path_list.h"
#include "ui/pictures.h"
#include "ui/size_text.h"
#include "ui/ui_style.h"
#include "ui/shown_texts.h"
#include "ui/window_report.h"

namespace velumo {
namespace {

// Until the settings give one: Ctrl+Q.
constexpr int kDefaultHotKey = 'Q';
// The tick takes one new incoming transfer at a time, refreshes the people
// every kUsersEveryTicks ticks and fetches the link bar every
// kLinkFetchEveryTicks, each at the first tick of its round.
constexpr std::size_t kIncomingRowsPerTick = 1;
// At 500 ms a tick this is every 2 seconds, at ticks 1, 5, 9 and so on.
constexpr int kUsersEveryTicks = 4;
// Every 20 seconds, at ticks 1, 41, 81. A fetch still running at its tick makes that round drop
// out; the next chance comes 40 ticks later.
constexpr int kLinkFetchEveryTicks = 40;

// These texts are only marked for translation here; tr() looks them up where they are used, so the
// context must stay the name of this class.
const char* const kReturnRowText = QT_TRANSLATE_NOOP("velumo::MainWindow", "再次双击,返回文件收发列表");
const char* const kSelectionTitle = QT_TRANSLATE_NOOP("velumo::MainWindow", "<-- 左边选择发送人员后点发送按钮   ");
const char* const kWindowsNamesText = QT_TRANSLATE_NOOP("velumo::MainWindow", "以下名称 Windows 电脑无法建立, 仍按原样发送:");
const char* const kNoRecipientText = QT_TRANSLATE_NOOP("velumo::MainWindow", "您没有没有选择文件接收人! \r\n\r\n请先在左边勾选要接收的人.");
const char* const kHint = QT_TRANSLATE_NOOP("velumo::MainWindow",
                                            "您有4种办法发送文件:\n\n  1.  点击上方的'选择文件'按钮\n\n  2.  拖拽文件到本窗口\n\n  3.  复制黏贴文件到本窗口\n\n"
                                            "  4.  右击文件,点击用'Velumo'发送");

// Kept on column 1 of a file row. pendingPaths() reads the path from here and not from the text on
// show.
constexpr int kPathRole = Qt::UserRole;
// Set on the row that leads back to the transfer log; it names no file.
constexpr int kReturnRowRole = Qt::UserRole + 1;

bool isReturnRow(const QTreeWidgetItem* row) { return row->data(0, kReturnRowRole).toBool(); }

const char* kPanelStyle =
    "QGroupBox#panel { border: 1px solid rgb(186,181,150); border-radius: 5px; margin-top: 7px;"
    " background: transparent; }"
    "QGroupBox#panel::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px;"
    " padding: 0 3px; color: rgb(111,118,92); }";

// Windows line breaks of the fixed texts, as this desktop breaks lines.
QString lines(const QString& text) {
    // replace() changes the string in place, so it works on a copy.
    QString t = text;
    return t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

MainWindow::MainWindow(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), services_(std::move(services)) {
    // session() dereferences this pointer without a check, so it has to be set before the network,
    // the user list or the tick uses it.
    if (!services_.session)
        services_.session = services_.options ? std::make_shared<Session>(*services_.options) : std::make_shared<Session>();
    if (!services_.openItem)
        services_.openItem = showItemInFileManager;

    setObjectName(QStringLiteral("Q4RW_VELUMOT"));
    setWindowTitle(coreText(kProductDisplayName));
    setWindowIcon(programIcon());
    // Moves with no button held must arrive too, as mouseMoveEvent() keeps dragReference_ current
    // from them.
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(kPanelRgb));
    pal.setColor(QPalette::WindowText, QColor(kTextRgb));
    setPalette(pal);
    // Only a first size: loadBackground() then fixes the window to the size of the picture.
    resize(dialogRect(0, 0, 481, 271).size());

    loadBackground();
    buildControls();
    if (services_.startNetwork)
        startNetwork();
    hint_->setFont(yaheiFont(13));
    if (services_.registerHotKey)
        registerHotKey(services_.options ? services_.options->hotKey.load() : kDefaultHotKey);
    log_->initialise(services_.openItem);
    userList_->initialise(log_, services_.session.get());
    // Comes after the lists are initialised, because adding paths switches to the selection view
    // and puts the user list in check mode.
    if (!services_.startupPaths.empty())
        addPaths(QString::fromStdString(services_.startupPaths));
    // Needs the final window size, so it follows loadBackground().
    centreOnScreen();

    connect(&tick_, &QTimer::timeout, this, &MainWindow::uiTick);
    tick_.start(kTickMs);
}

MainWindow::~MainWindow() {
    // The listener and its services first, so no new transfer arrives while
    // the rest goes; discovery last, as its pipes may still be written to.
    if (services_.startNetwork)
        session().stopListening();
    tick_.stop();
    if (tray_)
        tray_->setShown(false);
    // The page goes with the window whether or not setView() has made it a child of the panel yet.
    // The QPointer is null if the page is already gone, and deleting null does nothing.
    delete options_.data();
    if (services_.startNetwork)
        session().stopDiscovery();
    hotKey_.reset();
}

void MainWindow::loadBackground() {
    background_ = pictureOrBuiltIn(QString::fromStdString(services_.backgroundFile), backgroundPicture,
                                   builtInBackground_);
    // Fixed: the picture is the window, and tiling compositors float a
    // window that cannot be resized instead of stretching it.
    setFixedSize(background_.size());
    paintClip_ = shapeWindow(*this, background_);
    // No real ratio is 0, so the next paint is forced to rebuild the pixmap from the new picture.
    paintedRatio_ = 0;
}

// Rebuilds the pixmap only when the ratio differs from the last one painted. Going from 1 to 2, a
// built-in picture is drawn anew for ratio 2, while one from a file keeps its own pixels and is
// scaled by paintEvent().
const QPixmap& MainWindow::backgroundPixmap() {
    const qreal ratio = devicePixelRatioF();
    if (ratio != paintedRatio_) {
        painted_ = QPixmap::fromImage(builtInBackground_ ? backgroundPicture(ratio) : background_);
        paintedRatio_ = ratio;
    }
    return painted_;
}

// The order of creation is also the stacking order, as later siblings lie above earlier ones: the
// lists cover the group boxes, and the hint covers the log. The first view is Transfers, so
// whatever belongs to the selection view starts hidden.
void MainWindow::buildControls() {
    userFrame_ = new QGroupBox(tr("在线人员"), this);
    rightPanel_ = new QGroupBox(QStringLiteral(" "), this);
    for (QGroupBox* box : {userFrame_, rightPanel_}) {
        // The style sheet selects by this object name, so group boxes nested inside the panel do
        // not take on its border.
        box->setObjectName(QStringLiteral("panel"));
        box->setStyleSheet(QString::fromLatin1(kPanelStyle));
        box->setFont(yaheiFont(9));
    }
    userFrame_->setGeometry(dialogRect(3, 28, 110, 227));
    rightPanel_->setGeometry(dialogRect(116, 28, 362, 227));

    userList_ = new UserList(this);
    userList_->setGeometry(dialogRect(6, 39, 106, 213));
    log_ = new TransferLog(this);
    log_->setGeometry(dialogRect(117, 35, 358, 216));

    pending_ = new QTreeWidget(this);
    pending_->setGeometry(dialogRect(118, 40, 356, 212));
    pending_->setColumnCount(3);
    pending_->setHeaderLabels({QStringLiteral("-"), tr("[等待发送 双击可去除] 文件名"), tr("大小")});
    pending_->setRootIsDecorated(false);
    pending_->setItemsExpandable(false);
    pending_->setUniformRowHeights(true);
    pending_->setSelectionMode(QAbstractItemView::SingleSelection);
    pending_->setAllColumnsShowFocus(true);
    pending_->setTextElideMode(Qt::ElideMiddle);
    // Set before the widths: the header raises narrower sections to its minimum, and the style's
    // default could exceed the 20 pixels of the number column.
    pending_->header()->setMinimumSectionSize(8);
    pending_->header()->setSectionsMovable(true);
    pending_->header()->setStretchLastSection(false);
    pending_->header()->setFont(yaheiFont(9));
    const int widths[] = {20, 429, 71};
    const Qt::Alignment aligns[] = {Qt::AlignRight, Qt::AlignLeft, Qt::AlignRight};
    for (int c = 0; c < 3; ++c) {
        pending_->setColumnWidth(c, widths[c]);
        pending_->headerItem()->setTextAlignment(c, aligns[c] | Qt::AlignVCenter);
    }
    pending_->setFont(yaheiFont(12));
    QPalette pal = pending_->palette();
    pal.setColor(QPalette::Base, QColor(kPanelRgb));
    pal.setColor(QPalette::Text, QColor(kTextRgb));
    pal.setColor(QPalette::Highlight, QColor(0xc4, 0xcf, 0x96));
    pal.setColor(QPalette::HighlightedText, Qt::black);
    pending_->setPalette(pal);
    pending_->setItemDelegate(new GridLineDelegate(pending_));
    // Mouse events of an item view go to its viewport, so eventFilter() has to watch that and not
    // the tree itself.
    pending_->viewport()->installEventFilter(this);
    pending_->hide();

    hint_ = new QLabel(tr(kHint), this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint_->setGeometry(dialogRect(155, 66, 268, 171));
    hint_->setAutoFillBackground(true);
    QPalette hintPal = hint_->palette();
    hintPal.setColor(QPalette::Window, QColor(kPanelRgb));
    hintPal.setColor(QPalette::WindowText, QColor(kTextRgb));
    hint_->setPalette(hintPal);
    // Clicks pass through the hint to the widget beneath it.
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);

    linkBar_ = new QLabel(this);
    linkBar_->setGeometry(dialogRect(69, 258, 398, 11));
    linkBar_->setTextFormat(Qt::RichText);
    linkBar_->setFont(yaheiFont(9));
    // The web side puts the site's link here once it is configured, and
    // opens the links.
    linkBar_->setText(QStringLiteral("<span style=\"color:#56642f\">Velumo " VELUMO_VERSION "</span>"));
    // With this on, QLabel would open the link itself and not emit linkActivated.
    linkBar_->setOpenExternalLinks(false);
    connect(linkBar_, &QLabel::linkActivated, this, [this](const QString& link) { emit linkActivated(QUrl(link)); });

    enum class Initially {
        kShown,
        kHidden
    };
    struct ButtonSpec {
        Button id;
        ButtonPicture picture;
        int x, y;
        const char* tip;
        Initially initially;
    };
    // The order here is free, as each entry is stored under its own id.
    const ButtonSpec specs[] = {
        {kChooseFiles, ButtonPicture::ChooseFiles, 228, 9, QT_TR_NOOP("点击添加要发送的文件"), Initially::kShown},
        {kSend, ButtonPicture::Send, 115, 9, QT_TR_NOOP("点击发送文件"), Initially::kHidden},
        {kSettings, ButtonPicture::Settings, 278, 9, QT_TR_NOOP("点击设置您的姓名等参数"), Initially::kShown},
        {kClose, ButtonPicture::Close, 458, 1, nullptr, Initially::kShown},
        {kHomePage, ButtonPicture::HomePage, 15, 256, QT_TR_NOOP("官方网站,查询最新版本"), Initially::kShown},
        {kNavigation, ButtonPicture::Navigation, 31, 256, QT_TR_NOOP("Velumo推荐的好玩网址导航"), Initially::kShown},
    };
    for (const ButtonSpec& spec : specs) {
        auto* b = new ImageButton(this);
        // The strip source runs again long after this loop, when the local table is gone, so it
        // captures a copy of the picture.
        const ButtonPicture picture = spec.picture;
        b->setStrip([picture](qreal ratio) { return buttonStrip(picture, ratio); });
        b->move(dialogX(spec.x), dialogY(spec.y));
        b->setObjectName(QStringLiteral("button%1").arg(controlId(spec.id)));
        if (spec.tip)
            b->setToolTip(tr(spec.tip));
        b->setVisible(spec.initially == Initially::kShown);
        buttons_[spec.id] = b;
    }
    connect(button(kClose), &QAbstractButton::clicked, this, &MainWindow::hideOrMinimise);
    connect(button(kSend), &QAbstractButton::clicked, this, &MainWindow::send);
    connect(button(kSettings), &QAbstractButton::clicked, this, [this] { setView(View::Options); });
    // This click and the next two are only passed on as signals of the window; whoever connects to
    // them does the work.
    connect(button(kHomePage), &QAbstractButton::clicked, this, &MainWindow::homePageRequested);
    connect(button(kNavigation), &QAbstractButton::clicked, this, &MainWindow::navigationRequested);
    connect(button(kChooseFiles), &QAbstractButton::clicked, this, &MainWindow::chooseFilesRequested);
}

int MainWindow::controlId(Button b) {
    // Follows the order of the Button enum, so a new button needs its id at the same position:
    // kClose has the value 3 and gives 211.
    static constexpr std::array<int, kButtonCount> ids = {206, 208, 210, 211, 218, 219};
    return ids[b];
}

// Appends to what is already waiting: with two files listed, three more become rows 3, 4 and 5. An
// empty path list returns before the view changes.
void MainWindow::addPaths(const QString& pathList) {
    if (pathList.isEmpty())
        return;
    // The return row only ever stands alone, so looking at the first row is enough. It has to go
    // before files are added, or it would be counted among them.
    if (pending_->topLevelItemCount() > 0 && isReturnRow(pending_->topLevelItem(0)))
        pending_->clear();
    // Also brings back the normal text colour after addReturnRow() turned the list red.
    setView(View::Selection);
    for (const std::string& path : splitPathList(pathList.toStdString())) {
        // Giving the tree as parent appends the row at once, which is why its index can be asked
        // for below.
        auto* item = new QTreeWidgetItem(pending_);
        item->setText(0, QStringLiteral("1"));
        item->setText(1, QString::fromStdString(path));
        item->setData(1, kPathRole, QByteArray::fromStdString(path));
        const SendablePath checked = checkSendable(path);
        item->setText(2, checked.folder ? tr("目录") : sizeText(static_cast<std::int64_t>(checked.size)));
        item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(0, QString::number(pending_->indexOfTopLevelItem(item) + 1));
    }
    update();
}

// Acts on the selected row, not on the cursor position; the first press of the double click has
// normally selected it already. An empty list or the return row leads back to the log instead.
void MainWindow::pendingDoubleClick() {
    const int count = pending_->topLevelItemCount();
    if (count == 0 || isReturnRow(pending_->topLevelItem(0))) {
        setView(View::Transfers);
        return;
    }
    const QList<QTreeWidgetItem*> selected = pending_->selectedItems();
    if (selected.isEmpty())
        return;
    // Deleting an item also takes it out of the tree. The rows after it are then renumbered, so
    // removing row 2 of 3 turns row 3 into row 2.
    delete selected.front();
    for (int i = 0; i < pending_->topLevelItemCount(); ++i)
        pending_->topLevelItem(i)->setText(0, QString::number(i + 1));
    // Removing the last file leaves a way back to the log in place of an empty list.
    if (pending_->topLevelItemCount() == 0)
        addReturnRow();
}

void MainWindow::addReturnRow() {
    auto* back = new QTreeWidgetItem(pending_);
    back->setText(0, QStringLiteral("-"));
    back->setText(1, tr(kReturnRowText));
    back->setData(0, kReturnRowRole, true);
    back->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    // The colour is set for the whole list, which works because this row is the only one;
    // setView() restores it for the selection view.
    QPalette pal = pending_->palette();
    pal.setColor(QPalette::Text, QColor(kRedRgb));
    pending_->setPalette(pal);
}

std::vector<std::string> MainWindow::pendingPaths() const {
    std::vector<std::string> paths;
    for (int j = 0; j < pending_->topLevelItemCount(); ++j) {
        const QTreeWidgetItem* row = pending_->topLevelItem(j);
        // The return row holds no path, so a list with only that row gives an empty result.
        if (!isReturnRow(row))
            paths.push_back(row->data(1, kPathRole).toByteArray().toStdString());
    }
    return paths;
}

void MainWindow::setView(View view) {
    // Refused before anything changes, so the current view stays whole. The pointer is also null
    // once the page has been destroyed.
    if (view == View::Options && !options_)
        return;
    view_ = view;
    const bool selecting = view == View::Selection;
    if (view != View::Transfers)
        hint_->hide();
    if (selecting) {
        QPalette pal = pending_->palette();
        pal.setColor(QPalette::Text, QColor(kTextRgb));
        pending_->setPalette(pal);
        userList_->enterCheckMode();
    } else {
        // Leaving the selection view throws the pending files away, so callers that still need the
        // paths must read them first.
        pending_->clear();
        userList_->leaveCheckMode();
    }
    log_->setVisible(view == View::Transfers);
    pending_->setVisible(selecting);
    button(kSend)->setVisible(selecting);
    button(kSettings)->setVisible(!selecting);
    rightPanel_->setTitle(selecting ? tr(kSelectionTitle) : QStringLiteral(" "));
    if (view != View::Options) {
        if (options_)
            options_->hide();
        return;
    }
    // Emitted while the page is still hidden, so directly connected slots can fill the fields
    // before the user sees them.
    emit optionsOpening();
    // setParent() hides the widget, so show() must follow. Qt::Widget drops any window flags,
    // making the page an ordinary child of the panel.
    options_->setParent(rightPanel_, Qt::Widget);
    options_->setGeometry(3, 10, 537, 355);
    options_->show();
}

// Each ticked person is sent the whole list: two people and three files give up to six rows in the
// log. Ticks are cleared as they are served.
void MainWindow::send() {
    int recipients = 0;
    const std::vector<std::string> paths = pendingPaths();
    for (int i = 0; i < userList_->topLevelItemCount(); ++i) {
        if (!userList_->isTicked(i))
            continue;
        ++recipients;
        const std::vector<TransferView> sends = session().send(userList_->rowKey(i), paths);
        // Pairs results with paths by position, so the session must return transfers in the order
        // of the paths and no more of them than there are paths.
        for (std::size_t j = 0; j < sends.size(); ++j)
            log_->addSendRow(paths[j], sends[j]);
        userList_->setTicked(i, false);
    }
    if (recipients > 0) {
        // Reads the pending list again, so it has to run before setView() clears it.
        warnAboutWindowsNames();
        setView(View::Transfers);
        return;
    }
    // With nobody ticked, the view and the list stay as they are, and the user can tick someone
    // and press send again.
    QMessageBox::information(this, tr("提示"), lines(tr(kNoRecipientText)));
}

// Sent unchanged all the same (a Linux receiver stores them); the user is
// told, without a box that stops the sending.
void MainWindow::warnAboutWindowsNames() {
    QStringList found;
    for (const std::string& line : windowsNameWarningLines(pendingPaths()))
        found << QString::fromStdString(line);
    if (!found.isEmpty())
        showMessageLater(tr(kWindowsNamesText) + u'\n' + found.join(u'\n'), tr("提示"));
}

// One snapshot serves the whole tick. For the link fetch, exchange(true) tests and sets the
// running mark in one step, since linkFetchEnded() may clear it from another thread; it is
// evaluated last, so the mark is set only when the signal is really emitted.
void MainWindow::uiTick() {
    // Counted before the remainder tests, so the first tick is number 1 and both rounds start at
    // once, not after a full wait.
    ++tickCount_;
    // One new incoming row per tick; the people every fourth.
    const bool refreshUsers = tickCount_ % kUsersEveryTicks == 1;
    const SessionSnapshot snapshot = session().poll({.newIncoming = kIncomingRowsPerTick, .hosts = refreshUsers});
    // On other ticks the people were not asked for, so that part of the snapshot must not reach
    // the list.
    if (refreshUsers)
        userList_->refresh(snapshot.hosts, tickCount_);
    // Nobody to fetch: the running mark stays clear for a later one.
    if (tickCount_ % kLinkFetchEveryTicks == 1 && isSignalConnected(QMetaMethod::fromSignal(&MainWindow::linkFetchDue)) &&
        !linkFetchRunning_.exchange(true))
        emit linkFetchDue();
    // "保存" and "取消" hide the page.
    if (view_ == View::Options && (!options_ || !options_->isVisible()))
        setView(View::Transfers);
    std::optional<TransferLog::FinishedReceive> finished;
    // Rows already in the log are updated first; a row added from the events below is polled from
    // the next tick on.
    log_->poll(snapshot, finished);
    if (finished) {
        // Stored before the signal, because its receivers look up the remaining details through
        // lastFinished().
        lastFinished_ = *finished;
        emit receiveFinished(finished->name, isVisible() && active_);
    }
    // Only incoming transfers get a row here; send() has already added the rows of outgoing ones.
    for (const SessionEvent& e : snapshot.events) {
        if (e.kind == SessionEvent::Kind::kTransferAdded && e.transfer.direction == TransferDirection::kReceiving) {
            hint_->hide();
            log_->addReceivingRow(e.transfer);
        } else if (e.kind == SessionEvent::Kind::kTextMessage) {
            showMessageLater(QString::fromStdString(e.text), tr("收到消息"));
        } else if (e.kind == SessionEvent::Kind::kNotice) {
            showMessageLater(QString::fromStdString(e.text), tr("提示"));
        }
    }
    // Comes last, so the report shows the window as this tick left it.
    if (!services_.reportFile.empty())
        writeReport();
}

void MainWindow::writeReport() const {
    writeFileAtomically(services_.reportFile, windowReport(*this));
}

void MainWindow::toggleShown(ToggleSource source) {
    // A window that is visible but behind others, or minimised, is not active and so is brought
    // forward, not hidden. The tray icon can hide outright since it can bring the window back; the
    // hot key takes the careful way through hideOrMinimise().
    if (isVisible() && active_) {
        if (source == ToggleSource::kTray)
            hide();
        else
            hideOrMinimise();
        return;
    }
    activate();
    update();
    if (options_)
        options_->update();
}

void MainWindow::setTray(TrayIcon* tray) { tray_ = tray; }

bool MainWindow::trayPresent() const { return !tray_ || tray_->present(); }

QRect MainWindow::trayArea() const {
    // An icon object may be missing even when the tray is present, so it is checked before its
    // geometry is read.
    return tray_ && tray_->present() && tray_->trayIcon() ? tray_->trayIcon()->geometry() : QRect();
}

void MainWindow::hideOrMinimise() {
    // A value in services_ wins over the platform test. The prefix match also covers names such as
    // wayland-egl.
    const bool minimiseHonoured = services_.minimiseHonoured.value_or(
        !QGuiApplication::platformName().startsWith(QLatin1String("wayland")));
    if (trayPresent()) {
        hide();
    } else if (minimiseHonoured) {
        showMinimized();
    } else {
        hide();
        // The flag is never reset, so the signal comes at most once for each window.
        if (!toldWayBack_) {
            toldWayBack_ = true;
            emit hiddenWithoutTray();
        }
    }
}

void MainWindow::showWindowMenu(const QPoint& globalPosition) {
    QMenu menu(this);
    QAction* exit = menu.addAction(tr("退出velumo"));
    // exec() blocks until the menu closes and returns null when it is dismissed, which ends here
    // as well.
    if (menu.exec(globalPosition) != exit)
        return;
    // After the menu has gone, as the tray's exit item does.
    QMetaObject::invokeMethod(this, &MainWindow::quitRequested, Qt::QueuedConnection);
}

void MainWindow::activate() {
    // show() alone would leave a minimised window minimised; showNormal() clears that state.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    // Shown again while the system still gives it the focus (X without a
    // window manager): no focus change reaches Qt, so say it ourselves.
    if (windowHandle() && QGuiApplication::focusWindow() == windowHandle() && !isActiveWindow())
        QApplication::setActiveWindow(this);
}

bool MainWindow::hotKeyRegistered() const { return hotKey_ && hotKey_->isRegistered(); }

// Without a hot key object nothing speaks against one, so this answers true where
// hotKeyRegistered() answers false.
bool MainWindow::hotKeyAvailable() const { return !hotKey_ || hotKey_->isAvailable(); }

bool MainWindow::registerHotKey(int virtualKey) {
    // The object and its connection are made once and reused for a change of key. Connecting again
    // would toggle the window twice for one press.
    if (!hotKey_) {
        hotKey_ = std::make_unique<GlobalHotKey>();
        connect(hotKey_.get(), &GlobalHotKey::activated, this, [this] { toggleShown(ToggleSource::kHotKey); });
    }
    return hotKey_->registerKey(virtualKey);
}

// Right and bottom are corrected first, left and top last, so a window larger than the work area
// keeps its upper left corner in view. A 1000 pixel window on an 800 pixel area starting at 0 is
// centred at left -100, pushed to -200 by the right edge, then set to 0.
void MainWindow::centreOnScreen() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s)
        return;
    const QRect work = s->availableGeometry();
    QRect r(QPoint(0, 0), size());
    r.moveCenter(work.center());
    if (r.right() > work.right())
        r.moveRight(work.right());
    if (r.bottom() > work.bottom())
        r.moveBottom(work.bottom());
    if (r.left() < work.left())
        r.moveLeft(work.left());
    if (r.top() < work.top())
        r.moveTop(work.top());
    move(r.topLeft());
}

void MainWindow::startNetwork() {
    FrontEndSession::NetworkHooks hooks;
    // The first tick runs once the services are in place; the window's part
    // of it runs on the main thread, and the network thread does not wait for
    // it (it must never block on the window).
    hooks.servicesReady = [this] { QMetaObject::invokeMethod(this, &MainWindow::uiTick, Qt::QueuedConnection); };
    hooks.messageBox = [](const std::string& text, const std::string& title) {
        showMessageLater(coreText(text), coreText(title));
    };
    // Copied here, so the hook needs neither the window nor the session when it runs, and its
    // message names the port set at the start.
    const int port = session().options().port.load();
    // A successful end is silent, a listener that failed after it had begun is only logged, and
    // one that never began also gets a message box.
    hooks.ended = [port](const FrontEndSession::NetworkOutcome& outcome) {
        if (outcome.ok)
            return;
        std::fprintf(stderr, "velumo: cannot listen on port %d: %s\n", port, outcome.failureText.c_str());
        // Not a listener that ended later: one that never began, which the
        // window would otherwise hide.
        if (!outcome.listened)
            showMessageLater(listenFailureText(port, findPortHolder(static_cast<std::uint16_t>(port)),
                                               outcome.failureText),
                             QCoreApplication::translate("velumo::ListenFailure", kListenFailureCaption));
    };
    session().startNetwork(std::move(hooks));
}

void MainWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // An empty region means there is nothing to clip to, so the whole picture is painted.
    if (!paintClip_.isEmpty())
        p.setClipRegion(paintClip_);
    const QPixmap& picture = backgroundPixmap();
    // The target is the size of the background in logical units and the source is the full pixmap,
    // so a pixmap with twice the pixels fills the same area more finely.
    p.drawPixmap(QRectF(QPointF(0, 0), QSizeF(background_.size())), picture, QRectF(picture.rect()));
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // Kept in window coordinates for every button; mouseMoveEvent() measures a drag from this
    // point.
    dragReference_ = event->position().toPoint();
    if (event->button() == Qt::RightButton && dragReference_.y() < kDragBand) {
        showWindowMenu(event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton && dragReference_.y() < kDragBand &&
        QGuiApplication::platformName() == QLatin1String("wayland") && windowHandle()) {
        // Wayland windows cannot place themselves; the compositor moves them.
        windowHandle()->startSystemMove();
    }
    QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // Exactly the left button: with a second one held, the move does not drag the window but
    // resets the reference.
    if (event->buttons() == Qt::LeftButton) {
        // The reference stays fixed while dragging because the window follows the cursor. Pressed
        // at (100,20) and now at (110,25), the window moves by (10,5), which puts the cursor back
        // at (100,20) within it. Both points must lie in the top 50 pixels.
        if (at != dragReference_ && at.y() < kDragBand && dragReference_.y() < kDragBand)
            move(pos() + (at - dragReference_));
    } else {
        dragReference_ = at;
    }
    QWidget::mouseMoveEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides (or minimises); the program ends from a menu.
    event->ignore();
    hideOrMinimise();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hideOrMinimise();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange) {
        // A minimised window may still be reported as active, so both are checked.
        const bool nowActive = isActiveWindow() && !isMinimized();
        // Emitted only on the change from inactive to active, and before active_ is updated: a
        // directly connected slot still sees activeFlag() as false.
        if (nowActive && !active_)
            emit becameActive();
        active_ = nowActive;
    }
    QWidget::changeEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pending_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        pendingDoubleClick();
        // The event stops here, because the row it was aimed at may just have been deleted and the
        // tree must not handle it further.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace velumo

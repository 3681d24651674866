// The main window: Add paths, the pending-send list, Send, the views, the UI
// tick with the incoming queue, the picture and its shape, dragging and
// closing.
#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <set>

#include "app/settings_store.h"
#include "server/session.h"
#include "ui/main_window.h"
#include "ui/image_button.h"
#include "ui/user_list.h"
#include "ui/application.h"
#include "ui/pictures.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;
using Log = TransferLog;

namespace {

// Compared exactly, including the three spaces at its end.
const QString kSelectionTitle = QStringLiteral("<-- 左边选择发送人员后点发送按钮   ");

// Every pixel of the picture that is not pure white is in the shape, and
// every white one is out, within the width the shape keeps.
bool shapeMatchesPicture(const QImage& picture, const QRegion& shape) {
    // Integer division drops the remainder, so the shape ends at a multiple of four: a picture 403
    // wide gives 403 / 4 * 4 = 400, and columns 400 to 402 must be outside even where they are
    // coloured.
    const int width = picture.width() / 4 * 4;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // The mask removes the alpha byte, so white counts as white whatever its opacity. A
            // near-white such as 0xfffffe is still part of the picture.
            const bool white = (picture.pixel(x, y) & 0xffffff) == 0xffffff;
            if (shape.contains(QPoint(x, y)) != (!white && x < width))
                return false;
        }
    }
    return true;
}

}  // namespace

// Each test gets a new FakeSession and a new window from init(), while dir is shared by the whole
// run, so files written by one test are still there in the next. The tests script the session and
// then call uiTick() themselves, which makes the number of polls exact. The window's own timer
// runs as well, so a test that enters the event loop may see further ticks.
class MainWindowTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSession> session;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;

    QTreeWidget* pending() { return window->pendingList(); }
    QString pendingCell(int row, int column) { return pending()->topLevelItem(row)->text(column); }
    // Checks all the widgets that change together, so a switch of views that leaves one behind
    // fails. isVisible() also needs the window itself to be shown, so both helpers are false while
    // it is hidden.
    bool inSelectionView() {
        return pending()->isVisible() && !window->transferLog()->isVisible() &&
               window->button(MainWindow::kSend)->isVisible() && !window->button(MainWindow::kSettings)->isVisible() &&
               window->userList()->checkMode() && window->rightPanel()->title() == kSelectionTitle;
    }
    // The pending list has to be empty as well as hidden, so that old paths cannot turn up again
    // at the next addPaths(). The title here is one space, not an empty string.
    bool inTransferView() {
        return !pending()->isVisible() && pending()->topLevelItemCount() == 0 &&
               window->transferLog()->isVisible() && !window->button(MainWindow::kSend)->isVisible() &&
               window->button(MainWindow::kSettings)->isVisible() && !window->userList()->checkMode() &&
               window->rightPanel()->title() == " ";
    }
    void doubleClickPending(int row) {
        QWidget* viewport = pending()->viewport();
        const QPoint at = row < 0 ? QPoint(100, viewport->height() - 5)
                                  : pending()->visualItemRect(pending()->topLevelItem(row)).center();
        // The press of a double click selects the row first.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
    }
    // Fills in what the caller left open: the fake session, and a background of "1.bmp", which is
    // pointed at a missing file in dir so that a picture in the current folder cannot change the
    // sizes the tests compare. The new window is built before the assignment destroys the old one,
    // so a test that cannot have both must reset window first. A failed QVERIFY returns from this
    // helper, not from the test that called it.
    void makeWindow(MainWindow::Services extra = {}) {
        if (!extra.session)
            extra.session = session;
        if (extra.backgroundFile == "1.bmp")
            extra.backgroundFile = dir.filePath("1.bmp").toStdString();  // none there
        window = std::make_unique<MainWindow>(std::move(extra));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

private slots:
    void init() {
        session = std::make_shared<FakeSession>();
        makeWindow();
    }
    // The window goes first, while the fixture still holds the session it uses.
    void cleanup() {
        window.reset();
        session.reset();
    }

    // A folder sent through the window, its views scripted: the row shows
    // the folder's share of its tree and the file in progress, waits while
    // nothing moves, and ends red with how many of its files went.
    void aFolderRowFollowsItsSendToAFailure() {
        const QString root = dir.filePath("folderbig");
        QVERIFY(QDir().mkpath(root + "/sub"));
        session->putHost(peerHost("M_PEER", "同事", "10.1.2.3"));
        window->uiTick();
        window->addPaths(root);
        // The list also holds the own machine, so the row is found by its key. A tick on both rows
        // would make two calls instead of one.
        for (int i = 0; i < window->userList()->topLevelItemCount(); ++i)
            window->userList()->setTicked(i, window->userList()->rowKey(i) == "M_PEER");
        window->send();
        TransferLog* log = window->transferLog();
        QCOMPARE(session->calls.size(), size_t(1));
        QCOMPARE(QString::fromStdString(session->calls[0].path), root);
        // Refers to the view inside the session's map, so the assignments below are what the next
        // tick shows. Map entries do not move, so the reference holds until a poll drops the ended
        // transfer.
        TransferView& t = session->transfer(session->calls[0].id);
        t.folder = true;
        t.folderPath = root.toStdString();
        t.folderName = "folderbig";
        t.displayPath = (root + "/sub/s3.bin").toStdString();
        t.size = 1024 * 1024;
        // Four files of 1 MiB: two are done, and half of the third has gone. That is 2 MiB + 512
        // KiB = 2.5 MiB of 4 MiB, the 62.5 set as percent. The size cell must show the tree's
        // 4.0M, not the 1 MiB of the current file.
        t.filesDone = 2;
        t.filesTotal = 4;
        t.bytesDone = 2 * 1024 * 1024;
        t.bytesTotal = 4 * 1024 * 1024;
        t.bytesSoFar = 2 * 1024 * 1024 + 512 * 1024;
        t.percent = 62.5;
        t.speed = 128 * 1024;
        window->uiTick();
        const auto cell = [&](int column) { return log->topLevelItem(0)->text(column); };
        QCOMPARE(cell(Log::kName), QStringLiteral("[目录]folderbig/sub/s3.bin (2/4)"));
        QCOMPARE(cell(Log::kSize), QStringLiteral("4.0M"));
        QCOMPARE(cell(Log::kProgress), QStringLiteral("62.5%"));
        QCOMPARE(cell(Log::kSpeed), QStringLiteral("128.0K"));
        QVERIFY(log->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/window_folder_in_progress.png")));

        session->transfer(t.id).waiting = true;  // nothing moves
        window->uiTick();
        QCOMPARE(cell(Log::kSpeed), QStringLiteral("等待"));

        // Three of four files went, so 3 MiB of 4 MiB gives 75 percent, and the name cell changes
        // from the file in progress to the count for the folder.
        TransferView& last = session->transfer(t.id);
        last.waiting = false;
        last.filesDone = 3;
        last.bytesDone = 3 * 1024 * 1024;
        last.percent = 75.0;
        last.failedFiles = {{(root + "/sub/s4.bin").toStdString(), "对方拒绝"}};
        last.message = "对方拒绝";
        session->end(t.id, TransferState::kFailed);
        // This tick shows the ended view and the session then drops it, so t and last must not be
        // used below. The checks read the row, which keeps its own text.
        window->uiTick();
        // A failed send also ends in the state kSent. The failure shows in the speed cell, the
        // tooltip and the red colour instead.
        QCOMPARE(log->rowState(0), Log::kSent);
        QCOMPARE(cell(Log::kName), QStringLiteral("[目录]folderbig (3/4个文件)"));
        QCOMPARE(cell(Log::kProgress), QStringLiteral("75.0%"));
        QCOMPARE(cell(Log::kSpeed), QStringLiteral("中断"));
        QVERIFY(log->topLevelItem(0)->toolTip(Log::kName).contains(QStringLiteral("sub/s4.bin: 对方拒绝")));
        QCOMPARE(log->cellStyle(0, Log::kName).colour, QColor(255, 0, 0));
        QVERIFY(log->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/window_folder_failed.png")));
    }

    void startsInTheTransferView() {
        QVERIFY(inTransferView());
        QVERIFY(window->hintText()->isVisible());
        QVERIFY(window->hintText()->text().startsWith("您有4种办法发送文件:"));
        // The size of the built-in picture, which is why makeWindow() keeps other pictures away.
        QCOMPARE(window->size(), QSize(722, 439));
        QCOMPARE(window->button(MainWindow::kChooseFiles)->toolTip(), "点击添加要发送的文件");
        QCOMPARE(window->button(MainWindow::kChooseFiles)->size(), QSize(68, 23));
        QCOMPARE(window->button(MainWindow::kClose)->size(), QSize(31, 17));
        QCOMPARE(window->button(MainWindow::kChooseFiles)->pos(), QPoint(342, 15));
        QCOMPARE(window->transferLog()->geometry(), QRect(176, 57, 537, 351));
        QVERIFY(window->timerRunning());
    }

    void addPathsListsFilesAndFolders() {
        const std::string file = writeFile(dir, "a.txt", 1536);
        const QString folder = dir.filePath("文件夹");
        QVERIFY(QDir().mkpath(folder));
        // The bar at the end adds no row: two paths, two rows. The file has 1536 bytes, and 1536 /
        // 1024 gives the 1.5K expected below.
        window->addPaths(QString::fromStdString(file) + "|" + folder + "|");
        QVERIFY(inSelectionView());
        QVERIFY(!window->hintText()->isVisible());
        QCOMPARE(pending()->topLevelItemCount(), 2);
        QCOMPARE(pendingCell(0, 0), "1");
        QCOMPARE(pendingCell(1, 0), "2");
        QCOMPARE(pendingCell(0, 1), QString::fromStdString(file));
        QCOMPARE(pendingCell(0, 2), "1.5K");
        QCOMPARE(pendingCell(1, 2), "目录");
        QCOMPARE(pending()->palette().color(QPalette::Text), QColor(111, 118, 92));

        // More paths add to the list; a missing file shows 0 B.
        window->addPaths(dir.filePath("missing") + "||" + QString::fromStdString(file));
        // Three rows and not four: the missing path is added, but the file after the empty piece
        // between the two bars is not.
        QCOMPARE(pending()->topLevelItemCount(), 3);
        QCOMPARE(pendingCell(2, 0), "3");
        QCOMPARE(pendingCell(2, 2), "0 B");
    }

    void emptyPathListChangesNothing() {
        window->addPaths(QString());
        QVERIFY(inTransferView());
        // A string that is not empty switches the view even when it yields no rows. The first
        // piece is empty here, and the folder after it is not added.
        window->addPaths("|" + dir.path());
        QVERIFY(inSelectionView());
        QCOMPARE(pending()->topLevelItemCount(), 0);
    }

    void doubleClicksRemoveRowsAndReturn() {
        const std::string a = writeFile(dir, "a.txt", 1);
        const std::string b = writeFile(dir, "b.txt", 1);
        window->addPaths(QString::fromStdString(a) + "|" + QString::fromStdString(b));
        // Removing the first row renumbers the rest, so b.txt moves from 2 to 1.
        doubleClickPending(0);
        QCOMPARE(pending()->topLevelItemCount(), 1);
        QCOMPARE(pendingCell(0, 0), "1");
        QCOMPARE(pendingCell(0, 1), QString::fromStdString(b));

        // Removing the last path does not leave the list empty: a red return row numbered "-"
        // takes its place, and the view stays until that row is double-clicked too.
        doubleClickPending(0);
        QCOMPARE(pending()->topLevelItemCount(), 1);
        QCOMPARE(pendingCell(0, 0), "-");
        QCOMPARE(pendingCell(0, 1), "再次双击,返回文件收发列表");
        QCOMPARE(pending()->palette().color(QPalette::Text), QColor(255, 0, 0));
        QVERIFY(inSelectionView());

        // Adding paths now replaces the return row.
        window->addPaths(QString::fromStdString(a));
        QCOMPARE(pending()->topLevelItemCount(), 1);
        QCOMPARE(pendingCell(0, 1), QString::fromStdString(a));
        QCOMPARE(pending()->palette().color(QPalette::Text), QColor(111, 118, 92));

        doubleClickPending(0);
        doubleClickPending(0);  // on the return row
        QVERIFY(inTransferView());
    }

    void sendWithNobodyTickedAsksFirst() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        MessageBoxWatcher boxes;
        QTest::mouseClick(window->button(MainWindow::kSend), Qt::LeftButton);
        // Read without waiting, because this box has come and gone by the time the click returns.
        // The boxes that do not hold up the window need QTRY_COMPARE instead.
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].caption, "提示");
        QVERIFY(boxes.seen()[0].text.startsWith("您没有没有选择文件接收人!"));
        QVERIFY(inSelectionView());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    void sendStartsEveryFileForEveryTickedPersonAtOnce() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        session->putHost(peerHost("M_B", "小白", "10.0.0.2"));
        session->putHost(peerHost("M_C", "陈晨", "10.0.0.3"));
        window->uiTick();  // the first tick fills the user list
        UserList* users = window->userList();
        // The three hosts and the own machine, which FakeSession puts in its list itself.
        QCOMPARE(users->topLevelItemCount(), 4);
        QStringList files;
        for (const char* name : {"1.txt", "2.txt", "3.txt"})
            files << QString::fromStdString(writeFile(dir, name, 10));
        window->addPaths(files.join('|'));
        int ticked = 0;
        for (int i = 0; i < users->topLevelItemCount(); ++i) {
            if (users->rowKey(i) == "M_A" || users->rowKey(i) == "M_C") {
                users->setTicked(i, true);
                ++ticked;
            }
        }
        QCOMPARE(ticked, 2);
        QTest::mouseClick(window->button(MainWindow::kSend), Qt::LeftButton);
        QVERIFY(inTransferView());
        // Sending clears the ticks, so the next send does not go to the same people unasked.
        for (int i = 0; i < users->topLevelItemCount(); ++i)
            QVERIFY(!users->isTicked(i));

        // Started by the session at once: the people top to bottom (陈晨 is
        // above 阿明), each given the files in order.
        QCOMPARE(session->calls.size(), size_t(6));
        QCOMPARE(session->calls[0].hostKey, "M_C");
        QCOMPARE(session->calls[0].address, "10.0.0.3");
        QCOMPARE(QString::fromStdString(session->calls[0].path), files[0]);
        QCOMPARE(session->calls[5].hostKey, "M_A");
        QCOMPARE(QString::fromStdString(session->calls[5].path), files[2]);
        // Each row goes on top.
        Log* log = window->transferLog();
        QCOMPARE(log->topLevelItemCount(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(log->rowState(i), Log::kSending);
        QCOMPARE(log->topLevelItem(0)->text(Log::kPeer), "阿明");
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), "3.txt");
        QCOMPARE(log->topLevelItem(5)->text(Log::kPeer), "陈晨");
        QCOMPARE(log->topLevelItem(5)->text(Log::kName), "1.txt");
        window->uiTick();
        QCOMPARE(session->calls.size(), size_t(6));  // the tick starts nothing more
    }

    // Names a Windows peer cannot create: one line each in a box that does
    // not hold up the send, and every file goes out under its own name.
    void namesWindowsCannotCreateAreListedAndSentUnchanged() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        const std::string odd = writeFile(dir, "报告:草稿?.txt", 3);
        const std::string plain = writeFile(dir, "plain.txt", 3);
        // The name that does not suit Windows is a folder inside the one being sent, so the check
        // has to look into the tree and not just at the path that was added.
        QVERIFY(QDir(dir.path()).mkpath("相册/旧的."));
        const std::string folder = dir.filePath("相册").toStdString();
        window->addPaths(QString::fromStdString(odd + "|" + plain + "|" + folder));
        // The list has two rows, the own machine and M_A, so M_A is in row 1 if it is not in row
        // 0.
        window->userList()->setTicked(window->userList()->rowKey(0) == "M_A" ? 0 : 1, true);

        MessageBoxWatcher boxes;
        window->send();
        QVERIFY(inTransferView());  // nothing waited for the box
        QCOMPARE(window->transferLog()->topLevelItemCount(), 3);
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        const QStringList lines = boxes.seen()[0].text.split('\n');
        QCOMPARE(boxes.seen()[0].caption, "提示");
        QVERIFY(boxes.seen()[0].plainText);
        QCOMPARE(lines.size(), 3);  // the heading, then one line per name
        QCOMPARE(lines[1], QString::fromStdString(odd) + ": the character ':', which Windows does not allow in names");
        QCOMPARE(lines[2], QString::fromStdString(folder) + "/旧的.: ends with a dot, which Windows drops");

        // One person and three paths. The folder goes to the session as a single call and is not
        // split into its files.
        QCOMPARE(session->calls.size(), size_t(3));
        std::set<std::string> sent;
        for (const auto& call : session->calls)
            sent.insert(call.path);
        QCOMPARE(sent, (std::set<std::string>{odd, plain, folder}));
    }

    void nothingIsSaidWhenEveryNameSuitsWindows() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "plain.txt", 3)));
        window->userList()->setTicked(window->userList()->rowKey(0) == "M_A" ? 0 : 1, true);
        MessageBoxWatcher boxes;
        window->send();
        // A box for bad names would come from the event loop after send() has returned. Without
        // this wait the check would pass even with a box about to open.
        QTest::qWait(100);
        QVERIFY(boxes.seen().empty());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 1);
    }

    void theReturnRowIsNotSent() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        doubleClickPending(0);
        // Both rows are ticked, so there are recipients. That nothing is sent can then come only
        // from the return row not counting as a path.
        window->userList()->setTicked(0, true);
        window->userList()->setTicked(1, true);
        window->send();
        QVERIFY(inTransferView());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    void aRecipientThatLeftTheTableIsSkipped() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        const int row = window->userList()->rowKey(0) == "M_A" ? 0 : 1;
        window->userList()->setTicked(row, true);
        // No tick follows, so the window's list still shows M_A ticked while the session no longer
        // knows it. FakeSession::send() then returns no views, and the log gets no row.
        session->removeHost("M_A");
        window->send();
        QVERIFY(inTransferView());  // it still counted as a recipient
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    // The user list is filled on tick 1 and again on tick 5. A host added after tick 1 is
    // therefore not listed on ticks 2, 3 and 4.
    void theTickRefreshesUsersEveryFourthTick() {
        window->uiTick();
        QCOMPARE(window->tickCount(), 1);
        QCOMPARE(window->userList()->topLevelItemCount(), 1);
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->uiTick();
        window->uiTick();
        QCOMPARE(window->userList()->topLevelItemCount(), 1);
        window->uiTick();  // the fifth
        QCOMPARE(window->userList()->topLevelItemCount(), 2);
    }

    void incomingTransfersComeOnePerTick() {
        TransferView first, second;
        first.peerAddress = second.peerAddress = "10.0.0.9";
        first.displayPath = "/save/first.txt";
        second.displayPath = "/save/second.txt";
        session->announceReceive(first);
        session->announceReceive(second);

        Log* log = window->transferLog();
        // Both receives are already queued, but each tick asks the session for one. The first tick
        // therefore adds first.txt, the second puts second.txt above it, and the third finds the
        // queue empty.
        window->uiTick();
        QCOMPARE(session->looks.back().newIncoming, size_t(1));
        QCOMPARE(log->topLevelItemCount(), 1);
        QVERIFY(!window->hintText()->isVisible());
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), "first.txt");
        window->uiTick();
        QCOMPARE(log->topLevelItemCount(), 2);
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), "second.txt");
        QCOMPARE(log->rowState(0), Log::kReceiving);
        window->uiTick();
        QCOMPARE(log->topLevelItemCount(), 2);
    }

    void textMessagesAndNoticesShowInBoxesThatDoNotWait() {
        MessageBoxWatcher boxes;
        session->textMessage("10.0.0.2", "<b>你好</b>");
        session->notice("发现新版本");
        window->uiTick();  // returns before any box is shown
        QVERIFY(boxes.seen().empty());
        QTRY_COMPARE(boxes.seen().size(), size_t(2));
        // A set, because the order in which the two boxes open does not matter here. The message
        // has markup in it to show that the text appears as typed and is not rendered.
        std::set<std::pair<QString, QString>> shown;
        for (const MessageBoxWatcher::Seen& box : boxes.seen()) {
            QVERIFY(box.plainText);
            shown.insert({box.caption, box.text});
        }
        QCOMPARE(shown, (std::set<std::pair<QString, QString>>{{"收到消息", "<b>你好</b>"}, {"提示", "发现新版本"}}));
    }

    void finishedReceivesAreAnnounced() {
        QSignalSpy notes(window.get(), &MainWindow::receiveFinished);
        TransferView v;
        v.displayPath = "/save/done.txt";
        const TransferId id = session->announceReceive(v);
        window->uiTick();
        session->end(id);
        // The window is hidden before the tick that sees the end, so this also proves that ticks
        // and the announcement go on without a visible window.
        window->hide();
        window->uiTick();
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes[0][0].toString(), "done.txt");
        QCOMPARE(notes[0][1].toBool(), false);

        // The session shows an ended transfer once; the row keeps it.
        window->uiTick();
        QCOMPARE(window->transferLog()->topLevelItem(0)->text(TransferLog::kName), "done.txt");
        QCOMPARE(notes.size(), 1);  // said once
    }

    void optionsViewComesBackAfterTheDialogHides() {
        QWidget options;
        window->setOptionsDialog(&options);
        QSignalSpy loaded(window.get(), &MainWindow::optionsOpening);
        QTest::mouseClick(window->button(MainWindow::kSettings), Qt::LeftButton);
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(window->view(), MainWindow::View::Options);
        QVERIFY(options.isVisible());
        QCOMPARE(options.parentWidget(), window->rightPanel());
        QCOMPARE(options.geometry(), QRect(3, 10, 537, 355));
        QVERIFY(!window->transferLog()->isVisible());
        QVERIFY(!window->hintText()->isVisible());
        // A tick while the dialog is still visible must leave the options view alone. It is the
        // first tick after the dialog has hidden that brings the transfer view back.
        window->uiTick();
        QVERIFY(!window->transferLog()->isVisible());
        options.hide();  // "保存" or "取消"
        window->uiTick();
        QVERIFY(inTransferView());
        // Qt deletes children with their parent, and this dialog lives on the stack, so it is
        // taken out of the panel before the window goes.
        options.setParent(nullptr);
    }

    void theTopFiftyPixelsDragTheWindow() {
        // Rows 0 to 49 drag the window, so 49 is the last that moves it and 50 the first that does
        // not.
        struct Case {
            int y;
            bool moves;
        } cases[] = {{49, true}, {50, false}, {10, true}};
        for (const Case& c : cases) {
            const QPoint start = window->pos();
            auto move = [&](QPoint at, Qt::MouseButtons buttons) {
                QMouseEvent e(QEvent::MouseMove, at, window->mapToGlobal(at), Qt::NoButton, buttons, {});
                QApplication::sendEvent(window.get(), &e);
            };
            // The move without a button comes first to give the drag its starting point. The next
            // one, with the left button held, is 320 - 300 = 20 pixels to the right, and the
            // window must follow by just that much.
            move(QPoint(300, c.y), Qt::NoButton);
            move(QPoint(320, c.y), Qt::LeftButton);
            QCOMPARE(window->pos() != start, c.moves);
            if (c.moves)
                QCOMPARE(window->pos(), start + QPoint(20, 0));
            // Another button held: no move.
            const QPoint now = window->pos();
            move(QPoint(300, c.y), Qt::LeftButton | Qt::RightButton);
            move(QPoint(340, c.y), Qt::LeftButton | Qt::RightButton);
            QCOMPARE(window->pos(), now);
        }
    }

    void closingOnlyHides() {
        configureApplication(*qApp);
        int answer = -1;
        // The window closes as soon as the loop runs, and 50 ms later the second timer ends the
        // loop with 42 if the window is hidden or 1 if it is not. Had closing the last window
        // ended the application, exec() would have returned earlier with another value.
        QTimer::singleShot(0, [&] { window->close(); });
        QTimer::singleShot(50, [&] { QApplication::exit(window->isVisible() ? 1 : 42); });
        answer = QApplication::exec();
        QCOMPARE(answer, 42);  // hidden, and the loop went on after the last window closed
        window->show();
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        window->show();
        QTest::mouseClick(window->button(MainWindow::kClose), Qt::LeftButton);
        QVERIFY(!window->isVisible());
    }

    // Offscreen, as on Wayland, there is no mask (the platform would only
    // warn): the window is drawn on a transparent background, clipped to
    // the shape. The mask on X11 is window_x11_test's.
    void theShapeIsThePictureWithoutItsWhite() {
        const QImage picture = backgroundPicture(1.0);
        QCOMPARE(picture.size(), QSize(722, 439));
        QVERIFY(window->mask().isEmpty());
        QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(shapeMatchesPicture(window->backgroundImage(), window->paintClip()));
        // The built-in picture has white only outside its rounded outline:
        // the corners go, the whole title band stays.
        const QRegion shape = window->paintClip();
        QVERIFY(!shape.contains(QPoint(0, 0)));
        QVERIFY(!shape.contains(QPoint(721, 200)));
        // Samples every seventh row between the rounded edges, and the failure names the first
        // hole found.
        for (int x = 12; x < 708; ++x) {
            for (int y = 2; y < 437; y += 7) {
                if (!shape.contains(QPoint(x, y)))
                    QFAIL(qPrintable(QString("hole at %1,%2").arg(x).arg(y)));
            }
        }
        // At a scale of 2 the picture has twice the pixels each way, 722 * 2 = 1444 and 439 * 2 =
        // 878. Its device pixel ratio of 2 keeps the size it is drawn at unchanged.
        const QImage sharp = backgroundPicture(2.0);
        QCOMPARE(sharp.size(), QSize(1444, 878));
        QCOMPARE(sharp.devicePixelRatio(), 2.0);
    }

    void withoutAnXServerThereIsNoHotKey() {
        QVERIFY(!window->registerHotKey('Q'));
        QVERIFY(!window->hotKeyRegistered());
    }

    void theNetworkSideStartsWithTheWindowAndStopsWithIt() {
        // This test opens a real port, so it is skipped unless the script's variable says that the
        // network is its own.
        if (qgetenv("VELUMO_NETNS") != "1")
            QSKIP("needs a network namespace of its own (scripts/in-netns.sh)");
        QTemporaryDir home;
        const QString module = home.filePath("bin/velumo");
        QVERIFY(QDir().mkpath(home.filePath("bin")));
        // Set before the store is built, so that settings found through these folders are in the
        // temporary home and not in the user's.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        SettingsStore options(module.toStdString());
        options.applyStartupOverrides();
        // Stored after the startup overrides, so that they cannot replace the port which
        // connects() tries.
        options.port.store(18683);

        MainWindow::Services services;
        services.options = &options;
        services.session = std::make_shared<Session>(options);
        services.startNetwork = true;
        // makeWindow() would build the new window while the one from init() still exists, so that
        // one goes first.
        window.reset();
        makeWindow(services);
        // The server thread runs the first tick before it listens.
        QTRY_VERIFY_WITH_TIMEOUT(window->tickCount() >= 1, 400);
        auto connects = [] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, 18683);
            return socket.waitForConnected(1000);
        };
        QTRY_VERIFY(connects());
        QElapsedTimer stopping;
        stopping.start();
        // services still holds the session here, so the port has to close because the window goes,
        // not because the last reference to the session does. It must also happen before options,
        // which the session uses, leaves scope.
        window.reset();
        QVERIFY(stopping.elapsed() < 3000);
        QVERIFY(!connects());
    }

    void aPictureFileInTheCurrentFolderComesFirst() {
        QImage custom(403, 120, QImage::Format_RGB32);
        custom.fill(qRgb(10, 120, 200));
        // A white line across the whole width, so the shape must have a gap at row 60 inside the
        // picture and not just at its edges.
        for (int x = 0; x < 403; ++x)
            custom.setPixel(x, 60, qRgb(255, 255, 255));
        const QString file = dir.filePath("custom.bmp");
        QVERIFY(custom.save(file, "BMP"));
        MainWindow::Services services;
        // This path is not "1.bmp", so makeWindow() passes it on unchanged and the window takes
        // the picture's size.
        services.backgroundFile = file.toStdString();
        makeWindow(services);
        QCOMPARE(window->size(), QSize(403, 120));
        QVERIFY(shapeMatchesPicture(custom, window->paintClip()));
        QVERIFY(window->paintClip().contains(QPoint(399, 10)));
        QVERIFY(!window->paintClip().contains(QPoint(400, 10)));  // rounded down to 400
        QVERIFY(!window->paintClip().contains(QPoint(10, 60)));
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"

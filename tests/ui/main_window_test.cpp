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
#include <thread>

#include "app/CFtsOption.h"
#include "transfer/ServerFileMsg.h"
#include "transfer/TaskTable.h"
#include "ui/CVL_Trans.h"
#include "ui/YImageButton.h"
#include "ui/YUserListView.h"
#include "ui/application.h"
#include "ui/pictures.h"
#include "support/host_items.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;
using Log = YFileLogListView;

namespace {

const QString kSelectionTitle = QStringLiteral("<-- 左边选择发送人员后点发送按钮   ");

// Every pixel of the picture that is not pure white is in the shape, and
// every white one is out, within the width the shape keeps.
bool shapeMatchesPicture(const QImage& picture, const QRegion& shape) {
    const int width = picture.width() / 4 * 4;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const bool white = (picture.pixel(x, y) & 0xffffff) == 0xffffff;
            if (shape.contains(QPoint(x, y)) != (!white && x < width))
                return false;
        }
    }
    return true;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HostsFixture> hosts;
    std::unique_ptr<FakeSender> sender;
    std::unique_ptr<TaskTable> tasks;
    std::unique_ptr<PendingRows> incoming;
    std::unique_ptr<CVL_Trans> window;
    QTemporaryDir dir;

    QTreeWidget* pending() { return window->pendingList(); }
    QString pendingCell(int row, int column) { return pending()->topLevelItem(row)->text(column); }
    bool inSelectionView() {
        return pending()->isVisible() && !window->transferLog()->isVisible() &&
               window->button(CVL_Trans::kSend)->isVisible() && !window->button(CVL_Trans::kSettings)->isVisible() &&
               window->userList()->checkMode() && window->rightPanel()->title() == kSelectionTitle;
    }
    bool inTransferView() {
        return !pending()->isVisible() && pending()->topLevelItemCount() == 0 &&
               window->transferLog()->isVisible() && !window->button(CVL_Trans::kSend)->isVisible() &&
               window->button(CVL_Trans::kSettings)->isVisible() && !window->userList()->checkMode() &&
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
    void makeWindow(CVL_Trans::Services extra = {}) {
        if (!extra.session)
            extra.session = scriptedSession(*hosts, *tasks, *incoming, sender.get());
        if (extra.backgroundFile == "1.bmp")
            extra.backgroundFile = dir.filePath("1.bmp").toStdString();  // none there
        window = std::make_unique<CVL_Trans>(std::move(extra));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

private slots:
    void init() {
        hosts = std::make_unique<HostsFixture>();
        sender = std::make_unique<FakeSender>();
        tasks = std::make_unique<TaskTable>();
        incoming = std::make_unique<PendingRows>();
        makeWindow();
    }
    void cleanup() {
        window.reset();
        hosts.reset();
    }

    // A folder sent through the window, its records scripted, on a clock of
    // the test's: the row shows the folder's share of its tree, waits while
    // nothing moves, and ends red with how many of its files went.
    void aFolderRowFollowsItsSendToAFailure() {
        std::int64_t now = 0;
        makeWindow({.session = scriptedSession(*hosts, *tasks, *incoming, sender.get(), [&now] { return now; })});
        const QString root = dir.filePath("folderbig");
        QVERIFY(QDir().mkpath(root + "/sub"));
        for (const char* name : {"s1.bin", "s2.bin", "sub/s3.bin", "sub/s4.bin"})
            writeFile(dir, QStringLiteral("folderbig/") + QString::fromLatin1(name), 1024 * 1024);
        HostItem* peer = hosts->add(makeHost("M_PEER", "同事", "10.1.2.3"));
        YFileLogListView* log = window->transferLog();
        log->queueSend(root.toStdString(), hostViewOf(*peer));
        window->uiTick();
        QCOMPARE(sender->tasks.size(), size_t(1));
        TransferTask& t = *sender->tasks[0];
        FolderRecord record;
        record.isFolder = 1;
        record.localPath = root.toStdString() + "/";
        record.folderName = "folderbig\\";
        t.folderRecord.set(record);
        t.displayPath.set((root + "/sub/s3.bin").toStdString());
        t.size.store(1024 * 1024);
        std::uint64_t done = 0;
        t.filesDone.store(2);
        t.bytesDone.store(2 * 1024 * 1024);
        // 64 K every half second after the two files done: the first step
        // is out of the last three seconds by the eighth look.
        for (int i = 1; i <= 8; ++i) {
            t.done.store(done += 64 * 1024);
            t.bytesMoved.store(2 * 1024 * 1024 + done);
            now = i * 500;
            window->uiTick();
        }
        const auto cell = [&](int column) { return log->topLevelItem(0)->text(column); };
        QCOMPARE(cell(Log::kName), QStringLiteral("[目录]folderbig/sub/s3.bin (2/4)"));
        QCOMPARE(cell(Log::kSize), QStringLiteral("4.0M"));
        QCOMPARE(cell(Log::kProgress), QStringLiteral("62.5%"));
        QCOMPARE(cell(Log::kSpeed), QStringLiteral("128.0K"));
        QVERIFY(log->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/window_folder_in_progress.png")));

        now += 2000;  // nothing moves
        window->uiTick();
        QCOMPARE(cell(Log::kSpeed), QStringLiteral("等待"));

        t.filesDone.store(3);
        t.bytesDone.store(3 * 1024 * 1024);
        t.failedFiles.set({{(root + "/sub/s4.bin").toStdString(), "对方拒绝"}});
        t.message.set("对方拒绝");
        t.errorLevel.store(ErrorLevel::kFailed);
        t.finished.store(1);
        now += 500;
        window->uiTick();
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
        QCOMPARE(window->size(), QSize(722, 439));
        QCOMPARE(window->button(CVL_Trans::kChooseFiles)->toolTip(), "点击添加要发送的文件");
        QCOMPARE(window->button(CVL_Trans::kChooseFiles)->size(), QSize(68, 23));
        QCOMPARE(window->button(CVL_Trans::kClose)->size(), QSize(31, 17));
        QCOMPARE(window->button(CVL_Trans::kChooseFiles)->pos(), QPoint(342, 15));
        QCOMPARE(window->transferLog()->geometry(), QRect(176, 57, 537, 351));
        QVERIFY(window->timerRunning());
    }

    void addPathsListsFilesAndFolders() {
        const std::string file = writeFile(dir, "a.txt", 1536);
        const QString folder = dir.filePath("文件夹");
        QVERIFY(QDir().mkpath(folder));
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
        QCOMPARE(pending()->topLevelItemCount(), 3);
        QCOMPARE(pendingCell(2, 0), "3");
        QCOMPARE(pendingCell(2, 2), "0 B");
    }

    void emptyPathListChangesNothing() {
        window->addPaths(QString());
        QVERIFY(inTransferView());
        window->addPaths("|" + dir.path());
        QVERIFY(inSelectionView());
        QCOMPARE(pending()->topLevelItemCount(), 0);
    }

    void doubleClicksRemoveRowsAndReturn() {
        const std::string a = writeFile(dir, "a.txt", 1);
        const std::string b = writeFile(dir, "b.txt", 1);
        window->addPaths(QString::fromStdString(a) + "|" + QString::fromStdString(b));
        doubleClickPending(0);
        QCOMPARE(pending()->topLevelItemCount(), 1);
        QCOMPARE(pendingCell(0, 0), "1");
        QCOMPARE(pendingCell(0, 1), QString::fromStdString(b));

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
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        MessageBoxWatcher boxes;
        QTest::mouseClick(window->button(CVL_Trans::kSend), Qt::LeftButton);
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].caption, "提示");
        QVERIFY(boxes.seen()[0].text.startsWith("您没有没有选择文件接收人!"));
        QVERIFY(inSelectionView());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    void sendQueuesEveryFileForEveryTickedPerson() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        hosts->add(makeHost("M_B", "小白", "10.0.0.2"));
        hosts->add(makeHost("M_C", "陈晨", "10.0.0.3"));
        window->uiTick();  // the first tick fills the user list
        YUserListView* users = window->userList();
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
        QTest::mouseClick(window->button(CVL_Trans::kSend), Qt::LeftButton);
        QVERIFY(inTransferView());
        for (int i = 0; i < users->topLevelItemCount(); ++i)
            QVERIFY(!users->isTicked(i));

        Log* log = window->transferLog();
        QCOMPARE(log->topLevelItemCount(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(log->rowState(i), Log::kQueued);
        // Rows are walked top to bottom (陈晨 is above 阿明), each person gets
        // the files in order, and each queued row goes on top.
        QCOMPARE(log->topLevelItem(0)->text(Log::kPeer), "阿明");
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), files[2]);
        QCOMPARE(log->topLevelItem(5)->text(Log::kPeer), "陈晨");
        QCOMPARE(log->topLevelItem(5)->text(Log::kName), files[0]);
        QVERIFY(sender->calls.empty());

        window->uiTick();
        QCOMPARE(sender->calls.size(), size_t(6));
        QCOMPARE(sender->calls[0].address, "10.0.0.1");
        QCOMPARE(QString::fromStdString(sender->calls[0].path), files[2]);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(log->rowState(i), Log::kSending);
    }

    // Names a Windows peer cannot create: one line each in a box that does
    // not hold up the send, and every file goes out under its own name.
    void namesWindowsCannotCreateAreListedAndSentUnchanged() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        const std::string odd = writeFile(dir, "报告:草稿?.txt", 3);
        const std::string plain = writeFile(dir, "plain.txt", 3);
        QVERIFY(QDir(dir.path()).mkpath("相册/旧的."));
        const std::string folder = dir.filePath("相册").toStdString();
        window->addPaths(QString::fromStdString(odd + "|" + plain + "|" + folder));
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

        window->uiTick();
        QCOMPARE(sender->calls.size(), size_t(3));
        std::set<std::string> sent;
        for (const auto& call : sender->calls)
            sent.insert(call.path);
        QCOMPARE(sent, (std::set<std::string>{odd, plain, folder}));
    }

    void nothingIsSaidWhenEveryNameSuitsWindows() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "plain.txt", 3)));
        window->userList()->setTicked(window->userList()->rowKey(0) == "M_A" ? 0 : 1, true);
        MessageBoxWatcher boxes;
        window->send();
        QTest::qWait(100);
        QVERIFY(boxes.seen().empty());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 1);
    }

    void theReturnRowIsNotSent() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        doubleClickPending(0);
        window->userList()->setTicked(0, true);
        window->userList()->setTicked(1, true);
        window->send();
        QVERIFY(inTransferView());
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    void aRecipientThatLeftTheTableIsSkipped() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->addPaths(QString::fromStdString(writeFile(dir, "a.txt", 1)));
        const int row = window->userList()->rowKey(0) == "M_A" ? 0 : 1;
        window->userList()->setTicked(row, true);
        hosts->table.remove(hosts->table.findByKey("M_A"));
        window->send();
        QVERIFY(inTransferView());  // it still counted as a recipient
        QCOMPARE(window->transferLog()->topLevelItemCount(), 0);
    }

    void theTickRefreshesUsersEveryFourthTick() {
        window->uiTick();
        QCOMPARE(window->tickCount(), 1);
        QCOMPARE(window->userList()->topLevelItemCount(), 1);
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        window->uiTick();
        window->uiTick();
        window->uiTick();
        QCOMPARE(window->userList()->topLevelItemCount(), 1);
        window->uiTick();  // the fifth
        QCOMPARE(window->userList()->topLevelItemCount(), 2);
    }

    void incomingTransfersComeOnePerTick() {
        TransferTask* first = tasks->allocate();
        TransferTask* second = tasks->allocate();
        for (TransferTask* t : {first, second}) {
            t->direction.store(Direction::kReceiving);
            t->peerAddress.set("10.0.0.9");
        }
        first->displayPath.set("/save/first.txt");
        second->displayPath.set("/save/second.txt");
        // From the file service's threads; unknown ids are not queued.
        std::vector<int> answers;
        std::thread network([&] {
            answers.push_back(window->incomingNotification(ServerFileMsg::kNewIncoming, first->taskId.load(), "10.0.0.9", ""));
            answers.push_back(window->incomingNotification(ServerFileMsg::kNewIncoming, 77, "10.0.0.9", ""));
            answers.push_back(window->incomingNotification(ServerFileMsg::kNewIncoming, second->taskId.load(), "10.0.0.9", ""));
            answers.push_back(window->incomingNotification(1234, 1, "", ""));
        });
        network.join();
        QCOMPARE(answers, (std::vector<int>{1, 1, 1, 1}));
        QCOMPARE(incoming->waiting(), 2);

        Log* log = window->transferLog();
        window->uiTick();
        QCOMPARE(log->topLevelItemCount(), 1);
        QVERIFY(!window->hintText()->isVisible());
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), "first.txt");
        window->uiTick();
        QCOMPARE(log->topLevelItemCount(), 2);
        QCOMPARE(log->topLevelItem(0)->text(Log::kName), "second.txt");
        QCOMPARE(log->rowState(0), Log::kReceiving);

        // A task that left the table before its tick is dropped.
        incoming->announce(*tasks, tasks->allocate()->taskId.load());
        tasks->release(3);
        window->uiTick();
        QCOMPARE(log->topLevelItemCount(), 2);
    }

    void textMessagesDoNotBlockTheNetworkThread() {
        MessageBoxWatcher boxes;
        std::thread network([&] { window->incomingNotification(ServerFileMsg::kTextMessage, 0, "10.0.0.2", "<b>你好</b>"); });
        network.join();  // returns before any box is shown
        QVERIFY(boxes.seen().empty());
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].caption, "收到消息");
        QCOMPARE(boxes.seen()[0].text, "<b>你好</b>");
        QVERIFY(boxes.seen()[0].plainText);
    }

    void finishedReceivesAreAnnounced() {
        QSignalSpy notes(window.get(), &CVL_Trans::receiveFinished);
        TransferTask* t = tasks->allocate();
        t->direction.store(Direction::kReceiving);
        t->displayPath.set("/save/done.txt");
        QVERIFY(tasks->holdForDisplay(*t));  // as the file service does before announcing
        incoming->announce(*tasks, t->taskId.load());
        window->uiTick();
        t->finished.store(1);
        window->hide();
        window->uiTick();
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes[0][0].toString(), "done.txt");
        QCOMPARE(notes[0][1].toBool(), false);

        // The ended row let go of its record: once its connection lets go
        // too, the id serves the next transfer, and the row still shows it.
        QVERIFY(t->slotState.load() != SlotState::kFree);
        tasks->drop(*t);
        QCOMPARE(t->slotState.load(), SlotState::kFree);
        window->uiTick();
        QCOMPARE(window->transferLog()->topLevelItem(0)->text(YFileLogListView::kName), "done.txt");
        QCOMPARE(notes.size(), 1);  // said once
    }

    void optionsViewComesBackAfterTheDialogHides() {
        QWidget options;
        window->setOptionsDialog(&options);
        QSignalSpy loaded(window.get(), &CVL_Trans::optionsOpening);
        QTest::mouseClick(window->button(CVL_Trans::kSettings), Qt::LeftButton);
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(window->view(), CVL_Trans::View::Options);
        QVERIFY(options.isVisible());
        QCOMPARE(options.parentWidget(), window->rightPanel());
        QCOMPARE(options.geometry(), QRect(3, 10, 537, 355));
        QVERIFY(!window->transferLog()->isVisible());
        QVERIFY(!window->hintText()->isVisible());
        window->uiTick();
        QVERIFY(!window->transferLog()->isVisible());
        options.hide();  // "保存" or "取消"
        window->uiTick();
        QVERIFY(inTransferView());
        options.setParent(nullptr);
    }

    void theTopFiftyPixelsDragTheWindow() {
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
        QTimer::singleShot(0, [&] { window->close(); });
        QTimer::singleShot(50, [&] { QApplication::exit(window->isVisible() ? 1 : 42); });
        answer = QApplication::exec();
        QCOMPARE(answer, 42);  // hidden, and the loop went on after the last window closed
        window->show();
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        window->show();
        QTest::mouseClick(window->button(CVL_Trans::kClose), Qt::LeftButton);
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
        for (int x = 12; x < 708; ++x) {
            for (int y = 2; y < 437; y += 7) {
                if (!shape.contains(QPoint(x, y)))
                    QFAIL(qPrintable(QString("hole at %1,%2").arg(x).arg(y)));
            }
        }
        const QImage sharp = backgroundPicture(2.0);
        QCOMPARE(sharp.size(), QSize(1444, 878));
        QCOMPARE(sharp.devicePixelRatio(), 2.0);
    }

    void withoutAnXServerThereIsNoHotKey() {
        QVERIFY(!window->registerHotKey('Q'));
        QVERIFY(!window->hotKeyRegistered());
    }

    void theNetworkSideStartsWithTheWindowAndStopsWithIt() {
        if (qgetenv("VELUMO_NETNS") != "1")
            QSKIP("needs a network namespace of its own (scripts/in-netns.sh)");
        QTemporaryDir home;
        const QString module = home.filePath("bin/velumo");
        QVERIFY(QDir().mkpath(home.filePath("bin")));
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        CFtsOption options(module.toStdString());
        options.applyStartupOverrides();
        options.port.store(18683);

        CVL_Trans::Services services;
        services.options = &options;
        services.session = std::make_shared<Session>(options);
        services.startNetwork = true;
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
        window.reset();
        QVERIFY(stopping.elapsed() < 3000);
        QVERIFY(!connects());
    }

    void aPictureFileInTheCurrentFolderComesFirst() {
        QImage custom(403, 120, QImage::Format_RGB32);
        custom.fill(qRgb(10, 120, 200));
        for (int x = 0; x < 403; ++x)
            custom.setPixel(x, 60, qRgb(255, 255, 255));
        const QString file = dir.filePath("custom.bmp");
        QVERIFY(custom.save(file, "BMP"));
        CVL_Trans::Services services;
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

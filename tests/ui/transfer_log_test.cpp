// The transfer log: rows of the sends the session started, receiving rows,
// the texts of the cells drawn from the session's views, their colours and
// fonts, Open and Collect paths.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QScrollBar>

#include <map>

#include "server/send_checks.h"
#include "ui/transfer_log.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;
using Log = TransferLog;

class TransferLogTest : public QObject {
    Q_OBJECT

    struct Call {
        std::string path;
        HostView peer;
    };
    std::vector<Call> calls;
    bool refuse = false;
    // The transfers as the session would show them at the next poll; ended
    // ones are shown once, as the session does.
    std::map<TransferId, TransferView> views;
    TransferId nextId = 1;
    std::unique_ptr<Log> log;
    std::vector<std::string> opened;
    // Lives as long as the test object, so files written by one test are still there in the next.
    QTemporaryDir dir;

    static HostView host(const std::string& name, const std::string& address) {
        return HostView{"M_" + name, name, address, true, false, {}};
    }
    TransferView startSend(const std::string& path, const HostView& peer) {
        calls.push_back({path, peer});
        TransferView v;
        if (refuse) {
            v.started = false;
            return v;
        }
        v.id = nextId++;
        v.direction = TransferDirection::kSending;
        v.displayPath = path;
        v.peerAddress = peer.address;
        v.peerName = peer.name;
        v.size = checkSendable(path).size;
        views[v.id] = v;
        return v;
    }
    // A send the session started (or refused), with its row on top.
    void send(const std::string& path, const HostView& peer) { log->addSendRow(path, startSend(path, peer)); }
    TransferView& receiving(const std::string& displayPath, const std::string& peerName = "10.0.0.2") {
        TransferView v;
        v.id = nextId++;
        v.direction = TransferDirection::kReceiving;
        v.displayPath = displayPath;
        v.peerName = peerName;
        v.size = 2048;
        return views[v.id] = v;
    }
    // The last started send.
    TransferView& sent() { return views.rbegin()->second; }
    static void end(TransferView& v, TransferState state = TransferState::kDone) {
        v.ended = true;
        v.state = state;
    }
    SessionSnapshot snapshot() {
        SessionSnapshot s;
        for (auto it = views.begin(); it != views.end();) {
            s.transfers.push_back(it->second);
            it = it->second.ended ? views.erase(it) : std::next(it);
        }
        return s;
    }
    void shoot(const QString& name) {
        log->resize(537, 120);
        log->show();
        QVERIFY(QTest::qWaitForWindowExposed(log.get()));
        QVERIFY(log->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/") + name));
    }
    QString cell(int row, int column) { return log->topLevelItem(row)->text(column); }
    QString poll() {
        QString note;
        log->poll(snapshot(), note);
        return note;
    }

private slots:
    void init() {
        calls.clear();
        refuse = false;
        views.clear();
        log = std::make_unique<Log>();
        opened.clear();
        log->initialise([this](const std::string& p) { opened.push_back(p); });
    }
    void cleanup() { log.reset(); }

    void sendRowsShowTheirFirstViewAndFollowThePolls() {
        const HostView lin = host("小林", "10.0.0.7");
        const std::string a = writeFile(dir, "a.txt", 1536);
        const std::string b = writeFile(dir, "b.bin", 100);
        send(a, lin);
        send(b, lin);

        QCOMPARE(log->topLevelItemCount(), 2);
        QCOMPARE(cell(0, Log::kNumber), "1");
        QCOMPARE(cell(1, Log::kNumber), "2");
        QCOMPARE(cell(0, Log::kDirection), "发");
        QCOMPARE(cell(0, Log::kName), "b.bin");  // the later one on top
        QCOMPARE(cell(1, Log::kName), "a.txt");
        QCOMPARE(cell(1, Log::kPeer), "小林");
        QCOMPARE(cell(1, Log::kSize), "1.5K");
        QCOMPARE(cell(1, Log::kProgress), "0.0%");
        QCOMPARE(log->rowState(0), Log::kSending);
        QCOMPARE(log->rowTransfer(1), TransferId(1));

        QString note;
        QCOMPARE(log->poll(snapshot(), note), 2);
        QVERIFY(note.isEmpty());
        // A finished transfer ends the row; polls start nothing.
        views[2].percent = 100.0;
        end(views[2]);
        QVERIFY(poll().isEmpty());  // only receives notify
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(log->rowState(0), Log::kSent);
        QCOMPARE(cell(0, Log::kProgress), "100%");
        QCOMPARE(log->rowState(1), Log::kSending);
    }

    void aSendThatCannotStartIsNotPolledAsStarted() {
        refuse = true;
        const std::string a = writeFile(dir, "refused.txt", 10);
        send(a, host("X", "10.0.0.9"));
        QCOMPARE(log->rowState(0), Log::kNotStarted);
        QCOMPARE(cell(0, Log::kName), "refused.txt");
        poll();
        QCOMPARE(log->rowState(0), Log::kNotStarted);
        QCOMPARE(log->rowTransfer(0), TransferId(0));
        QCOMPARE(cell(0, Log::kSpeed), "中断");
        QCOMPARE(log->cellStyle(0, Log::kName).colour, QColor(255, 0, 0));
        poll();
        QCOMPARE(calls.size(), size_t(1));
        log->open(0);  // no transfer, nothing to show
        QVERIFY(opened.empty());
    }

    void progressAndSpeedTexts_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("rate");
        const int running = int(TransferState::kRunning);
        // clang-format off
        QTest::newRow("just below 100") << 99.96 << 1536u << running << "100.0%" << "1.5K";
        QTest::newRow("exactly 100") << 100.0 << 0u << running << "100%" << "0 B";
        QTest::newRow("above 100") << 100.4 << 0u << running << "100%" << "0 B";
        QTest::newRow("half") << 50.04 << 1048576u << running << "50.0%" << "1.0M";
        QTest::newRow("failed") << 12.0 << 1536u << int(TransferState::kFailed) << "12.0%" << "中断";
        QTest::newRow("cancelled shows the speed") << 12.0 << 1536u << int(TransferState::kCancelled) << "12.0%"
                                                   << "1.5K";
        QTest::newRow("timed out shows the speed") << 12.0 << 1536u << int(TransferState::kTimedOut) << "12.0%"
                                                   << "1.5K";
        // clang-format on
    }
    void progressAndSpeedTexts() {
        QFETCH(double, percent);
        QFETCH(uint, speed);
        QFETCH(int, state);
        QFETCH(QString, progress);
        QFETCH(QString, rate);
        TransferView& t = receiving("/save/x.bin");
        log->addReceivingRow(t);
        t.percent = percent;
        t.speed = speed;
        t.state = TransferState(state);
        poll();
        QCOMPARE(cell(0, Log::kProgress), progress);
        QCOMPARE(cell(0, Log::kSpeed), rate);
        const QColor expected = state != int(TransferState::kRunning) ? QColor(255, 0, 0) : QColor(Qt::black);
        QCOMPARE(log->cellStyle(0, Log::kName).colour, expected);
        QCOMPARE(log->cellStyle(0, Log::kProgress).colour, expected);
    }

    void receivingRowsShowTheirTransfer() {
        log->addReceivingRow(receiving("/save/2024/报告.doc", "老王"));
        QCOMPARE(cell(0, Log::kNumber), "1");
        QCOMPARE(cell(0, Log::kDirection), "收");
        QCOMPARE(cell(0, Log::kName), "报告.doc");
        QCOMPARE(cell(0, Log::kPeer), "老王");
        QCOMPARE(cell(0, Log::kSize), "2.0K");
        QCOMPARE(log->cellStyle(0, Log::kDirection).colour, QColor(0, 0, 255));
        log->addReceivingRow(receiving("/save/c.txt", "10.9.9.9"));
        QCOMPARE(cell(0, Log::kPeer), "10.9.9.9");
        QCOMPARE(cell(1, Log::kNumber), "2");
    }

    // Enough rows for a vertical scroll bar: every column, the rate last,
    // still fits the view, with no horizontal scroll bar.
    void columnsFitBesideTheVerticalScrollBar() {
        log->resize(537, 351);
        log->show();
        QVERIFY(QTest::qWaitForWindowExposed(log.get()));
        for (int i = 0; i < 30; ++i)
            log->addReceivingRow(receiving("/tmp/f" + std::to_string(i)));
        QCoreApplication::processEvents();
        QTRY_VERIFY(log->verticalScrollBar()->isVisible());
        QHeaderView* h = log->header();
        QVERIFY(h->sectionViewportPosition(Log::kSpeed) + h->sectionSize(Log::kSpeed) <= log->viewport()->width());
        QVERIFY(!log->horizontalScrollBar()->isVisible());
    }

    // A folder row, sent or received, names the folder with the file in
    // progress, then the number of files and their total size; Open and the
    // collected paths give the folder, also once its transfer is no longer
    // in the session's views.
    void folderRowsShowTheFolderAndGiveItOut_data() {
        QTest::addColumn<bool>("sending");
        QTest::newRow("sending") << true;
        QTest::newRow("receiving") << false;
    }
    void folderRowsShowTheFolderAndGiveItOut() {
        QFETCH(bool, sending);
        const std::string root = dir.filePath("相册").toStdString();
        QVERIFY(QDir().mkpath(QString::fromStdString(root + "/2024")));
        TransferView* t = nullptr;
        if (sending) {
            send(root, host("S", "10.0.0.3"));
            t = &sent();
        } else {
            t = &receiving(root + "/");
            log->addReceivingRow(*t);
        }
        t->folder = true;
        t->folderPath = root;
        t->folderName = "相册";
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]相册");  // no file begun yet
        t->displayPath = root + "/2024/a.jpg";
        t->size = 3072;
        t->done = 1024;
        t->filesDone = 1;
        t->bytesDone = 2048;
        t->bytesSoFar = 3072;
        t->speed = 1536;
        if (sending) {
            // The sender counted the tree: a share of the whole.
            t->filesTotal = 4;
            t->bytesTotal = 12 * 1024;
            t->percent = 25.0;
        } else {
            t->percentKnown = false;
        }
        poll();
        QCOMPARE(cell(0, Log::kName), sending ? "[目录]相册/2024/a.jpg (1/4)" : "[目录]相册/2024/a.jpg (1)");
        QCOMPARE(cell(0, Log::kSize), sending ? "12.0K" : "3.0K");
        QCOMPARE(cell(0, Log::kProgress), sending ? "25.0%" : "1个");
        QCOMPARE(cell(0, Log::kSpeed), "1.5K");
        const QString tip = log->topLevelItem(0)->toolTip(Log::kName);
        QVERIFY2(tip.contains(sending ? "1/4 个文件, 3.0K/12.0K" : "1 个文件, 3.0K"), qPrintable(tip));
        QVERIFY2(tip.contains("正在传送: 2024/a.jpg"), qPrintable(tip));
        shoot(sending ? "folder_row_sending.png" : "folder_row_receiving.png");
        // Nothing moves for a while: the row waits, it does not show a speed.
        t->speed = 0;
        t->waiting = true;
        poll();
        QCOMPARE(cell(0, Log::kSpeed), "等待");
        log->open(0);
        QCOMPARE(opened, sending ? std::vector<std::string>{root} : std::vector<std::string>{});
        opened.clear();

        t->filesDone = 3;
        t->bytesDone = 5 * 1024 * 1024;
        t->percent = 100.0;
        t->waiting = false;
        end(*t);
        QCOMPARE(poll(), sending ? QString() : QStringLiteral("[目录]相册"));
        QVERIFY(views.empty());  // shown for the last time
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]相册 (3个文件)");
        QCOMPARE(cell(0, Log::kSize), "5.0M");
        QCOMPARE(cell(0, Log::kProgress), "100%");
        shoot(sending ? "folder_row_sent.png" : "folder_row_received.png");
        emit log->itemDoubleClicked(log->topLevelItem(0), 0);
        QCOMPARE(opened, std::vector<std::string>{root});
        log->selectAll();
        QCOMPARE(log->collectPaths(), (std::vector<std::pair<std::string, int>>{{root, 0}}));
    }

    // A folder with a failed file ends red with how many of its files came
    // and names the failed one in its tool tip, never at 100%.
    void aFolderWithAFailedFileSaysHowManyCameAndWhichFailed() {
        const std::string root = dir.filePath("mixdir").toStdString();
        TransferView& t = receiving(root + "/ok3.bin", "老王");
        t.folder = true;
        t.folderPath = root;
        t.folderName = "mixdir";
        t.size = 100000;
        log->addReceivingRow(t);
        t.filesDone = 4;
        t.filesTotal = 5;
        t.bytesDone = 400000;
        t.percent = 80.0;
        t.failedFiles = {{root + "/sub/bad.bin", "磁盘已满"}};
        t.message = "部分文件传送失败";
        end(t, TransferState::kFailed);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]mixdir (4/5个文件)");
        QCOMPARE(cell(0, Log::kProgress), "80.0%");
        QCOMPARE(cell(0, Log::kSpeed), "中断");
        QCOMPARE(cell(0, Log::kSize), "390.6K");
        QCOMPARE(log->cellStyle(0, Log::kName).colour, QColor(255, 0, 0));
        const QString tip = log->topLevelItem(0)->toolTip(Log::kProgress);
        QVERIFY2(tip.contains("4/5 个文件"), qPrintable(tip));
        QVERIFY2(tip.contains("sub/bad.bin: 磁盘已满"), qPrintable(tip));
        QVERIFY2(!tip.contains("正在传送"), qPrintable(tip));
        shoot("folder_row_failed.png");

        // Stopped by its sender: no total on this side, only what came.
        TransferView& stopped = receiving(root + "2/", "老王");
        stopped.folder = true;
        stopped.folderPath = root + "2";
        stopped.folderName = "mixdir2";
        log->addReceivingRow(stopped);
        stopped.filesDone = 3;
        stopped.percentKnown = false;
        end(stopped, TransferState::kFailed);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]mixdir2 (3个文件)");
        QCOMPARE(cell(0, Log::kProgress), "3个");
        QCOMPARE(cell(0, Log::kSpeed), "中断");
        // Failed receives are not given out as if they had arrived.
        log->selectAll();
        QVERIFY(log->collectPaths().empty());
    }

    // A nested folder name shows its last part; without a name on the wire,
    // the folder's own name on this machine.
    void folderNamesComeFromTheWireNameElseThePath() {
        TransferView& nested = receiving("/save/a/b/");
        nested.folder = true;
        nested.folderPath = "/save/a/b";
        nested.folderName = "a/b";
        log->addReceivingRow(nested);
        QCOMPARE(cell(0, Log::kName), "[目录]b");
        TransferView& unnamed = receiving("/save/c/");
        unnamed.folder = true;
        unnamed.folderPath = "/save/c";
        log->addReceivingRow(unnamed);
        QCOMPARE(cell(0, Log::kName), "[目录]c");
    }

    void folderRowSaysHowManyEntriesWereSkipped() {
        const std::string root = dir.filePath("data").toStdString();
        TransferView& t = receiving(root + "/");
        t.folder = true;
        t.folderPath = root;
        t.folderName = "data";
        log->addReceivingRow(t);
        QCOMPARE(cell(0, Log::kName), "[目录]data");
        t.skipped = {{"/data/pipe", "named pipe"}, {"/data/loop", "link to a folder already sent (a loop)"}};
        t.displayPath = root + "/a.txt";
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]data/a.txt (跳过2项)");
        t.filesDone = 3;
        end(t);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]data (3个文件) (跳过2项)");
    }

    // Files of a folder sent again replaced the user's: the old ones are in
    // the trash, and the row says how many.
    void folderRowSaysHowManyFilesWentToTheTrash() {
        const std::string root = dir.filePath("again").toStdString();
        TransferView& t = receiving(root + "/");
        t.folder = true;
        t.folderPath = root;
        t.folderName = "again";
        log->addReceivingRow(t);
        t.filesDone = 4;
        t.filesReplaced = 2;
        end(t);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]again (4个文件) (替换2个,旧文件在回收站)");
    }

    void openUsesThePathOfTheRowState() {
        const std::string sentFile = writeFile(dir, "sent.txt", 5);
        const std::string stored = writeFile(dir, "stored.txt", 5);
        refuse = true;
        send(sentFile, host("P", "10.0.0.4"));
        log->open(0);  // never started: nothing
        QVERIFY(opened.empty());
        refuse = false;
        send(sentFile, host("P", "10.0.0.4"));
        log->open(0);
        QCOMPARE(opened, std::vector<std::string>{sentFile});

        TransferView& in = receiving(dir.filePath("shown-name.txt").toStdString());
        log->addReceivingRow(in);
        in.storedAsPath = QString(dir.path() + "//stored.txt").toStdString();
        end(in);
        poll();
        opened.clear();
        log->open(0);  // the stored-as path, with its doubled separator undone
        QCOMPARE(opened, std::vector<std::string>{stored});

        // Gone from the disk since: nothing to show.
        opened.clear();
        QVERIFY(QFile::remove(QString::fromStdString(stored)));
        log->open(0);
        QVERIFY(opened.empty());
    }

    void twoReceivesEndingInOnePollNotifyTheOlder() {
        TransferView& older = receiving("/save/older.txt");
        TransferView& newer = receiving("/save/newer.txt");
        log->addReceivingRow(older);
        log->addReceivingRow(newer);
        end(older);
        end(newer);
        QCOMPARE(poll(), "older.txt");
        QVERIFY(poll().isEmpty());
        QCOMPARE(log->rowState(0), Log::kReceived);
        QCOMPARE(log->rowState(1), Log::kReceived);
    }

    // A receive whose first view is already its last still ends, and tells
    // of it, at the next poll.
    void aReceiveAddedEndedNotifiesAtTheNextPoll() {
        TransferView& quick = receiving("/save/quick.txt");
        end(quick);
        const SessionSnapshot first = snapshot();
        log->addReceivingRow(first.transfers.front());
        QCOMPARE(log->rowState(0), Log::kReceiving);
        QCOMPARE(poll(), "quick.txt");
        QCOMPARE(log->rowState(0), Log::kReceived);
    }

    void fontsFollowTheLengthOfTheText() {
        const HostView peer = host("四个字的", "10.0.0.6");
        const std::string f = writeFile(dir, "f.txt", 1048575);
        for (int i = 0; i < 100; ++i)
            send(f, peer);
        // Row numbers keep their size; their column widens to the widest.
        for (int row : {0, 9, 99})
            QCOMPARE(log->cellStyle(row, Log::kNumber).points, 11.0);
        QVERIFY(log->columnWidth(Log::kNumber) >=
                QFontMetrics(log->cellFont(0, Log::kNumber)).horizontalAdvance(QStringLiteral("100")));
        const qreal small = Log::smallPoints();
        QVERIFY(small >= 10.0 && small <= 11.0);
        QCOMPARE(log->cellStyle(0, Log::kSize).points, small);  // "1024.0K"
        QCOMPARE(log->cellStyle(0, Log::kPeer).points, 11.0);   // four characters
        QCOMPARE(log->cellFont(0, Log::kPeer).pointSizeF(), 11.0);
        QCOMPARE(log->cellStyle(0, Log::kName).points, 11.0);  // other columns keep the default

        // No name is drawn below the small font ("Alice" at 6 pt was barely
        // legible), nor below the desktop's own small size.
        struct Case {
            const char* name;
            const char* address;
            qreal points;
        } cases[] = {{"Alice", "10.1.0.0", 11.0},
                     {"五个字名字", "10.1.0.1", 11.0},
                     {"六个字的名字", "10.1.0.2", small},
                     {"abc", "10.1.0.3", 11.0}};
        for (const Case& c : cases) {
            send(f, host(c.name, c.address));
            QCOMPARE(log->cellStyle(0, Log::kPeer).points, c.points);
        }
        poll();
        QCOMPARE(log->cellStyle(0, Log::kDirection).colour, QColor(0, 255, 0));
        QCOMPARE(log->cellStyle(0, Log::kSpeed).points, 11.0);  // "0 B"
    }

    // Once ended, a row keeps showing, opening and giving out its last view,
    // which the session does not show again.
    void endedRowsKeepTheirLastView() {
        const std::string stored = writeFile(dir, "kept.txt", 3);
        TransferView& good = receiving(dir.filePath("kept.txt").toStdString());
        TransferView& bad = receiving("/save/failed.txt");
        log->addReceivingRow(good);
        log->addReceivingRow(bad);  // row 0 bad, row 1 good
        good.storedAsPath = stored;
        good.percent = 100.0;
        bad.state = TransferState::kFailed;
        poll();
        QCOMPARE(log->rowState(1), Log::kReceiving);  // still running
        end(good);
        end(bad, TransferState::kFailed);
        poll();
        QVERIFY(views.empty());
        QCOMPARE(log->rowState(1), Log::kReceived);
        poll();
        QCOMPARE(cell(1, Log::kName), "kept.txt");
        QCOMPARE(cell(1, Log::kProgress), "100%");
        QCOMPARE(cell(0, Log::kSpeed), "中断");
        QCOMPARE(log->cellStyle(0, Log::kName).colour, QColor(255, 0, 0));
        QCOMPARE(log->cellStyle(1, Log::kName).colour, QColor(0, 0, 0));
        QCOMPARE(log->cellStyle(1, Log::kDirection).colour, QColor(0, 0, 255));
        log->open(1);
        QCOMPARE(opened, std::vector<std::string>{stored});
        log->selectAll();
        const auto paths = log->collectPaths();
        QCOMPARE(paths, (std::vector<std::pair<std::string, int>>{{stored, 1}}));
    }

    void collectPathsTakesRowsThatNameALocalItem() {
        const HostView peer = host("C", "10.0.0.8");
        const std::string refused = writeFile(dir, "refused.txt", 1);
        const std::string started = writeFile(dir, "started.txt", 1);
        send(started, peer);
        refuse = true;
        send(refused, peer);  // row 0 never started, row 1 sending
        TransferView& good = receiving("/save/good.txt");
        TransferView& bad = receiving("/save/bad.txt");
        log->addReceivingRow(good);
        log->addReceivingRow(bad);
        good.finishedAsPath = "/save/good(1).txt";  // where it was stored, not the name it came with
        end(good);
        end(bad, TransferState::kFailed);
        poll();
        log->addReceivingRow(receiving("/save/running.txt"));
        // rows: 0 running, 1 bad, 2 good, 3 never started, 4 sending
        log->selectAll();
        const auto paths = log->collectPaths();
        std::vector<std::pair<std::string, int>> expected{{"/save/good(1).txt", 2}, {refused, 3}, {started, 4}};
        QCOMPARE(paths, expected);
        log->clearSelection();
        log->topLevelItem(0)->setSelected(true);
        QVERIFY(log->collectPaths().empty());
    }

    void rowsAreDrawnWithTheirStyle() {
        // The delegate really applies the styles: a cell of a failed row is
        // painted red.
        TransferView& t = receiving("/save/red.txt");
        log->addReceivingRow(t);
        t.state = TransferState::kFailed;
        t.percent = 42.0;
        poll();
        log->resize(600, 200);
        log->show();
        QVERIFY(QTest::qWaitForWindowExposed(log.get()));
        const QRect progressCell = log->visualItemRect(log->topLevelItem(0))
                                       .intersected(QRect(log->header()->sectionViewportPosition(Log::kProgress), 0,
                                                          log->header()->sectionSize(Log::kProgress), 10000));
        const QImage shot = log->viewport()->grab(progressCell).toImage();
        bool red = false;
        for (int y = 0; y < shot.height() && !red; ++y) {
            for (int x = 0; x < shot.width() && !red; ++x) {
                const QColor c = shot.pixelColor(x, y);
                red = c.red() > 180 && c.green() < 90 && c.blue() < 90;
            }
        }
        QVERIFY(red);
    }
};

// The log is a widget, so the test needs the full QApplication that this macro sets up.
QTEST_MAIN(TransferLogTest)
#include "transfer_log_test.moc"

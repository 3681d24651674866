// The transfer log: queued sends started by the poll, receiving rows, the
// texts of the cells, their colours and fonts, Open and Collect paths.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QScrollBar>

#include "transfer/TaskTable.h"
#include "ui/YFileLogListView.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;
using Log = YFileLogListView;

class TransferLogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HostsFixture> hosts;
    std::unique_ptr<FakeSender> sender;
    std::unique_ptr<Log> log;
    std::vector<std::string> opened;
    std::vector<std::unique_ptr<TransferTask>> incoming;
    QTemporaryDir dir;

    TransferTask* receiving(const std::string& displayPath, const std::string& address) {
        auto task = std::make_unique<TransferTask>();
        task->direction.store(Direction::kReceiving);
        task->displayPath.set(displayPath);
        task->peerAddress.set(address);
        task->size.store(2048);
        incoming.push_back(std::move(task));
        return incoming.back().get();
    }
    void shoot(const QString& name) {
        log->resize(537, 120);
        log->show();
        QVERIFY(QTest::qWaitForWindowExposed(log.get()));
        QVERIFY(log->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/") + name));
    }
    QString cell(int row, int column) { return log->topLevelItem(row)->text(column); }
    int poll() {
        QString note;
        log->poll(note);
        return 0;
    }

private slots:
    void init() {
        hosts = std::make_unique<HostsFixture>();
        sender = std::make_unique<FakeSender>();
        log = std::make_unique<Log>();
        opened.clear();
        incoming.clear();
        log->initialise(hosts->table, sender->function(), [] { return 8683; },
                        [this](const std::string& p) { opened.push_back(p); });
    }
    void cleanup() {
        log.reset();
        sender.reset();
        hosts.reset();
    }

    void queuedSendsStartOnTheNextPoll() {
        HostItem* lin = hosts->add(makeHost("M_LIN", "小林", "10.0.0.7"));
        const std::string a = writeFile(dir, "a.txt", 1536);
        const std::string b = writeFile(dir, "b.bin", 100);
        log->queueSend(a, lin);
        log->queueSend(b, lin);

        QCOMPARE(log->topLevelItemCount(), 2);
        QCOMPARE(cell(0, Log::kNumber), "1");
        QCOMPARE(cell(1, Log::kNumber), "2");
        QCOMPARE(cell(0, Log::kDirection), "等");
        QCOMPARE(cell(1, Log::kDirection), "等");
        QCOMPARE(cell(0, Log::kName), QString::fromStdString(b));  // the second queued on top
        QCOMPARE(cell(0, Log::kPeer), "小林");
        QCOMPARE(cell(1, Log::kSize), "1.5K");
        QVERIFY(sender->calls.empty());

        QString note;
        QCOMPARE(log->poll(note), 2);
        QVERIFY(note.isEmpty());
        QCOMPARE(sender->calls.size(), size_t(2));
        QCOMPARE(sender->calls[0].path, b);  // from the top
        QCOMPARE(sender->calls[0].address, "10.0.0.7");
        QCOMPARE(sender->calls[0].name, "小林");
        QCOMPARE(sender->calls[0].port, 8683);
        QCOMPARE(cell(0, Log::kDirection), "发");
        QCOMPARE(cell(0, Log::kName), "b.bin");
        QCOMPARE(cell(1, Log::kName), "a.txt");
        QCOMPARE(cell(1, Log::kPeer), "小林");
        QCOMPARE(cell(1, Log::kSize), "1.5K");
        QCOMPARE(cell(1, Log::kProgress), "0.0%");
        QCOMPARE(log->rowState(0), Log::kSending);

        // Later polls start nothing again; a finished task ends the row.
        sender->tasks[1]->percent.store(100.0);
        sender->tasks[1]->finished.store(1);
        log->poll(note);
        QCOMPARE(sender->calls.size(), size_t(2));
        QCOMPARE(log->rowState(1), Log::kSent);
        QCOMPARE(cell(1, Log::kProgress), "100%");
        QVERIFY(note.isEmpty());  // only receives notify
    }

    void aSendThatCannotStartIsNotPolledAsStarted() {
        sender->refuse = true;
        const std::string a = writeFile(dir, "refused.txt", 10);
        log->queueSend(a, hosts->add(makeHost("M_X", "X", "10.0.0.9")));
        poll();
        QCOMPARE(log->rowState(0), Log::kNotStarted);
        QCOMPARE(log->rowTask(0), nullptr);
        QCOMPARE(cell(0, Log::kSpeed), "中断");
        QCOMPARE(log->cellStyle(0, Log::kName).colour, QColor(255, 0, 0));
        poll();
        QCOMPARE(sender->calls.size(), size_t(1));
        log->open(0);  // no task, nothing to show
        QVERIFY(opened.empty());
    }

    void progressAndSpeedTexts_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<int>("errorLevel");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("rate");
        QTest::newRow("just below 100") << 99.96 << 1536u << 0 << "100.0%" << "1.5K";
        QTest::newRow("exactly 100") << 100.0 << 0u << 0 << "100%" << "0 B";
        QTest::newRow("above 100") << 100.4 << 0u << 0 << "100%" << "0 B";
        QTest::newRow("half") << 50.04 << 1048576u << 0 << "50.0%" << "1.0M";
        QTest::newRow("failed") << 12.0 << 1536u << 1 << "12.0%" << "中断";
        QTest::newRow("cancelled shows the speed") << 12.0 << 1536u << 2 << "12.0%" << "1.5K";
    }
    void progressAndSpeedTexts() {
        QFETCH(double, percent);
        QFETCH(uint, speed);
        QFETCH(int, errorLevel);
        QFETCH(QString, progress);
        QFETCH(QString, rate);
        TransferTask* task = receiving("/save/x.bin", "10.0.0.2");
        log->addReceivingRow(task);
        task->percent.store(percent);
        task->speed.store(speed);
        task->errorLevel.store(static_cast<ErrorLevel>(errorLevel));  // the table holds wire values
        poll();
        QCOMPARE(cell(0, Log::kProgress), progress);
        QCOMPARE(cell(0, Log::kSpeed), rate);
        const QColor expected = errorLevel ? QColor(255, 0, 0) : QColor(Qt::black);
        QCOMPARE(log->cellStyle(0, Log::kName).colour, expected);
        QCOMPARE(log->cellStyle(0, Log::kProgress).colour, expected);
    }

    void receivingRowsShowTheirTask() {
        hosts->add(makeHost("M_WANG", "老王", "10.0.0.3"));
        log->addReceivingRow(receiving("/save/2024/报告.doc", "10.0.0.3"));
        QCOMPARE(cell(0, Log::kNumber), "1");
        QCOMPARE(cell(0, Log::kDirection), "收");
        QCOMPARE(cell(0, Log::kName), "报告.doc");
        QCOMPARE(cell(0, Log::kPeer), "老王");
        QCOMPARE(cell(0, Log::kSize), "2.0K");
        QCOMPARE(log->cellStyle(0, Log::kDirection).colour, QColor(0, 0, 255));

        // A peer the host table does not know: the name the task carries,
        // else its address.
        TransferTask* unknown = receiving("/save/c.txt", "10.9.9.9");
        log->addReceivingRow(unknown);
        QCOMPARE(cell(0, Log::kPeer), "10.9.9.9");
        QCOMPARE(cell(1, Log::kNumber), "2");
        // The own machine's address finds the own item.
        log->addReceivingRow(receiving("/save/d.txt", "127.0.0.1"));
        QCOMPARE(cell(0, Log::kPeer), "本机");
    }

    // Enough rows for a vertical scroll bar: every column, the rate last,
    // still fits the view, with no horizontal scroll bar.
    void columnsFitBesideTheVerticalScrollBar() {
        log->resize(537, 351);
        log->show();
        QVERIFY(QTest::qWaitForWindowExposed(log.get()));
        for (int i = 0; i < 30; ++i)
            log->addReceivingRow(receiving("/tmp/f" + std::to_string(i), "10.0.0.3"));
        QCoreApplication::processEvents();
        QTRY_VERIFY(log->verticalScrollBar()->isVisible());
        QHeaderView* h = log->header();
        QVERIFY(h->sectionViewportPosition(Log::kSpeed) + h->sectionSize(Log::kSpeed) <= log->viewport()->width());
        QVERIFY(!log->horizontalScrollBar()->isVisible());
    }

    // A folder row, sent or received, names the folder with the file in
    // progress, then the number of files and their total size; Open and the
    // collected paths give the folder, also once a received row's record is
    // gone.
    void folderRowsShowTheFolderAndGiveItOut_data() {
        QTest::addColumn<bool>("sending");
        QTest::newRow("sending") << true;
        QTest::newRow("receiving") << false;
    }
    void folderRowsShowTheFolderAndGiveItOut() {
        QFETCH(bool, sending);
        const std::string root = dir.filePath("相册").toStdString();
        QVERIFY(QDir().mkpath(QString::fromStdString(root + "/2024")));
        std::vector<TransferTask*> released;
        log->setReleaseReceived([&](TransferTask& t) { released.push_back(&t); });
        FolderRecord record;
        record.isFolder = 1;
        record.localPath = root + "/";
        record.folderName = "相册\\";
        TransferTask* task = nullptr;
        if (sending) {
            log->queueSend(root, hosts->add(makeHost("M_S", "S", "10.0.0.3")));
            poll();
            task = sender->tasks.back().get();
        } else {
            task = receiving(root + "/", "10.0.0.3");
            log->addReceivingRow(task);
        }
        task->folderRecord.set(record);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]相册");  // no file begun yet
        task->displayPath.set(root + "/2024/a.jpg");
        task->size.store(3072);
        poll();
        QCOMPARE(cell(0, Log::kName), "[目录]相册/2024/a.jpg");
        shoot(sending ? "folder_row_sending.png" : "folder_row_receiving.png");
        QCOMPARE(cell(0, Log::kSize), "3.0K");
        log->open(0);
        QCOMPARE(opened, sending ? std::vector<std::string>{root} : std::vector<std::string>{});
        opened.clear();

        task->filesDone.store(3);
        task->bytesDone.store(5 * 1024 * 1024);
        task->percent.store(100.0);
        task->finished.store(1);
        QString note;
        log->poll(note);
        QCOMPARE(note, sending ? QString() : QStringLiteral("[目录]相册"));
        QCOMPARE(released.size(), sending ? size_t(0) : size_t(1));
        if (!sending)
            task->clear();  // a released record serves the next transfer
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

    void folderRowSaysHowManyEntriesWereSkipped() {
        const std::string root = dir.filePath("data").toStdString();
        TransferTask* task = receiving(root + "/", "10.0.0.3");
        FolderRecord record;
        record.isFolder = 1;
        record.localPath = root + "/";
        record.folderName = "data\\";
        task->folderRecord.set(record);
        log->addReceivingRow(task);
        QCOMPARE(cell(0, Log::kName), "[目录]data");
        task->skipped.set({{"/data/pipe", "named pipe"}, {"/data/loop", "link to a folder already sent (a loop)"}});
        task->displayPath.set(root + "/a.txt");
        QString note;
        log->poll(note);
        QCOMPARE(cell(0, Log::kName), "[目录]data/a.txt (跳过2项)");
        task->filesDone.store(3);
        task->finished.store(1);
        log->poll(note);
        QCOMPARE(cell(0, Log::kName), "[目录]data (3个文件) (跳过2项)");
    }

    void openUsesThePathOfTheRowState() {
        const std::string sent = writeFile(dir, "sent.txt", 5);
        const std::string stored = writeFile(dir, "stored.txt", 5);
        HostItem* peer = hosts->add(makeHost("M_P", "P", "10.0.0.4"));
        log->queueSend(sent, peer);
        log->open(0);  // queued: nothing
        QVERIFY(opened.empty());
        poll();
        log->open(0);
        QCOMPARE(opened, std::vector<std::string>{sent});

        TransferTask* in = receiving(dir.filePath("shown-name.txt").toStdString(), "10.0.0.4");
        log->addReceivingRow(in);
        in->storedAsPath.set(QString(dir.path() + "//stored.txt").toStdString());
        in->finished.store(1);
        poll();
        opened.clear();
        log->open(0);  // the stored-as path, with its doubled separator undone
        QCOMPARE(opened, std::vector<std::string>{stored});

        opened.clear();
        in->storedAsPath.set(dir.filePath("gone.txt").toStdString());
        log->open(0);
        QVERIFY(opened.empty());
    }

    void twoReceivesEndingInOnePollNotifyTheOlder() {
        TransferTask* older = receiving("/save/older.txt", "10.0.0.5");
        TransferTask* newer = receiving("/save/newer.txt", "10.0.0.5");
        log->addReceivingRow(older);
        log->addReceivingRow(newer);
        older->finished.store(1);
        newer->finished.store(1);
        QString note;
        log->poll(note);
        QCOMPARE(note, "older.txt");
        log->poll(note);
        QVERIFY(note.isEmpty());
        QCOMPARE(log->rowState(0), Log::kReceived);
        QCOMPARE(log->rowState(1), Log::kReceived);
    }

    void fontsFollowTheLengthOfTheText() {
        HostItem* peer = hosts->add(makeHost("M_F", "四个字的", "10.0.0.6"));
        const std::string f = writeFile(dir, "f.txt", 1048575);
        for (int i = 0; i < 100; ++i)
            log->queueSend(f, peer);
        QCOMPARE(log->cellStyle(0, Log::kNumber).points, 11.0);   // "1"
        QCOMPARE(log->cellStyle(9, Log::kNumber).points, 8.0);    // "10"
        QCOMPARE(log->cellStyle(99, Log::kNumber).points, 6.0);   // "100"
        QCOMPARE(log->cellStyle(0, Log::kSize).points, 10.0);     // "1024.0K"
        QCOMPARE(log->cellStyle(0, Log::kPeer).points, 8.0);      // four characters
        QCOMPARE(log->cellFont(0, Log::kPeer).pointSizeF(), 8.0);
        QCOMPARE(log->cellStyle(0, Log::kName).points, 11.0);     // other columns keep the default
        QCOMPARE(log->cellStyle(0, Log::kDirection).colour, QColor(111, 118, 92));

        struct Case {
            const char* name;
            const char* address;
            qreal points;
        } cases[] = {{"五个字名字", "10.1.0.1", 6.0}, {"六个字的名字", "10.1.0.2", 10.0}, {"abc", "10.1.0.3", 11.0}};
        for (const Case& c : cases) {
            HostItem* h = hosts->add(makeHost(std::string("M_") + c.name, c.name, c.address));
            log->queueSend(f, h);
            QCOMPARE(log->cellStyle(0, Log::kPeer).points, c.points);
        }
        poll();
        QCOMPARE(log->cellStyle(0, Log::kDirection).colour, QColor(0, 255, 0));
        QCOMPARE(log->cellStyle(0, Log::kSpeed).points, 11.0);  // "0 B"
    }

    // Once ended, a received row hands its record back and keeps showing,
    // opening and giving out what it showed, whatever becomes of the record.
    void endedReceivedRowsHandBackTheirRecord() {
        std::vector<TransferTask*> released;
        log->setReleaseReceived([&](TransferTask& t) { released.push_back(&t); });
        const std::string stored = writeFile(dir, "kept.txt", 3);
        TransferTask* good = receiving(dir.filePath("kept.txt").toStdString(), "10.0.0.5");
        TransferTask* bad = receiving("/save/failed.txt", "10.0.0.5");
        log->addReceivingRow(good);
        log->addReceivingRow(bad);  // row 0 bad, row 1 good
        good->storedAsPath.set(stored);
        good->percent.store(100.0);
        bad->errorLevel.store(ErrorLevel::kFailed);
        poll();
        QVERIFY(released.empty());  // still running
        good->finished.store(1);
        bad->finished.store(1);
        poll();
        QCOMPARE(released, (std::vector<TransferTask*>{bad, good}));
        QCOMPARE(log->rowTask(0), nullptr);
        QCOMPARE(log->rowState(1), Log::kReceived);
        good->clear();  // taken by another transfer
        bad->clear();
        poll();
        QCOMPARE(released.size(), size_t(2));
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
        HostItem* peer = hosts->add(makeHost("M_C", "C", "10.0.0.8"));
        const std::string queued = writeFile(dir, "queued.txt", 1);
        const std::string started = writeFile(dir, "started.txt", 1);
        log->queueSend(started, peer);
        poll();
        log->queueSend(queued, peer);  // row 0 queued, row 1 sending
        TransferTask* good = receiving("/save/good.txt", "10.0.0.8");
        TransferTask* bad = receiving("/save/bad.txt", "10.0.0.8");
        TransferTask* running = receiving("/save/running.txt", "10.0.0.8");
        log->addReceivingRow(good);
        log->addReceivingRow(bad);
        good->finished.store(1);
        bad->finished.store(1);
        bad->errorLevel.store(ErrorLevel::kFailed);
        QString note;
        log->poll(note);  // also starts the queued row
        log->addReceivingRow(running);
        // rows: 0 running, 1 bad, 2 good, 3 queued->sending, 4 sending
        log->selectAll();
        const auto paths = log->collectPaths();
        std::vector<std::pair<std::string, int>> expected{
            {"/save/good.txt", 2}, {queued, 3}, {started, 4}};
        QCOMPARE(paths, expected);
        log->clearSelection();
        log->topLevelItem(0)->setSelected(true);
        QVERIFY(log->collectPaths().empty());
    }

    void rowsAreDrawnWithTheirStyle() {
        // The delegate really applies the styles: a cell of a failed row is
        // painted red.
        TransferTask* task = receiving("/save/red.txt", "10.0.0.2");
        log->addReceivingRow(task);
        task->errorLevel.store(ErrorLevel::kFailed);
        task->percent.store(42.0);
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

QTEST_MAIN(TransferLogTest)
#include "transfer_log_test.moc"

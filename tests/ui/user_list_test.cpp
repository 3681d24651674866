// The list of people online: rows from the session's hosts, names, images,
// check mode and the drop side.
#include <QTemporaryDir>
#include <QTest>

#include "ui/YFileLogListView.h"
#include "ui/YUserListView.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;

class UserListTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HostsFixture> hosts;
    std::unique_ptr<FakeSender> sender;
    TaskTable tasks;
    PendingRows incoming;
    std::shared_ptr<Session> session;
    std::unique_ptr<YFileLogListView> log;
    std::unique_ptr<YUserListView> list;
    int generation = 0;

    void refresh() { list->refresh(session->poll().hosts, ++generation); }
    QStringList names() {
        QStringList n;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            n << list->topLevelItem(i)->text(0);
        return n;
    }
    int rowOf(const std::string& key) {
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->rowKey(i) == key)
                return i;
        }
        return -1;
    }

private slots:
    void init() {
        hosts = std::make_unique<HostsFixture>("我的电脑");
        sender = std::make_unique<FakeSender>();
        log = std::make_unique<YFileLogListView>();
        session = scriptedSession(*hosts, tasks, incoming, sender.get());
        log->initialise([this](const std::string& path, const HostView& peer) {
            return session->sendOne({peer.address, peer.name, 8683}, path);
        },
                        {});
        list = std::make_unique<YUserListView>();
        list->initialise(log.get(), [this](const std::string& key) { return session->host(key); });
        list->resize(200, 300);
    }
    void cleanup() {
        list.reset();
        log.reset();
        session.reset();
        hosts.reset();
    }

    void hostsComeInAtTheTopInWalkOrder() {
        refresh();
        QCOMPARE(names(), QStringList{"我的电脑"});
        QVERIFY(list->isHeaderHidden());
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        hosts->add(makeHost("M_B", "小白", "10.0.0.2"));
        hosts->add(makeHost("M_C", "陈晨", "10.0.0.3"));
        hosts->add(makeHost("M_D", "离线的", "10.0.0.4", 0));
        refresh();
        // The walk goes in key order (M_A, M_B, M_C, M_OWN): each new host is
        // put on top, so the last one met comes first; offline hosts are left out.
        QCOMPARE(names(), (QStringList{"陈晨", "小白", "阿明", "我的电脑"}));
        QCOMPARE(list->rowImage(rowOf("M_OWN")), 1);
        QCOMPARE(list->rowImage(rowOf("M_A")), 0);
        QCOMPARE(list->topLevelItem(0)->icon(0).isNull(), false);
    }

    void bothIdentityKeysOfOneMachineAreTwoRows() {
        hosts->add(makeHost("M_SAME", "甲", "10.0.0.1"));
        hosts->add(makeHost("M_SAME", "乙", "10.0.0.2", 1, "E_X"));
        refresh();
        QVERIFY(rowOf("M_SAME") >= 0);
        QVERIFY(rowOf("M_SAME__E_X") >= 0);
        QCOMPARE(list->topLevelItemCount(), 3);
    }

    void renamesMovesAndDeparturesShowAtTheNextRefresh() {
        HostItem* a = hosts->add(makeHost("M_A", "旧名字", "10.0.0.1"));
        HostItem* b = hosts->add(makeHost("M_B", "留下", "10.0.0.2"));
        HostItem* c = hosts->add(makeHost("M_C", "下线", "10.0.0.3"));
        refresh();
        list->enterCheckMode();
        list->setTicked(rowOf("M_B"), true);

        QCOMPARE(list->rowAddress(rowOf("M_A")), "10.0.0.1");
        {
            auto guard = hosts->table.lock();
            a->cHostName = "新名字";
            a->cHostIp = "10.0.0.9";
            c->bOnlineFlag = 0;
        }
        hosts->table.remove(hosts->table.findByKey("M_OWN"));
        refresh();
        QCOMPARE(names(), (QStringList{"留下", "新名字"}));
        QCOMPARE(list->rowAddress(rowOf("M_A")), "10.0.0.9");
        QVERIFY(list->isTicked(rowOf("M_B")));
        QVERIFY(!list->isTicked(rowOf("M_A")));

        // A name that differs only by blanks at its ends is written again at
        // every refresh, and looks the same.
        {
            auto guard = hosts->table.lock();
            b->cHostName = "留下  ";
        }
        refresh();
        refresh();
        QCOMPARE(list->topLevelItem(rowOf("M_B"))->text(0).trimmed(), "留下");
        QCOMPARE(list->topLevelItemCount(), 2);
    }

    void longNamesAreCut() {
        hosts->add(makeHost("M_L", "abcdefghijklmnopqrstuvwxy", "10.0.0.1"));
        hosts->add(makeHost("M_E", "", "10.0.0.2"));
        refresh();
        QCOMPARE(list->topLevelItem(rowOf("M_L"))->text(0), "abcdefghijklmnopqrs");
        QCOMPARE(list->topLevelItem(rowOf("M_E"))->text(0), "");
    }

    void clickTogglesOnlyInCheckMode() {
        hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        refresh();
        list->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        const int row = rowOf("M_A");
        const QPoint onText = list->visualItemRect(list->topLevelItem(row)).center() + QPoint(30, 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(list->topLevelItem(row)->isSelected());
        QVERIFY(!list->isTicked(row));
        QVERIFY(list->topLevelItem(row)->data(0, Qt::CheckStateRole).isNull());

        list->enterCheckMode();
        QCOMPARE(list->palette().color(QPalette::Base), QColor(255, 255, 255));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(list->isTicked(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(!list->isTicked(row));
        // A click on the box itself toggles it once, not twice.
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 10, rect.center().y()));
        QVERIFY(list->isTicked(row));

        list->leaveCheckMode();
        QCOMPARE(list->palette().color(QPalette::Base), QColor(236, 233, 216));
        QVERIFY(!list->isTicked(row));
        list->enterCheckMode();
        QVERIFY(!list->isTicked(row));  // a new selection starts with no one ticked
    }

    void dropQueuesTheFoldersAndReadableFiles() {
        HostItem* a = hosts->add(makeHost("M_A", "阿明", "10.0.0.1"));
        refresh();
        list->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        QTemporaryDir dir;
        const std::string file = writeFile(dir, "drop.txt", 10);
        const QPoint onRow = list->visualItemRect(list->topLevelItem(rowOf("M_A"))).center();
        QVERIFY(list->dragOver(onRow));
        QCOMPARE(list->currentItem(), list->topLevelItem(rowOf("M_A")));

        const QString paths = QString::fromStdString(file) + "|" + dir.path() + "|" + dir.filePath("missing") + "|";
        list->drop(paths, onRow);
        QCOMPARE(log->topLevelItemCount(), 2);
        QCOMPARE(log->topLevelItem(0)->text(YFileLogListView::kName), dir.path());
        QCOMPARE(log->topLevelItem(1)->text(YFileLogListView::kName), QString::fromStdString(file));
        QCOMPARE(log->topLevelItem(1)->text(YFileLogListView::kPeer), "阿明");
        QString note;
        log->poll(session->poll(), note);
        QCOMPARE(sender->calls.size(), size_t(2));
        QCOMPARE(sender->calls[0].address, a->cHostIp);
        // Started from the top, as the rows are.
        QCOMPARE(sender->calls[0].path, dir.path().toStdString());
        QCOMPARE(sender->calls[1].path, file);

        const QPoint below(10, list->viewport()->height() - 2);
        QVERIFY(!list->dragOver(below));
        MessageBoxWatcher boxes;
        list->drop(QString::fromStdString(file), below);
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, "");
        QCOMPARE(log->topLevelItemCount(), 2);  // nothing more
    }
};

QTEST_MAIN(UserListTest)
#include "user_list_test.moc"

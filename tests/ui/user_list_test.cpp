// The list of people online: rows from the session's hosts, names, images,
// check mode and the drop side.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "ui/transfer_log.h"
#include "ui/user_list.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;

// Qt Test runs `init` and `cleanup` around each test, so no rows or hosts carry over. A test
// changes the hosts of the fake session and calls `refresh` to bring them into the list; until
// then the rows keep their old state.
class UserListTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeSession> session;
    std::unique_ptr<TransferLog> log;
    std::unique_ptr<UserList> list;
    // Goes up by one at each refresh, so the list never gets the same number twice, even when the
    // hosts have not changed.
    int generation = 0;

    void refresh() { list->refresh(session->poll({}).hosts, ++generation); }
    QStringList names() {
        QStringList n;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            n << list->topLevelItem(i)->text(0);
        return n;
    }
    // Rows shift as hosts come and go, so tests look a row up by its key again after a refresh. -1
    // means the host has no row.
    int rowOf(const std::string& key) {
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->rowKey(i) == key)
                return i;
        }
        return -1;
    }

private slots:
    void init() {
        session = std::make_unique<FakeSession>(nullptr, "我的电脑");
        log = std::make_unique<TransferLog>();
        log->initialise({});
        list = std::make_unique<UserList>();
        // The list gets plain pointers to the log and the session, so both must exist before this
        // call.
        list->initialise(log.get(), session.get());
        list->resize(200, 300);
    }
    // The reverse of the order in `init`: the list goes before the log and session it was given
    // pointers to.
    void cleanup() {
        list.reset();
        log.reset();
        session.reset();
    }

    void hostsComeInAtTheTopInWalkOrder() {
        refresh();
        QCOMPARE(names(), QStringList{"我的电脑"});
        QVERIFY(list->isHeaderHidden());
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        session->putHost(peerHost("M_B", "小白", "10.0.0.2"));
        session->putHost(peerHost("M_C", "陈晨", "10.0.0.3"));
        session->putHost(HostView{"M_D", "离线的", "10.0.0.4", false, false, {}});
        refresh();
        // The walk goes in key order (M_A, M_B, M_C, M_OWN): each new host is
        // put on top, so the last one met comes first; offline hosts are left out.
        QCOMPARE(names(), (QStringList{"陈晨", "小白", "阿明", "我的电脑"}));
        // The own machine has image 1, another host image 0.
        QCOMPARE(list->rowImage(rowOf("M_OWN")), 1);
        QCOMPARE(list->rowImage(rowOf("M_A")), 0);
        QCOMPARE(list->topLevelItem(0)->icon(0).isNull(), false);
    }

    void bothIdentityKeysOfOneMachineAreTwoRows() {
        session->putHost(peerHost("M_SAME", "甲", "10.0.0.1"));
        session->putHost(peerHost("M_SAME__E_X", "乙", "10.0.0.2"));
        refresh();
        QVERIFY(rowOf("M_SAME") >= 0);
        QVERIFY(rowOf("M_SAME__E_X") >= 0);
        // Two peers and the own machine. A key that merely begins with another host's key must not
        // be merged with it.
        QCOMPARE(list->topLevelItemCount(), 3);
    }

    void renamesMovesAndDeparturesShowAtTheNextRefresh() {
        session->putHost(peerHost("M_A", "旧名字", "10.0.0.1"));
        session->putHost(peerHost("M_B", "留下", "10.0.0.2"));
        session->putHost(peerHost("M_C", "下线", "10.0.0.3"));
        refresh();
        // The tick is set before the hosts change, to show below that a refresh updates rows and
        // keeps their ticks.
        list->enterCheckMode();
        list->setTicked(rowOf("M_B"), true);

        QCOMPARE(list->rowAddress(rowOf("M_A")), "10.0.0.1");
        session->putHost(peerHost("M_A", "新名字", "10.0.0.9"));
        // Two ways to leave: M_C is still in the session but offline, M_OWN is gone from it. Both
        // lose their row.
        session->putHost(HostView{"M_C", "下线", "10.0.0.3", false, false, {}});
        session->removeHost("M_OWN");
        refresh();
        // M_A was met first and so lies lowest. Its new name and address are written into the old
        // row; put in anew, it would stand above M_B.
        QCOMPARE(names(), (QStringList{"留下", "新名字"}));
        QCOMPARE(list->rowAddress(rowOf("M_A")), "10.0.0.9");
        QVERIFY(list->isTicked(rowOf("M_B")));
        QVERIFY(!list->isTicked(rowOf("M_A")));

        // A name that differs only by blanks at its ends is written again at
        // every refresh, and looks the same.
        session->putHost(peerHost("M_B", "留下  ", "10.0.0.2"));
        refresh();
        refresh();
        QCOMPARE(list->topLevelItem(rowOf("M_B"))->text(0).trimmed(), "留下");
        QCOMPARE(list->topLevelItemCount(), 2);
    }

    void longNamesAreCut() {
        session->putHost(peerHost("M_L", "abcdefghijklmnopqrstuvwxy", "10.0.0.1"));
        session->putHost(peerHost("M_E", "", "10.0.0.2"));
        refresh();
        // 25 letters go in and the first 19, a to s, are shown.
        QCOMPARE(list->topLevelItem(rowOf("M_L"))->text(0), "abcdefghijklmnopqrs");
        // A host with an empty name still gets a row, with empty text.
        QCOMPARE(list->topLevelItem(rowOf("M_E"))->text(0), "");
    }

    void clickTogglesOnlyInCheckMode() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        refresh();
        list->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        const int row = rowOf("M_A");
        // Right of the row's centre, well away from the check box at the left edge, so that this
        // tests a click on the row itself.
        const QPoint onText = list->visualItemRect(list->topLevelItem(row)).center() + QPoint(30, 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(list->topLevelItem(row)->isSelected());
        QVERIFY(!list->isTicked(row));
        // No check state at all, rather than an unchecked one: with an unchecked state Qt would
        // draw a box.
        QVERIFY(list->topLevelItem(row)->data(0, Qt::CheckStateRole).isNull());

        list->enterCheckMode();
        // The background tells the modes apart: white while ticking, 236, 233, 216 otherwise.
        QCOMPARE(list->palette().color(QPalette::Base), QColor(255, 255, 255));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(list->isTicked(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onText);
        QVERIFY(!list->isTicked(row));
        // A click on the box itself toggles it once, not twice.
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        // Ten pixels from the left edge lies on the box. Both Qt's own handling of the box and the
        // list's row click could act here, and two toggles would leave the row unticked.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 10, rect.center().y()));
        QVERIFY(list->isTicked(row));

        list->leaveCheckMode();
        QCOMPARE(list->palette().color(QPalette::Base), QColor(236, 233, 216));
        // Leaving check mode drops the ticks, although the row was ticked just before.
        QVERIFY(!list->isTicked(row));
        list->enterCheckMode();
        QVERIFY(!list->isTicked(row));  // a new selection starts with no one ticked
    }

    void dropSendsTheFoldersAndReadableFiles() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        refresh();
        list->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        QTemporaryDir dir;
        const std::string file = writeFile(dir, "drop.txt", 10);
        const QPoint onRow = list->visualItemRect(list->topLevelItem(rowOf("M_A"))).center();
        QVERIFY(list->dragOver(onRow));
        // Dragging over a row makes it the current one, which shows the user who will receive the
        // drop.
        QCOMPARE(list->currentItem(), list->topLevelItem(rowOf("M_A")));

        // Paths are joined by bars, with one at the end too. Of the four pieces, the file and the
        // folder are sent; the missing path and the empty piece after the last bar give no row.
        const QString paths = QString::fromStdString(file) + "|" + dir.path() + "|" + dir.filePath("missing") + "|";
        list->drop(paths, onRow);
        QCOMPARE(log->topLevelItemCount(), 2);
        // Sent at once in the order dropped, each on top of the last.
        QCOMPARE(session->calls.size(), size_t(2));
        QCOMPARE(session->calls[0].hostKey, "M_A");
        QCOMPARE(session->calls[0].path, file);
        QCOMPARE(session->calls[1].path, dir.path().toStdString());
        QCOMPARE(log->rowState(0), TransferLog::kSending);
        QCOMPARE(log->topLevelItem(0)->text(TransferLog::kName), QDir(dir.path()).dirName());
        QCOMPARE(log->topLevelItem(1)->text(TransferLog::kName), "drop.txt");
        QCOMPARE(log->topLevelItem(1)->text(TransferLog::kPeer), "阿明");

        // Two pixels above the bottom edge: two rows do not fill a list 300 pixels high, so no
        // host is under this point.
        const QPoint below(10, list->viewport()->height() - 2);
        QVERIFY(!list->dragOver(below));
        // Must exist before the drop, which opens a message box when there is no host under the
        // point and would otherwise wait for a user.
        MessageBoxWatcher boxes;
        list->drop(QString::fromStdString(file), below);
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, "");
        QCOMPARE(log->topLevelItemCount(), 2);  // nothing more
    }
};

// Supplies `main` with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(UserListTest)
#include "user_list_test.moc"

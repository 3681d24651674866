// Files that come in by drops, the clipboard and the picker, and log rows
// that go out by Ctrl+C or a drag.
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <sys/stat.h>

#include "server/send_checks.h"
#include "ui/drag_source.h"
#include "ui/options_page.h"
#include "ui/image_button.h"
#include "ui/user_list.h"
#include "ui/clipboard_files.h"
#include "ui/desktop_fixture.h"
#include "ui/file_picking.h"

using namespace velumo;
using namespace velumo::test;

namespace {

// The caller owns the returned data: dragAndDrop() takes it into a unique_ptr, and
// QClipboard::setMimeData() takes it for the clipboard. fromLocalFile() works on the string alone,
// so a path that does not exist still becomes a URL.
QMimeData* uriList(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.push_back(QUrl::fromLocalFile(p));
    data->setUrls(urls);
    return data;
}

// A drag over `target` at `at`, then its drop; whether the move was accepted.
// Takes the data.
bool dragAndDrop(QWidget* target, QPoint at, QMimeData* raw) {
    // The events keep a bare pointer to the data, so it has to live until the drop has been
    // delivered.
    std::unique_ptr<QMimeData> owned(raw);
    QMimeData* data = owned.get();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    // sendEvent() returns after delivery, so the answer to the move can be read here. The drop
    // below is sent even after a refusal, so a test can also see what the target does with it.
    const bool accepted = move.isAccepted() && move.dropAction() == Qt::CopyAction;
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return accepted;
}

}  // namespace

class DropClipboardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopFixture> f;
    QTemporaryDir files;

    QStringList pendingPaths() {
        QStringList paths;
        for (int i = 0; i < f->window->pendingList()->topLevelItemCount(); ++i)
            paths << f->window->pendingList()->topLevelItem(i)->text(1);
        return paths;
    }
    QString file(const QString& name) { return QString::fromStdString(writeFile(files, name, 5)); }
    int rowOfHost(const std::string& key) {
        UserList* users = f->window->userList();
        for (int i = 0; i < users->topLevelItemCount(); ++i) {
            if (users->rowKey(i) == key)
                return i;
        }
        return -1;
    }
    void ctrlKey(Qt::Key key) {
        QTest::keyClick(f->window->windowHandle(), key, Qt::ControlModifier);
        QCoreApplication::processEvents();
    }

private slots:
    // Qt Test runs this before each test function and each data row. If the check fails, that test
    // is not run.
    void init() {
        f = std::make_unique<DesktopFixture>();
        QVERIFY(f->show());
    }
    // The clipboard belongs to the whole process, so without the clear the files of one test could
    // be pasted in the next.
    void cleanup() {
        f.reset();
        QGuiApplication::clipboard()->clear();
    }

    void filesDroppedOnAPersonAreSentToThemAtOnce() {
        const QString a = file("a.txt");
        const QString b = file("b.txt");
        const QString locked = file("locked.txt");
        QVERIFY(::chmod(locked.toLocal8Bit().constData(), 0) == 0);
        // Root reads every file: then it is simply one more file to send.
        const bool lockedReadable = checkSendable(locked.toStdString()).sendable;
        f->session->putHost(peerHost("M_PEER", "同事", "10.1.2.3"));
        f->window->uiTick();
        const int row = rowOfHost("M_PEER");
        QVERIFY(row >= 0);
        UserList* users = f->window->userList();
        const QPoint onRow = users->visualItemRect(users->topLevelItem(row)).center();

        QVERIFY(dragAndDrop(users->viewport(), onRow,
                            uriList({a, files.path(), files.filePath("missing.txt"), locked, b})));
        // Sent at once, newest on top in the log, the folder as a folder; no
        // detour through the pending-send list.
        std::vector<std::string> expected{b.toStdString(), files.path().toStdString(), a.toStdString()};
        if (lockedReadable)
            expected.insert(expected.begin() + 1, locked.toStdString());
        f->window->transferLog()->selectAll();
        std::vector<std::string> shown;
        for (const auto& entry : f->window->transferLog()->collectPaths())
            shown.push_back(entry.first);
        QCOMPARE(shown, expected);
        QCOMPARE(f->session->calls.size(), expected.size());
        for (const FakeSession::SendCall& call : f->session->calls)
            QCOMPARE(call.hostKey, "M_PEER");
        QCOMPARE(f->window->pendingList()->topLevelItemCount(), 0);
        QCOMPARE(users->currentItem(), users->topLevelItem(row));
    }

    void aDropBelowTheRowsShowsTheEmptyBoxAndQueuesNothing() {
        UserList* users = f->window->userList();
        f->window->uiTick();
        QVERIFY(users->topLevelItemCount() >= 1);
        const QPoint below(10, users->viewport()->height() - 3);
        QVERIFY(!users->itemAt(below));
        MessageBoxWatcher boxes;
        // Nothing under the pointer: the move is refused.
        QVERIFY(!dragAndDrop(users->viewport(), below, uriList({file("x.txt")})));
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, QString());
        QCOMPARE(boxes.seen()[0].caption, QString());
        QCOMPARE(f->window->transferLog()->topLevelItemCount(), 0);
    }

    void dropsWithoutFilesAreRefused() {
        auto* text = new QMimeData;
        // A path given as plain text is not a URL, so the data counts as having no files.
        text->setText(QStringLiteral("/etc/passwd"));
        QVERIFY(!dragAndDrop(f->window.get(), QPoint(300, 300), text));
        QCOMPARE(f->window->pendingList()->topLevelItemCount(), 0);
    }

    void filesDroppedOnTheWindowWaitToBeSent() {
        const QString a = file("one.txt");
        // A folder is kept here as a row of its own, while a drop on a person leaves it out.
        QVERIFY(dragAndDrop(f->window.get(), QPoint(500, 300), uriList({a, files.path()})));
        QCOMPARE(pendingPaths(), (QStringList{a, files.path()}));
        QCOMPARE(f->window->pendingList()->topLevelItem(1)->text(2), QStringLiteral("目录"));
    }

    void pasteAddsTheClipboardsFiles_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("uri list") << QString::fromLatin1(kUriListMime);
        QTest::newRow("gnome copied files") << QString::fromLatin1(kGnomeCopiedFilesMime);
    }
    void pasteAddsTheClipboardsFiles() {
        QFETCH(QString, format);
        const QString a = file("p 1.txt");
        const QString b = file("p2 中文.txt");
        auto* data = new QMimeData;
        // toEncoded() turns the space in "p 1.txt" into %20 and the Chinese letters into
        // percent-coded UTF-8. The rows must show the decoded paths again. Each URI in this format
        // ends with CR LF.
        const QByteArray uris = QUrl::fromLocalFile(a).toEncoded() + "\r\n" + QUrl::fromLocalFile(b).toEncoded() + "\r\n";
        // The GNOME format starts with a line holding the verb, then has one URI per line with no
        // line break at the end. The verb here is "cut", and the files are added just the same.
        if (format == QLatin1String(kUriListMime))
            data->setData(format, uris);
        else
            data->setData(format, "cut\n" + QUrl::fromLocalFile(a).toEncoded() + "\n" + QUrl::fromLocalFile(b).toEncoded());
        QGuiApplication::clipboard()->setMimeData(data);
        ctrlKey(Qt::Key_V);
        QCOMPARE(pendingPaths(), (QStringList{a, b}));
    }

    void pasteOfTextAloneAddsNothing() {
        // The text is the path of a folder that exists, so this shows that a path in plain text is
        // not taken for a file.
        QGuiApplication::clipboard()->setText(files.path());
        ctrlKey(Qt::Key_V);
        QCOMPARE(f->window->pendingList()->topLevelItemCount(), 0);
        QVERIFY(f->window->transferLog()->isVisible());
        // V without Ctrl is just a key.
        auto* data = uriList({file("q.txt")});
        QGuiApplication::clipboard()->setMimeData(data);
        QTest::keyClick(f->window->windowHandle(), Qt::Key_V);
        QCoreApplication::processEvents();
        QCOMPARE(f->window->pendingList()->topLevelItemCount(), 0);
    }

    void ctrlVStillPastesIntoAnEditField() {
        f->window->setView(MainWindow::View::Options);
        QLineEdit* name = f->extras.options->hotKeyEdit();
        name->clear();
        name->setFocus();
        QTRY_VERIFY(name->hasFocus());
        QGuiApplication::clipboard()->setText(QStringLiteral("z"));
        ctrlKey(Qt::Key_V);
        QCOMPARE(name->text(), QStringLiteral("z"));

        // With files on the clipboard the edit gets the key first, then the
        // files are added.
        auto* data = uriList({file("r.txt")});
        data->setText(QStringLiteral("k"));
        QGuiApplication::clipboard()->setMimeData(data);
        name->setFocus();
        ctrlKey(Qt::Key_V);
        QCOMPARE(name->text(), QStringLiteral("zk"));
        QCOMPARE(pendingPaths().size(), 1);
    }

    void copyPutsOnlyExistingFilesAndFoldersWithTheCopyEffect() {
        const QString a = file("c1.txt");
        const QString b = file("c2.txt");
        f->window->uiTick();
        TransferLog* log = f->window->transferLog();
        // The first file sent twice (to two people): two rows, one path.
        for (const QString& p : {a, a, files.path(), files.filePath("gone.txt"), b})
            sendThroughLog(*log, *f->session, "M_OWN", {p.toStdString()});
        log->selectAll();
        ctrlKey(Qt::Key_C);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        // Rows are newest first; the folder goes as the folder, each path once.
        const QUrl folder = QUrl::fromLocalFile(files.path());
        QCOMPARE(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(b), folder, QUrl::fromLocalFile(a)}));
        QCOMPARE(data->data(QString::fromLatin1(kGnomeCopiedFilesMime)),
                 "copy\n" + QUrl::fromLocalFile(b).toEncoded() + "\n" + folder.toEncoded() + "\n" +
                     QUrl::fromLocalFile(a).toEncoded());

        // Only a missing file selected: the clipboard stays.
        QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
        log->clearSelection();
        log->topLevelItem(1)->setSelected(true);
        ctrlKey(Qt::Key_C);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
        QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasUrls());
    }

    void draggedLogRowsCarryTheirFilesAndAPictureOfTheRows() {
        const QString a = file("d1.txt");
        f->window->uiTick();
        TransferLog* log = f->window->transferLog();
        sendThroughLog(*log, *f->session, "M_OWN", {a.toStdString(), files.filePath("not-there.txt").toStdString()});
        log->selectAll();
        const auto rows = log->collectPaths();
        DragSource source(*log);
        std::unique_ptr<QDrag> drag(source.prepare(rows));
        // No existence test for a drag: the drop target decides.
        QCOMPARE(drag->mimeData()->urls(),
                 (QList<QUrl>{QUrl::fromLocalFile(files.filePath("not-there.txt")), QUrl::fromLocalFile(a)}));
        QVERIFY(drag->mimeData()->data(QString::fromLatin1(kGnomeCopiedFilesMime)).startsWith("copy\n"));
        const QPixmap picture = drag->pixmap();
        QVERIFY(!picture.isNull());
        const QRect both = log->visualItemRect(log->topLevelItem(0)) | log->visualItemRect(log->topLevelItem(1));
        QCOMPARE(picture.height() / picture.devicePixelRatio(), qreal(both.height()));
    }

    // One picker per click; its choice waits to be sent, a cancel adds
    // nothing. The first opens in the home folder, the next where the last
    // choice was.
    void theChooseFilesButtonAddsWhatThePickerChose() {
        const QString a = file("picked.txt");
        int dialogs = 0;
        bool pick = true;
        QStringList openedIn;
        // Answers each picker that opens while the click runs.
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->property("answered").toBool())
                return;
            dialog->setProperty("answered", true);
            ++dialogs;
            openedIn << dialog->directory().absolutePath();
            if (!pick) {
                dialog->reject();
                return;
            }
            // As typed into the name field: the folder's listing loads
            // later.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) {
                dialog->reject();
                return;
            }
            name->setText(a);
            static_cast<QDialog*>(dialog)->accept();
        });
        answer.start(20);
        QTest::mouseClick(f->window->button(MainWindow::kChooseFiles), Qt::LeftButton);
        QCOMPARE(dialogs, 1);
        QCOMPARE(pendingPaths(), QStringList{a});
        QCOMPARE(f->window->view(), MainWindow::View::Selection);

        pick = false;
        QTest::mouseClick(f->window->button(MainWindow::kChooseFiles), Qt::LeftButton);
        QCOMPARE(dialogs, 2);
        QCOMPARE(pendingPaths(), QStringList{a});
        QCOMPARE(openedIn, (QStringList{QDir(QDir::homePath()).absolutePath(), QFileInfo(a).absolutePath()}));
        QVERIFY(QDir::homePath() != QDir::currentPath());
    }

    // The last brackets hold the patterns, separated by spaces as QFileDialog reads them; brackets
    // before them belong to the name. So *.docx matches although the name does not list it. The
    // '|' at the end of the second input adds no empty filter.
    void theFilterListBecomesTheDialogsFilters() {
        QCOMPARE(dialogFilters(defaultFileFilter()),
                 (QStringList{QStringLiteral("所有文件(*.*) (*)"),
                              QStringLiteral("Office 办公文件(*.wps;*.doc;*.xls;*.ppt) (*.wps *.doc *.xls *.ppt *.docx *.xlsx)"),
                              QStringLiteral("图片文件(*.pcx;*.bmp;*.tif;*.jpg;*.png) (*.pcx *.bmp *.tif *.jpg *.png)")}));
        // '|' separates as a line break does.
        QCOMPARE(dialogFilters(QStringLiteral("文本|*.txt|")), QStringList{QStringLiteral("文本 (*.txt)")});
    }
};

// Widgets and the clipboard need a QApplication, which this macro creates before it runs the
// tests.
QTEST_MAIN(DropClipboardTest)
#include "drop_clipboard_test.moc"

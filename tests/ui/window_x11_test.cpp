// The main window on a real X server (Xvfb): its shape on the screen, the
// Chinese fonts, the global hot key, and screenshots of both views kept in
// test-artefacts/ for a look by eye.
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "ui/main_window.h"
#include "ui/user_list.h"
#include "ui/application.h"
#include "ui/ui_fixture.h"
#include "ui/ui_style.h"

using namespace velumo;
using namespace velumo::test;

namespace {

// The window as the X server shows it, in device pixels.
QImage screenOf(const QWidget& w) {
    QScreen* screen = w.screen();
    const QImage root = screen->grabWindow(0).toImage();
    const qreal ratio = root.devicePixelRatio();
    const QRect r(w.pos() * ratio, w.size() * ratio);
    return root.copy(r);
}

bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

}  // namespace

class WindowX11Test : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSession> session;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;

    void makeWindow() {
        window = std::make_unique<MainWindow>(windowServices(session, dir));
        window->move(40, 30);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

private slots:
    void initTestCase() { configureApplication(*qApp); }
    void init() {
        session = std::make_shared<FakeSession>(nullptr, "我的电脑");
        makeWindow();
    }
    void cleanup() {
        window.reset();
        session.reset();
    }

    void chineseTextHasAFont() {
        const QFont font = yaheiFont(11);
        const QString family = QFontInfo(font).family();
        QVERIFY2(family == "Noto Sans CJK SC" || family == "Microsoft YaHei" || family == "微软雅黑",
                 qPrintable(family));
        QVERIFY(QFontMetrics(font).inFontUcs4(U'传'));
    }

    void theShapeCutsTheWhiteOnScreen() {
        QTest::qWait(200);
        const QImage shot = screenOf(*window);
        const qreal r = shot.devicePixelRatio() > 1 ? shot.devicePixelRatio() : window->devicePixelRatioF();
        auto at = [&](int x, int y) { return QColor(shot.pixel(int(x * r), int(y * r))); };
        // The server's black root shows through the white of the picture.
        QCOMPARE(at(0, 0), QColor(Qt::black));
        QCOMPARE(at(1, 437), QColor(Qt::black));
        QCOMPARE(at(721, 200), QColor(Qt::black));
        // Inside, the window: the title band and the panel colour of the log.
        QVERIFY(at(300, 20).green() > 80);
        QCOMPARE(at(400, 300), QColor(236, 233, 216));
    }

    void theHotKeyTogglesTheWindow() {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("xdotool is not installed");
        QVERIFY(window->registerHotKey('Q'));
        window->activate();
        QTRY_VERIFY(window->activeFlag());

        QVERIFY(xdotool({"key", "ctrl+q"}));
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(xdotool({"key", "ctrl+q"}));
        QTRY_VERIFY(window->isVisible());
        QTRY_VERIFY(window->activeFlag());

        // With Num Lock on the key still works.
        QVERIFY(xdotool({"key", "Num_Lock"}));
        QVERIFY(xdotool({"key", "ctrl+q"}));
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(xdotool({"key", "Num_Lock"}));

        // Ctrl+Shift+Q is another key.
        window->activate();
        QTRY_VERIFY(window->activeFlag());
        QVERIFY(xdotool({"key", "ctrl+shift+q"}));
        QTest::qWait(200);
        QVERIFY(window->isVisible());
    }

    void aHotKeyHeldByAnotherProgramIsRefused() {
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(other));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 'w');
        QVERIFY(codes && codes[0] != XCB_NO_SYMBOL);
        xcb_generic_error_t* error = xcb_request_check(
            other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL, codes[0], XCB_GRAB_MODE_ASYNC,
                                        XCB_GRAB_MODE_ASYNC));
        QVERIFY(!error);
        QVERIFY(!window->registerHotKey('W'));
        QVERIFY(!window->hotKeyRegistered());
        QVERIFY(window->registerHotKey('E'));  // a free one still works
        std::free(codes);
        xcb_key_symbols_free(symbols);
        xcb_disconnect(other);
    }

    void screenshots() {
        session->putHost(peerHost("M_A", "阿明", "10.0.0.1"));
        session->putHost(peerHost("M_B", "小白同学", "10.0.0.2"));
        session->putHost(peerHost("M_C", "Chen Chen", "10.0.0.3"));
        session->putHost(peerHost("M_D", "设计部-王经理", "10.0.0.4"));
        window->uiTick();
        UserList* users = window->userList();

        const std::string report = writeFile(dir, "季度报告.docx", 3 * 1024 * 1024 + 400 * 1024);
        const std::string photo = writeFile(dir, "holiday-photo.jpg", 845 * 1024);
        const std::string notes = writeFile(dir, "notes.txt", 1536);
        QVERIFY(QDir().mkpath(dir.filePath("设计稿")));

        // The transfer view with rows in every state.
        window->addPaths(QString::fromStdString(report + "|" + photo + "|" + notes));
        for (int i = 0; i < users->topLevelItemCount(); ++i)
            users->setTicked(i, users->rowKey(i) == "M_A" || users->rowKey(i) == "M_C");
        window->send();
        window->uiTick();
        const double percents[] = {100.0, 37.5, 100.0, 62.3, 100.0, 8.0};
        const unsigned speeds[] = {0, 1536 * 1024, 0, 820 * 1024, 0, 96 * 1024};
        QCOMPARE(session->calls.size(), std::size_t(6));
        for (std::size_t i = 0; i < session->calls.size(); ++i) {
            TransferView& t = session->transfer(session->calls[i].id);
            t.percent = percents[i];
            t.speed = speeds[i];
            if (percents[i] >= 100.0)
                session->end(t.id);
        }
        session->transfer(session->calls[5].id).state = TransferState::kFailed;
        TransferView in;
        in.displayPath = dir.filePath("设计稿").toStdString();
        in.peerAddress = "10.0.0.4";
        in.peerName = "设计部-王经理";
        in.size = 12 * 1024 * 1024;
        in.percent = 54.2;
        in.speed = 2 * 1024 * 1024 + 300 * 1024;
        in.folder = true;
        session->announceReceive(in);
        window->uiTick();
        window->uiTick();
        window->transferLog()->topLevelItem(1)->setSelected(true);
        QTest::qWait(300);

        const QString suffix = window->devicePixelRatioF() > 1 ? QStringLiteral("@2x") : QString();
        const QString folderOut = QStringLiteral(VELUMO_ARTEFACT_DIR);
        const QImage transfer = screenOf(*window);
        QCOMPARE(transfer.width(), qRound(722 * window->devicePixelRatioF()));
        QVERIFY(transfer.save(folderOut + "/main-window-transfer" + suffix + ".png"));

        // The selection view: files waiting, check boxes.
        window->addPaths(QString::fromStdString(report + "|" + photo) + "|" + dir.filePath("设计稿") + "|");
        users->setTicked(1, true);
        QTest::qWait(300);
        QVERIFY(screenOf(*window).save(folderOut + "/main-window-selection" + suffix + ".png"));
    }
};

QTEST_MAIN(WindowX11Test)
#include "window_x11_test.moc"

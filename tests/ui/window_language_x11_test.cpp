// The window in the user's language: under an English locale no Chinese
// text of the program shows anywhere (window, options page, tool tips, a
// failed row's reason); under a Chinese locale the texts are the program's
// own, unchanged. Screenshots of both go to the artefacts.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QToolTip>
#include <QTranslator>
#include <QTreeWidget>

#include <cerrno>

#include "platform/user_language.h"
#include "server/core_texts.h"
#include "ui/options_page.h"
#include "ui/image_button.h"
#include "ui/user_list.h"
#include "ui/desktop_fixture.h"
#include "ui/shown_texts.h"

using namespace velumo;
using namespace velumo::test;

namespace {

bool hasChinese(const QString& text) {
    static const QRegularExpression cjk(QStringLiteral("[\\x{3400}-\\x{9fff}\\x{f900}-\\x{faff}\\x{ff00}-\\x{ffef}]"));
    return cjk.match(text).hasMatch();
}

// Every text a user can see in `root` and its visible children, with where
// it is. The people of the list and the peer column are the users' names,
// not the program's texts, and stay out.
QStringList visibleTexts(QWidget& root) {
    QStringList texts;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* w : widgets) {
        if (!w->isVisible() || qobject_cast<UserList*>(w))
            continue;
        texts << w->toolTip() << w->windowTitle();
        if (auto* l = qobject_cast<QLabel*>(w))
            texts << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            texts << b->text();
        if (auto* g = qobject_cast<QGroupBox*>(w))
            texts << g->title();
        if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
            for (int c = 0; c < tree->columnCount(); ++c)
                texts << tree->headerItem()->text(c);
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                for (int c = 0; c < tree->columnCount(); ++c)
                    if (c != TransferLog::kPeer)
                        texts << tree->topLevelItem(i)->text(c) << tree->topLevelItem(i)->toolTip(c);
        }
    }
    texts.removeAll(QString());
    return texts;
}

// The translation of the environment's language for one test, and none after.
struct InstalledTranslation {
    QTranslator* translator = installTranslation(*qApp);
    ~InstalledTranslation() {
        if (translator)
            QCoreApplication::removeTranslator(translator);
        delete translator;
    }
};

}  // namespace

class WindowLanguageTest : public QObject {
    Q_OBJECT

private slots:
    void textsFollowTheLocale_data() {
        QTest::addColumn<QByteArray>("locale");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("English") << QByteArray("en_US.UTF-8") << false;
        QTest::newRow("German reads English") << QByteArray("de_DE.UTF-8") << false;
        QTest::newRow("Chinese") << QByteArray("zh_CN.UTF-8") << true;
    }

    void textsFollowTheLocale() {
        QFETCH(QByteArray, locale);
        QFETCH(bool, chinese);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            qunsetenv(name);
        qputenv("LANG", locale);
        const InstalledTranslation translation;
        QCOMPARE(translation.translator == nullptr, chinese);

        DesktopFixture f;
        f.session->putHost(peerHost("M_A", "peer-a", "10.0.0.1"));
        QVERIFY(f.show());
        f.window->uiTick();
        // The empty log's hint, before anything is sent.
        QVERIFY2(f.window->hintText()->isVisible() &&
                     f.window->hintText()->text().startsWith(chinese ? "您有4种办法发送文件:" : "There are 4 ways to send files:"),
                 qPrintable(f.window->hintText()->text()));
        for (const QString& t : visibleTexts(*f.window))
            QVERIFY2(chinese || !hasChinese(t), qPrintable(t));
        const QString name = QStringLiteral(VELUMO_ARTEFACT_DIR "/language-") + (chinese ? "zh" : "en") +
                             (locale.startsWith("de") ? "-de" : "");

        // A send that the peer refused to store, and one this machine could not read.
        const std::string stored = writeFile(f.dir, "report.pdf", 4096);
        const std::string unread = writeFile(f.dir, "secret.txt", 10);
        f.window->addPaths(QString::fromStdString(stored + "|" + unread));
        UserList* users = f.window->userList();
        for (int i = 0; i < users->topLevelItemCount(); ++i)
            users->setTicked(i, users->rowKey(i) == "M_A");
        f.window->send();
        f.window->uiTick();
        QCOMPARE(f.session->calls.size(), std::size_t(2));
        const TransferId refused = f.session->calls[0].id;
        f.session->transfer(refused).reason = {ReasonOrigin::kPeer, 0, {}};
        f.session->transfer(refused).message = "服务器错误，可能是没有空间";
        f.session->end(refused, TransferState::kFailed);
        const TransferId locked = f.session->calls[1].id;
        f.session->transfer(locked).reason = {ReasonOrigin::kThisMachine, EACCES, {}};
        f.session->transfer(locked).message = "文件被锁定无法读取,请确保没有其他程序打开文件";
        f.session->end(locked, TransferState::kFailed);
        f.window->uiTick();
        f.window->uiTick();

        TransferLog* log = f.window->transferLog();
        QCOMPARE(log->topLevelItemCount(), 2);
        QStringList reasons{log->failureReason(0), log->failureReason(1)};
        reasons.sort();
        if (chinese) {
            QVERIFY2(reasons.contains("服务器错误，可能是没有空间 (对方报告)"), qPrintable(reasons.join('|')));
            QVERIFY2(reasons.contains(QString::fromStdString(systemErrorText(EACCES)) + " (本机报告)"),
                     qPrintable(reasons.join('|')));
        } else {
            QCOMPARE(reasons, QStringList({"Permission denied (said by this machine)",
                                           "The receiver could not store the file (said by the peer)"}));
        }
        QVERIFY(f.window->grab().save(name + "-main.png"));

        // The reason as the row's tool tip shows it.
        const QRect rowRect = log->visualItemRect(log->topLevelItem(0));
        QToolTip::showText(log->viewport()->mapToGlobal(rowRect.center()), log->failureReason(0), log->viewport());
        QTRY_VERIFY(QToolTip::isVisible());
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible())
                QVERIFY(top->grab().save(name + "-reason.png"));
        QToolTip::hideText();

        // The row's menu names the reason too, and copies it.
        QStringList menuTexts;
        QTimer::singleShot(200, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (const QAction* action : menu->actions())
                    menuTexts << action->text();
                // The reason's own item is not one to choose: Down lands on Copy.
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        });
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, rowRect.center(),
                                    log->viewport()->mapToGlobal(rowRect.center()));
        QApplication::sendEvent(log->viewport(), &menuEvent);
        QCOMPARE(menuTexts.size(), 2);
        QCOMPARE(menuTexts[0], (chinese ? QStringLiteral("原因: ") : QStringLiteral("Reason: ")) + log->failureReason(0));
        QCOMPARE(QGuiApplication::clipboard()->text(), log->failureReason(0));

        QStringList texts = visibleTexts(*f.window);
        if (chinese) {
            QVERIFY(texts.contains("点击设置您的姓名等参数"));
            QVERIFY(texts.contains("在线人员"));
            QVERIFY(texts.contains("文件名"));
        } else {
            for (const QString& t : texts)
                QVERIFY2(!hasChinese(t), qPrintable(t));
            QVERIFY(texts.contains("Click to set your name and other options"));
        }

        // The options page.
        QTest::mouseClick(f.window->button(MainWindow::kSettings), Qt::LeftButton);
        OptionsPage* page = f.extras.options;
        QVERIFY(page && page->isVisible());
        texts = visibleTexts(*page);
        if (chinese) {
            for (const char* own : {"您的姓名:", "保存路径:", "开通防火墙", "保存", "取消"})
                QVERIFY2(texts.contains(QString::fromUtf8(own)), own);
        } else {
            for (const QString& t : texts)
                QVERIFY2(!hasChinese(t), qPrintable(t));
            QVERIFY(texts.contains("Name:"));
        }
        QVERIFY(f.window->grab().save(name + "-options.png"));
    }

    // The core's own texts that the front ends show are all translated, and
    // the pieces of one the core built are translated each.
    void everyCoreTextHasItsEnglish() {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            qunsetenv(name);
        qputenv("LANG", "en_US.UTF-8");
        const InstalledTranslation translation;
        QVERIFY(translation.translator);
        for (const std::string_view text : coreTexts()) {
            const QString english = coreText(text);
            QVERIFY2(!hasChinese(english), std::string(text).c_str());
        }
        QCOMPARE(coreText("对方取消了发送  或者接收超时可能对方网络问题"),
                 "The sender cancelled  or Receiving timed out: the sender sent nothing");
        QCOMPARE(coreText("拒绝接收:路径不安全 ..\\etc"), "Refused: unsafe path ..\\etc");
        QCOMPARE(coreText("Connection reset by peer"), "Connection reset by peer");
        QCOMPARE(coreText("保存目录不能是主目录或其上级目录: /home/me/, 改用 /home/me/桌面/"),
                 "The save folder cannot be the home folder or one above it: /home/me/, using /home/me/桌面/");
        // A known text inside a path is the path's.
        QCOMPARE(coreText("拒绝接收:路径中有链接 /srv/意外/任务取消"), "Refused: a link in the path /srv/意外/任务取消");
    }
};

QTEST_MAIN(WindowLanguageTest)
#include "window_language_x11_test.moc"

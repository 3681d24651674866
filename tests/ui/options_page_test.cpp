// The options page: what Load fields shows, what "保存" changes and saves,
// what "取消" leaves alone (the system check boxes too), what the firewall
// button says, and the
// new name that goes to discovery's rename. Everything lives
// below a temporary home folder.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "platform/encoding.h"
#include "ui/options_page.h"
#include "ui/tray_icon.h"
#include "ui/image_button.h"
#include "ui/user_list.h"
#include <QGroupBox>
#include "support/fake_programs.h"
#include "ui/desktop_fixture.h"

#include <fstream>

using namespace velumo;
using namespace velumo::test;

// Drives an options page built on a settings store, a tray icon and a fake session, with the
// integration context pointed at a temporary folder. Before every test function and every data
// row, init builds the whole set anew, and cleanup takes it down again. A test fills the page with
// loadFields, edits its widgets, then saves or cancels. The outcome is read from the store, the
// fake session, the tray, the installed desktop entries and two lists, which collect the hot keys
// the page emits and the notices about refused folders.
class OptionsPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<SettingsStore> options;
    IntegrationContext ctx;
    std::unique_ptr<TrayIcon> tray;
    std::vector<int> registered;
    QStringList refusedNotices;
    QString folderToChoose;
    std::unique_ptr<FakeSession> session;
    std::unique_ptr<OptionsPage> page;

    std::string modulePath() const { return dir->filePath("bin/velumo").toStdString(); }
    // A failed QVERIFY in here returns only from this helper: the test is marked as failed, but
    // the caller carries on. The artefact folder must already exist, since saving a picture
    // creates no folders.
    void shoot(const QString& name) {
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        QVERIFY(page->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/") + name));
    }
    // Builds a second store on the same path, so the checks that follow see what was written out
    // and not values left in memory.
    void reloadOptions() { options = std::make_unique<SettingsStore>(modulePath()); }

private slots:
    // The order matters: the temporary folder comes first, then the home folder inside it, and
    // only then the store and the context whose paths lie there.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        home = std::make_unique<ScopedHome>(*dir);
        QDir().mkpath(dir->filePath("bin"));
        QDir().mkpath(dir->filePath("tools"));
        reloadOptions();
        options->applyStartupOverrides();
        ctx = integrationContext(*options, dir->filePath("root").toStdString());
        ctx.tools.searchPath = dir->filePath("tools").toStdString();
        // Fixed, so that the firewall rows take the way through pkexec whichever user runs the
        // tests.
        ctx.tools.privileged = false;
        ctx.tools.ufwConfig = dir->filePath("ufw.conf").toStdString();
        tray = std::make_unique<TrayIcon>();
        // Shown from the start, so that a save can be seen to remove the icon and a cancel to
        // leave it.
        tray->setShown(true);
        registered.clear();
        refusedNotices.clear();

        OptionsPage::Services s;
        s.options = options.get();
        s.integration = ctx;
        session = std::make_unique<FakeSession>(options.get());
        session->ownNameNow = "本机";
        s.session = session.get();
        // Stands in for the folder dialog. The member is read at the moment of the click, so a
        // test can set a new folder before each one.
        s.chooseFolder = [this] { return folderToChoose; };
        s.saveFolderRefused = [this](const QString& text) { refusedNotices << text; };
        s.tray = tray.get();
        page = std::make_unique<OptionsPage>(std::move(s));
        connect(page.get(), &OptionsPage::hotKeyChosen, this, [this](int key) { registered.push_back(key); });
    }
    // The page goes first because it was given raw pointers to the store, the session and the
    // tray; the session goes before the store for the same reason. The folders go last. Qt Test
    // runs this after a failed test too.
    void cleanup() {
        page.reset();
        session.reset();
        tray.reset();
        options.reset();
        home.reset();
        dir.reset();
    }

    void loadFieldsShowsTheSettingsAndTheSystemsState() {
        session->ownNameNow = "小王";
        options->hotKey.store('W');
        options->setSaveDir(dir->filePath("recv").toStdString());
        // Installs the menu entry itself, not a setting: the context menu box has to reflect what
        // is on the system. No autostart entry is made, so that box must come up unchecked.
        DesktopEntries(ctx.user, ctx.tools).installMenu(ctx.modulePath, false, ctx.displayName, ctx.moduleBaseName);
        page->loadFields();
        QCOMPARE(page->nameEdit()->text(), QStringLiteral("小王"));
        QCOMPARE(page->hotKeyEdit()->text(), QStringLiteral("W"));
        QCOMPARE(page->saveFolderEdit()->text(), dir->filePath("recv/"));
        QVERIFY(page->saveFolderEdit()->isReadOnly());
        QVERIFY(page->trayBox()->isChecked());
        QVERIFY(page->contextMenuBox()->isChecked());
        QVERIFY(!page->autostartBox()->isChecked());
        // isHidden reports an explicit hide, not merely a page that is not on screen yet. The tray
        // box is out of sight but still carries its value, which loading and saving go on using.
        QVERIFY(page->trayBox()->isHidden());
    }

    // The home folder (or one above it) is refused with a notice that names
    // the folder used instead; the saved setting is that folder.
    void saveFolderAtHomeOrAboveIsRefusedWithANotice() {
        const QString homeFolder = dir->filePath("home");
        // Four spellings of the rule: home itself, home with a trailing slash, its parent, and the
        // root of the file system.
        for (const QString& chosen : {homeFolder, homeFolder + "/", dir->path(), QStringLiteral("/")}) {
            refusedNotices.clear();
            // Saving hides the page, so each round has to show it again before the buttons are
            // clicked.
            page->show();
            page->loadFields();
            folderToChoose = chosen;
            QTest::mouseClick(page->button(OptionsPage::kChooseFolder), Qt::LeftButton);
            QTest::mouseClick(page->button(OptionsPage::kSave), Qt::LeftButton);
            const QString used = QString::fromStdString(options->saveDir());
            // The fallback must lie strictly below home: the prefix with its slash is required,
            // and the bare prefix is ruled out.
            QVERIFY2(!used.isEmpty() && used.startsWith(homeFolder + "/") && used != homeFolder + "/",
                     qPrintable(used));
            QCOMPARE(refusedNotices.size(), 1);
            QVERIFY2(refusedNotices[0].contains(QString::fromUtf8(kHomeSaveDirText)), qPrintable(refusedNotices[0]));
            QVERIFY2(refusedNotices[0].endsWith(used), qPrintable(refusedNotices[0]));
        }
        const std::string used = options->saveDir();
        page.reset();  // they hold the settings object that is replaced next
        session.reset();
        reloadOptions();
        QCOMPARE(options->saveDir(), used);  // what was written is the fallback
    }

    void saveAppliesAndStoresEverything() {
        page->show();
        page->loadFields();
        page->nameEdit()->setText(QStringLiteral("新名字"));
        page->hotKeyEdit()->setText(QStringLiteral("q"));
        folderToChoose = dir->filePath("inbox");
        QTest::mouseClick(page->button(OptionsPage::kChooseFolder), Qt::LeftButton);
        // The field shows the folder just as it was chosen. The slash at the end appears only in
        // the stored value, which is checked further down.
        QCOMPARE(page->saveFolderEdit()->text(), folderToChoose);
        page->trayBox()->setChecked(false);
        page->contextMenuBox()->setChecked(true);  // without its click: Save alone installs it
        page->autostartBox()->setChecked(true);

        QTest::mouseClick(page->button(OptionsPage::kSave), Qt::LeftButton);
        QVERIFY(page->isHidden());
        QCOMPARE(session->ownNameNow.value_or(""), "新名字");
        QCOMPARE(session->renamed, std::vector<std::string>{"新名字"});
        // Comparing the whole list also proves that the key was announced once only, already in
        // upper case although "q" was typed.
        QCOMPARE(registered, std::vector<int>{'Q'});
        QVERIFY(!tray->shown());
        QVERIFY(!tray->trayIcon());
        QVERIFY(contextMenuInstalled(ctx));
        QVERIFY(autostartSet(ctx));

        // What the settings file holds now.
        reloadOptions();
        QCOMPARE(options->hotKey.load(), 'Q');
        // The setting is the reverse of the box: unchecked is stored as 1.
        QCOMPARE(options->noTray.load(), 1);
        QCOMPARE(QString::fromStdString(options->saveDir()), folderToChoose + "/");
    }

    void theHotKeyIsTheFirstLetterInUpperCase() {
        struct Case {
            const char* typed;
            int key;
        };
        // "ab" keeps only its first letter, a digit passes through unchanged, and an empty field
        // is still announced and stored, as 0.
        const Case cases[] = {{"q", 'Q'}, {"ab", 'A'}, {"", 0}, {"7", '7'}};
        for (const Case& c : cases) {
            registered.clear();
            page->loadFields();
            page->hotKeyEdit()->setText(QString::fromLatin1(c.typed));
            page->save();
            QCOMPARE(registered, std::vector<int>{c.key});
            QCOMPARE(options->hotKey.load(), c.key);
        }
    }

    // The limit counts GB18030 bytes, where 名 takes two and a Latin letter one. Fifteen of them
    // make 30 bytes; cutting at 29 would split the last character, so 14 remain. Of 35 letters, 29
    // remain.
    void theNameIsCutToTwentyNineBytesOfWholeCharacters() {
        struct Case {
            QString typed;
            QString stored;
        };
        const Case cases[] = {
            {QString(10, QChar(u'名')), QString(10, QChar(u'名'))},  // 20 bytes: whole
            {QString(15, QChar(u'名')), QString(14, QChar(u'名'))},  // 30 bytes: 28 fit
            {QString(35, QChar(u'a')), QString(29, QChar(u'a'))},
            {QString(), QString()},
        };
        for (const Case& c : cases) {
            page->loadFields();
            page->nameEdit()->setText(c.typed);
            page->save();
            const std::string stored = session->ownNameNow.value_or("");
            QCOMPARE(QString::fromStdString(stored), c.stored);
            QVERIFY(toGb18030(stored).size() <= size_t(kOwnNameBytes));
        }
    }

    // Nothing acts before "保存": after unticking both system boxes and
    // changing the rest, "取消" leaves every entry in place, and the page
    // shows again what is in effect.
    void cancelChangesNothingTheSystemBoxesIncluded() {
        session->ownNameNow = "原名";
        QVERIFY(applyContextMenuChoice(ctx, true));
        QVERIFY(applyAutostartChoice(ctx, true));
        page->show();
        page->loadFields();
        QVERIFY(page->contextMenuBox()->isChecked());
        QVERIFY(page->autostartBox()->isChecked());
        page->nameEdit()->setText(QStringLiteral("别的"));
        page->hotKeyEdit()->setText(QStringLiteral("z"));
        // click() emits clicked as a user's press does, while setChecked() emits only toggled.
        // This way a handler acting on the click itself would be caught.
        page->trayBox()->click();
        page->contextMenuBox()->click();
        page->autostartBox()->click();
        QVERIFY(contextMenuInstalled(ctx));  // a click alone changes nothing
        QVERIFY(autostartSet(ctx));
        QVERIFY(tray->shown());
        shoot("options_page.png");
        QTest::mouseClick(page->button(OptionsPage::kCancel), Qt::LeftButton);
        QVERIFY(page->isHidden());
        QVERIFY(registered.empty());
        QVERIFY(session->renamed.empty());
        QVERIFY(tray->shown());
        QVERIFY(contextMenuInstalled(ctx));
        QVERIFY(autostartSet(ctx));
        QVERIFY(page->contextMenuBox()->isChecked());  // shown as they are, at once
        page->loadFields();
        QCOMPARE(page->nameEdit()->text(), QStringLiteral("原名"));
        // Nothing in this test stores a hot key, so Q is what a fresh store holds.
        QCOMPARE(page->hotKeyEdit()->text(), QStringLiteral("Q"));
        QVERIFY(page->trayBox()->isChecked());
        QVERIFY(page->autostartBox()->isChecked());

        // "保存" applies what the boxes say.
        page->contextMenuBox()->setChecked(false);
        // The page is hidden by now; save() is called directly and needs no visible window.
        page->autostartBox()->setChecked(false);
        page->save();
        QVERIFY(!contextMenuInstalled(ctx));
        QVERIFY(!autostartSet(ctx));
    }

    // Every control has a label of its own.
    void eachControlHasItsOwnLabel() {
        QStringList labels;
        // Only labels ending in a colon count as captions, and explicitly hidden ones are left
        // out. The page need not be shown for this.
        for (const QLabel* l : page->findChildren<QLabel*>())
            if (!l->isHidden() && l->text().endsWith(u':'))
                labels << l->text();
        QCOMPARE(labels.count(QStringLiteral("保存路径:")), 1);
        QCOMPARE(labels.count(QStringLiteral("防火墙:")), 1);
    }

    void aChangeThatCannotBeMadeIsSaidOnSave() {
        // The autostart folder is a file: the entry cannot be written, and
        // without pkexec there is no elevated try either.
        QDir().mkpath(QString::fromStdString(ctx.user.configHome));
        // A plain file with the folder's name blocks the write even for root, which permission
        // bits would not do.
        QFile blocker(QString::fromStdString(ctx.user.configHome + "/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        page->show();
        page->loadFields();
        page->autostartBox()->setChecked(true);
        // Has to exist before save(), because the message box appears during that call.
        MessageBoxWatcher boxes;
        page->save();
        QVERIFY(!autostartSet(ctx));
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, QStringLiteral("未能更改: 随机启动 (没有权限)。"));
        // Loading again goes back to the system's state, so the box does not keep claiming a
        // change that failed.
        page->loadFields();
        QVERIFY(!page->autostartBox()->isChecked());
    }

    // The firewall button says what it did: nothing to do, which rules
    // where, or why not.
    void theFirewallButtonSaysWhatItDid_data() {
        QTest::addColumn<QString>("ufw");      // the stand-in's body; empty: not installed
        QTest::addColumn<QString>("enabled");  // ufw.conf's ENABLED=
        QTest::addColumn<QString>("pkexec");   // empty: not installed
        QTest::addColumn<QString>("text");
        QTest::newRow("no firewall") << ""
                                     << "no"
                                     << ""
                                     << "没有找到防火墙 (ufw 或 firewalld), 无需开通。";
        QTest::newRow("ufw off") << "exit 0"
                                 << "no"
                                 << ""
                                 << "防火墙 ufw 没有启用, 无需开通。";
        QTest::newRow("no pkexec") << "exit 0"
                                   << "yes"
                                   << ""
                                   << "未能开通防火墙 ufw: 需要管理员权限, 但授权没有完成 (已取消、被拒绝或没有 pkexec)。";
        // pkexec itself exits with 126 when the user dismisses its dialog, so the text is the same
        // as when pkexec is absent.
        QTest::newRow("dismissed") << "exit 0"
                                   << "yes"
                                   << "exit 126"
                                   << "未能开通防火墙 ufw: 需要管理员权限, 但授权没有完成 (已取消、被拒绝或没有 pkexec)。";
        QTest::newRow("elevated, refused") << "exit 0"
                                           << "yes"
                                           << "exit 0"
                                           << "未能开通防火墙 ufw: 添加规则失败。";
        QTest::newRow("elevated, done")
            << "exit 0"
            << "yes"
            << "exit 1"
            << "已在 ufw 中开通端口 8686/tcp, 8686/udp, 8685/tcp, 8683/tcp, 8683/udp, 只对本地网络 192.168.9.0/24。";
    }
    void theFirewallButtonSaysWhatItDid() {
        QFETCH(QString, ufw);
        QFETCH(QString, enabled);
        QFETCH(QString, pkexec);
        QFETCH(QString, text);
        FakePrograms fakes(dir->filePath("tools").toStdString());
        if (!ufw.isEmpty())
            fakes.add("ufw", ufw.toStdString());
        if (!pkexec.isEmpty())
            fakes.add("pkexec", pkexec.toStdString());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the button is clicked.
        std::ofstream(ctx.tools.ufwConfig) << "ENABLED=" << enabled.toStdString() << "\n";
        // A fixed subnet keeps the text independent of the machine's own network; the last row
        // expects exactly this one.
        ctx.subnets = std::vector<std::string>{"192.168.9.0/24"};
        // The shared page was given the context in init, before the subnet was set, so this test
        // builds a page of its own. Only the firewall button is used, hence no tray and no folder
        // callbacks.
        OptionsPage::Services s;
        s.options = options.get();
        s.integration = ctx;
        s.session = session.get();
        OptionsPage firewallPage(std::move(s));
        firewallPage.show();
        MessageBoxWatcher boxes;
        QTest::mouseClick(firewallPage.button(OptionsPage::kFirewall), Qt::LeftButton);
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].caption, QStringLiteral("提示"));
        QCOMPARE(boxes.seen()[0].text, text);
        // Exactly one call means the user is asked for authorisation once, also when the attempt
        // fails.
        if (!pkexec.isEmpty())
            QCOMPARE(fakes.calls("pkexec").size(), size_t(1));
    }

    void theMainWindowsSettingsButtonShowsThePage() {
        DesktopFixture f;
        QVERIFY(f.show());
        // Stored after the window is up and before the click, so the letter can only appear if
        // opening the page loads the fields. The fixture has a store of its own, apart from the
        // one init made.
        f.options->hotKey.store('E');
        QTest::mouseClick(f.window->button(MainWindow::kSettings), Qt::LeftButton);
        OptionsPage* shown = f.extras.options;
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->parentWidget(), f.window->rightPanel());
        QCOMPARE(shown->hotKeyEdit()->text(), QStringLiteral("E"));
        // No discovery runs: the name can be neither read nor changed.
        QVERIFY(!shown->nameEdit()->isEnabled());
        QTest::mouseClick(shown->button(OptionsPage::kCancel), Qt::LeftButton);
        // The transfer log is expected back in the panel once a tick has run after the cancel.
        f.window->uiTick();
        QVERIFY(f.window->transferLog()->isVisible());
    }
};

// Supplies main() with an application object. The moc output is included below because the
// Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(OptionsPageTest)
#include "options_page_test.moc"

// Qt's own texts follow the system's language: on a Chinese desktop the file
// dialog and the dialog buttons are Chinese too, not half English.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLocale>
#include <QPushButton>
#include <QTest>

#include "ui/application.h"

using namespace velumo;

// Asks loadQtTranslations for a language and checks what Qt then shows, first with a direct
// lookup, then on the standard buttons of a button box, and last in a file dialog on screen. The
// slots run in the order they are declared and share one application object, so what the first one
// installs is still in place when the second runs. The second therefore looks only at the return
// value.
class TranslationsTest : public QObject {
    Q_OBJECT

private slots:
    void chineseLocaleGivesChineseDialogs() {
        // Checked before loading, so that the Chinese text below can only come from the call in
        // between.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
        QVERIFY(loadQtTranslations(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));

        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));

        // The dialog the file button opens, as this desktop shows it.
        QFileDialog dialog(nullptr, QStringLiteral("选择文件"), QDir::tempPath());
        // A native dialog belongs to the platform; only Qt's own one has QPushButton children for
        // findChildren to collect.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.resize(640, 420);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto pushTexts = [&dialog] {
            QStringList texts;
            for (const QPushButton* b : dialog.findChildren<QPushButton*>())
                texts << b->text();
            return texts;
        };
        // The same label with or without its keyboard shortcut mark counts as right.
        QVERIFY2(pushTexts().contains(QStringLiteral("打开(&O)")) || pushTexts().contains(QStringLiteral("打开")),
                 qPrintable(pushTexts().join(u',')));
        QVERIFY(pushTexts().contains(QStringLiteral("取消")));
        dialog.grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/chinese_file_dialog.png"));
    }

    void aLanguageWithoutTranslationsLeavesTheTexts() {
        QVERIFY(!loadQtTranslations(*qApp, QLocale(QLocale::Zulu)));
    }
};

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"

// The size text of the lists and the path lists that every way of choosing
// files produces.
#include <QTest>

#include "ui/path_list.h"
#include "ui/size_text.h"

using namespace velumo;

// Checks two plain text functions against tables of rows: Qt Test runs each test slot once per row
// of the slot with the same name plus "_data", and QFETCH reads that row's columns by name and
// type.
class TextHelpersTest : public QObject {
    Q_OBJECT
private slots:
    void sizeText_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("negative") << qint64(-5) << "-5 B";
        QTest::newRow("last bytes") << qint64(1023) << "1023 B";
        QTest::newRow("one K") << qint64(1024) << "1.0K";
        QTest::newRow("speed 1536") << qint64(1536) << "1.5K";
        // The unit follows from the byte count before rounding: 1048575 / 1024 is 1023.999, which
        // one decimal turns into 1024.0 while the unit stays K.
        QTest::newRow("last K rounds up") << qint64(1048575) << "1024.0K";
        QTest::newRow("one M") << qint64(1048576) << "1.0M";
        QTest::newRow("last M") << qint64(1073741823) << "1024.0M";
        QTest::newRow("one G") << qint64(1073741824) << "1.0G";
        QTest::newRow("G drops the bytes below a whole M") << qint64(1073741824LL + 1048575) << "1.0G";
        QTest::newRow("two and a half G") << qint64(2684354560LL) << "2.5G";
        // G is the largest unit, so 5 * 1024 G is written out in full.
        QTest::newRow("beyond 32 bits") << qint64(5LL * 1024 * 1024 * 1024 * 1024) << "5120.0G";
    }
    void sizeText() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        // The qualifier is needed: inside the class the plain name finds this slot, which hides
        // the function under test.
        QCOMPARE(velumo::sizeText(bytes), text);
    }

    void splitPathList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("one") << "/a/b" << QStringList{"/a/b"};
        QTest::newRow("trailing bar") << "/a|/b|" << QStringList{"/a", "/b"};
        // An empty part ends the list, so "/b" is lost here, and a leading bar gives no paths.
        QTest::newRow("double bar stops") << "/a||/b" << QStringList{"/a"};
        QTest::newRow("leading bar is empty") << "|/a" << QStringList{};
        QTest::newRow("blanks are kept") << "/a b|/c d" << QStringList{"/a b", "/c d"};
    }
    void splitPathList() {
        QFETCH(QString, text);
        QFETCH(QStringList, paths);
        QStringList got;
        for (const std::string& p : velumo::splitPathList(text.toStdString()))
            got << QString::fromStdString(p);
        QCOMPARE(got, paths);
    }
};

// Neither function needs a GUI, so this runs without a display.
QTEST_GUILESS_MAIN(TextHelpersTest)
#include "text_helpers_test.moc"

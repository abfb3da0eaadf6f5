// The settings file module: what a read returns and what a write keeps.
#include <QTemporaryDir>
#include <QTest>

#include "app/profile_file.h"
#include "app_test_support.h"

using pakmeld::app::readProfileString;
using pakmeld::app::writeProfileString;
using pakmeld::testing::readText;
using pakmeld::testing::writeText;

// Two of the three tests run from rows: each row's bytes go into a settings file in a fresh
// temporary directory, one call to the module follows, and the outcome is compared byte for byte.
// As no row sees another's file, rows can be added or reordered freely.
class ProfileFileTest : public QObject {
    Q_OBJECT
private slots:
    void readsAValue_data();
    void readsAValue();
    void missingFileReadsNothing();
    void writeKeepsEveryOtherLine_data();
    void writeKeepsEveryOtherLine();
};

void ProfileFileTest::readsAValue_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("buffer");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("value");

    // A buffer of 10 has room for "Italiano", which is 8 characters long.
    QTest::newRow("plain") << QByteArray("[Pakmeld]\nLingua=Italiano\n") << 10 << true << QByteArray("Italiano");
    QTest::newRow("blanks around dropped")
        << QByteArray("[Pakmeld]\nLingua =   Italiano     \n") << 10 << true << QByteArray("Italiano");
    // A key with nothing after the equals sign counts as found, with an empty value. That differs
    // from a missing key, where found is false.
    QTest::newRow("empty value is empty") << QByteArray("[Pakmeld]\nLingua=\n") << 10 << true << QByteArray();
    // One place of the buffer is not available to the value: 10 gives at most 9 characters, so
    // "Italianissimo" becomes "Italianis".
    QTest::newRow("cut to the buffer") << QByteArray("[Pakmeld]\nLingua=Italianissimo\n") << 10 << true
                                       << QByteArray("Italianis");
    // The order matters here: a buffer of 3 leaves two characters, and a cut before the trim would
    // take two of the six blanks and lose "ab".
    QTest::newRow("trimmed before cut") << QByteArray("[Pakmeld]\nLingua=      ab\n") << 3 << true << QByteArray("ab");
    QTest::newRow("names without regard to case")
        << QByteArray("[PAKMELD]\r\nLINGUA=Inglese\r\n") << 10 << true << QByteArray("Inglese");
    QTest::newRow("missing key") << QByteArray("[Pakmeld]\nPercorso=/x\n") << 10 << false << QByteArray();
    // The key stands ahead of [Pakmeld], so a search that ignored sections would wrongly find it.
    QTest::newRow("key of another section")
        << QByteArray("[Other]\nLingua=Italiano\n[Pakmeld]\n") << 10 << false << QByteArray();
    QTest::newRow("commented out") << QByteArray("[Pakmeld]\n;Lingua=Italiano\n") << 10 << false << QByteArray();
    QTest::newRow("no line end at the end") << QByteArray("[Pakmeld]\nLingua=Italiano") << 10 << true
                                            << QByteArray("Italiano");
}

void ProfileFileTest::readsAValue() {
    QFETCH(QByteArray, content);
    QFETCH(int, buffer);
    QFETCH(bool, found);
    QFETCH(QByteArray, value);
    QTemporaryDir dir;
    const QString file = dir.filePath("pakmeld.ini");
    writeText(file, content);

    const auto read = readProfileString(file, "Pakmeld", "Lingua", static_cast<std::size_t>(buffer));
    QCOMPARE(read.has_value(), found);
    // The value is looked at only when one is expected. QCOMPARE has left the function by then if
    // has_value() differs from found.
    if (found) QCOMPARE(QByteArray::fromStdString(*read), value);
}

void ProfileFileTest::missingFileReadsNothing() {
    QTemporaryDir dir;
    QVERIFY(!readProfileString(dir.filePath("none.ini"), "Pakmeld", "Lingua", 10).has_value());
}

void ProfileFileTest::writeKeepsEveryOtherLine_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("no file") << QByteArray() << QByteArray("[Pakmeld]\nPercorso=/w  \n");
    // The Percorso of [Other] comes first and must survive. In [Pakmeld] the key is matched
    // without regard to case, and the whole line is rewritten in the caller's spelling without
    // blanks around the equals sign.
    QTest::newRow("replaces the line, keeps the rest")
        << QByteArray("; mine\n[Other]\nPercorso=keep\n\n[Pakmeld]\nLingua=Inglese\npercorso = old\nX=1\n")
        << QByteArray("; mine\n[Other]\nPercorso=keep\n\n[Pakmeld]\nLingua=Inglese\nPercorso=/w  \nX=1\n");
    // The new line goes right after the section's last entry, ahead of the blank line that
    // separates it from [Next].
    QTest::newRow("adds the key to its section")
        << QByteArray("[Pakmeld]\nLingua=Inglese\n\n[Next]\nA=b\n")
        << QByteArray("[Pakmeld]\nLingua=Inglese\nPercorso=/w  \n\n[Next]\nA=b\n");
    // The last line has no end, so it must be completed before the section is added. The new lines
    // take the file's own \r\n.
    QTest::newRow("adds the section")
        << QByteArray("[Other]\r\nA=b") << QByteArray("[Other]\r\nA=b\r\n[Pakmeld]\r\nPercorso=/w  \r\n");
}

void ProfileFileTest::writeKeepsEveryOtherLine() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString file = dir.filePath("pakmeld.ini");
    // An empty before creates no file at all, so that row checks that a write makes the file.
    if (!before.isEmpty()) writeText(file, before);

    // The two blanks at the end of the value must reach the file, although a read would trim them.
    QVERIFY(writeProfileString(file, "Pakmeld", "Percorso", "/w  "));
    QCOMPARE(readText(file), after);
}

QTEST_MAIN(ProfileFileTest)
#include "profile_file_test.moc"

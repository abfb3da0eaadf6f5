// One session through the window as a user clicks it: choose the work
// directory, validate a destination (renamed to 999), merge two sources, purge.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "app/file_list_box.h"
#include "app_test_support.h"
#include "packet/codec.h"
#include "tests/support/packet_builder.h"

using namespace pakmeld;
using testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Writes four small packet archives to disk, then drives the main window and its choosers with
// simulated clicks. The steps form one chain on the same files: choosing the directory fills the
// list, validating renames the destination, merging rebuilds it from both sources and purging
// rebuilds it again, so an early failure leaves the later steps nothing to work on. Each step is
// checked in the labels, in the recorded dialog texts and on disk. The message lists are read back
// out of the archive itself, not taken from the window.
constexpr const char* kRecent = "20 Dec 26  12:00:00";  // 5 days before the fixture's today
constexpr const char* kOld = "01 Jan 26  10:00:00";     // 358 days before

// Echo tag and title get the same text, since only the area number and the message texts are
// compared.
testing::AreaDesc area(const char* number, const char* tag, std::vector<testing::MessageDesc> messages) {
    testing::AreaDesc a;
    a.number = number;
    a.echotag = tag;
    a.title = tag;
    a.messages = std::move(messages);
    return a;
}

// Each message of the rebuilt archive as "area: text", in index order.
QStringList messagesOf(const fs::path& archive, const fs::path& scratch) {
    // Both calls in the test pass the same scratch directory, so the members taken out after the
    // purge must replace those of the merge.
    for (const char* ext : {"mix", "fti", "dat"}) {
        const std::string name = std::string("duskmoor.") + ext;
        testing::writeFile(scratch / name, testing::readArchiveMember(archive, name));
    }
    const std::string dat = testing::readFile(scratch / "duskmoor.dat");
    const auto fti = testing::readFti(scratch / "duskmoor.fti");
    QStringList out;
    // Runs on across the areas, because the index is one flat list that only the counts divide:
    // with counts of 4 and 1, the first area takes records 0 to 3 and the second record 4.
    std::size_t next = 0;
    for (const packet::MixRecord& mix : testing::readMix(scratch / "duskmoor.mix")) {
        // The second condition stops at the end of the index when the counts promise more records;
        // the result is then too short and the comparison fails.
        for (int i = 0; i < packet::bytesToWord(mix.totmsgs) && next < fti.size(); ++i, ++next) {
            const auto& h = fti[next];
            // The header holds the offset and length of the text within the dat file; an offset
            // past its end makes substr throw.
            out << QString::fromStdString(testing::fieldText(mix.areanum) + ": " +
                                          dat.substr(packet::bytesToLong(h.msgptr), packet::bytesToLong(h.msglength)));
        }
    }
    // The opposite mismatch, more records than counted, adds a line that no expected list
    // contains.
    if (next != fti.size()) out << "index records beyond the counts";
    return out;
}

}  // namespace

class FullRunTest : public QObject {
    Q_OBJECT
private slots:
    void chooseValidateMergePurge();
};

void FullRunTest::chooseValidateMergePurge() {
    WindowFixture f;
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkdir("packets"));
    const fs::path work = root.filePath("packets").toStdString();

    testing::PacketDesc dest;
    dest.areas = {area("1", "GENERAL", {testing::datedMessage(kRecent, "dest-new"), testing::datedMessage(kOld, "dest-old")})};
    testing::writePacketArchive(dest, work / "duskmoor.mo1");
    testing::PacketDesc first;
    // Area 1 exists in the destination and area 2 does not, so the merge has to extend one area
    // and add another.
    first.areas = {area("1", "GENERAL", {testing::datedMessage(kRecent, "first-new")}),
                   area("2", "LOCAL", {testing::datedMessage(kOld, "first-old")})};
    testing::writePacketArchive(first, work / "duskmoor.mo2");
    testing::PacketDesc second;
    second.areas = {area("1", "GENERAL", {testing::datedMessage(kRecent, "second-new")})};
    testing::writePacketArchive(second, work / "duskmoor.mo3");
    testing::PacketDesc other;
    // A packet with another base name, which must stay out of the list and survive the merge.
    other.base = "shadow";
    other.areas = {area("1", "GENERAL", {testing::datedMessage(kRecent, "elsewhere")})};
    testing::writePacketArchive(other, work / "shadow.mo1");

    // Names the parent of the packet directory, so the chooser has a folder to go into.
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + root.path().toUtf8() + "\n");
    app::MainWindow& w = f.open();
    const auto label = [&](const char* name) { return f.child<QLabel>(name)->text(); };

    // The work directory.
    testing::whenModalOpens([](QDialog& d) {
        testing::openFolder(d, "packets");
        // A button of the dialog, though it has the same name as the window's button that opens
        // it.
        testing::click(d, "SSCommand1");
    });
    // The dialog opens and closes within this click, so its handler has to be in place beforehand.
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);
    QCOMPARE(w.session().workPath.value, work.string());

    // The destination, renamed to 999.
    f.dialogs.confirms = {true};
    testing::whenModalOpens([](QDialog& d) {
        testing::clickItem(*d.findChild<QListWidget*>("File1"), "duskmoor.mo1");
        testing::click(d, "SSCommand1");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    // Comparing the whole transcript also catches a box too many.
    QCOMPARE(f.dialogs.transcript, QStringList{"confirm: Do you wont rename selected file into duskmoor.999 ?"});
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(label("DestPacket"), QString("duskmoor.999"));
    QCOMPARE(label("Label1_0"), QString("Ready"));
    QCOMPARE(testing::entries(w.packetList()), (QStringList{"duskmoor.999", "duskmoor.mo2", "duskmoor.mo3"}));
    QVERIFY(!fs::exists(work / "duskmoor.mo1"));

    // Merge both sources, then delete them. A source's messages come before
    // those already in the area.
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    // Ctrl adds to the selection; a plain click would drop duskmoor.mo2.
    testing::clickItem(w.packetList(), "duskmoor.mo3", Qt::ControlModifier);
    QCOMPARE(label("Label4"), QString("( 2 Sel.)"));
    f.dialogs.transcript.clear();
    f.dialogs.confirms = {true};
    QTest::mouseClick(f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
    // Two messages of the destination, two of the first source and one of the second make 5.
    QCOMPARE(f.dialogs.transcript,
             QStringList{"confirm: Merge successfully. Now you have 5 messages in the destination packet. "
                         "Do you wont delete old source(s) packet?"});
    QCOMPARE(label("Label1_0"), QString("Ready"));
    QCOMPARE(label("Label5"), QString());
    QCOMPARE(label("Label4"), QString("( 0 Sel.)"));
    QCOMPARE(testing::entries(w.packetList()), QStringList{"duskmoor.999"});
    // Busy mode disables the merge button and the list; both must be usable again.
    QVERIFY(f.child<QWidget>("SSCommand6")->isEnabled());
    QVERIFY(f.child<QWidget>("Files")->isEnabled());
    QTemporaryDir scratch;
    const fs::path archive = work / "duskmoor.999";
    // Area 1 starts as dest-new, dest-old; duskmoor.mo2 puts first-new in front, then duskmoor.mo3
    // puts second-new before that.
    QCOMPARE(messagesOf(archive, scratch.path().toStdString()),
             (QStringList{"1: second-new", "1: first-new", "1: dest-new", "1: dest-old", "2: first-old"}));
    QVERIFY(!fs::exists(work / "duskmoor.mo2"));
    QVERIFY(!fs::exists(work / "duskmoor.mo3"));
    QVERIFY(fs::exists(work / "shadow.mo1"));

    // Purge what is 30 days old or older.
    f.dialogs.transcript.clear();
    f.dialogs.replies = {QString("30")};
    f.dialogs.confirms = {true};
    QTest::mouseClick(f.child<QToolButton>("Purge"), Qt::LeftButton);
    // Of the five, the two dated 358 days back go and the three dated 5 days back stay.
    QCOMPARE(f.dialogs.transcript,
             (QStringList{"ask: Keep messages of last days: [30]",
                          "confirm: Do you wont delete messages written more than 30 days ago?",
                          "inform: Purge sucessfully. Now destination packet contains 3 messages . 2 were deleted"}));
    QCOMPARE(label("Label1_0"), QString("Ready"));
    // Area 2 held just first-old, so no line of it remains.
    QCOMPARE(messagesOf(archive, scratch.path().toStdString()),
             (QStringList{"1: second-new", "1: first-new", "1: dest-new"}));
    QVERIFY(f.child<QWidget>("Purge")->isEnabled());

    // Only the work areas that outlive an operation are left.
    const QDir program(f.programDir.path());
    QVERIFY(program.exists("work2"));
    QVERIFY(!program.exists("work1"));
    QVERIFY(!program.exists("work3"));
}

QTEST_MAIN(FullRunTest)
#include "full_run_test.moc"

// How the window stands when an operation ends: the status line, the gauge,
// the destination's tooltip; and a packet file opened or dropped onto it.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>

#include <random>

#include "app_test_support.h"
#include "app/captions.h"
#include "app/file_list_box.h"
#include "app/work_directory_chooser.h"
#include "ops/merge_ledger.h"
#include "ops/messages.h"
#include "packet/records.h"
#include "tests/support/op_bench.h"
#include "tests/support/packet_builder.h"
#include "tests/support/zip_writer.h"

using namespace pakmeld;
using testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// The messages are all alike, so tests tell areas apart by title or tag and by count. A test that
// needs an old message changes its date afterwards.
testing::AreaDesc area(const char* number, const char* tag, const char* title, int messages) {
    testing::AreaDesc a;
    a.number = number;
    a.echotag = tag;
    a.title = title;
    for (int i = 0; i < messages; ++i) a.messages.push_back(testing::datedMessage("20 Dec 26  12:00:00", "m"));
    return a;
}

// A destination of two areas and three messages, a source of one message.
testing::PacketDesc destinationPacket() {
    testing::PacketDesc p;
    // The second area has no title on purpose: the tooltip then shows its tag, LOCAL. The total is
    // 2 + 1 = 3 messages.
    p.areas = {area("1", "GENERAL", "General chat", 2), area("2", "LOCAL", "", 1)};
    return p;
}

// An area of `count` messages of about `size` bytes each, text that compresses as
// mail does, so that the packet's .DAT is large enough for a rebuild to continue.
testing::AreaDesc largeArea(int count, std::size_t size, unsigned seed) {
    static const char* const words[] = {"the", "packet", "message", "area", "reply", "sysop", "echo", "modem"};
    std::mt19937 rng(seed);
    testing::AreaDesc a;
    a.number = "1";
    a.echotag = "GENERAL";
    for (int i = 0; i < count; ++i) {
        std::string text;
        while (text.size() < size) text += std::string(words[rng() % 8]) + (rng() % 9 == 0 ? "\r\n" : " ");
        a.messages.push_back(testing::datedMessage("20 Dec 26  12:00:00", text));
    }
    return a;
}

// A window over a work directory; Lingua as given.
struct Scene {
    WindowFixture f;
    QTemporaryDir work;

    // Writes only the settings; each test puts its archives into the work directory itself. A dest
    // of "*" means that no destination is chosen, and a file name given here need not exist yet.
    explicit Scene(bool italian, const QByteArray& dest = "*") {
        testing::writeText(f.iniPath(), QByteArray("[Pakmeld]\nLingua=") + (italian ? "Italiano" : "Inglese") +
                                            "\nPercorso=" + work.path().toUtf8() + "\nDestinazione=" + dest + "\n");
    }
    fs::path dir() const { return work.path().toStdString(); }
    QString path(const char* name) const { return work.filePath(name); }
    app::MainWindow& open() { return f.open(); }
    QString status() const { return f.child<QLabel>("Label1_0")->text(); }
    void press(const char* button) { QTest::mouseClick(f.child<QToolButton>(button), Qt::LeftButton); }
};

// The lines of rich text as they read on the screen, blank ones left out.
QStringList shownLines(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    QStringList lines;
    // Each block of the rich text comes out as a line of its own, so an area's name and its count
    // are two entries. An empty tooltip gives an empty list.
    for (const QString& line : doc.toPlainText().split(QChar('\n'))) {
        if (!line.trimmed().isEmpty()) lines << line.simplified();
    }
    return lines;
}

// Records the gauge as each paint shows it, "value/maximum".
class GaugePaints : public QObject {
public:
    QStringList shown;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // The cast is unchecked, so this filter may be installed on progress bars only.
            auto* gauge = static_cast<QProgressBar*>(watched);
            // The values are read at the time of the paint, so changes that were never drawn do
            // not show up in the list.
            shown << QString("%1/%2").arg(gauge->value()).arg(gauge->maximum());
        }
        // Returning false lets the paint go on to the gauge; true would swallow it.
        return false;
    }
};

// A drag of these files onto the window, entered and, if the window takes it, dropped.
bool dropOnto(QWidget& window, const QList<QUrl>& urls) {
    // The events keep only a pointer to this object. It may live on the stack because sendEvent()
    // delivers both of them before it returns.
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = window.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    // A window that refuses the enter never gets the drop, as in a real drag. False therefore
    // means a refusal at either stage.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return drop.isAccepted();
}

}  // namespace

class WindowOperationsTest : public QObject {
    Q_OBJECT
private slots:
    void statusIsReadyWheneverAnOperationEnds_data();
    void statusIsReadyWheneverAnOperationEnds();
    void gaugeOfMaximumZeroStartsEmpty_data();
    void gaugeOfMaximumZeroStartsEmpty();
    void destinationTooltipTellsWhatTheWorkCopyHolds_data();
    void destinationTooltipTellsWhatTheWorkCopyHolds();
    void destinationTooltipAtStartUp();
    void aDroppedPacketFileBecomesTheDestination();
    void dropsThatAreNoPacketFileAreRefused();
    void aDroppedFileThatIsNoPacketKeepsTheDestination_data();
    void aDroppedFileThatIsNoPacketKeepsTheDestination();
    void cancelWhileBusyLeavesThePacketAsItWas_data();
    void cancelWhileBusyLeavesThePacketAsItWas();
    void aSourceMergedBeforeIsAskedAboutAgain_data();
    void aSourceMergedBeforeIsAskedAboutAgain();
    void aFailedRebuildAfterTheTextsWentAsksForTheDestinationAgain_data();
    void aFailedRebuildAfterTheTextsWentAsksForTheDestinationAgain();
};

void WindowOperationsTest::statusIsReadyWheneverAnOperationEnds_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("italian");
    // Nine endings in two languages make 18 rows. The test compares these texts literally to
    // choose its steps, so a new ending needs a branch there too; without one it runs into QFAIL.
    for (const char* ending : {"validation: overwrite declined", "validation: replacing failed",
                               "validation: not a packet", "merge: nothing selected", "merge: no destination",
                               "merge: done", "purge: no destination", "purge: cancelled", "purge: done"}) {
        QTest::newRow(qPrintable(QString(ending) + ", English")) << QString(ending) << false;
        QTest::newRow(qPrintable(QString(ending) + ", Italian")) << QString(ending) << true;
    }
}

void WindowOperationsTest::statusIsReadyWheneverAnOperationEnds() {
    QFETCH(QString, ending);
    QFETCH(bool, italian);
    const bool needsDestination = ending == "merge: nothing selected" || ending == "merge: done" ||
                                  ending == "purge: cancelled" || ending == "purge: done";
    Scene s(italian);
    testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.mo1");
    app::MainWindow& w = s.open();
    QStringList& transcript = s.f.dialogs.transcript;

    if (needsDestination) {
        s.f.dialogs.confirms = {true};
        w.openPacketFile(s.path("duskmoor.mo1"));
        QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    }
    transcript.clear();
    // What an earlier step might have left standing.
    w.setStatus("stale");

    if (ending == "validation: overwrite declined" || ending == "validation: replacing failed") {
        if (ending == "validation: overwrite declined") {
            testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.999");
            s.f.dialogs.confirms = {true, false};
        } else {
            // No file can take the place of a folder, not even for root.
            QVERIFY(QDir(s.work.path()).mkpath("duskmoor.999/inside"));
            s.f.dialogs.confirms = {true, true};
        }
        w.openPacketFile(s.path("duskmoor.mo1"));
        QCOMPARE(transcript.size(), ending == "validation: overwrite declined" ? 2 : 3);
        QCOMPARE(w.session().destName.value, std::string("duskmoor.mo1"));
    } else if (ending == "validation: not a packet") {
        testing::writeText(s.path("notes.txt"), "no archive");
        w.openPacketFile(s.path("notes.txt"));
        QCOMPARE(transcript.size(), 1);
    } else if (ending == "merge: nothing selected") {
        s.press("SSCommand6");
        QCOMPARE(transcript, QStringList{"inform: " + QString::fromStdString(ops::msg::kNoSource.pick(italian))});
    } else if (ending == "merge: no destination") {
        // With no destination the list shows the NONE files, which can be selected.
        testing::writeText(s.path("none.mo1"), "x");
        w.refreshPacketList();
        testing::clickItem(w.packetList(), "none.mo1");
        s.press("SSCommand6");
        QCOMPARE(transcript.size(), 1);
    } else if (ending == "merge: done") {
        testing::PacketDesc source;
        source.areas = {area("1", "GENERAL", "General chat", 1)};
        testing::writePacketArchive(source, s.dir() / "duskmoor.mo2");
        w.refreshPacketList();
        testing::clickItem(w.packetList(), "duskmoor.mo2");
        s.f.dialogs.confirms = {false};
        s.press("SSCommand6");
        QCOMPARE(transcript.size(), 1);
    } else if (ending == "purge: no destination") {
        // Said before the number of days is asked.
        s.press("Purge");
        QCOMPARE(transcript, QStringList{"inform: " + QString::fromStdString(ops::msg::kNoDestination.pick(italian))});
    } else if (ending == "purge: done") {
        s.f.dialogs.replies = {QString("30")};
        s.f.dialogs.confirms = {true};
        s.press("Purge");
        QCOMPARE(transcript.size(), 3);
    } else if (ending == "purge: cancelled") {
        s.f.dialogs.replies = {std::nullopt};
        s.press("Purge");
        QCOMPARE(transcript.size(), 1);
    } else {
        QFAIL("no such ending");
    }
    QCOMPARE(s.status(), QString(italian ? "Pronto" : "Ready"));
    QVERIFY(s.f.child<QWidget>("SSCommand6")->isEnabled());
}

void WindowOperationsTest::gaugeOfMaximumZeroStartsEmpty_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("merge") << QString("merge");
    QTest::newRow("purge") << QString("purge");
}

void WindowOperationsTest::gaugeOfMaximumZeroStartsEmpty() {
    QFETCH(QString, operation);
    Scene s(false);
    // Two messages in all: a fifth of them rounds to a maximum of 0.
    testing::PacketDesc dest;
    dest.areas = {area("1", "GENERAL", "General chat", 1)};
    testing::writePacketArchive(dest, s.dir() / "duskmoor.999");
    testing::writePacketArchive(dest, s.dir() / "duskmoor.mo2");
    app::MainWindow& w = s.open();
    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));

    GaugePaints paints;
    s.f.child<QProgressBar>("Gauge1")->installEventFilter(&paints);
    if (operation == "merge") {
        testing::clickItem(w.packetList(), "duskmoor.mo2");
        s.f.dialogs.confirms = {false};
        s.press("SSCommand6");
    } else {
        s.f.dialogs.replies = {QString("30")};
        s.f.dialogs.confirms = {true};
        s.press("Purge");
    }
    QCOMPARE(s.f.dialogs.transcript.size(), operation == "merge" ? 1 : 3);
    // Empty when the work starts, full only once it is done.
    QVERIFY(paints.shown.size() >= 2);
    QCOMPARE(paints.shown.front(), QString("0/1"));
    // Then empty again while the window stands idle, whenever that is painted.
    while (paints.shown.size() > 1 && paints.shown.back() == "0/100") paints.shown.removeLast();
    QCOMPARE(paints.shown.back(), QString("1/1"));
    QCOMPARE(s.f.child<QProgressBar>("Gauge1")->value(), 0);
}

void WindowOperationsTest::destinationTooltipTellsWhatTheWorkCopyHolds_data() {
    QTest::addColumn<bool>("italian");
    QTest::newRow("English") << false;
    QTest::newRow("Italian") << true;
}

void WindowOperationsTest::destinationTooltipTellsWhatTheWorkCopyHolds() {
    QFETCH(bool, italian);
    Scene s(italian);
    testing::PacketDesc dest = destinationPacket();
    dest.areas.front().messages.front().date = "01 Jan 26  10:00:00";  // old enough to be purged
    testing::writePacketArchive(dest, s.dir() / "duskmoor.999");
    app::MainWindow& w = s.open();
    auto* label = s.f.child<QLabel>("DestPacket");
    QCOMPARE(label->toolTip(), QString());

    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(label->text(), QString("duskmoor.999"));
    const QString messages = italian ? "messaggi" : "messages";
    const QString total = italian ? "Totale" : "Total";
    QCOMPARE(shownLines(label->toolTip()),
             (QStringList{"Duskmoor BBS", total + ": 3 " + messages, "General chat", "2", "LOCAL", "1"}));

    // Read from the work copy, not unpacked again: counts changed there show.
    testing::PacketDesc changed = destinationPacket();
    changed.areas.back().messages.resize(4);
    const fs::path work2 = fs::path(s.f.programDir.path().toStdString()) / "work2";
    testing::writeFile(work2 / "duskmoor.mix", testing::packetFiles(changed).at("duskmoor.mix"));
    w.runOperation([] {});
    QCOMPARE(shownLines(label->toolTip()).mid(0, 2), (QStringList{"Duskmoor BBS", total + ": 6 " + messages}));
    testing::writeFile(work2 / "duskmoor.mix", testing::packetFiles(dest).at("duskmoor.mix"));

    // The other language's words after a switch.
    s.press(italian ? "SSRibbon1" : "SSRibbon2");
    QCOMPARE(shownLines(label->toolTip()).value(1), QString(italian ? "Total: 3 messages" : "Totale: 3 messaggi"));
    s.press(italian ? "SSRibbon2" : "SSRibbon1");

    // Another archive in the destination's place: the work copy is not its
    // packet, merge and purge would ask for a new choice, so nothing is told.
    fs::remove(s.dir() / "duskmoor.999");
    testing::writeText(s.path("duskmoor.999"), "no longer an archive");
    w.runOperation([] {});
    QCOMPARE(label->toolTip(), QString());

    // After a purge it tells the counts that are left.
    testing::writePacketArchive(dest, s.dir() / "duskmoor.999");
    w.openPacketFile(s.path("duskmoor.999"));
    s.f.dialogs.replies = {QString("30")};
    s.f.dialogs.confirms = {true};
    s.press("Purge");
    QCOMPARE(shownLines(label->toolTip()),
             (QStringList{"Duskmoor BBS", total + ": 2 " + messages, "General chat", "1", "LOCAL", "1"}));

    // A file that is no packet is not taken: the destination and its tooltip stay.
    const QString before = label->toolTip();
    testing::writeText(s.path("notes.txt"), "no archive");
    s.f.dialogs.transcript.clear();
    w.openPacketFile(s.path("notes.txt"));
    QCOMPARE(s.f.dialogs.transcript.size(), 1);
    QCOMPARE(label->text(), QString("duskmoor.999"));
    QCOMPARE(label->toolTip(), before);
}

void WindowOperationsTest::destinationTooltipAtStartUp() {
    Scene s(false, "duskmoor.999");
    testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.999");
    // Looks the label up at each call, because the window is opened several times in this test.
    const auto total = [&] { return shownLines(s.f.child<QLabel>("DestPacket")->toolTip()).value(1); };
    // The settings name the destination, but no work copy exists before the first opening. This
    // call creates it.
    s.open().openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(total(), QString("Total: 3 messages"));
    s.press("SSCommand5");

    // The next run: the work copy is still that archive's.
    QCOMPARE(s.open().session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(total(), QString("Total: 3 messages"));
    s.press("SSCommand5");

    // Another archive in its place: merge and purge would ask for a new choice, so nothing is told.
    testing::PacketDesc other = destinationPacket();
    // The replacement is a valid packet of the same name with one area fewer. A tooltip that went
    // by the file name alone would still show the old counts.
    other.areas.pop_back();
    fs::remove(s.dir() / "duskmoor.999");
    testing::writePacketArchive(other, s.dir() / "duskmoor.999");
    s.open();
    // The destination keeps its name on the label; only the tooltip is withheld.
    QCOMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("duskmoor.999"));
    QCOMPARE(s.f.child<QLabel>("DestPacket")->toolTip(), QString());
}

void WindowOperationsTest::aDroppedPacketFileBecomesTheDestination() {
    // The settings point to another folder and another destination, so the drop has to replace
    // both.
    Scene s(false, "shadow.999");
    QTemporaryDir elsewhere;
    QVERIFY(QDir(elsewhere.path()).mkdir("mail"));
    const QString folder = elsewhere.filePath("mail");
    testing::writePacketArchive(destinationPacket(), fs::path(folder.toStdString()) / "duskmoor.mo1");
    testing::writeText(QDir(folder).filePath("duskmoor.mo2"), "x");
    app::MainWindow& w = s.open();
    // Kept for the comparison at the end: a new destination must not move or resize the label.
    const QRect placeBefore = s.f.child<QLabel>("DestPacket")->geometry();
    const QDir program(s.f.programDir.path());
    // Made by hand so that its absence afterwards proves that taking over the drop removes work1.
    QVERIFY(program.mkpath("work1"));

    s.f.dialogs.confirms = {true};
    QVERIFY(dropOnto(w, {QUrl::fromLocalFile(QDir(folder).filePath("duskmoor.mo1"))}));
    // The window may accept the drop first and open the file later from the event loop, hence the
    // wait.
    QTRY_COMPARE(w.session().destName.value, std::string("duskmoor.999"));

    // As the work-directory chooser and then the destination chooser would have left it.
    QCOMPARE(s.f.dialogs.transcript, QStringList{"confirm: Do you wont rename selected file into duskmoor.999 ?"});
    QCOMPARE(QString::fromStdString(w.session().workPath.value), folder);
    QCOMPARE(w.workDirectoryText(), app::workDirectoryDisplay(folder));
    QCOMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("duskmoor.999"));
    // The list shows the new folder, with duskmoor.mo1 under its new name. duskmoor.mo2 is listed
    // although its content is no archive.
    QCOMPARE(testing::entries(w.packetList()), (QStringList{"duskmoor.999", "duskmoor.mo2"}));
    QVERIFY(fs::exists(fs::path(folder.toStdString()) / "duskmoor.999"));
    QVERIFY(!program.exists("work1"));
    QVERIFY(program.exists("work2/duskmoor.inf"));
    QCOMPARE(s.status(), QString("Ready"));
    QCOMPARE(s.f.child<QLabel>("DestPacket")->geometry(), placeBefore);
}

void WindowOperationsTest::dropsThatAreNoPacketFileAreRefused() {
    Scene s(false, "duskmoor.999");
    testing::writeText(s.path("duskmoor.mo1"), "x");
    testing::writeText(s.path("duskmoor.mo2"), "x");
    app::MainWindow& w = s.open();

    QVERIFY(!dropOnto(w, {QUrl::fromLocalFile(s.work.path())}));
    // Each of these files has a name that could be dropped alone; two at once are refused because
    // they leave no single destination to take.
    QVERIFY(!dropOnto(w, {QUrl::fromLocalFile(s.path("duskmoor.mo1")), QUrl::fromLocalFile(s.path("duskmoor.mo2"))}));
    QVERIFY(!dropOnto(w, {QUrl("https://example.org/duskmoor.mo1")}));
    w.enterBusyMode();
    // A single local file, the kind of drop that is taken otherwise, so here it is busy mode that
    // refuses it.
    QVERIFY(!dropOnto(w, {QUrl::fromLocalFile(s.path("duskmoor.mo1"))}));
    w.leaveBusyMode();
    // Gives an opening that was put off to the event loop the chance to run; otherwise the checks
    // below could pass too early.
    QCoreApplication::processEvents();
    QVERIFY(s.f.dialogs.transcript.isEmpty());
    // The destination from the settings is still in place after all four refusals.
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
}

void WindowOperationsTest::cancelWhileBusyLeavesThePacketAsItWas_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("escape");
    QTest::addColumn<bool>("italian");
    QTest::newRow("merge, the Cancel button") << QString("merge") << false << false;
    QTest::newRow("merge, Escape, Italian") << QString("merge") << true << true;
    QTest::newRow("purge, the Cancel button, Italian") << QString("purge") << false << true;
    QTest::newRow("purge, Escape") << QString("purge") << true << false;
}

// While busy, Cancel stands in Exit's place, enabled, and it or Escape stops the
// operation at its next yield: the packet and the source stay as they were, and
// the status line says so once the window is ready again.
void WindowOperationsTest::cancelWhileBusyLeavesThePacketAsItWas() {
    QFETCH(QString, operation);
    QFETCH(bool, escape);
    QFETCH(bool, italian);
    Scene s(italian);
    testing::PacketDesc dest;
    dest.areas = {area("1", "GENERAL", "General chat", 3)};
    dest.areas[0].messages.push_back(testing::datedMessage("01 Jan 26  12:00:00", "old"));
    testing::writePacketArchive(dest, s.dir() / "duskmoor.999");
    testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.mo2");
    app::MainWindow& w = s.open();
    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    const QByteArray destBefore = testing::readText(s.path("duskmoor.999"));
    const QByteArray sourceBefore = testing::readText(s.path("duskmoor.mo2"));
    s.f.dialogs.transcript.clear();

    auto* cancel = s.f.child<QToolButton>(app::kCancelControl);
    auto* exit = s.f.child<QToolButton>("SSCommand5");
    QVERIFY(cancel != nullptr);
    QVERIFY(!cancel->isVisible());
    // The first event the operation lets through: it is busy by then.
    bool shownWhileBusy = false;
    QTimer::singleShot(0, &w, [&] {
        shownWhileBusy = cancel->isVisible() && cancel->isEnabled() && !exit->isVisible() &&
                         !s.f.child<QWidget>("SSCommand6")->isEnabled() &&
                         cancel->text() == QString(italian ? "&Annulla" : "&Cancel");
        if (escape) {
            QTest::keyClick(&w, Qt::Key_Escape);
        } else {
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
    });
    if (operation == "merge") {
        testing::clickItem(w.packetList(), "duskmoor.mo2");
        s.press("SSCommand6");
    } else {
        s.f.dialogs.replies = {QString("30")};
        s.f.dialogs.confirms = {true};
        s.press("Purge");
        QCOMPARE(s.f.dialogs.transcript.size(), 3);
        s.f.dialogs.transcript.removeFirst();  // the number of days
        s.f.dialogs.transcript.removeFirst();  // and Yes to the purge
    }
    QVERIFY(shownWhileBusy);
    const QString cancelled = QString::fromStdString(ops::msg::kCancelled.pick(italian));
    QCOMPARE(s.f.dialogs.transcript, QStringList{"inform: " + cancelled});
    QCOMPARE(s.status(), cancelled);
    QCOMPARE(testing::readText(s.path("duskmoor.999")), destBefore);
    QCOMPARE(testing::readText(s.path("duskmoor.mo2")), sourceBefore);
    QVERIFY(!cancel->isVisible());
    QVERIFY(exit->isVisible() && exit->isEnabled());
}

void WindowOperationsTest::aSourceMergedBeforeIsAskedAboutAgain_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<bool>("again");
    QTest::newRow("Italian, No") << true << false;
    QTest::newRow("English, No") << false << false;
    QTest::newRow("English, Yes") << false << true;
}

// Merge a source, keep it, press Merge on it again: the window asks in its language
// whether to merge it once more, and No leaves the destination and the source as they were.
void WindowOperationsTest::aSourceMergedBeforeIsAskedAboutAgain() {
    QFETCH(bool, italian);
    QFETCH(bool, again);
    Scene s(italian);
    testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.mo1");
    testing::PacketDesc source;
    source.areas = {area("1", "GENERAL", "General chat", 2)};
    testing::writePacketArchive(source, s.dir() / "duskmoor.th1");
    app::MainWindow& w = s.open();
    s.f.dialogs.confirms = {true};
    w.openPacketFile(s.path("duskmoor.mo1"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QVERIFY(w.session().streamKey.has_value());
    const fs::path dest = s.dir() / "duskmoor.999";
    const auto messages = [&] {
        return testing::readArchiveMember(dest, "duskmoor.fti").size() / packet::FtiRecord::kSize;
    };

    testing::clickItem(w.packetList(), "duskmoor.th1");
    s.f.dialogs.confirms = {false};  // keep the source
    s.press("SSCommand6");
    QCOMPARE(messages(), std::size_t{5});
    const auto ledger = ops::readLedger(dest, "duskmoor.999", *w.session().streamKey);
    QCOMPARE(ledger.size(), std::size_t{1});
    const std::string afterFirst = testing::readFile(dest);

    s.f.dialogs.transcript.clear();
    testing::clickItem(w.packetList(), "duskmoor.th1");
    s.f.dialogs.confirms = again ? std::deque<bool>{true, false} : std::deque<bool>{false};
    s.press("SSCommand6");
    const QString question =
        QString::fromStdString(ops::msg::mergeAgainQuestion("duskmoor.th1", ledger.back().mergedAt).pick(italian));
    QVERIFY(!s.f.dialogs.transcript.isEmpty());
    QCOMPARE(s.f.dialogs.transcript.front(), "confirm: " + question);
    if (again) {
        QCOMPARE(s.f.dialogs.transcript.size(), 2);
        QCOMPARE(messages(), std::size_t{7});
    } else {
        QCOMPARE(s.f.dialogs.transcript, QStringList{"confirm: " + question});
        QCOMPARE(testing::readFile(dest), afterFirst);
    }
    QVERIFY(fs::exists(s.dir() / "duskmoor.th1"));
    QCOMPARE(s.status(), QString(italian ? "Pronto" : "Ready"));
}

void WindowOperationsTest::aFailedRebuildAfterTheTextsWentAsksForTheDestinationAgain_data() {
    QTest::addColumn<bool>("italian");
    QTest::newRow("English") << false;
    QTest::newRow("Italian") << true;
}

// The work copy's .DAT, left packed, gives back the texts a merge appended while
// the archive is written; a rebuild that fails then leaves the packet and the
// source as they were, and the window says that the packet is to be selected
// again. Selected again, it takes the same source.
void WindowOperationsTest::aFailedRebuildAfterTheTextsWentAsksForTheDestinationAgain() {
    QFETCH(bool, italian);
    Scene s(italian);
    testing::PacketDesc dest;
    dest.areas = {largeArea(12, 100000, 1)};
    testing::PacketDesc first;
    first.areas = {largeArea(3, 50000, 2)};
    testing::PacketDesc second;
    second.areas = {largeArea(3, 50000, 3)};
    const fs::path archive = s.dir() / "duskmoor.999";
    const fs::path source = s.dir() / "duskmoor.mo2";
    testing::writePacketArchive(dest, archive);
    testing::writePacketArchive(first, s.dir() / "duskmoor.mo1");
    testing::writePacketArchive(second, source);
    app::MainWindow& w = s.open();
    const auto messages = [&] {
        return testing::readArchiveMember(archive, "duskmoor.fti").size() / packet::FtiRecord::kSize;
    };
    // A first merge makes the .DAT a stream of this program's, which the next
    // selection leaves in the archive.
    w.openPacketFile(s.path("duskmoor.999"));
    testing::clickItem(w.packetList(), "duskmoor.mo1");
    s.f.dialogs.confirms = {false};  // keep the source
    s.press("SSCommand6");
    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    const fs::path dat = w.session().work2() / "duskmoor.dat";
    const auto sizeBefore = fs::file_size(dat);
    QCOMPARE(sizeBefore, testing::readArchiveMember(archive, "duskmoor.dat").size());
    struct stat st {};
    QCOMPARE(::stat(dat.c_str(), &st), 0);
    QVERIFY2(static_cast<std::uintmax_t>(st.st_blocks) * 512 < sizeBefore / 2, "the .DAT was unpacked");
    const std::size_t messagesBefore = messages();
    const std::string archiveBefore = testing::readFile(archive);
    const std::string sourceBefore = testing::readFile(source);
    const std::string datBefore = testing::readArchiveMember(archive, "duskmoor.dat");

    bool appended = false;
    s.f.dialogs.transcript.clear();
    {
        // The first write once the new texts are off the .DAT again.
        testing::FailWhen fault(base::IoOp::Write, 1, [&] {
            std::error_code ec;
            const auto size = fs::file_size(dat, ec);
            appended = appended || (!ec && size > sizeBefore);
            return appended && !ec && size == sizeBefore;
        });
        testing::clickItem(w.packetList(), "duskmoor.mo2");
        s.press("SSCommand6");
        QVERIFY(fault.seen() >= 1);
    }
    const ops::Text told = ops::msg::selectAgainAfter(ops::msg::rebuildFailed("duskmoor.999"));
    QCOMPARE(s.f.dialogs.transcript, QStringList{"inform: " + QString::fromStdString(told.pick(italian))});
    QCOMPARE(testing::readFile(archive), archiveBefore);
    QCOMPARE(testing::readFile(source), sourceBefore);

    // Until then a merge asks for it; selected again, it takes the source.
    s.f.dialogs.transcript.clear();
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    s.press("SSCommand6");
    QCOMPARE(s.f.dialogs.transcript,
             QStringList{"inform: " + QString::fromStdString(ops::msg::kReselectDestination.pick(italian))});
    QCOMPARE(testing::readFile(archive), archiveBefore);
    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    s.f.dialogs.confirms = {false};
    s.press("SSCommand6");
    QCOMPARE(messages(), messagesBefore + second.areas[0].messages.size());
    QVERIFY(testing::readArchiveMember(archive, "duskmoor.dat") == datBefore + testing::readArchiveMember(source, "duskmoor.dat"));
}

QTEST_MAIN(WindowOperationsTest)
void WindowOperationsTest::aDroppedFileThatIsNoPacketKeepsTheDestination_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("why");
    const auto packet = testing::packetFiles(destinationPacket());
    std::vector<testing::ZipEntry> members;
    for (const auto& [name, data] : packet) members.push_back({.name = name, .data = data});
    const auto bytes = [](const std::string& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); };
    QTest::newRow("text") << "notes.txt" << QByteArray("no archive") << "it is not a ZIP archive";
    QTest::newRow("a ZIP of something else")
        << "photos.zip" << bytes(testing::zipBytes({{.name = "duskmoor.inf", .data = "x"}, {.name = "a.jpg", .data = "y"}}))
        << "it does not hold the .INF, .MIX, .FTI and .DAT of a Blue Wave packet";
    QTest::newRow("a packet under another BBS's name")
        << "hilltop.tu0" << bytes(testing::zipBytes(members))
        << "it does not hold the .INF, .MIX, .FTI and .DAT of a Blue Wave packet";
}

// The file is refused before anything changes: the destination in hand, its work
// copy and the work directory stay, and the box says why.
void WindowOperationsTest::aDroppedFileThatIsNoPacketKeepsTheDestination() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    Scene s(false);
    testing::writePacketArchive(destinationPacket(), s.dir() / "duskmoor.999");
    app::MainWindow& w = s.open();
    w.openPacketFile(s.path("duskmoor.999"));
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    const QDir work2(QDir(s.f.programDir.path()).filePath("work2"));
    const QStringList held = work2.entryList(QDir::Files | QDir::Hidden);
    QVERIFY(held.contains("duskmoor.fti"));

    QTemporaryDir elsewhere;
    const QString dropped = elsewhere.filePath(name);
    testing::writeText(dropped, content);
    s.f.dialogs.transcript.clear();
    QVERIFY(dropOnto(w, {QUrl::fromLocalFile(dropped)}));
    QTRY_COMPARE(s.f.dialogs.transcript.size(), 1);
    QCOMPARE(s.f.dialogs.transcript.front(), "inform: " + dropped + " was not taken as the destination: " + why +
                                                 ". The destination is still duskmoor.999.");
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(QString::fromStdString(w.session().workPath.value), s.work.path());
    QCOMPARE(work2.entryList(QDir::Files | QDir::Hidden), held);
    QCOMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("duskmoor.999"));
}

#include "window_operations_test.moc"

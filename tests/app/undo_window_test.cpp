// The window's undo: Ctrl+Z and the destination label's context menu, the
// question in both languages, the refusal, the destination asked for again after
// an undo, and the setting that keeps no undo set.
#include <cerrno>

#include <QAction>
#include <QLabel>
#include <QToolButton>

#include "app_test_support.h"
#include "app/file_list_box.h"
#include "app/settings.h"
#include "app/undo_action.h"
#include "base/io_fault.h"
#include "ops/messages.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/undo_support.h"

using namespace pakmeld;
using testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Builds a packet of one area, with the tag serving as its title too. Messages all carry the same
// date and text, so two packets differ only in area number, tag and message count: packetOf("1",
// "GENERAL", 2) is area 1 with two identical messages.
testing::PacketDesc packetOf(const char* number, const char* tag, int messages) {
    testing::PacketDesc p;
    testing::AreaDesc a;
    a.number = number;
    a.echotag = tag;
    a.title = tag;
    for (int i = 0; i < messages; ++i) a.messages.push_back(testing::datedMessage("20 Dec 26  12:00:00", "m"));
    p.areas = {a};
    return p;
}

// A window whose destination duskmoor.999 was validated, beside a source duskmoor.mo2.
struct Scene {
    WindowFixture f;
    QTemporaryDir work;
    // Filled by merge() just before the button is pressed, and the state an undo must bring back.
    // It is taken after the rename, so it holds duskmoor.999 and duskmoor.mo2, and no
    // duskmoor.mo1.
    std::map<std::string, std::string> beforeMerge;

    // Writes the settings and both packets before a window exists, so a test can still add files
    // before it opens one. A null undoSetting leaves the Annullamento line out, and the window
    // then falls back on its own default. The packets hold 2 messages and 1 message in different
    // areas, which is where the 3 messages of the merge question come from.
    explicit Scene(bool italian, const char* undoSetting = nullptr) {
        QByteArray ini = QByteArray("[Pakmeld]\nLingua=") + (italian ? "Italiano" : "Inglese") + "\nPercorso=" +
                         work.path().toUtf8() + "\nDestinazione=*\n";
        if (undoSetting) ini += QByteArray("Annullamento=") + undoSetting + "\n";
        testing::writeText(f.iniPath(), ini);
        testing::writePacketArchive(packetOf("1", "GENERAL", 2), dir() / "duskmoor.mo1");
        testing::writePacketArchive(packetOf("2", "TECH", 1), dir() / "duskmoor.mo2");
    }
    fs::path dir() const { return work.path().toStdString(); }
    fs::path dest() const { return dir() / "duskmoor.999"; }

    // Queues one Yes, because opening duskmoor.mo1 asks about the rename to duskmoor.999. That
    // question stays in the transcript, so a test that compares the transcript must clear it
    // first, as merge() does at its end.
    app::MainWindow& openWithDestination() {
        app::MainWindow& w = f.open();
        f.dialogs.confirms = {true};  // the rename to 999
        w.openPacketFile(work.filePath("duskmoor.mo1"));
        return w;
    }
    // The merge of duskmoor.mo2 with Yes to the deletion of the source.
    void merge(app::MainWindow& w) {
        beforeMerge = testing::treeSnapshot(dir());
        w.refreshPacketList();
        testing::clickItem(w.packetList(), "duskmoor.mo2");
        f.dialogs.confirms = {true};
        QTest::mouseClick(f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
        QVERIFY(!fs::exists(dir() / "duskmoor.mo2"));
        // From here on the transcript holds only what the undo says, so the tests can compare it
        // whole.
        f.dialogs.transcript.clear();
    }
    void pressCtrlZ(app::MainWindow& w) {
        // A window shortcut fires only in the active window, so the key is sent once the
        // activation has really happened.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
    }
};

// The user's key can't be made while it lives: its first write fails, as on a full disk.
class KeyCantBeMade : public base::FaultInjector {
public:
    // Installs itself for its own lifetime and puts the previous injector back at the end, so the
    // scope of the object sets exactly which calls can fail.
    KeyCantBeMade() : previous_(base::setFaultInjector(this)) {}
    ~KeyCantBeMade() override { base::setFaultInjector(previous_); }
    // A copy would put the previous injector back a second time when it is destroyed, possibly
    // while the original is still meant to be in force.
    KeyCantBeMade(const KeyCantBeMade&) = delete;
    KeyCantBeMade& operator=(const KeyCantBeMade&) = delete;

    bool shouldFail(base::IoOp op) override {
        // Operations other than a write pass, and so does every write after the first failure.
        if (op != base::IoOp::Write || failed_) return false;
        failed_ = true;
        // The expected warning quotes the system's text for this errno, "No space left on device",
        // so another value here needs other texts in the data rows.
        errno = ENOSPC;
        return true;
    }

private:
    bool failed_ = false;
    base::FaultInjector* previous_;
};

}  // namespace

class UndoWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs a slot ending in _data first, then calls the slot of the same name once for
    // each row it added. The two names must stay in step.
    void ctrlZAsksWhatComesBackAndRestoresIt_data();
    void ctrlZAsksWhatComesBackAndRestoresIt();
    void theDestinationLabelsContextMenuHoldsTheUndo_data();
    void theDestinationLabelsContextMenuHoldsTheUndo();
    void aRefusalIsShownAndNothingIsAsked();
    void anOverwriteAsksNoByDefaultAndCtrlZGivesBothBack_data();
    void anOverwriteAsksNoByDefaultAndCtrlZGivesBothBack();
    void theSettingOffKeepsNoSetAndIsSaved();
    void withoutAKeyTheWindowSaysSoAndNothingIsLost_data();
    void withoutAKeyTheWindowSaysSoAndNothingIsLost();
};

void UndoWindowTest::ctrlZAsksWhatComesBackAndRestoresIt_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<bool>("deleted");      // the packet was deleted after the merge
    QTest::addColumn<QString>("question");  // %1: the time of the merge
    QTest::addColumn<QString>("report");
    QTest::newRow("English") << false << false
                             << "Restore duskmoor.999 as it was before the merge of %1, and 1 source packet (duskmoor.mo2)?"
                             << "duskmoor.999 has been restored, and 1 source packet is back.";
    QTest::newRow("Italian") << true << false
                             << "Ripristinare duskmoor.999 com'era prima dell'unione del %1, e 1 pacchetto sorgente (duskmoor.mo2)?"
                             << "duskmoor.999 e' stato ripristinato, insieme a 1 pacchetto sorgente.";
    QTest::newRow("the packet deleted since")
        << false << true
        << "duskmoor.999 is missing, and can be restored. Restore it as it was before the merge of %1, and 1 source "
           "packet (duskmoor.mo2)?"
        << "duskmoor.999 has been restored, and 1 source packet is back.";
}

// Merges, reads the time of the change from the undo set, then presses Ctrl+Z and checks four
// things: the question, the report, the directory's content and the packet list.
void UndoWindowTest::ctrlZAsksWhatComesBackAndRestoresIt() {
    QFETCH(bool, italian);
    QFETCH(bool, deleted);
    QFETCH(QString, question);
    QFETCH(QString, report);
    Scene s(italian);
    app::MainWindow& w = s.openWithDestination();
    s.merge(w);
    // With the destination gone, its old content can only come from the undo set; the question
    // then opens by saying that the packet is missing.
    if (deleted) QVERIFY(fs::remove(s.dest()));
    // The set is never listed as a packet.
    for (int i = 0; i < w.packetList().count(); ++i) QVERIFY(!w.packetList().item(i)->text().startsWith('.'));
    // Read before the undo, because the expected question quotes the time recorded in the set. The
    // session's own key is passed, the same one the window works with.
    const ops::UndoState state = ops::undoStateOf(s.dest(), w.session().streamKey);
    QVERIFY(state.set.has_value());
    const QString time = QString::fromStdString(ops::msg::changeTime(state.set->when).pick(italian));

    s.f.dialogs.confirms = {true};
    QString chooser;
    // Registered before the key press, since the chooser is modal and opens as a consequence of
    // it; the callback only notes which dialog came up.
    testing::whenModalOpens([&](QDialog& d) { chooser = d.objectName(); });
    s.pressCtrlZ(w);
    QTRY_COMPARE(chooser, QString("DPacket"));  // the destination is asked for again
    QCOMPARE(s.f.dialogs.transcript,
             (QStringList{"confirm: " + question.arg(time), "inform: " + report}));
    // An empty difference means both packets are back byte for byte. Comparing the text with an
    // empty string, not testing a flag, makes a failure print what differs.
    QCOMPARE(QString::fromStdString(testing::treeDifference(s.beforeMerge, testing::treeSnapshot(s.dir()))), QString());
    // The source is back in the list.
    QVERIFY(!w.packetList().findItems("duskmoor.mo2", Qt::MatchExactly).isEmpty());
}

void UndoWindowTest::theDestinationLabelsContextMenuHoldsTheUndo_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("undo");
    QTest::addColumn<QString>("keep");
    QTest::newRow("English") << false << "Undo last change" << "Keep the previous state for undo";
    QTest::newRow("Italian") << true << "Annulla l'ultima modifica"
                             << "Conserva lo stato precedente per l'annullamento";
}

void UndoWindowTest::theDestinationLabelsContextMenuHoldsTheUndo() {
    QFETCH(bool, italian);
    QFETCH(QString, undo);
    QFETCH(QString, keep);
    Scene s(italian);
    app::MainWindow& w = s.f.open();
    auto* label = s.f.child<QLabel>("DestPacket");
    // With this policy Qt builds the context menu from the label's own actions, so their order in
    // the list is their order in the menu.
    QCOMPARE(label->contextMenuPolicy(), Qt::ActionsContextMenu);
    const QList<QAction*> actions = label->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->objectName(), QString("UndoLastChange"));
    QCOMPARE(actions[0]->text(), undo);
    QCOMPARE(actions[0]->shortcut(), QKeySequence(QKeySequence::Undo));
    QCOMPARE(actions[1]->text(), keep);
    // The scene wrote no Annullamento line, so this pins the default: the previous state is kept.
    QVERIFY(actions[1]->isChecked());
    // A switch of language renames them too.
    QTest::mouseClick(s.f.child<QToolButton>(italian ? "SSRibbon1" : "SSRibbon2"), Qt::LeftButton);
    QVERIFY(actions[0]->text() != undo);
    // Busy mode takes them away with the other controls.
    w.enterBusyMode();
    QVERIFY(!actions[0]->isEnabled());
    w.leaveBusyMode();
    QVERIFY(actions[0]->isEnabled());
}

// The destination has only been renamed, never merged into or replaced, so there is no change to
// undo. No answer is queued, and the transcript must hold the refusal alone.
void UndoWindowTest::aRefusalIsShownAndNothingIsAsked() {
    Scene s(false);
    app::MainWindow& w = s.openWithDestination();
    s.f.dialogs.transcript.clear();
    const auto before = testing::treeSnapshot(s.dir());
    s.pressCtrlZ(w);
    QCOMPARE(s.f.dialogs.transcript,
             QStringList{"inform: " + QString::fromStdString(ops::msg::nothingToUndo("duskmoor.999").en)});
    QCOMPARE(testing::treeSnapshot(s.dir()), before);
    QCOMPARE(s.f.child<QLabel>("Label1_0")->text(), QString("Ready"));
}

void UndoWindowTest::anOverwriteAsksNoByDefaultAndCtrlZGivesBothBack_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("rename");
    QTest::addColumn<QString>("overwrite");
    QTest::addColumn<QString>("question");  // %1: the time of the overwrite
    QTest::addColumn<QString>("report");
    QTest::newRow("English")
        << false << "Do you wont rename selected file into duskmoor.999 ?"
        << "Warning: duskmoor.999 is already in your destination directory! Do you wont to replace it? The packet it "
           "replaces can be restored with Undo."
        << "Restore duskmoor.999 as it was before the replacement of %1, and 1 source packet (duskmoor.th1)?"
        << "duskmoor.999 has been restored, and 1 source packet is back.";
    QTest::newRow("Italian")
        << true << "Vuoi rinominare il file specificato con il nome di duskmoor.999 ?"
        << "Attenzione: duskmoor.999 e' gia' presente! Vuoi sovrascriverlo? Il pacchetto sostituito potra' essere "
           "ripristinato annullando l'ultima modifica."
        << "Ripristinare duskmoor.999 com'era prima della sostituzione del %1, e 1 pacchetto sorgente (duskmoor.th1)?"
        << "duskmoor.999 e' stato ripristinato, insieme a 1 pacchetto sorgente.";
}

// Today's packet chosen while duskmoor.999 holds the mail so far: Enter on the
// overwrite question would keep both; Yes replaces it, and Ctrl+Z gives back the
// .999 and today's packet under its name.
void UndoWindowTest::anOverwriteAsksNoByDefaultAndCtrlZGivesBothBack() {
    QFETCH(bool, italian);
    QFETCH(QString, rename);
    QFETCH(QString, overwrite);
    QFETCH(QString, question);
    QFETCH(QString, report);
    Scene s(italian);
    testing::writePacketArchive(packetOf("1", "GENERAL", 3), s.dest());
    testing::writePacketArchive(packetOf("2", "TECH", 1), s.dir() / "duskmoor.th1");
    const auto before = testing::treeSnapshot(s.dir());
    app::MainWindow& w = s.f.open();
    // The first Yes is for the rename to duskmoor.999, the second for replacing the packet already
    // there.
    s.f.dialogs.confirms = {true, true};
    w.openPacketFile(s.work.filePath("duskmoor.th1"));
    QCOMPARE(s.f.dialogs.transcript, (QStringList{"confirm: " + rename, "confirm: " + overwrite}));
    // Only the overwrite question may default to No; the rename question must not appear in this
    // list.
    QCOMPARE(s.f.dialogs.noByDefault, QStringList{overwrite});
    QCOMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("duskmoor.999"));
    // The expected directory is worked out from the one before: the bytes of duskmoor.th1 now
    // stand under duskmoor.999 and the old name is gone. The scene's duskmoor.mo1 and duskmoor.mo2
    // stay in the map, so they must be untouched too.
    auto replaced = before;
    replaced.erase("duskmoor.th1");
    replaced["duskmoor.999"] = before.at("duskmoor.th1");
    // The replaced packet now lies in an undo set beside the new one, so the sets are left out of
    // this comparison.
    QCOMPARE(testing::withoutUndoSets(testing::treeSnapshot(s.dir())), replaced);
    // work2 is today's packet, as validation unpacked it.
    QVERIFY(ops::readWorkCopy(w.session().work2()).belongsTo(s.dest()));
    const ops::UndoState state = ops::undoStateOf(s.dest(), w.session().streamKey);
    QVERIFY(state.set.has_value());
    const QString time = QString::fromStdString(ops::msg::changeTime(state.set->when).pick(italian));

    s.f.dialogs.transcript.clear();
    s.f.dialogs.confirms = {true};
    QString chooser;
    testing::whenModalOpens([&](QDialog& d) { chooser = d.objectName(); });
    s.pressCtrlZ(w);
    QTRY_COMPARE(chooser, QString("DPacket"));  // the destination is asked for again
    QCOMPARE(s.f.dialogs.transcript, (QStringList{"confirm: " + question.arg(time), "inform: " + report}));
    QCOMPARE(QString::fromStdString(testing::treeDifference(before, testing::treeSnapshot(s.dir()))), QString());
    QVERIFY(!w.packetList().findItems("duskmoor.th1", Qt::MatchExactly).isEmpty());
}

void UndoWindowTest::theSettingOffKeepsNoSetAndIsSaved() {
    {
        Scene s(false);
        app::MainWindow& w = s.openWithDestination();
        // Unticked before the merge, because it is the merge that would write the set.
        w.undoAction().keepLastState()->setChecked(false);
        s.merge(w);
        QVERIFY(!fs::exists(ops::undoSetDir(s.dest())));
        // SSCommand5 is Exit; the settings file is read after it to see what the window saved on
        // leaving.
        QTest::mouseClick(s.f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
        QVERIFY(testing::readText(s.f.iniPath()).contains("\nAnnullamento=No"));
    }
    // Read back at the next start.
    Scene s(false, "No");
    app::MainWindow& w = s.f.open();
    QVERIFY(!w.undoAction().keepLastState()->isChecked());
    QVERIFY(!w.session().keepUndo);
}

void UndoWindowTest::withoutAKeyTheWindowSaysSoAndNothingIsLost_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<bool>("overwrite");  // today's packet chosen while duskmoor.999 is there; else a merge
    QTest::addColumn<QString>("warning");  // %1: the key file
    QTest::addColumn<QStringList>("then");  // what the window says after it
    const QString english =
        "The key %1 is not used: it cannot be read or made (No space left on device). Without it every merge "
        "unpacks the destination packet whole, and no change can be undone.";
    const QString italian =
        "La chiave %1 non viene usata: non si puo' leggere ne' creare (No space left on device). Senza di essa ogni "
        "unione scompatta per intero il pacchetto di destinazione, e nessuna modifica si potra' annullare.";
    QTest::newRow("a merge") << false << false << english
                             << QStringList{"confirm: Merge successfully. Now you have 3 messages in the destination "
                                            "packet. Do you wont delete old source(s) packet?",
                                            "inform: There is no change of duskmoor.999 to undo."};
    QTest::newRow("a merge, in Italian")
        << true << false << italian
        << QStringList{"confirm: L'unione ha avuto buon esito. Sono ora presenti nel pacchetto di destinazione 3 "
                       "messaggi. Vuoi cancellare il/i vecchio/i file origine?",
                       "inform: Non c'e' nessuna modifica di duskmoor.999 da annullare."};
    QTest::newRow("an overwrite")
        << false << true << english
        << QStringList{"confirm: Do you wont rename selected file into duskmoor.999 ?",
                       "inform: Could not keep duskmoor.999 for an undo: there is no key to sign the undo set with. "
                       "It was not replaced, and the chosen file stays the destination."};
    QTest::newRow("an overwrite, in Italian")
        << true << true << italian
        << QStringList{"confirm: Vuoi rinominare il file specificato con il nome di duskmoor.999 ?",
                       "inform: Impossibile conservare duskmoor.999 per l'annullamento: manca la chiave con cui "
                       "firmarne la copia. Non e' stato sostituito, e il file scelto resta la destinazione."};
}

// A key that can't be made is told as the window opens, before anything changes.
// A merge then goes on and keeps no undo set; an overwrite of the .999, whose
// packet only the undo set would keep, is refused without being asked.
void UndoWindowTest::withoutAKeyTheWindowSaysSoAndNothingIsLost() {
    QFETCH(bool, italian);
    QFETCH(bool, overwrite);
    QFETCH(QString, warning);
    QFETCH(QStringList, then);
    Scene s(italian);
    if (overwrite) {
        testing::writePacketArchive(packetOf("1", "GENERAL", 3), s.dest());
        testing::writePacketArchive(packetOf("2", "TECH", 1), s.dir() / "duskmoor.th1");
    }
    const auto before = testing::treeSnapshot(s.dir());
    {
        // The fault covers only the opening of the window. Later writes succeed, so what the rest
        // of the test sees comes from the missing key and not from a full disk.
        KeyCantBeMade full;
        s.f.open();
    }
    app::MainWindow& w = *s.f.window;
    QVERIFY(!w.session().streamKey);
    // The warning may arrive only once the event loop runs, so the test waits for it.
    QTRY_VERIFY(!s.f.dialogs.transcript.isEmpty());
    const QString keyFile = QDir(s.f.programDir.path()).filePath("stream-key");
    QCOMPARE(s.f.dialogs.transcript, QStringList{"inform: " + warning.arg(keyFile)});
    s.f.dialogs.transcript.clear();
    if (overwrite) {
        s.f.dialogs.confirms = {true};  // the rename to 999, which finds it taken
        w.openPacketFile(s.work.filePath("duskmoor.th1"));
        QCOMPARE(s.f.dialogs.transcript, then);
        // The rename was refused, so the chosen file is the destination under its own name.
        QCOMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("duskmoor.th1"));
        QCOMPARE(QString::fromStdString(testing::treeDifference(before, testing::treeSnapshot(s.dir()))), QString());
        return;
    }
    s.f.dialogs.confirms = {true};  // the rename to 999
    w.openPacketFile(s.work.filePath("duskmoor.mo1"));
    s.f.dialogs.transcript.clear();
    // Taken after the rename, so that the merge is the only change between this snapshot and the
    // next.
    const auto validated = testing::treeSnapshot(s.dir());
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    // Keeping duskmoor.mo2 leaves the set of file names unchanged, which the last comparison
    // relies on.
    s.f.dialogs.confirms = {false};  // the sources stay
    QTest::mouseClick(s.f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
    s.pressCtrlZ(w);
    QCOMPARE(s.f.dialogs.transcript, then);
    // The merge went on: only the packet changed, and no undo set lies beside it.
    auto merged = testing::treeSnapshot(s.dir());
    QVERIFY(merged.at("duskmoor.999") != validated.at("duskmoor.999"));
    // Puts the old packet back into the snapshot, so the comparison covers everything else. Undo
    // sets are not filtered out here, so one left beside the packet would make it fail.
    merged["duskmoor.999"] = validated.at("duskmoor.999");
    QCOMPARE(merged, validated);
}

QTEST_MAIN(UndoWindowTest)
#include "undo_window_test.moc"

// The window as it is used day after day, over one folder of packets: the list
// follows the folder, a second start hands its packet over, the keyboard reaches
// everything and the focus comes back, the purge box's replies, undo then
// Cancel, a long work directory, the first start and the packets' tooltips.
#include <sys/stat.h>

#include <thread>

#include <QAction>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTextBrowser>
#include <QToolButton>

#include "app/captions.h"
#include "app/file_list_box.h"
#include "app/instance_channel.h"
#include "app/undo_action.h"
#include "app_test_support.h"
#include "ops/messages.h"
#include "ops/stream_key.h"
#include "ops/undo_set.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

using namespace pakmeld;
using testing::WindowFixture;
namespace fs = std::filesystem;

namespace {

// Builds an area whose messages are all alike, dated 20 Dec 26 with the text "m". Only the number
// of messages tells one area from another, and that number is what the tooltip checks read back.
// The tag doubles as the title.
testing::AreaDesc area(const char* number, const char* tag, int messages) {
    testing::AreaDesc a;
    a.number = number;
    a.echotag = tag;
    a.title = tag;
    for (int i = 0; i < messages; ++i) a.messages.push_back(testing::datedMessage("20 Dec 26  12:00:00", "m"));
    return a;
}

// Takes the areas by value so that callers can pass a braced list, and moves them in. Every other
// field of the packet keeps the builder's default, so all packets made here differ only in areas
// and counts.
testing::PacketDesc packetOf(std::vector<testing::AreaDesc> areas) {
    testing::PacketDesc p;
    p.areas = std::move(areas);
    return p;
}

// The one folder: a destination duskmoor.999 (validated), the sources
// duskmoor.mo1 and duskmoor.mo2, and a file that is no packet.
struct Scene {
    // The fixture owns the window, and `w` only borrows it. It is null until open() runs, so
    // list(), selected() and focused() may be called only after open() or openWithDestination().
    WindowFixture f;
    QTemporaryDir work;
    app::MainWindow* w = nullptr;

    // Prepares the disk only; no window exists yet. duskmoor.mo1 holds 2 + 1 messages in two areas
    // and duskmoor.mo2 one message in one area, the counts the tooltip rows expect. `workPath`
    // changes only what the settings name: the packets are written to `work` in either case.
    explicit Scene(bool italian = false, const QString& workPath = {}) {
        const QString path = workPath.isEmpty() ? work.path() : workPath;
        // The settings must be on disk before open(), as the window takes its language and folder
        // from them. A destination of "*" stands for none chosen yet.
        testing::writeText(f.iniPath(), QByteArray("[Pakmeld]\nLingua=") + (italian ? "Italiano" : "Inglese") +
                                            "\nPercorso=" + path.toUtf8() + "\nDestinazione=*\n");
        testing::writePacketArchive(packetOf({area("1", "GENERAL", 2), area("2", "LOCAL", 1)}), dir() / "duskmoor.mo1");
        testing::writePacketArchive(packetOf({area("1", "GENERAL", 1)}), dir() / "duskmoor.mo2");
        testing::writeText(work.filePath("duskmoor.txt"), "notes");
    }
    // The same folder in two forms: dir() for the packet builders and snapshots, which take
    // filesystem paths, and path() for Qt calls and the window.
    fs::path dir() const { return work.path().toStdString(); }
    QString path(const char* name) const { return work.filePath(name); }

    app::MainWindow& open() {
        // Activation matters for the keyboard tests, as key presses go to the application's focus
        // widget. The result of the wait is dropped on purpose, so a slow activation does not fail
        // a test here.
        w = &f.open();
        w->activateWindow();
        (void)QTest::qWaitForWindowActive(w);
        return *w;
    }
    // The window with duskmoor.mo1 validated as duskmoor.999.
    app::MainWindow& openWithDestination() {
        open();
        f.dialogs.confirms = {true};  // the rename to .999
        // The question about the rename is answered from the queue filled just above, so the queue
        // has to be filled before this call. Afterwards duskmoor.mo1 no longer exists under that
        // name; the folder holds duskmoor.999 in its place.
        w->openPacketFile(path("duskmoor.mo1"));
        // Drops the rename question, so a test that counts dialogs counts only those it caused
        // itself.
        f.dialogs.transcript.clear();
        return *w;
    }
    QStringList list() const { return testing::entries(w->packetList()); }
    QStringList selected() const {
        QStringList names;
        for (const QListWidgetItem* item : w->packetList().selectedItems()) names << item->text();
        // Qt gives no useful order for selected items; sorting makes the comparison independent of
        // it.
        names.sort();
        return names;
    }
    QString status() const { return f.child<QLabel>("Label1_0")->text(); }
    // The window's own focus, which it has again once it is active.
    QString focused() const { return w->focusWidget() ? w->focusWidget()->objectName() : QString(); }
    void keys(QKeySequence sequence) {
        // Keys go to whichever widget has the focus, as they do when a user types, so a shortcut
        // has to work from there. The window itself is the target only when no widget of the
        // application has the focus.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w;
        QTest::keySequence(target, sequence);
    }
};

QString text(const ops::Text& t, bool italian) { return QString::fromStdString(t.pick(italian)); }

// The tooltip the list shows when the mouse rests on `name`.
QString restOn(app::FileListBox& list, const QString& name) {
    const auto found = list.findItems(name, Qt::MatchExactly);
    // A missing entry gives a text rather than a failure, so a retrying check can call this again
    // until the list has caught up with the folder.
    if (found.isEmpty()) return "no entry " + name;
    const QPoint at = list.visualItemRect(found.front()).center();
    // The position is in the viewport's coordinates, so the event goes to the viewport and not to
    // the list. sendEvent returns after the event is handled, so the tooltip read next includes
    // what the list filled in on demand.
    QHelpEvent event(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(list.viewport(), &event);
    return found.front()->toolTip();
}

// Receives what Help hands to the desktop, while it lives: none here.
class NoDesktopViewer : public QObject {
    Q_OBJECT
public:
    // The constructor does all the work: after it the application has no handler of its own
    // registered for file URLs. A test therefore creates this object before it presses F1.
    NoDesktopViewer() { QDesktopServices::unsetUrlHandler("file"); }
};

}  // namespace

// Each slot with a `_data` partner runs once per row, and a slot builds its own folders and
// window, so no test depends on what another left behind. The waiting checks (QTRY_...) run the
// event loop while they wait; the plain ones do not, so a plain check right after an action also
// demands that the action was finished at once.
class DailyUseTest : public QObject {
    Q_OBJECT
private slots:
    void theListFollowsTheFolder_data();
    void theListFollowsTheFolder();
    void aSecondStartHandsItsFileOver_data();
    void aSecondStartHandsItsFileOver();
    void aHandedOverFileWaitsForTheOpenDialog();
    void theChannelIsPrivate();
    void focusReturnsToTheControlThatStartedIt_data();
    void focusReturnsToTheControlThatStartedIt();
    void theKeyboardReachesEveryControl_data();
    void theKeyboardReachesEveryControl();
    void accessKeysDoNotClash();
    void thePurgeBoxsReplies_data();
    void thePurgeBoxsReplies();
    void undoThenCancelLeavesNoDestination();
    void mergeWithoutASourceSaysSo();
    void aLongWorkDirectoryFitsItsLabel();
    void theFirstStartOpensTheUsersFolder();
    void packetTooltipsTellWhatEachHolds_data();
    void packetTooltipsTellWhatEachHolds();
    void theHelpWindowOpensInsideTheScreen();
};

void DailyUseTest::theListFollowsTheFolder_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("byF5");  // F5 at once instead of waiting for the folder's report
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("selectedAfter");
    // The list once duskmoor.mo1 has become duskmoor.999. duskmoor.txt belongs to it although it
    // is no packet: the list goes by the name, not by the contents.
    const QStringList all{"duskmoor.999", "duskmoor.mo2", "duskmoor.txt"};
    QTest::newRow("a packet arrives") << "arrive" << false << QStringList{"duskmoor.999", "duskmoor.mo2", "duskmoor.mo3", "duskmoor.txt"}
                                      << QStringList{"duskmoor.mo2"};
    QTest::newRow("a packet arrives, F5") << "arrive" << true << QStringList{"duskmoor.999", "duskmoor.mo2", "duskmoor.mo3", "duskmoor.txt"}
                                          << QStringList{"duskmoor.mo2"};
    QTest::newRow("the selected packet goes") << "remove" << false << QStringList{"duskmoor.999", "duskmoor.txt"}
                                              << QStringList{};
    QTest::newRow("a packet arrives while the destination chooser is open")
        << "arrive in chooser" << false << QStringList{"duskmoor.999", "duskmoor.mo2", "duskmoor.mo3", "duskmoor.txt"}
        << QStringList{"duskmoor.mo2"};
    // The file is shadow.mo1. Its name does not begin as the destination's does, so the list is
    // expected to stay as it was.
    QTest::newRow("another BBS's packet arrives") << "other" << false << all << QStringList{"duskmoor.mo2"};
}

void DailyUseTest::theListFollowsTheFolder() {
    QFETCH(QString, change);
    QFETCH(bool, byF5);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, selectedAfter);
    Scene s;
    app::MainWindow& w = s.openWithDestination();
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    QCOMPARE(s.selected(), QStringList{"duskmoor.mo2"});

    if (change == "arrive") {
        testing::writePacketArchive(packetOf({area("1", "GENERAL", 4)}), s.dir() / "duskmoor.mo3");
    } else if (change == "arrive in chooser") {
        QStringList behind;
        // The handler has to be set before the click, because the click does not return until the
        // chooser is closed. Everything that must happen while it is open goes in here.
        testing::whenModalOpens([&](QDialog& d) {
            testing::writePacketArchive(packetOf({area("1", "GENERAL", 4)}), s.dir() / "duskmoor.mo3");
            QTRY_COMPARE_WITH_TIMEOUT(s.list(), listed, 1000);
            // A failing check inside the lambda can leave only the lambda, so the list seen behind
            // the open chooser is copied out and compared again in the test's own body.
            behind = s.list();
            // In the chooser SSCommand2 closes it without a choice and SSCommand1 accepts. The
            // main window has buttons of the same names with other jobs: there SSCommand2 opens
            // this chooser.
            testing::click(d, "SSCommand2");
        });
        QTest::mouseClick(s.f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
        QCOMPARE(behind, listed);
        // From here the row is like a plain arrival, so the tooltip check at the end runs for it
        // as well.
        change = "arrive";
    } else if (change == "remove") {
        QVERIFY(QFile::remove(s.path("duskmoor.mo2")));
    } else {
        testing::writePacketArchive(packetOf({area("1", "GENERAL", 4)}), s.dir() / "shadow.mo1");
    }
    if (byF5) {
        // Read at once: no event has run since the write.
        QTest::keyClick(&w, Qt::Key_F5);
        QCOMPARE(s.list(), listed);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(s.list(), listed, 1000);
    }
    // Rereading the folder must keep the selection by name: duskmoor.mo2 stays selected when
    // duskmoor.mo3 joins the list, and the selection becomes empty when duskmoor.mo2 itself is
    // removed. The counter label then reads "( 1 Sel.)" or "( 0 Sel.)".
    QCOMPARE(s.selected(), selectedAfter);
    QCOMPARE(s.f.child<QLabel>("Label4")->text(), QString("( %1 Sel.)").arg(selectedAfter.size()));

    // A packet rewritten in place shows its new contents in its tooltip.
    if (change == "arrive") {
        // The first visit makes the list read the packet with 4 messages. Only then does the
        // rewrite to 5 + 2 = 7 messages in 2 areas show that the earlier tooltip text is not kept.
        QTRY_VERIFY(restOn(w.packetList(), "duskmoor.mo3").contains("4 messages in 1 area"));
        testing::writePacketArchive(packetOf({area("1", "GENERAL", 5), area("2", "LOCAL", 2)}), s.dir() / "duskmoor.mo3");
        QTRY_VERIFY_WITH_TIMEOUT(restOn(w.packetList(), "duskmoor.mo3").contains("7 messages in 2 areas"), 1000);
        QCOMPARE(s.selected(), selectedAfter);
    }
}

void DailyUseTest::aSecondStartHandsItsFileOver_data() {
    QTest::addColumn<QString>("handed");  // a name in the folder, or what it stands for
    QTest::addColumn<int>("answer");
    QTest::addColumn<std::string>("destination");
    QTest::addColumn<QStringList>("transcript");
    QTest::newRow("a packet") << "duskmoor.mo2" << int(app::HandOver::Taken) << std::string("duskmoor.999")
                              << QStringList{"confirm: Do you wont rename selected file into duskmoor.999 ?"};
    QTest::newRow("no file: the window comes forward") << "" << int(app::HandOver::Taken) << std::string("*")
                                                       << QStringList{};
    // "inform: *" is a pattern, not the literal text. The test turns it into a check that there is
    // exactly one message and that it begins with the path of the file.
    QTest::newRow("a file that is no packet") << "duskmoor.txt" << int(app::HandOver::Taken) << std::string("*")
                                              << QStringList{"inform: *"};
    QTest::newRow("a folder") << "folder" << int(app::HandOver::Refused) << std::string("*") << QStringList{};
    QTest::newRow("a FIFO") << "fifo" << int(app::HandOver::Refused) << std::string("*") << QStringList{};
    // The name is that of a packet which does exist in the work folder, so the refusal is due to
    // the path being relative and not to a missing file.
    QTest::newRow("a relative path") << "relative" << int(app::HandOver::Refused) << std::string("*") << QStringList{};
}

void DailyUseTest::aSecondStartHandsItsFileOver() {
    QFETCH(QString, handed);
    QFETCH(int, answer);
    QFETCH(std::string, destination);
    QFETCH(QStringList, transcript);
    Scene s;
    app::MainWindow& w = s.open();
    QTemporaryDir runtime;
    // The socket lies in a temporary folder of this test, so it cannot meet the one of a window
    // really in use.
    const QString socket = runtime.filePath("window");
    app::InstanceChannel channel;
    QVERIFY(channel.listen(socket));
    // The same connection between channel and window is made in each handover test. Without it the
    // channel would still answer the second start, but no file would reach the window.
    connect(&channel, &app::InstanceChannel::handedOver, &w, &app::MainWindow::takeHandedOverFile);

    QString file;
    if (handed == "folder") {
        QVERIFY(QDir(s.work.path()).mkdir("folder"));
        file = s.path("folder");
    } else if (handed == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(s.path("fifo")).constData(), 0600) == 0);
        file = s.path("fifo");
    } else if (handed == "relative") {
        file = "duskmoor.mo2";
    } else if (!handed.isEmpty()) {
        file = s.path(qPrintable(handed));
    }
    // Only the row with a packet leads to a question; in the others this answer stays unused.
    s.f.dialogs.confirms = {true};
    // The second start waits for its answer: it runs concurrently with this event loop.
    std::atomic<int> got{-1};
    std::thread second([&] { got = int(app::handOverToRunningWindow(socket, file)); });
    // Waiting here runs the event loop, which lets the channel answer. The value -1 means no
    // answer yet. Setting `got` is the last thing the thread does, so the join that follows does
    // not hold up the loop.
    QTRY_VERIFY(got != -1);
    second.join();
    QCOMPARE(got.load(), answer);
    // The answer says only that the file was taken. The window may open it a moment later, so the
    // dialogs are waited for separately. The count is tried first, and the short pause after it
    // would reveal a dialog too many.
    if (!transcript.isEmpty()) QTRY_COMPARE(s.f.dialogs.transcript.size(), transcript.size());
    QTest::qWait(50);  // nothing more follows
    if (transcript == QStringList{"inform: *"}) {
        QCOMPARE(s.f.dialogs.transcript.size(), 1);
        QVERIFY(s.f.dialogs.transcript.front().startsWith("inform: " + file));
    } else {
        QCOMPARE(s.f.dialogs.transcript, transcript);
    }
    QCOMPARE(w.session().destName.value, destination);
    // Validating the packet must leave the work folder where it was, here the folder the packet
    // lies in.
    if (destination != "*") QCOMPARE(QString::fromStdString(w.session().workPath.value), s.work.path());
}

void DailyUseTest::aHandedOverFileWaitsForTheOpenDialog() {
    Scene s;
    app::MainWindow& w = s.open();
    QTemporaryDir runtime;
    const QString socket = runtime.filePath("window");
    app::InstanceChannel channel;
    QVERIFY(channel.listen(socket));
    connect(&channel, &app::InstanceChannel::handedOver, &w, &app::MainWindow::takeHandedOverFile);

    // Handed over while the destination chooser is open: taken, but not yet opened.
    std::atomic<int> got{-1};
    std::string whileOpen;
    testing::whenModalOpens([&](QDialog& d) {
        // The second start runs while the chooser's own event loop is active, which shows that the
        // channel answers even then. The thread is joined before the chooser closes, so it never
        // outlives the variables it refers to.
        std::thread second([&] { got = int(app::handOverToRunningWindow(socket, s.path("duskmoor.mo2"))); });
        QTRY_VERIFY(got != -1);
        second.join();
        // Gives the window time to open the file too early, if it were going to. The destination
        // is noted now and compared after the chooser has closed.
        QTest::qWait(300);
        whileOpen = w.session().destName.value;
        testing::click(d, "SSCommand2");
    });
    QTest::mouseClick(s.f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    QCOMPARE(got.load(), int(app::HandOver::Taken));
    QCOMPARE(whileOpen, std::string("*"));
    // Closing the chooser must not open the packet within the same call. It is opened only when
    // the event loop runs again, which leaves room to queue the answer to the rename question
    // below.
    QVERIFY(s.f.dialogs.transcript.isEmpty());
    // Once the chooser is closed the packet is validated as a dropped one.
    s.f.dialogs.confirms = {true};
    QTRY_COMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(s.f.dialogs.transcript, QStringList{"confirm: Do you wont rename selected file into duskmoor.999 ?"});
}

void DailyUseTest::theChannelIsPrivate() {
    // A runtime directory open to others is passed over for the work root's own.
    QTemporaryDir runtime;
    // The same directory is tried twice with the same work root: first with mode 0755, then with
    // 0700. Only the mode differs between the two calls, so it alone decides which path comes
    // back.
    QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0755) == 0);
    QTemporaryDir root;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const app::AppPaths paths{root.path(), {}, {}};
    const QString open = app::instanceSocketPath(paths);
    QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0700) == 0);
    const QString closed = app::instanceSocketPath(paths);
    // Put back before the comparisons, so that a failed one does not leave the variable pointing
    // at a temporary folder for the tests that follow.
    qputenv("XDG_RUNTIME_DIR", saved);

    QCOMPARE(QFileInfo(open).absolutePath(), QDir(root.path()).filePath(".pakmeld-channel"));
    QCOMPARE(QFileInfo(closed).absolutePath(), QDir(runtime.path()).filePath("pakmeld"));
    for (const QString& socket : {open, closed}) {
        struct stat st {};
        // Nothing in this test creates these two directories, so finding them shows that asking
        // for the socket path also makes the directory. Both must belong to the current user and
        // have mode 0700, which lets in no one else.
        QVERIFY(::stat(QFile::encodeName(QFileInfo(socket).absolutePath()).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        QCOMPARE(st.st_uid, ::getuid());
    }
    // Each work root has a socket of its own.
    QTemporaryDir other;
    QVERIFY(app::instanceSocketPath({other.path(), {}, {}}) != open);
}

void DailyUseTest::focusReturnsToTheControlThatStartedIt_data() {
    // Either a key sequence or the object name of a button. "Files" in the other column is the
    // packet list.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("focusAfter");
    // A key leaves the focus where it was; a click puts it on the button.
    QTest::newRow("Merge by Alt+M from the list") << "Alt+M" << "Files";
    QTest::newRow("Merge clicked") << "SSCommand6" << "SSCommand6";
    QTest::newRow("Purge by Alt+P from the list") << "Alt+P" << "Files";
    QTest::newRow("Purge clicked") << "Purge" << "Purge";
    QTest::newRow("destination chooser by Ctrl+D") << "Ctrl+D" << "Files";
    QTest::newRow("destination chooser clicked") << "SSCommand2" << "SSCommand2";
    QTest::newRow("undo by Ctrl+Z from the list") << "Ctrl+Z" << "Files";
}

void DailyUseTest::focusReturnsToTheControlThatStartedIt() {
    QFETCH(QString, start);
    QFETCH(QString, focusAfter);
    Scene s;
    app::MainWindow& w = s.openWithDestination();
    w.packetList().setFocus();
    QTest::keyClick(&w.packetList(), Qt::Key_Down);  // the first Down selects the first entry
    QCOMPARE(s.selected(), QStringList{"duskmoor.999"});
    QTest::keyClick(&w.packetList(), Qt::Key_Down);
    QCOMPARE(s.selected(), QStringList{"duskmoor.mo2"});
    // Pressed as the row says: its keys, or a click on the button it names.
    const auto press = [&](const char* keys, const char* button) {
        // Each branch of the test names both ways to start its operation. With "Alt+M" the row
        // equals the keys and they are typed; with "SSCommand6" it does not, and the button is
        // clicked.
        if (start == keys) {
            s.keys(QKeySequence(keys));
        } else {
            QTest::mouseClick(s.f.child<QToolButton>(button), Qt::LeftButton);
        }
    };
    if (start == "Alt+M" || start == "SSCommand6") {
        s.f.dialogs.confirms = {false};  // keep the source
        press("Alt+M", "SSCommand6");
        // A button's shortcut presses it visibly, a moment later.
        QTRY_COMPARE(s.f.dialogs.transcript.size(), 1);
    } else if (start == "Alt+P" || start == "Purge") {
        s.f.dialogs.replies = {QString("30")};
        s.f.dialogs.confirms = {true};
        press("Alt+P", "Purge");
        // A valid number of days leads to three dialogs in all, against the single one of the
        // replies that thePurgeBoxsReplies tries.
        QTRY_COMPARE(s.f.dialogs.transcript.size(), 3);
    } else if (start == "Ctrl+D" || start == "SSCommand2") {
        testing::whenModalOpens([](QDialog& d) {
            // The list has the keys at once: Down, Down picks the second file.
            QWidget* keys = d.focusWidget();
            QCOMPARE(keys->objectName(), QString("File1"));
            QTest::keyClick(keys, Qt::Key_Down);
            QTest::keyClick(keys, Qt::Key_Down);
            QCOMPARE(d.findChild<QListWidget*>("File1")->currentItem()->text(), QString("duskmoor.mo2"));
            // Down, Down reached duskmoor.mo2; one step up returns to duskmoor.999, which is then
            // accepted. The keys thus prove that they move the choice both ways.
            QTest::keyClick(keys, Qt::Key_Up);
            testing::click(d, "SSCommand1");
        });
        // The destination is already duskmoor.999 at this point. Resetting it to "*" makes the
        // check after the chooser meaningful, since only the chooser can bring the name back.
        w.session().destName.set("*", ops::Session::kDestNameWidth);
        press("Ctrl+D", "SSCommand2");
        QTRY_COMPARE(w.session().destName.value, std::string("duskmoor.999"));
    } else {
        // The undo is declined: one question and nothing more. It is counted without waiting,
        // unlike the merge and purge shortcuts, which press a button first.
        s.f.dialogs.confirms = {false};
        s.keys(QKeySequence::Undo);
        QCOMPARE(s.f.dialogs.transcript.size(), 1);
    }
    // The focus may return only after the dialogs have closed and events have run, hence the
    // waiting check.
    QTRY_COMPARE(s.focused(), focusAfter);
    QCOMPARE(s.status(), QString("Ready"));
}

void DailyUseTest::theKeyboardReachesEveryControl_data() {
    QTest::addColumn<QString>("keys");
    // The form of this text selects the check. With a colon it is the dialog's object name and
    // that of its focus widget; "menu" and "help" have branches of their own; anything else is the
    // status text expected after the keys, as "Pronto" is after switching to Italian.
    QTest::addColumn<QString>("opens");
    QTest::newRow("Ctrl+O: the folder chooser, on its tree") << "Ctrl+O" << "WDirectory:Dir1";
    QTest::newRow("Ctrl+D: the destination chooser, on its list") << "Ctrl+D" << "DPacket:File1";
    QTest::newRow("Ctrl+I: Italian") << "Ctrl+I" << "Pronto";
    QTest::newRow("Shift+F10: the destination's menu") << "Shift+F10" << "menu";
    QTest::newRow("Menu key: the destination's menu") << "Menu" << "menu";
    QTest::newRow("F1 opens the help, Escape closes it") << "F1" << "help";
}

void DailyUseTest::theKeyboardReachesEveryControl() {
    QFETCH(QString, keys);
    QFETCH(QString, opens);
    NoDesktopViewer noViewer;
    Scene s;
    // The page has to exist before F1 is pressed. The scene's language is English, which is why
    // the English help file is the one written.
    testing::writeText(s.f.helpDir.filePath("helpeng.html"), "<p>help</p>");
    app::MainWindow& w = s.openWithDestination();
    w.packetList().setFocus();
    if (opens.contains(':')) {
        QString seen;
        testing::whenModalOpens([&](QDialog& d) {
            seen = d.objectName() + ":" + (d.focusWidget() ? d.focusWidget()->objectName() : QString());
        });
        s.keys(QKeySequence(keys));
        QTRY_COMPARE(seen, opens);
    } else if (opens == "menu") {
        s.keys(keys == "Menu" ? QKeySequence(Qt::Key_Menu) : QKeySequence(keys));
        QMenu* menu = w.destinationMenu();
        QTRY_VERIFY(menu->isVisible());
        // Down to the second entry and Return: the undo setting is turned off.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_VERIFY(!menu->isVisible());
        QVERIFY(!w.session().keepUndo);
    } else if (opens == "help") {
        s.keys(QKeySequence(keys));
        // There is no help window until help is first asked for, so the pointer is taken only
        // after this wait.
        QTRY_VERIFY(w.helpViewer().window());
        QTextBrowser* help = w.helpViewer().window();
        QTRY_VERIFY(help->isVisible());
        // Escape is meant for the help window, so that window is made active first and the test
        // stops if it does not become so.
        help->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(help));
        QTest::keyClick(help, Qt::Key_Escape);
        QTRY_VERIFY(!help->isVisible());
    } else {
        s.keys(QKeySequence(keys));
        QTRY_COMPARE(s.status(), opens);
    }
}

void DailyUseTest::accessKeysDoNotClash() {
    // Each language is checked by itself: the same letter may serve different buttons in English
    // and in Italian, but not two in one language.
    for (const bool italian : {false, true}) {
        QStringList keys;
        for (const app::Caption& caption : app::kCaptions) {
            // A caption without a marked letter gives an empty sequence and is left out.
            if (const QKeySequence key = QKeySequence::mnemonic(text(caption.text, italian)); !key.isEmpty()) {
                keys << key.toString();
            }
        }
        for (const app::PictureName& name : app::kPictureNames) keys << QKeySequence(name.shortcut).toString();
        keys << app::kRefreshShortcut << app::kMenuShortcut << QKeySequence(QKeySequence::Undo).toString();
        // The total is fixed as 3 + 5 + 3 because the comparison below finds only duplicates. A
        // caption that lost its access key would leave the rest distinct and pass unnoticed. A new
        // shortcut in these tables needs this number raised.
        QCOMPARE(keys.size(), 11);  // Merge, Purge, Exit; five pictures; F5, the menu, undo
        const QSet<QString> distinct(keys.begin(), keys.end());
        QCOMPARE(distinct.size(), keys.size());
    }
}

void DailyUseTest::thePurgeBoxsReplies_data() {
    QTest::addColumn<std::optional<QString>>("reply");
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("status");
    // No value at all is the Cancel button, while the empty string in the next row is OK on an
    // empty box. Both end quietly, and so does "0"; a negative number gets a message instead.
    QTest::newRow("Cancel") << std::optional<QString>() << false << "Ready";
    QTest::newRow("empty") << std::optional<QString>("") << false << "Ready";
    QTest::newRow("0") << std::optional<QString>("0") << false << "Ready";
    QTest::newRow("text") << std::optional<QString>("trenta") << false
                          << "No purge done: \"trenta\" is not a number of days.";
    // The blanks around the word are absent from the expected message, so the reply is trimmed
    // before it is quoted.
    QTest::newRow("text, Italian") << std::optional<QString>(" trenta ") << true
                                   << "Nessuna pulizia: \"trenta\" non e' un numero di giorni.";
    QTest::newRow("below zero") << std::optional<QString>("-5") << false
                                << "No purge done: the number of days must be above zero.";
    // A fraction counts as a number: "-0.5" gets the message for values below zero, not the one
    // for text.
    QTest::newRow("below zero, Italian") << std::optional<QString>("-0.5") << true
                                         << "Nessuna pulizia: il numero di giorni deve essere maggiore di zero.";
}

void DailyUseTest::thePurgeBoxsReplies() {
    QFETCH(std::optional<QString>, reply);
    QFETCH(bool, italian);
    QFETCH(QString, status);
    Scene s(italian);
    app::MainWindow& w = s.openWithDestination();
    // Taken after the destination is validated, so that the rename is not counted as a change.
    // Whatever the reply, the purge must leave the folder exactly like this.
    const auto before = testing::treeSnapshot(s.dir());
    s.f.dialogs.replies = {reply};
    QTest::mouseClick(s.f.child<QToolButton>("Purge"), Qt::LeftButton);
    // Only the box: no question, no message.
    QCOMPARE(s.f.dialogs.transcript.size(), 1);
    QVERIFY(s.f.dialogs.transcript.front().startsWith("ask: "));
    QCOMPARE(s.status(), status == "Ready" && italian ? QString("Pronto") : status);
    // An empty difference means equal trees. Comparing the text rather than a flag makes a failure
    // show which files changed.
    QCOMPARE(QString::fromStdString(testing::treeDifference(before, testing::treeSnapshot(s.dir()))), QString());
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
}

void DailyUseTest::undoThenCancelLeavesNoDestination() {
    Scene s;
    app::MainWindow& w = s.openWithDestination();
    testing::clickItem(w.packetList(), "duskmoor.mo2");
    s.f.dialogs.confirms = {true};  // delete the merged source
    QTest::mouseClick(s.f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
    // Checked without waiting: the merge and the deletion of its source are complete when the
    // click returns.
    QVERIFY(!QFile::exists(s.path("duskmoor.mo2")));
    s.f.dialogs.transcript.clear();

    s.f.dialogs.confirms = {true};
    bool cancelled = false;
    // After the undo the window opens the destination chooser by itself. The handler must be in
    // place before the keys are sent, and it cancels the chooser, which must leave "*" as the
    // destination.
    testing::whenModalOpens([&](QDialog& d) {
        testing::click(d, "SSCommand2");
        cancelled = true;
    });
    s.keys(QKeySequence::Undo);
    QTRY_VERIFY(cancelled);
    QCOMPARE(s.f.dialogs.transcript.size(), 2);
    // The question names what comes back.
    QVERIFY2(s.f.dialogs.transcript[0].endsWith(", and 1 source packet (duskmoor.mo2)?"),
             qPrintable(s.f.dialogs.transcript[0]));
    QTRY_COMPARE(s.f.child<QLabel>("DestPacket")->text(), QString("*"));
    QCOMPARE(w.session().destName.value, std::string("*"));

    // Neither operation asks anything: both say at once what is missing.
    s.f.dialogs.transcript.clear();
    QTest::mouseClick(s.f.child<QToolButton>("Purge"), Qt::LeftButton);
    // A selected entry rules out the other complaint, that no source is chosen, so the merge can
    // only report the missing destination. value(0) gives an empty name, not an error, should the
    // list be empty.
    testing::clickItem(w.packetList(), testing::entries(w.packetList()).value(0));
    QTest::mouseClick(s.f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
    const QString none = "inform: " + text(ops::msg::kNoDestination, false);
    QCOMPARE(s.f.dialogs.transcript, (QStringList{none, none}));
    QCOMPARE(s.status(), QString("Ready"));
}

void DailyUseTest::mergeWithoutASourceSaysSo() {
    for (const bool italian : {false, true}) {
        Scene s(italian);
        s.openWithDestination();
        // A window just opened may already show "Ready". The stale text makes sure that the merge
        // itself sets the status back.
        s.w->setStatus("stale");
        QTest::mouseClick(s.f.child<QToolButton>("SSCommand6"), Qt::LeftButton);
        QCOMPARE(s.f.dialogs.transcript, QStringList{"inform: " + text(ops::msg::kNoSource, italian)});
        QCOMPARE(s.status(), QString(italian ? "Pronto" : "Ready"));
    }
}

void DailyUseTest::aLongWorkDirectoryFitsItsLabel() {
    Scene s;
    // 81 characters in all, its last folder long.
    QString long81 = s.work.path() + "/";
    // Fills up to 81 characters: with a temporary path of 30 including its slash, 51 letters x
    // follow. The temporary path must therefore be shorter than 81, and the next check fails if it
    // is not.
    long81 += QString(81 - long81.size(), 'x');
    QCOMPARE(long81.size(), 81);
    QVERIFY(QDir().mkpath(long81));
    app::MainWindow& w = s.open();
    // The keys start in the list, not on Help.
    QCOMPARE(s.focused(), QString("Files"));
    w.chooseWorkDirectory(long81);
    auto* label = s.f.child<QLabel>("WorkDirectory");
    QCOMPARE(label->toolTip(), long81);
    // The window breaks the label's text itself, with a newline between the two lines; the tooltip
    // keeps the path whole.
    const QStringList lines = label->text().split('\n');
    QVERIFY2(lines.size() <= 2, qPrintable(label->text()));
    // Each line fits, and the two fit the label's height: nothing is clipped.
    for (const QString& line : lines) {
        QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->width(), qPrintable(line));
    }
    QVERIFY(lines.size() * label->fontMetrics().lineSpacing() <= label->height());
    // Broken after a folder, never inside a name; the rest cut in its middle.
    QVERIFY(lines[0].endsWith('/'));
    QVERIFY(long81.startsWith(lines[0]));
    // The end of the path stays visible, because what does not fit is taken out of the middle of
    // the second line.
    QVERIFY(lines.back().endsWith("xxx"));
    // The destination chooser names the whole folder in its tooltip too.
    QString named;
    testing::whenModalOpens([&](QDialog& d) { named = d.findChild<QLabel*>("Label2")->toolTip(); });
    QTest::mouseClick(s.f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    QCOMPARE(named, long81);
}

void DailyUseTest::theFirstStartOpensTheUsersFolder() {
    WindowFixture f;
    QTemporaryDir home;
    // The program's own files lie beside the settings.
    testing::writeText(f.programDir.filePath(ops::kStreamKeyFile), "key");
    testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=Inglese\n");
    // Built by hand rather than through the fixture's open(), so that the home folder can be given
    // as the third path. The settings written above name no work folder, which is what makes the
    // window fall back to home. The fixture still owns the window.
    f.window = std::make_unique<app::MainWindow>(app::AppPaths{f.programDir.path(), {}, home.path()}, f.dialogs, f.clock);
    app::MainWindow& w = *f.window;
    QCOMPARE(QString::fromStdString(w.session().workPath.value), home.path());
    QCOMPARE(w.packetList().directory(), home.path());

    // Even where the user opens the program's folder, its files are not offered.
    w.chooseWorkDirectory(f.programDir.path());
    QStringList offered;
    testing::whenModalOpens([&](QDialog& d) { offered = testing::entries(*d.findChild<QListWidget*>("File1")); });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    // The folder does hold the key file written above, so an empty list shows that it was left out
    // on purpose.
    QCOMPARE(offered, QStringList{});
    // Nor are its work areas offered as folders, beside its settings; elsewhere
    // a folder of that name is the user's.
    for (const char* area : {"work1", "work2", "work3"}) {
        QVERIFY(QDir(f.programDir.path()).mkpath(area));
        QVERIFY(QDir(home.path()).mkpath(area));
    }
    QVERIFY(QDir(f.programDir.path()).mkpath("mail"));
    QStringList folders;
    const auto foldersOf = [&](const QString& dir) {
        // Reads the names directly below the tree's current item, which is the folder just chosen.
        // The handler is set anew for each call, before the click that opens the dialog.
        testing::whenModalOpens([&](QDialog& d) {
            auto* tree = d.findChild<QTreeWidget*>("Dir1");
            QStringList names;
            for (int i = 0; i < tree->currentItem()->childCount(); ++i) names << tree->currentItem()->child(i)->text(0);
            folders = names;
        });
        w.chooseWorkDirectory(dir);
        QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);
        return folders;
    };
    // The same three names are hidden in the program's folder and shown in the home folder, so the
    // rule depends on where a folder lies and not on its name alone.
    QCOMPARE(foldersOf(f.programDir.path()), QStringList{"mail"});
    QCOMPARE(foldersOf(home.path()), (QStringList{"work1", "work2", "work3"}));
}

void DailyUseTest::packetTooltipsTellWhatEachHolds_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lines");  // after the date and size
    QTest::newRow("a packet") << false << "duskmoor.mo1"
                              << QStringList{"BBS: Duskmoor BBS", "3 messages in 2 areas"};
    QTest::newRow("a packet, Italian") << true << "duskmoor.mo1"
                                       << QStringList{"BBS: Duskmoor BBS", "3 messaggi in 2 aree"};
    QTest::newRow("one message") << false << "duskmoor.mo2" << QStringList{"BBS: Duskmoor BBS", "1 message in 1 area"};
    QTest::newRow("no packet") << false << "duskmoor.txt" << QStringList{"No readable packet index (.INF and .MIX)"};
    QTest::newRow("no packet, Italian") << true << "duskmoor.txt"
                                        << QStringList{"Nessun indice di pacchetto leggibile (.INF e .MIX)"};
}

void DailyUseTest::packetTooltipsTellWhatEachHolds() {
    QFETCH(bool, italian);
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    Scene s(italian);
    // A fixed local time makes the date line predictable; the file's real time would differ on
    // every run.
    const QDateTime when(QDate(2026, 12, 20), QTime(12, 30));
    {
        QFile file(s.path(qPrintable(name)));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The file must be open for its time to be set, and ReadWrite keeps its contents. The
        // enclosing block closes it before the window reads the folder.
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
    s.open();
    s.w->chooseWorkDirectory(s.work.path());  // every file listed: the destination is "*" without a filter
    s.w->packetList().setPattern("*");
    s.w->packetList().reread();
    const qint64 size = QFileInfo(s.path(qPrintable(name))).size();
    // The expected size uses the C locale, one decimal and units of 1024 bytes, so the text does
    // not depend on the machine's own language settings. The size is read from the file, as the
    // archive's length is not fixed here.
    const QString sizeText = QLocale::c().formattedDataSize(size, 1, QLocale::DataSizeTraditionalFormat);
    QCOMPARE(restOn(s.w->packetList(), name).split('\n'),
             QStringList{QString(italian ? "Data: " : "Date: ") + "2026-12-20 12:30, " + sizeText} + lines);
}

void DailyUseTest::theHelpWindowOpensInsideTheScreen() {
    NoDesktopViewer noViewer;
    Scene s;
    testing::writeText(s.f.helpDir.filePath("helpeng.html"), "<p>help</p>");
    app::MainWindow& w = s.open();
    QTest::keyClick(&w, Qt::Key_F1);
    QTRY_VERIFY(w.helpViewer().window());
    QTextBrowser* help = w.helpViewer().window();
    const QRect screen = w.screen()->availableGeometry();
    // The frame includes the title bar and borders, and the available area leaves out panels and
    // docks, so the whole window has to be within reach. On failure the position and size are
    // printed.
    QVERIFY2(screen.contains(help->frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4").arg(help->x()).arg(help->y()).arg(help->width()).arg(help->height())));
}

// Provides main() with the application object that the widgets need. The moc file is included
// after it because classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(DailyUseTest)
#include "daily_use_test.moc"

// The two choosers: opening, OK and Cancel of WDirectory and DPacket.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QTreeWidgetItemIterator>
#include <QToolButton>
#include <QTreeWidget>

#include "app/file_list_box.h"
#include "app/work_directory_chooser.h"
#include "app_test_support.h"

using namespace pakmeld;
using testing::click;
using testing::openFolder;
using testing::WindowFixture;

namespace {

// Drives the work directory chooser and the destination chooser with mouse events, then checks the
// session, the labels and the packet list of the main window. A window test writes the settings
// file first, because the window reads it when it is opened. It then arms a callback with
// whenModalOpens before it clicks the tool button, since that click returns only once the dialog
// has closed. The callback acts on the dialog and copies what it saw into locals, which are
// compared after the click. SSCommand1 and SSCommand2 name buttons both in the window, where they
// open the two choosers, and in the dialogs, where they are OK and Cancel.
QString labelText(const QWidget& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }

// The lines of a label as they read on the screen, whether its text is rich or plain.
QStringList shownLines(const QWidget& w, const char* name) {
    QTextDocument shown;
    // Reading the text as HTML turns its line breaks into newlines and decodes its entities, so a
    // path in a rich label can be compared with the path itself.
    shown.setHtml(labelText(w, name));
    return shown.toPlainText().split(QChar('\n'));
}

// A work directory with packets of two bulletin boards and other files.
struct WorkDir {
    QTemporaryDir dir;
    WorkDir() {
        // The names are picked for the lists the tests expect: with the filter of duskmoor.999
        // only the two duskmoor files show, while the destination chooser shows five names and
        // leaves out .hidden. The content "x" makes none of them a real packet.
        for (const char* name : {"duskmoor.999", "duskmoor.mo1", "shadow.mo1", "notes.txt", "readme", ".hidden"}) {
            testing::writeText(dir.filePath(name), "x");
        }
    }
    QString path() const { return dir.path(); }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared here, and a slot ending in _data
// supplies the rows for the test of the same name. A test builds its own fixture and directories,
// so none depends on what an earlier one left.
class ChoosersTest : public QObject {
    Q_OBJECT
private slots:
    void breaksTheDisplayOnce_data();
    void breaksTheDisplayOnce();
    void okTakesTheOpenedDirectory();
    void okWithoutMovingResetsTheDestination();
    void cancelChangesNothing();
    void driveChangeMovesTheDirectoryList();
    void destinationChooserListsEveryFile();
    void destinationOkNeedsAChoice();
    void doubleClickOnAFileIsOk();
    void theOpenedFolderIsMarked();
};

// The rows lie on both sides of the limit of 30 characters: 30 give one line, 31 give a break and
// one more character, and 101 give a break and the remaining 71 without a second break.
void ChoosersTest::breaksTheDisplayOnce_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("display");
    // 1 + 99 + 1 = 101 characters; the closing z shows that the end of the longest path is not cut
    // off.
    const QString p = "/" + QString(99, 'a') + "z";
    QTest::newRow("30 on one line") << 30 << p.left(30);
    QTest::newRow("31 after a break") << 31 << p.left(30) + "\r" + p.mid(30, 1);
    QTest::newRow("101, still one break") << 101 << p.left(30) + "\r" + p.mid(30);
}

void ChoosersTest::breaksTheDisplayOnce() {
    QFETCH(int, length);
    QFETCH(QString, display);
    // Must stay the same string as in the data function, whose expected texts are pieces of it.
    const QString p = "/" + QString(99, 'a') + "z";
    QCOMPARE(app::workDirectoryDisplay(p.left(length)), display);
}

// Follows a newly opened directory through everything that depends on it: the session, the
// window's labels, the packet list, the other chooser and at last the settings file.
void ChoosersTest::okTakesTheOpenedDirectory() {
    WindowFixture f;
    QTemporaryDir root;
    // 90 characters in one folder name take the path past the 80 characters of the saved field and
    // make it too wide for the label, so both cases are met by one directory.
    const QString folder = QString(90, 'd');
    QVERIFY(QDir(root.path()).mkdir(folder));
    const QString chosen = root.filePath(folder);  // far more than 80 characters
    for (const char* name : {"duskmoor.mo5", "other.mo5"}) testing::writeText(QDir(chosen).filePath(name), "x");
    testing::writeText(f.iniPath(),
                       "[Pakmeld]\nPercorso=" + root.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();

    QStringList heading;
    QString drive;
    // The lambda captures locals by reference, which is sound because it runs inside the click
    // below, while they are still alive. The heading is read before the folder is opened and so
    // names the starting directory.
    testing::whenModalOpens([&](QDialog& d) {
        heading = shownLines(d, "Label1");
        drive = d.findChild<QComboBox*>("Drive1")->currentText();
        openFolder(d, folder);
        click(d, "SSCommand1");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);

    QCOMPARE(heading, (QStringList{"Choose work directory:", root.path()}));
    QVERIFY2(root.path().startsWith(drive), qPrintable(drive));
    QCOMPARE(QString::fromStdString(w.session().workPath.value), chosen);
    // The window's text follows the same rule as workDirectoryDisplay: one break after 30
    // characters and the whole rest behind it, however long.
    QCOMPARE(w.workDirectoryText(), chosen.left(30) + "\r" + chosen.mid(30));
    // The label shows what fits of it on two lines, cut after a folder and in the
    // middle of the rest, and the whole path in its tooltip.
    auto* label = f.child<QLabel>("WorkDirectory");
    QCOMPARE(label->toolTip(), chosen);
    const QStringList lines = label->text().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], root.path() + "/");
    QVERIFY2(lines[1].startsWith("ddd") && lines[1].endsWith("ddd") && lines[1].contains(QChar(0x2026)),
             qPrintable(lines[1]));
    // Measured with the label's own font, so the check holds whatever font the machine running the
    // test has.
    for (const QString& line : lines) QVERIFY(label->fontMetrics().horizontalAdvance(line) <= label->width());
    QCOMPARE(w.session().destName.value, std::string("*"));
    // The session keeps two forms: value is the bare text, saved is the same text padded with
    // spaces to 80 characters, here 1 + 79.
    QCOMPARE(w.session().destName.saved, std::string(1, '*') + std::string(79, ' '));
    QCOMPARE(f.child<QLabel>("DestPacket")->text(), QString("*"));
    // The previous destination's filter stays until a destination is validated.
    QCOMPARE(testing::entries(w.packetList()), QStringList{"duskmoor.mo5"});
    QCOMPARE(f.child<QLabel>("Label4")->text(), QString("( 0 Sel.)"));

    // The destination chooser shows the first line of the work directory.
    QString second;
    // This callback presses no button: whenModalOpens itself cancels a dialog that is still open
    // once the callback returns.
    testing::whenModalOpens([&](QDialog& d) { second = labelText(d, "Label2"); });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    QCOMPARE(second, chosen.left(30));

    // The file is read only after this button was clicked. In the check below leftJustified pads
    // but does not cut, so for this path, longer than 80 characters, it adds nothing and the line
    // must end right after the path.
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    // Saved whole, also beyond its 80 characters, so that the next start finds it.
    QVERIFY(testing::readText(f.iniPath()).contains("\nPercorso=" + chosen.toUtf8().leftJustified(80, ' ') + "\n"));
}

// OK counts as a new choice even when the directory stays the same: the destination falls back to
// "*" and the selection is cleared, though the list keeps its filter.
void ChoosersTest::okWithoutMovingResetsTheDestination() {
    WindowFixture f;
    WorkDir work;
    testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=Italiano\nPercorso=" + work.path().toUtf8() +
                                        "\nDestinazione=duskmoor.999\n");
    QVERIFY(QDir(work.path()).mkdir("sub"));
    app::MainWindow& w = f.open();
    // Selecting a packet first gives the count something to lose; otherwise "( 0 Sel.)" at the end
    // would prove nothing.
    testing::clickItem(w.packetList(), "duskmoor.mo1");
    QCOMPARE(f.child<QLabel>("Label4")->text(), QString("( 1 Sel.)"));

    QStringList heading;
    testing::whenModalOpens([&](QDialog& d) {
        heading = shownLines(d, "Label1");
        // A single click only moves the focus to a folder.
        auto* tree = d.findChild<QTreeWidget*>("Dir1");
        const auto sub = tree->findItems("sub", Qt::MatchExactly | Qt::MatchRecursive);
        QVERIFY(!sub.isEmpty());
        // After this click the focused folder and the opened one differ, so the work path checked
        // below shows which of them OK takes: the opened one.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(sub.front()).center());
        QCOMPARE(tree->currentItem(), sub.front());
        click(d, "SSCommand1");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);

    QCOMPARE(heading, (QStringList{"Scegli la directory di Lavoro:", work.path()}));
    QCOMPARE(QString::fromStdString(w.session().workPath.value), work.path());
    QCOMPARE(w.session().destName.value, std::string("*"));
    QCOMPARE(f.child<QLabel>("DestPacket")->text(), QString("*"));
    QCOMPARE(testing::entries(w.packetList()), (QStringList{"duskmoor.999", "duskmoor.mo1"}));
    QCOMPARE(f.child<QLabel>("Label4")->text(), QString("( 0 Sel.)"));
}

// Runs Cancel in both choosers, each time after a change was made in the dialog, and compares the
// window before and after.
void ChoosersTest::cancelChangesNothing() {
    WindowFixture f;
    WorkDir work;
    QVERIFY(QDir(work.path()).mkdir("elsewhere"));
    testing::writeText(f.iniPath(),
                       "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();
    testing::clickItem(w.packetList(), "duskmoor.mo1");
    // One snapshot of all that OK could have changed: the plain and the saved forms of both names,
    // the three labels, the listed packets and how many are selected. A new piece of state that
    // the choosers touch belongs in here too.
    const auto state = [&] {
        return QStringList{QString::fromStdString(w.session().workPath.value + "|" + w.session().workPath.saved),
                           QString::fromStdString(w.session().destName.value + "|" + w.session().destName.saved),
                           f.child<QLabel>("WorkDirectory")->text(), f.child<QLabel>("DestPacket")->text(),
                           f.child<QLabel>("Label4")->text(), testing::entries(w.packetList()).join(","),
                           QString::number(w.packetList().selectedItems().size())};
    };
    const QStringList before = state();

    testing::whenModalOpens([&](QDialog& d) {
        openFolder(d, "elsewhere");
        click(d, "SSCommand2");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);
    QCOMPARE(state(), before);

    testing::whenModalOpens([&](QDialog& d) {
        // Makes a row current first, so that Cancel has a choice to discard.
        d.findChild<QListWidget*>("File1")->setCurrentRow(0);
        click(d, "SSCommand2");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);
    QCOMPARE(state(), before);
    QVERIFY(f.dialogs.transcript.isEmpty());
}

void ChoosersTest::driveChangeMovesTheDirectoryList() {
    WindowFixture f;
    WorkDir work;
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\n");
    f.open();

    QStringList seen;
    testing::whenModalOpens([&](QDialog& d) {
        auto* drives = d.findChild<QComboBox*>("Drive1");
        auto* tree = d.findChild<QTreeWidget*>("Dir1");
        seen << tree->currentItem()->text(0);
        const int root = drives->findText("/");
        // A failed check leaves only this lambda. The dialog is then cancelled by whenModalOpens,
        // and the comparison of `seen` below fails as well because it holds a single entry.
        QVERIFY(root >= 0);
        // Emitted by hand because QComboBox sends activated only for a user's choice; setting the
        // index from code would not reach the chooser.
        emit drives->activated(root);  // as when the user picks it from the list
        seen << tree->currentItem()->text(0);
        click(d, "SSCommand1");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);
    QCOMPARE(seen, (QStringList{QDir(work.path()).dirName(), "/"}));
    QCOMPARE(f.window->session().workPath.value, std::string("/"));
}

// Checks two things around one visit to the destination chooser: its list is not filtered by
// packet name, and work areas left over in the program directory are cleared, except work2.
void ChoosersTest::destinationChooserListsEveryFile() {
    WindowFixture f;
    WorkDir work;
    const QDir program(f.programDir.path());
    // Each area gets a file, so work1 and work3 can only disappear if they are removed together
    // with their contents, and work2 must keep its file.
    for (const char* area : {"work1", "work2", "work3"}) {
        QVERIFY(program.mkdir(area));
        testing::writeText(program.filePath(QString(area) + "/left.inf"), "x");
    }
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\n");
    f.open();

    QStringList listed;
    QString heading;
    testing::whenModalOpens([&](QDialog& d) {
        heading = labelText(d, "Label1");
        listed = testing::entries(*d.findChild<QListWidget*>("File1"));
        click(d, "SSCommand2");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);

    QCOMPARE(heading, QString("Choose destination file:"));
    // Both boards and the files that are no packets appear, sorted by name; only the dot file is
    // missing.
    QCOMPARE(listed, (QStringList{"duskmoor.999", "duskmoor.mo1", "notes.txt", "readme", "shadow.mo1"}));
    QVERIFY(!program.exists("work1"));
    QVERIFY(!program.exists("work3"));
    QVERIFY(program.exists("work2/left.inf"));
}

// OK without a selection must show a message and leave the dialog open, and the Cancel that
// follows must keep the old destination.
void ChoosersTest::destinationOkNeedsAChoice() {
    WindowFixture f;
    WorkDir work;
    testing::writeText(f.iniPath(),
                       "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();

    bool stayedOpen = false;
    testing::whenModalOpens([&](QDialog& d) {
        click(d, "SSCommand1");
        // Read between the two clicks, since the Cancel on the next line closes the dialog in any
        // case.
        stayedOpen = d.isVisible();
        click(d, "SSCommand2");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);

    QVERIFY(stayedOpen);
    // The whole transcript is compared, so a second message would fail the test too.
    QCOMPARE(f.dialogs.transcript, QStringList{"inform: Please choose a file from the list."});
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(f.child<QLabel>("Label1_0")->text(), QString("Ready"));
}

void ChoosersTest::doubleClickOnAFileIsOk() {
    WindowFixture f;
    WorkDir work;
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();

    bool closed = false;
    testing::whenModalOpens([&](QDialog& d) {
        auto* list = d.findChild<QListWidget*>("File1");
        const QRect place = list->visualItemRect(list->findItems("notes.txt", Qt::MatchExactly).front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, place.center());
        // Has to be read inside the callback: whenModalOpens cancels a dialog left open, after
        // which it would look closed whether or not the double click had worked.
        closed = !d.isVisible();
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand2"), Qt::LeftButton);

    // Validated at once: not a packet, so no destination now.
    QVERIFY(closed);
    QCOMPARE(f.dialogs.transcript, QStringList{"inform: Specified File is invalid"});
    QCOMPARE(w.session().destName.value, std::string("*"));
}

// Takes three snapshots of the directory list, at the start, after a single click on alpha and
// after a double click on beta, to tell the focused folder from the opened one.
void ChoosersTest::theOpenedFolderIsMarked() {
    WindowFixture f;
    WorkDir work;
    for (const char* sub : {"alpha", "beta"}) QVERIFY(QDir(work.path()).mkdir(sub));
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\n");
    f.open();

    // What the list and the label show: the selected folders, the folders with
    // an open-folder picture, the focused one, and the directory OK would take.
    struct Shown {
        QStringList selected, open;
        QString focused, target;
    };
    // Icons have no comparison of their own, so they are drawn at 16 pixels and their images
    // compared.
    const auto picture = [](const QIcon& icon) { return icon.pixmap(16).toImage(); };
    const auto look = [&](QDialog& d) {
        auto* tree = d.findChild<QTreeWidget*>("Dir1");
        const QImage openPicture = picture(tree->style()->standardIcon(QStyle::SP_DirOpenIcon));
        Shown shown;
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            if ((*it)->isSelected()) shown.selected << (*it)->text(0);
            if (picture((*it)->icon(0)) == openPicture) shown.open << (*it)->text(0);
        }
        shown.focused = tree->currentItem()->text(0);
        // value(1) gives an empty string when the label has only one line, so the comparison fails
        // instead of the test crashing.
        shown.target = shownLines(d, "Label1").value(1);
        return shown;
    };
    const QString name = QDir(work.path()).dirName();
    // The folders expected to look open, from the root down: /tmp/abc gives "/", "tmp", "abc". The
    // tree iterator visits a parent before its children, so `open` comes in the same order.
    QStringList chain = work.path().split('/', Qt::SkipEmptyParts);
    chain.prepend("/");

    std::vector<Shown> seen;
    testing::whenModalOpens([&](QDialog& d) {
        auto* tree = d.findChild<QTreeWidget*>("Dir1");
        // If the style drew both folders alike, look() would count closed folders as open, and the
        // comparisons of `open` would mean nothing.
        QVERIFY2(picture(tree->style()->standardIcon(QStyle::SP_DirOpenIcon)) !=
                     picture(tree->style()->standardIcon(QStyle::SP_DirClosedIcon)),
                 "the open and the closed folder look alike");
        seen.push_back(look(d));
        const auto alpha = tree->findItems("alpha", Qt::MatchExactly | Qt::MatchRecursive);
        QVERIFY(!alpha.isEmpty());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(alpha.front()).center());
        seen.push_back(look(d));
        openFolder(d, "beta");
        seen.push_back(look(d));
        click(d, "SSCommand1");
    });
    QTest::mouseClick(f.child<QToolButton>("SSCommand1"), Qt::LeftButton);
    // Keeps the indexing below in range when the callback ended early on a failed check.
    QCOMPARE(int(seen.size()), 3);

    // At the start the work directory is marked and named.
    QCOMPARE(seen[0].selected, QStringList{name});
    QCOMPARE(seen[0].open, chain);
    QCOMPARE(seen[0].target, work.path());
    // A click moves the focus only: the mark and OK's target stay.
    QCOMPARE(seen[1].focused, QString("alpha"));
    QCOMPARE(seen[1].selected, QStringList{name});
    QCOMPARE(seen[1].target, work.path());
    // Opening a folder moves both.
    QCOMPARE(seen[2].selected, QStringList{"beta"});
    // Only beta joins the chain: alpha, which was merely clicked, must not have the open picture.
    QCOMPARE(seen[2].open, chain + QStringList{"beta"});
    QCOMPARE(seen[2].target, QDir(work.path()).filePath("beta"));
    QCOMPARE(QString::fromStdString(f.window->session().workPath.value), QDir(work.path()).filePath("beta"));
}

QTEST_MAIN(ChoosersTest)
#include "choosers_test.moc"

// The main window: start-up from the settings file, Exit, the language switch,
// the packet list and its count, busy mode, Help and the message boxes.
#include <algorithm>
#include <utility>
#include <vector>

#include <QDesktopServices>
#include <QStandardPaths>
#include <QEvent>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QToolButton>

#include "app/app_paths.h"
#include "app/file_list_box.h"
#include "app/locale_language.h"
#include "app_test_support.h"
#include "ops/question.h"

using namespace pakmeld;
using testing::WindowFixture;

namespace {

// Receives what Help hands to the desktop, while it lives.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The handler belongs to the whole process, not to one window: while a catcher lives, file
    // URLs passed to QDesktopServices::openUrl arrive in open(), which Qt calls by its name. The
    // method must therefore stay a slot and keep that spelling.
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    // Taking the handler out matters to later tests: helpFallsBackToItsOwnWindow counts on file
    // URLs finding no viewer, which a handler left behind would change.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// Records the order in which controls are enabled or disabled.
class EnableOrder : public QObject {
public:
    // One entry for each change, in the order of arrival: "-Files" when the control named Files
    // was disabled, "+Files" when it was enabled.
    QStringList changes;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends EnabledChange after the state has changed, so isEnabled() below already gives
        // the new state. Setting a control to the state it has sends no event and leaves no entry.
        if (event->type() == QEvent::EnabledChange) {
            // The cast is unchecked, so the filter may be installed on widgets only.
            auto* w = static_cast<QWidget*>(watched);
            changes << (w->isEnabled() ? "+" : "-") + w->objectName();
        }
        // The event is only noted, not consumed; the control still handles it and redraws itself.
        return false;
    }
};

QString labelText(const WindowFixture& f, const char* name) { return f.child<QLabel>(name)->text(); }

// Sets the locale variables for one test and puts back what was there.
class ScopedLocale {
public:
    // A null value removes the variable and a non-null one, even if empty, sets it. An instance
    // must be made before the window under test opens, since the locale is looked at during
    // start-up.
    ScopedLocale(const QByteArray& lcAll, const QByteArray& lcMessages, const QByteArray& lang) {
        // The first pair is written out to fix the element type for the two braced ones after it.
        // The names are string literals, so the bare pointers kept in saved_ stay valid until the
        // destructor runs.
        for (const auto& [name, value] : {std::pair{"LC_ALL", lcAll}, {"LC_MESSAGES", lcMessages}, {"LANG", lang}}) {
            // The old value is saved before the variable is touched; the other way round, the
            // destructor would put the test's own value back.
            saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            if (value.isNull()) {
                qunsetenv(name);
            } else {
                qputenv(name, value);
            }
        }
    }
    ~ScopedLocale() {
        for (const Saved& s : saved_) {
            // wasSet, not the value, decides here: a variable that was set but empty has to come
            // back as empty, while one that did not exist has to be removed again.
            if (s.wasSet) {
                qputenv(s.name, s.value);
            } else {
                qunsetenv(s.name);
            }
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    std::vector<Saved> saved_;
};

// The texts of a box's buttons, in the order the box lays them out.
QStringList buttonTexts(QDialog& d) {
    QStringList texts;
    // findChildren returns the buttons in the order of the object tree, which need not be the
    // order on screen, hence the sort by x below. The positions mean something only once the
    // dialog has been laid out, so this is called while it is open.
    auto buttons = d.findChildren<QPushButton*>();
    std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    for (QPushButton* b : buttons) {
        // isVisible() is also false for the children of a dialog that is not shown, so a call
        // before opening or after closing would return an empty list.
        if (b->isVisible()) texts << b->text();
    }
    return texts;
}

}  // namespace

// Qt Test runs the private slots in the order declared here and, before a test, calls the slot of
// the same name ending in _data to fill its table of rows. Each test that needs a window makes its
// own WindowFixture, so settings files and directories are not shared between tests. A new test
// has to be declared here as well, or it is not run.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void startsWithoutSettingsFile();
    void readsTheLanguage_data();
    void readsTheLanguage();
    void readsAndWritesTheSettings();
    void switchesLanguage();
    void listsTheDestinationsSiblings_data();
    void listsTheDestinationsSiblings();
    void countsTheSelection();
    void busyModeLeavesOnlyHelp();
    void closeIsRefusedWhileBusy();
    void helpFallsBackToItsOwnWindow();
    void messageBoxesHaveNoIconAndTheTitle();
    void enterAnswersTheQuestionsDefault_data();
    void enterAnswersTheQuestionsDefault();
    void boxButtonsSpeakTheLanguage_data();
    void boxButtonsSpeakTheLanguage();
    void boxesFollowTheLanguageSwitch();
    void localeNamesItalian_data();
    void localeNamesItalian();
    void firstStartTakesTheLocalesLanguage_data();
    void firstStartTakesTheLocalesLanguage();
    void closeWhileBusySaysWhy_data();
    void closeWhileBusySaysWhy();
    void windowOffersNoMaximize();
    void pictureButtonsAreNamed_data();
    void pictureButtonsAreNamed();
    void tabFollowsTheLayout();
    void helpWindowIsTitledInTheLanguage_data();
    void helpWindowIsTitledInTheLanguage();
    void helpAndReadmeNameTheDataFolder();
};

// Covers the values that stand in when there is nothing to read: English texts, the program's
// directory as work directory, and "*" for no destination.
void MainWindowTest::startsWithoutSettingsFile() {
    WindowFixture f;
    app::MainWindow& w = f.open();

    QCOMPARE(w.windowTitle(), QString("Pakmeld - 32Bit"));
    QCOMPARE(labelText(f, "Label3_0"), QString("Work Directory:"));
    QVERIFY(f.child<QToolButton>("SSRibbon1")->isChecked());
    QVERIFY(!f.child<QToolButton>("SSRibbon2")->isChecked());
    QCOMPARE(labelText(f, "Label1_0"), QString("Ready"));
    QCOMPARE(QString::fromStdString(w.session().workPath.value), f.programDir.path());
    QCOMPARE(w.session().destName.value, std::string("*"));
    QCOMPARE(f.child<QLabel>("WorkDirectory")->toolTip(), f.programDir.path());
    QCOMPARE(labelText(f, "DestPacket"), QString("*"));
    QCOMPARE(w.packetList().directory(), f.programDir.path());
    // A destination of "*" has no base name to take siblings from, so the list falls back to the
    // pattern NONE.*.
    QCOMPARE(w.packetList().pattern(), QString("NONE.*"));
    // The start-up text has no blank after the bracket. Once a selection has been counted the
    // label reads "( 0 Sel.)" instead, as countsTheSelection checks, so the two zero forms are not
    // interchangeable.
    QCOMPARE(labelText(f, "Label4"), QString("(0 Sel.)"));
    QCOMPARE(f.child<QLabel>("Label2")->text(), QString("Pakmeld 2.0"));
    // Read only at start-up, written only at Exit.
    QVERIFY(!QFile::exists(f.iniPath()));
}

// Only the word Italiano, in whatever case, selects Italian. Other words and an empty value give
// English, without an error.
void MainWindowTest::readsTheLanguage_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("italian");
    QTest::newRow("Italiano") << QByteArray("Italiano") << true;
    QTest::newRow("capitals") << QByteArray("ITALIANO") << true;
    QTest::newRow("lower case") << QByteArray("italiano") << true;
    QTest::newRow("Inglese") << QByteArray("Inglese") << false;
    QTest::newRow("another language") << QByteArray("Deutsch") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void MainWindowTest::readsTheLanguage() {
    QFETCH(QByteArray, stored);
    QFETCH(bool, italian);
    WindowFixture f;
    // The stored word is put in unchanged, so the final check can compare the written line byte
    // for byte with what was read.
    testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=" + stored + "\n");
    f.open();

    // Both toggles are checked, because exactly one of the pair must be pressed for every stored
    // value, the unknown ones included.
    QCOMPARE(f.child<QToolButton>("SSRibbon2")->isChecked(), italian);
    QCOMPARE(f.child<QToolButton>("SSRibbon1")->isChecked(), !italian);
    QCOMPARE(labelText(f, "Label1_0"), QString(italian ? "Pronto" : "Ready"));
    QCOMPARE(labelText(f, "Linguaggio_2"), QString(italian ? "File sorgente:" : "Source File:"));

    // Nobody pressed a toggle: the text goes back as it was read.
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    // A word such as Deutsch is shown as English yet survives Exit: the value is replaced only
    // when the user chooses a language.
    QVERIFY(testing::readText(f.iniPath()).startsWith("[Pakmeld]\nLingua=" + stored + "\n"));
}

// Follows the settings through a full round: read with odd spacing, changed in the session,
// written at Exit, and read again by a second window.
void MainWindowTest::readsAndWritesTheSettings() {
    WindowFixture f;
    const QByteArray longPath = "/" + QByteArray(99, 'p');  // 100 characters
    // The file mixes in what the program must leave alone: a comment, a Lingua key in a foreign
    // section and an unknown key in its own. Blanks around the equals sign and around the values
    // must not reach the session.
    testing::writeText(f.iniPath(), "; kept\n[Other]\nLingua=x\n[Pakmeld]\nLingua = Inglese\nPercorso=" + longPath +
                                        "\nDestinazione=   duskmoor.999      \nMine=1\n");
    app::MainWindow& w = f.open();
    // Read whole: cut to its field, it named another directory.
    QCOMPARE(w.session().workPath.value, longPath.toStdString());
    // The blanks on both sides of the stored name are gone, which the list depends on: its pattern
    // is built from this value.
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(w.packetList().pattern(), QString("duskmoor.*"));
    // A directory that cannot be listed leaves the list on the program's directory.
    QCOMPARE(w.packetList().directory(), f.programDir.path());

    // The values as a chooser sets them: padded to 80, or whole when longer.
    w.session().workPath.set(std::string(85, 'w'), ops::Session::kWorkPathWidth);
    // This name has 12 characters, so setting it at the width of 80 appends 68 blanks. The 85
    // characters of the path above exceed that width and are kept whole.
    w.session().destName.set("duskmoor.999", ops::Session::kDestNameWidth);
    // The spy counts emissions of exited, to show that one press of the button ends the program
    // once and not twice.
    QSignalSpy exited(&w, &app::MainWindow::exited);
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    QCOMPARE(exited.count(), 1);
    QVERIFY(!w.isVisible());
    // The whole file is compared, so foreign lines must keep their place and text. The path
    // appears with its 85 characters and the name with 12 + 68 = 80, while the key is rewritten as
    // "Lingua=" without the blanks it was read with.
    QCOMPARE(testing::readText(f.iniPath()),
             "; kept\n[Other]\nLingua=x\n[Pakmeld]\nLingua=Inglese\nPercorso=" + QByteArray(85, 'w') +
                 "\nDestinazione=duskmoor.999" + QByteArray(68, ' ') + "\nMine=1\n");

    // The next start reads the padded form back without its blanks.
    WindowFixture again;
    // The second window gets a copy of the file just written, so the reader is tested on the
    // writer's real output rather than on a text typed in here.
    testing::writeText(again.iniPath(), testing::readText(f.iniPath()));
    app::MainWindow& next = again.open();
    QCOMPARE(next.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(next.session().workPath.value, std::string(85, 'w'));
}

void MainWindowTest::switchesLanguage() {
    WindowFixture f;
    // With the catcher in place the help page ends up in a list instead of a viewer, and its file
    // name shows which language Help used.
    UrlCatcher catcher;
    testing::writeText(f.helpDir.filePath("helpita.html"), "<p>aiuto</p>");
    f.open();
    auto* english = f.child<QToolButton>("SSRibbon1");
    auto* italian = f.child<QToolButton>("SSRibbon2");
    // A text that belongs to neither language makes the later check count: the switch must itself
    // write "Pronto" into the status line, whatever stood there.
    f.child<QLabel>("Label1_0")->setText("something else");

    QTest::mouseClick(italian, Qt::LeftButton);
    QVERIFY(italian->isChecked());
    QVERIFY(!english->isChecked());
    // The captions are gathered into one list, so a failure shows the first one that did not
    // change. The order must match that of the expected list below.
    const QStringList shown{labelText(f, "Linguaggio_0"), labelText(f, "Label3_0"), labelText(f, "Label3_1"),
                            f.child<QToolButton>("SSCommand6")->text(), labelText(f, "Linguaggio_2"),
                            f.child<QGroupBox>("SSFrame1")->title(), f.child<QToolButton>("SSCommand5")->text(),
                            labelText(f, "Label1_0"), f.child<QToolButton>("Purge")->text()};
    QCOMPARE(shown, (QStringList{"Linguaggio:", "Directory di Lavoro:", "Pacchetto di destinaz.:", "&Unisci!",
                                 "File sorgente:", "Stato:", "&Esci", "Pronto", "&Pulisci"}));

    // The pressed toggle again: it stays pressed.
    QTest::mouseClick(italian, Qt::LeftButton);
    QVERIFY(italian->isChecked());
    QCOMPARE(labelText(f, "Label3_0"), QString("Directory di Lavoro:"));

    // What is shown after the switch is in the new language.
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    QCOMPARE(catcher.urls, (QList<QUrl>{QUrl::fromLocalFile(f.helpDir.filePath("helpita.html"))}));

    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    // A language chosen by a toggle is stored padded: "Italiano" has 8 characters and is followed
    // by 2 blanks, 10 in all. A value that was merely read goes back without such padding.
    QVERIFY(testing::readText(f.iniPath()).startsWith("[Pakmeld]\nLingua=Italiano  \n"));
}

// The part of the name before the dot selects the siblings, regardless of case: duskmoor.999 gives
// duskmoor.*, which also finds DUSKMOOR.MO1. A name without a dot lists all the plain files, and
// "*" becomes NONE.*, which matches none.txt.
void MainWindowTest::listsTheDestinationsSiblings_data() {
    QTest::addColumn<QByteArray>("dest");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("siblings, the destination included")
        << QByteArray("duskmoor.999") << QStringList{"duskmoor.999", "DUSKMOOR.MO1", "duskmoor.mo2"};
    QTest::newRow("no dot lists every file")
        << QByteArray("duskmoor") << QStringList{"duskmoor.999", "DUSKMOOR.MO1", "duskmoor.mo2", "none.txt", "readme",
                                                 "shadow.mo1"};
    QTest::newRow("no destination") << QByteArray("*") << QStringList{"none.txt"};
}

void MainWindowTest::listsTheDestinationsSiblings() {
    QFETCH(QByteArray, dest);
    QFETCH(QStringList, listed);
    WindowFixture f;
    QTemporaryDir work;
    // The names cover a different case, another base name, a file without an extension and a
    // hidden file. The hidden one must stay out even where every file is listed.
    for (const char* name : {"duskmoor.999", "DUSKMOOR.MO1", "duskmoor.mo2", "shadow.mo1", "none.txt", "readme",
                             ".duskmoor.hidden"}) {
        testing::writeText(work.filePath(name), "x");
    }
    // This directory matches duskmoor.* by name; only files may be listed, so it must appear in
    // none of the rows.
    QVERIFY(QDir(work.path()).mkdir("duskmoor.dir"));
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=" + dest + "\n");
    app::MainWindow& w = f.open();

    QCOMPARE(w.packetList().directory(), work.path());
    // The order is compared too: the entries are sorted without regard to case, which puts
    // DUSKMOOR.MO1 between duskmoor.999 and duskmoor.mo2.
    QCOMPARE(testing::entries(w.packetList()), listed);
}

void MainWindowTest::countsTheSelection() {
    WindowFixture f;
    QTemporaryDir work;
    for (const char* name : {"duskmoor.999", "duskmoor.mo1", "duskmoor.mo2"}) testing::writeText(work.filePath(name), "x");
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();
    QListWidget& files = w.packetList();

    // A plain click selects one file, and Shift on the last extends the selection over all three.
    // Ctrl on the middle one then takes it out, leaving 2, and clearing the list gives 0. The
    // label has to follow clicks and the call from code alike.
    testing::clickItem(files, "duskmoor.999");
    testing::clickItem(files, "duskmoor.mo2", Qt::ShiftModifier);
    QCOMPARE(labelText(f, "Label4"), QString("( 3 Sel.)"));
    testing::clickItem(files, "duskmoor.mo1", Qt::ControlModifier);
    QCOMPARE(labelText(f, "Label4"), QString("( 2 Sel.)"));
    files.clearSelection();
    QCOMPARE(labelText(f, "Label4"), QString("( 0 Sel.)"));
}

void MainWindowTest::busyModeLeavesOnlyHelp() {
    WindowFixture f;
    UrlCatcher catcher;
    testing::writeText(f.helpDir.filePath("helpeng.html"), "<p>help</p>");
    app::MainWindow& w = f.open();
    // Declared after the fixture, so it is destroyed before the window it watches; Qt drops an
    // event filter when the filter object goes.
    EnableOrder order;
    // SSCommand4, the Help button, is watched although it is in neither expected list: had busy
    // mode touched it, even briefly, an extra entry would show it.
    const QStringList controls{"SSCommand6", "SSRibbon2", "SSRibbon1", "SSCommand1", "SSCommand2",
                               "SSCommand5", "Files",     "Purge",     "SSCommand4"};
    for (const QString& name : controls) w.findChild<QWidget*>(name)->installEventFilter(&order);

    w.enterBusyMode();
    // The exact sequence is part of the check, not just the final state. A control added to busy
    // mode has to be added here in its place, for both directions.
    QCOMPARE(order.changes, (QStringList{"-SSCommand6", "-SSRibbon2", "-SSRibbon1", "-SSCommand1", "-SSCommand2",
                                         "-SSCommand5", "-Files", "-Purge"}));
    QCOMPARE(f.child<QWidget>("Gauge1")->cursor().shape(), Qt::WaitCursor);
    QVERIFY(f.child<QWidget>("SSCommand4")->isEnabled());
    // Being enabled is not enough: the click proves that Help still does its work in busy mode, by
    // the one URL that arrives.
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    QCOMPARE(catcher.urls.size(), 1);

    // Emptied so that the list compared next holds only what leaveBusyMode changes.
    order.changes.clear();
    // The wait pointer over the whole window is a separate switch from busy mode, which gave it to
    // the gauge. It is turned on here to show that leaving busy mode resets both.
    w.setBusyPointer(true);
    QCOMPARE(w.cursor().shape(), Qt::WaitCursor);
    w.leaveBusyMode();
    QCOMPARE(order.changes, (QStringList{"+SSCommand6", "+SSRibbon2", "+SSRibbon1", "+SSCommand1", "+SSCommand2",
                                         "+SSCommand5", "+Files", "+Purge"}));
    QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(f.child<QWidget>("Gauge1")->cursor().shape(), Qt::ArrowCursor);
}

void MainWindowTest::closeIsRefusedWhileBusy() {
    WindowFixture f;
    app::MainWindow& w = f.open();
    // The spy spans both attempts, so the single count at the end also proves that the refused
    // close did not emit exited.
    QSignalSpy exited(&w, &app::MainWindow::exited);

    w.enterBusyMode();
    // close() returns false when the window turns the event down. A refusal must leave no trace:
    // the window stays up and no settings file is written.
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QVERIFY(!QFile::exists(f.iniPath()));

    w.leaveBusyMode();
    QVERIFY(w.close());
    QCOMPARE(exited.count(), 1);
    // Closing by the title bar takes the same way out as the Exit button, settings included.
    // Values that were never changed are written without padding.
    QCOMPARE(testing::readText(f.iniPath()),
             QByteArray("[Pakmeld]\nLingua=Inglese\nPercorso=" + f.programDir.path().toUtf8() + "\nDestinazione=*\n"));
}

void MainWindowTest::helpFallsBackToItsOwnWindow() {
    WindowFixture f;
    app::MainWindow& w = f.open();

    // No help file anywhere: said so, nothing opened.
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    // The dialogs of the fixture record what would have been shown, so no box opens and the test
    // does not wait for an answer.
    QCOMPARE(f.dialogs.transcript, QStringList{"inform: The help file helpeng.html was not found."});

    // The offscreen platform has no desktop viewer.
    const QString file = f.helpDir.filePath("helpeng.html");
    // The file is written while the window is open: Help looks for it at every press, not once at
    // start-up, so the second press finds it.
    testing::writeText(file, "<html><body><h1>Pakmeld help</h1></body></html>");
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    // The viewer's own window is the last resort, made when the desktop does not take the URL. The
    // pointer is used again after Exit, so closing must hide that window and not delete it on the
    // spot.
    QTextBrowser* own = w.helpViewer().window();
    QVERIFY(own);
    QVERIFY(own->isVisible());
    QCOMPARE(own->source(), QUrl::fromLocalFile(file));
    QVERIFY(own->toPlainText().contains("Pakmeld help"));

    // Exit closes it with the program.
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    QVERIFY(!own->isVisible());
}

void MainWindowTest::messageBoxesHaveNoIconAndTheTitle() {
    app::MessageBoxDialogs dialogs;
    QStringList seen;
    // Runs while the box is open and has to close it, since the call that opened it returns only
    // then. It presses No where there is one and OK otherwise.
    const auto look = [&seen](QDialog& d) {
        auto* box = qobject_cast<QMessageBox*>(&d);
        QVERIFY(box);
        seen << box->windowTitle() << box->text() << QString::number(box->icon())
             << QString::number(static_cast<int>(box->standardButtons()));
        box->button(box->standardButtons() & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok)->click();
    };

    // The callback must be registered before the call that opens the box, because that call
    // blocks. It serves one box, so it is registered anew for each.
    testing::whenModalOpens(look);
    dialogs.inform(nullptr, "Specified File is invalid");
    testing::whenModalOpens(look);
    // Yes is the default here but the callback presses No, so the false result shows that the
    // answer comes from the button pressed and not from the default.
    QVERIFY(!dialogs.confirm(nullptr, "Rename?", true));
    QCOMPARE(seen, (QStringList{"Pakmeld", "Specified File is invalid", QString::number(QMessageBox::NoIcon),
                                QString::number(QMessageBox::Ok), "Pakmeld", "Rename?",
                                QString::number(QMessageBox::NoIcon),
                                QString::number(QMessageBox::Yes | QMessageBox::No)}));

    QString defaultText;
    testing::whenModalOpens([&](QDialog& d) {
        auto* input = qobject_cast<QInputDialog*>(&d);
        QVERIFY(input);
        // Read before the text is replaced, so that it holds the proposal: title, question and the
        // 30 passed in.
        defaultText = input->windowTitle() + "|" + input->labelText() + "|" + input->textValue();
        input->setTextValue("12");
        input->accept();
    });
    QCOMPARE(dialogs.askText(nullptr, "Keep messages of last days:", "30"), std::optional<QString>("12"));
    QCOMPARE(defaultText, QString("Pakmeld|Keep messages of last days:|30"));
    // Cancelling returns no value at all, which a caller can tell from an empty text that was
    // confirmed.
    testing::whenModalOpens([](QDialog& d) { d.reject(); });
    QCOMPARE(dialogs.askText(nullptr, "Keep messages of last days:", "30"), std::optional<QString>());
}

// The question travels through the table as an int and is cast back in the test. Renaming and
// deleting merged sources default to yes; overwriting the destination and merging again default to
// no, so typing Enter through the boxes does neither.
void MainWindowTest::enterAnswersTheQuestionsDefault_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("answer");
    QTest::newRow("rename to 999") << static_cast<int>(ops::Question::RenameToDestination) << true;
    QTest::newRow("overwrite the 999") << static_cast<int>(ops::Question::OverwriteDestination) << false;
    QTest::newRow("delete merged sources") << static_cast<int>(ops::Question::DeleteMergedSources) << true;
    QTest::newRow("merge again") << static_cast<int>(ops::Question::MergeAgain) << false;
}

// Enter on the box, as a user who types through the questions does.
void MainWindowTest::enterAnswersTheQuestionsDefault() {
    QFETCH(int, kind);
    QFETCH(bool, answer);
    app::MessageBoxDialogs dialogs;
    // The key goes to the dialog rather than to a button, so the box itself has to find its
    // default button. A box without one would not give the expected answer.
    testing::whenModalOpens([](QDialog& d) { QTest::keyClick(&d, Qt::Key_Return); });
    // yesByDefault turns the question into the default that confirm sets, and the answer to Enter
    // must be that same value.
    QCOMPARE(dialogs.confirm(nullptr, "Overwrite?", ops::yesByDefault(static_cast<ops::Question>(kind))), answer);
}

// The texts include the ampersand that marks the shortcut letter. OK is the same in both
// languages, so its rows show only that a switch does not spoil it.
void MainWindowTest::boxButtonsSpeakTheLanguage_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("information, Italian") << QString("inform") << true << QStringList{"&OK"};
    QTest::newRow("information, English") << QString("inform") << false << QStringList{"&OK"};
    QTest::newRow("question, Italian") << QString("confirm") << true << QStringList{"&S\u00ec", "&No"};
    QTest::newRow("question, English") << QString("confirm") << false << QStringList{"&Yes", "&No"};
    QTest::newRow("input, Italian") << QString("ask") << true << QStringList{"&OK", "&Annulla"};
    QTest::newRow("input, English") << QString("ask") << false << QStringList{"&OK", "&Cancel"};
}

void MainWindowTest::boxButtonsSpeakTheLanguage() {
    QFETCH(QString, kind);
    QFETCH(bool, italian);
    QFETCH(QStringList, buttons);
    // A new object for each row, so no language is carried over from the row before.
    app::MessageBoxDialogs dialogs;
    // The language before counts for nothing: the last one set does.
    dialogs.useLanguage(!italian);
    dialogs.useLanguage(italian);
    QStringList seen;
    testing::whenModalOpens([&](QDialog& d) {
        // The texts are taken before reject(), because buttonTexts counts only buttons that are
        // visible.
        seen = buttonTexts(d);
        d.reject();
    });
    if (kind == "inform") {
        dialogs.inform(nullptr, "Specified File is invalid");
    } else if (kind == "confirm") {
        (void)dialogs.confirm(nullptr, "Rename?", true);
    } else {
        (void)dialogs.askText(nullptr, "Keep messages of last days:", "30");
    }
    // The order of Yes and No is the platform's; their words are the language's.
    std::sort(seen.begin(), seen.end());
    // The expected list is sorted the same way as the one seen, or the comparison would depend on
    // the platform's order after all.
    std::sort(buttons.begin(), buttons.end());
    QCOMPARE(seen, buttons);
}

void MainWindowTest::boxesFollowTheLanguageSwitch() {
    WindowFixture f;
    testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=Italiano\n");
    f.open();
    // The dialogs must be told the language at start-up too, before a toggle is pressed; the two
    // clicks then check the switch in both directions.
    QVERIFY(f.dialogs.italian);
    QTest::mouseClick(f.child<QToolButton>("SSRibbon1"), Qt::LeftButton);
    QVERIFY(!f.dialogs.italian);
    QTest::mouseClick(f.child<QToolButton>("SSRibbon2"), Qt::LeftButton);
    QVERIFY(f.dialogs.italian);
}

// LC_ALL comes before LC_MESSAGES and that before LANG; the first that is not empty decides alone.
// With LC_ALL at "C", Italian in the other two counts for nothing. The language code must be
// exactly "it", followed by nothing or by a part such as _IT or _CH, so "iti_XX" is not Italian.
void MainWindowTest::localeNamesItalian_data() {
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcMessages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("italian");
    QTest::newRow("LANG Italian") << "" << "" << "it_IT.UTF-8" << true;
    QTest::newRow("LANG language alone") << "" << "" << "it" << true;
    QTest::newRow("LANG Swiss Italian with a modifier") << "" << "" << "it_CH@euro" << true;
    QTest::newRow("LANG English") << "" << "" << "en_GB.UTF-8" << false;
    QTest::newRow("nothing set") << "" << "" << "" << false;
    QTest::newRow("another language starting with it") << "" << "" << "iti_XX" << false;
    QTest::newRow("LC_MESSAGES over LANG") << "" << "it_IT.UTF-8" << "en_US.UTF-8" << true;
    QTest::newRow("LC_MESSAGES English over LANG") << "" << "en_US.UTF-8" << "it_IT.UTF-8" << false;
    QTest::newRow("LC_ALL over both") << "it_IT" << "en_US" << "en_US" << true;
    QTest::newRow("LC_ALL C over both") << "C" << "it_IT" << "it_IT" << false;
}

void MainWindowTest::localeNamesItalian() {
    QFETCH(QString, lcAll);
    QFETCH(QString, lcMessages);
    QFETCH(QString, lang);
    QFETCH(bool, italian);
    // The three values are passed as arguments, so these rows need no change to the environment;
    // firstStartTakesTheLocalesLanguage covers the path through the real variables.
    QCOMPARE(app::localeIsItalian(lcAll.toStdString(), lcMessages.toStdString(), lang.toStdString()), italian);
}

// The locale counts only while the key is absent, whether the file or just the key is missing. A
// stored value wins, even an empty one: it gives English and is written back empty. A null ini
// stands for no file at all.
void MainWindowTest::firstStartTakesTheLocalesLanguage_data() {
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("Italian locale, no settings file") << QByteArray("it_IT.UTF-8") << QByteArray() << true
                                                      << QByteArray("Italiano");
    QTest::newRow("English locale, no settings file") << QByteArray("en_US.UTF-8") << QByteArray() << false
                                                      << QByteArray("Inglese");
    QTest::newRow("Italian locale, English stored") << QByteArray("it_IT.UTF-8")
                                                    << QByteArray("[Pakmeld]\nLingua=Inglese\n") << false
                                                    << QByteArray("Inglese");
    QTest::newRow("English locale, Italian stored") << QByteArray("en_US.UTF-8")
                                                    << QByteArray("[Pakmeld]\nLingua=Italiano\n") << true
                                                    << QByteArray("Italiano");
    QTest::newRow("Italian locale, stored empty") << QByteArray("it_IT.UTF-8") << QByteArray("[Pakmeld]\nLingua=\n")
                                                  << false << QByteArray("");
    QTest::newRow("Italian locale, file without the key")
        << QByteArray("it_IT.UTF-8") << QByteArray("[Pakmeld]\nDestinazione=*\n") << true << QByteArray("Italiano");
}

void MainWindowTest::firstStartTakesTheLocalesLanguage() {
    QFETCH(QByteArray, lang);
    QFETCH(QByteArray, ini);
    QFETCH(bool, italian);
    QFETCH(QByteArray, written);
    // The two null values remove LC_ALL and LC_MESSAGES, which would otherwise outrank the LANG of
    // the row. Being declared before the fixture, it outlives the window and restores the
    // variables last.
    const ScopedLocale locale(QByteArray(), QByteArray(), lang);
    WindowFixture f;
    // isNull(), not isEmpty(), tells "no file" apart from a file without content.
    if (!ini.isNull()) testing::writeText(f.iniPath(), ini);
    f.open();

    QCOMPARE(f.child<QToolButton>("SSRibbon2")->isChecked(), italian);
    QCOMPARE(labelText(f, "Label3_0"), QString(italian ? "Directory di Lavoro:" : "Work Directory:"));
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    // The line breaks on both sides make this a check of the whole line: with an empty expected
    // value, "Lingua=" followed by a word would not pass.
    QVERIFY(testing::readText(f.iniPath()).contains("\nLingua=" + written + "\n"));
}

void MainWindowTest::closeWhileBusySaysWhy_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("said");
    QTest::newRow("Italian") << true << QString("Attendere la fine dell'operazione in corso.");
    QTest::newRow("English") << false << QString("Please wait until the operation in progress has finished.");
}

void MainWindowTest::closeWhileBusySaysWhy() {
    QFETCH(bool, italian);
    QFETCH(QString, said);
    WindowFixture f;
    testing::writeText(f.iniPath(), QByteArray("[Pakmeld]\nLingua=") + (italian ? "Italiano" : "Inglese") + "\n");
    app::MainWindow& w = f.open();
    w.enterBusyMode();
    // Puts a progress text in the status line first, so that the check below proves the refusal
    // replaces it.
    w.setStatus("Writing destination file");
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QCOMPARE(labelText(f, "Label1_0"), said);
    // Ends busy mode before the fixture goes, since a busy window turns down every close.
    w.leaveBusyMode();
}

void MainWindowTest::windowOffersNoMaximize() {
    WindowFixture f;
    app::MainWindow& w = f.open();
    const Qt::WindowFlags flags = w.windowFlags();
    // Only what is named is offered: a title and the close box, which is an Exit.
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    // Equal minimum and maximum sizes fix the window's size, so dragging its border cannot resize
    // it either.
    QCOMPARE(w.minimumSize(), w.maximumSize());
}

// Both directions are needed: one row checks the names given at start-up in one language and those
// set by the switch to the other, and the second row the reverse.
void MainWindowTest::pictureButtonsAreNamed_data() {
    QTest::addColumn<bool>("startItalian");
    QTest::newRow("started in English, switched to Italian") << false;
    QTest::newRow("started in Italian, switched to English") << true;
}

void MainWindowTest::pictureButtonsAreNamed() {
    QFETCH(bool, startItalian);
    WindowFixture f;
    if (startItalian) testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=Italiano\n");
    f.open();
    // This list, the words in both languages and the keys are matched by index. A button added in
    // one of them needs an entry at the same place in the other three.
    const QStringList buttons{"SSCommand4", "SSRibbon2", "SSRibbon1", "SSCommand1", "SSCommand2"};
    const QStringList italian{"Aiuto", "Italiano", "Inglese", "Scegli la directory di lavoro",
                              "Scegli il pacchetto di destinazione"};
    const QStringList english{"Help", "Italian", "English", "Choose the work directory",
                              "Choose the destination packet"};
    // One list serves both languages: the shortcuts do not change with the switch, while the
    // tooltips that quote them do.
    const QStringList keys{"F1", "Ctrl+I", "Ctrl+E", "Ctrl+O", "Ctrl+D"};
    // Each button's caption (none: a picture alone), tooltip (with its shortcut)
    // and accessible name, and the shortcut itself.
    const auto names = [&] {
        QStringList shown;
        for (const QString& b : buttons) {
            auto* button = f.window->findChild<QToolButton*>(b);
            shown << button->text() + "|" + button->toolTip() + "|" + button->accessibleName() + "|" +
                         button->shortcut().toString(QKeySequence::PortableText);
        }
        return shown;
    };
    const auto expected = [&](const QStringList& words) {
        QStringList shown;
        for (int i = 0; i < words.size(); ++i) {
            // For the first button in Italian this gives "|Aiuto (F1)|Aiuto|F1". Nothing stands
            // before the first bar because the caption must be empty.
            shown << "|" + words[i] + " (" + keys[i] + ")|" + words[i] + "|" + keys[i];
        }
        return shown;
    };
    QCOMPARE(names(), expected(startItalian ? italian : english));
    // The toggle pressed is the one for the language not shown at start-up, so the switch is a
    // real change and not a second press of the same toggle.
    QTest::mouseClick(f.child<QToolButton>(startItalian ? "SSRibbon1" : "SSRibbon2"), Qt::LeftButton);
    QCOMPARE(names(), expected(startItalian ? english : italian));
}

void MainWindowTest::tabFollowsTheLayout() {
    WindowFixture f;
    QTemporaryDir work;
    testing::writeText(work.filePath("duskmoor.999"), "x");
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();
    w.activateWindow();
    // Keyboard focus exists only in an active window; without this wait focusWidget() below could
    // be null.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    f.child<QWidget>("SSCommand4")->setFocus(Qt::TabFocusReason);

    QStringList order{QApplication::focusWidget()->objectName()};
    // Nine controls are in the chain, so the ninth Tab must land on the first again. The list
    // therefore holds ten names and shows that the chain closes and takes in nothing else.
    for (int i = 0; i < 9; ++i) {
        // The key goes to whichever control has the focus now; sent to a fixed one, it would not
        // follow the chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"SSCommand4", "SSRibbon2", "SSRibbon1", "SSCommand1", "SSCommand2", "Files",
                                 "SSCommand6", "Purge", "SSCommand5", "SSCommand4"}));
}

void MainWindowTest::helpWindowIsTitledInTheLanguage_data() {
    QTest::addColumn<bool>("italian");
    QTest::addColumn<QString>("title");
    QTest::newRow("Italian") << true << QString("Pakmeld - Aiuto");
    QTest::newRow("English") << false << QString("Pakmeld - Help");
}

void MainWindowTest::helpWindowIsTitledInTheLanguage() {
    QFETCH(bool, italian);
    QFETCH(QString, title);
    WindowFixture f;
    // Both files exist in each row and neither has a title element, so the window's title can come
    // only from the language in use.
    for (const char* name : {"helpita.html", "helpeng.html"}) {
        testing::writeText(f.helpDir.filePath(name), "<html><body>help</body></html>");
    }
    testing::writeText(f.iniPath(), QByteArray("[Pakmeld]\nLingua=") + (italian ? "Italiano" : "Inglese") + "\n");
    app::MainWindow& w = f.open();
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    // No UrlCatcher lives here, so Help falls back to its own window; without that window there
    // would be no title to check.
    QVERIFY(w.helpViewer().window());
    QCOMPARE(w.helpViewer().window()->windowTitle(), title);

    // The help files name themselves the same way, for a desktop viewer.
    const QString shipped = QString(PAKMELD_SOURCE_DIR) + "/app/help/" + (italian ? "helpita.html" : "helpeng.html");
    // This reads the help page in the source tree, not the stub written above. Changing the
    // window's title therefore means changing the title element of that page too.
    QVERIFY(testing::readText(shipped).contains("<title>" + title.toUtf8() + "</title>"));
}

void MainWindowTest::helpAndReadmeNameTheDataFolder() {
    // Where an installed copy keeps its settings file, as the program finds it.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // The variable would move the data folder away from its default under the home directory, and
    // the documents name the default.
    qunsetenv("XDG_DATA_HOME");
    const QString name = QCoreApplication::applicationName();
    // The location contains the application's name, which in a test run is not the program's. It
    // is replaced just for the query and put back straight after.
    QCoreApplication::setApplicationName(app::kApplicationName);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCoreApplication::setApplicationName(name);
    // Name and variable are restored before the first QVERIFY, because a failed check leaves the
    // function at once and would hand the changed state to the tests after it.
    if (!dataHome.isNull()) qputenv("XDG_DATA_HOME", dataHome);
    QVERIFY(folder.startsWith(QDir::homePath() + "/"));
    // Shortens the path to the form used in the documents: with a home of /home/u, a folder
    // /home/u/x/y becomes ~/x/y.
    folder = "~" + folder.mid(QDir::homePath().size());

    for (const char* doc : {"README.md", "app/help/helpeng.html", "app/help/helpita.html"}) {
        const QByteArray text = testing::readText(QString(PAKMELD_SOURCE_DIR) + "/" + doc);
        // The help pages mark the path with code tags and the readme may use backquotes. The marks
        // are part of the search, so a longer path that merely begins with the folder does not
        // count.
        QVERIFY2(text.contains("<code>" + folder.toUtf8() + "</code>") || text.contains("`" + folder.toUtf8() + "`"),
                 doc);
        // The comparison respects case. This spelling must not appear anywhere in the text, even
        // beside the right one.
        QVERIFY2(!text.contains("~/.local/share/Pakmeld"), doc);
    }
}

// Creates the QApplication that the widgets need and runs the test slots. The moc file is included
// after it because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"

// The main window: start-up from the settings file, Exit, the language switch,
// the packet list and its count, busy mode, Help and the message boxes.
#include <QDesktopServices>
#include <QEvent>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QToolButton>

#include "app/file_list_box.h"
#include "app_test_support.h"

using namespace pakmeld;
using testing::WindowFixture;

namespace {

// Receives what Help hands to the desktop, while it lives.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// Records the order in which controls are enabled or disabled.
class EnableOrder : public QObject {
public:
    QStringList changes;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            auto* w = static_cast<QWidget*>(watched);
            changes << (w->isEnabled() ? "+" : "-") + w->objectName();
        }
        return false;
    }
};

QString labelText(const WindowFixture& f, const char* name) { return f.child<QLabel>(name)->text(); }

}  // namespace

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
};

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
    QCOMPARE(labelText(f, "WorkDirectory"), f.programDir.path());
    QCOMPARE(labelText(f, "DestPacket"), QString("*"));
    QCOMPARE(w.packetList().directory(), f.programDir.path());
    QCOMPARE(w.packetList().pattern(), QString("NONE.*"));
    QCOMPARE(labelText(f, "Label4"), QString("(0 Sel.)"));
    QCOMPARE(f.child<QLabel>("Label2")->text(), QString("Pakmeld 2.0"));
    // Read only at start-up, written only at Exit.
    QVERIFY(!QFile::exists(f.iniPath()));
}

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
    testing::writeText(f.iniPath(), "[Pakmeld]\nLingua=" + stored + "\n");
    f.open();

    QCOMPARE(f.child<QToolButton>("SSRibbon2")->isChecked(), italian);
    QCOMPARE(f.child<QToolButton>("SSRibbon1")->isChecked(), !italian);
    QCOMPARE(labelText(f, "Label1_0"), QString(italian ? "Pronto" : "Ready"));
    QCOMPARE(labelText(f, "Linguaggio_2"), QString(italian ? "File sorgente:" : "Source File:"));

    // Nobody pressed a toggle: the text goes back as it was read.
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    QVERIFY(testing::readText(f.iniPath()).startsWith("[Pakmeld]\nLingua=" + stored + "\n"));
}

void MainWindowTest::readsAndWritesTheSettings() {
    WindowFixture f;
    const QByteArray longPath = "/" + QByteArray(99, 'p');  // 100 characters
    testing::writeText(f.iniPath(), "; kept\n[Other]\nLingua=x\n[Pakmeld]\nLingua = Inglese\nPercorso=" + longPath +
                                        "\nDestinazione=   duskmoor.999      \nMine=1\n");
    app::MainWindow& w = f.open();
    QCOMPARE(w.session().workPath.value, longPath.left(79).toStdString());
    QCOMPARE(w.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(w.packetList().pattern(), QString("duskmoor.*"));
    // A directory that cannot be listed leaves the list on the program's directory.
    QCOMPARE(w.packetList().directory(), f.programDir.path());

    // The values as a chooser sets them: padded, or cut, to 80.
    w.session().workPath.set(std::string(85, 'w'), ops::Session::kWorkPathWidth);
    w.session().destName.set("duskmoor.999", ops::Session::kDestNameWidth);
    QSignalSpy exited(&w, &app::MainWindow::exited);
    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    QCOMPARE(exited.count(), 1);
    QVERIFY(!w.isVisible());
    QCOMPARE(testing::readText(f.iniPath()),
             "; kept\n[Other]\nLingua=x\n[Pakmeld]\nLingua=Inglese\nPercorso=" + QByteArray(80, 'w') +
                 "\nDestinazione=duskmoor.999" + QByteArray(68, ' ') + "\nMine=1\n");

    // The next start reads the padded form back without its blanks.
    WindowFixture again;
    testing::writeText(again.iniPath(), testing::readText(f.iniPath()));
    app::MainWindow& next = again.open();
    QCOMPARE(next.session().destName.value, std::string("duskmoor.999"));
    QCOMPARE(next.session().workPath.value, std::string(79, 'w'));
}

void MainWindowTest::switchesLanguage() {
    WindowFixture f;
    UrlCatcher catcher;
    testing::writeText(f.helpDir.filePath("helpita.html"), "<p>aiuto</p>");
    f.open();
    auto* english = f.child<QToolButton>("SSRibbon1");
    auto* italian = f.child<QToolButton>("SSRibbon2");
    f.child<QLabel>("Label1_0")->setText("something else");

    QTest::mouseClick(italian, Qt::LeftButton);
    QVERIFY(italian->isChecked());
    QVERIFY(!english->isChecked());
    const QStringList shown{labelText(f, "Linguaggio_0"), labelText(f, "Label3_0"), labelText(f, "Label3_1"),
                            f.child<QToolButton>("SSCommand6")->text(), labelText(f, "Linguaggio_2"),
                            f.child<QGroupBox>("SSFrame1")->title(), f.child<QToolButton>("SSCommand5")->text(),
                            labelText(f, "Label1_0"), f.child<QToolButton>("Purge")->text()};
    QCOMPARE(shown, (QStringList{"Linguaggio:", "Directory di Lavoro:", "Pacchetto di destinaz.:", "Unisci!",
                                 "File sorgente:", "Stato:", "Esci", "Pronto", "Pulisci"}));

    // The pressed toggle again: it stays pressed.
    QTest::mouseClick(italian, Qt::LeftButton);
    QVERIFY(italian->isChecked());
    QCOMPARE(labelText(f, "Label3_0"), QString("Directory di Lavoro:"));

    // What is shown after the switch is in the new language.
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    QCOMPARE(catcher.urls, (QList<QUrl>{QUrl::fromLocalFile(f.helpDir.filePath("helpita.html"))}));

    QTest::mouseClick(f.child<QToolButton>("SSCommand5"), Qt::LeftButton);
    QVERIFY(testing::readText(f.iniPath()).startsWith("[Pakmeld]\nLingua=Italiano  \n"));
}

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
    for (const char* name : {"duskmoor.999", "DUSKMOOR.MO1", "duskmoor.mo2", "shadow.mo1", "none.txt", "readme",
                             ".duskmoor.hidden"}) {
        testing::writeText(work.filePath(name), "x");
    }
    QVERIFY(QDir(work.path()).mkdir("duskmoor.dir"));
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=" + dest + "\n");
    app::MainWindow& w = f.open();

    QCOMPARE(w.packetList().directory(), work.path());
    QCOMPARE(testing::entries(w.packetList()), listed);
}

void MainWindowTest::countsTheSelection() {
    WindowFixture f;
    QTemporaryDir work;
    for (const char* name : {"duskmoor.999", "duskmoor.mo1", "duskmoor.mo2"}) testing::writeText(work.filePath(name), "x");
    testing::writeText(f.iniPath(), "[Pakmeld]\nPercorso=" + work.path().toUtf8() + "\nDestinazione=duskmoor.999\n");
    app::MainWindow& w = f.open();
    QListWidget& files = w.packetList();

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
    EnableOrder order;
    const QStringList controls{"SSCommand6", "SSRibbon2", "SSRibbon1", "SSCommand1", "SSCommand2",
                               "SSCommand5", "Files",     "Purge",     "SSCommand4"};
    for (const QString& name : controls) w.findChild<QWidget*>(name)->installEventFilter(&order);

    w.enterBusyMode();
    QCOMPARE(order.changes, (QStringList{"-SSCommand6", "-SSRibbon2", "-SSRibbon1", "-SSCommand1", "-SSCommand2",
                                         "-SSCommand5", "-Files", "-Purge"}));
    QCOMPARE(f.child<QWidget>("Gauge1")->cursor().shape(), Qt::WaitCursor);
    QVERIFY(f.child<QWidget>("SSCommand4")->isEnabled());
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    QCOMPARE(catcher.urls.size(), 1);

    order.changes.clear();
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
    QSignalSpy exited(&w, &app::MainWindow::exited);

    w.enterBusyMode();
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QVERIFY(!QFile::exists(f.iniPath()));

    w.leaveBusyMode();
    QVERIFY(w.close());
    QCOMPARE(exited.count(), 1);
    QCOMPARE(testing::readText(f.iniPath()),
             QByteArray("[Pakmeld]\nLingua=Inglese\nPercorso=" + f.programDir.path().toUtf8() + "\nDestinazione=*\n"));
}

void MainWindowTest::helpFallsBackToItsOwnWindow() {
    WindowFixture f;
    app::MainWindow& w = f.open();

    // No help file anywhere: said so, nothing opened.
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
    QCOMPARE(f.dialogs.transcript, QStringList{"inform: The help file helpeng.html was not found."});

    // The offscreen platform has no desktop viewer.
    const QString file = f.helpDir.filePath("helpeng.html");
    testing::writeText(file, "<html><body><h1>Pakmeld help</h1></body></html>");
    QTest::mouseClick(f.child<QToolButton>("SSCommand4"), Qt::LeftButton);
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
    const auto look = [&seen](QDialog& d) {
        auto* box = qobject_cast<QMessageBox*>(&d);
        QVERIFY(box);
        seen << box->windowTitle() << box->text() << QString::number(box->icon())
             << QString::number(static_cast<int>(box->standardButtons()));
        box->button(box->standardButtons() & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok)->click();
    };

    testing::whenModalOpens(look);
    dialogs.inform(nullptr, "Specified File is invalid");
    testing::whenModalOpens(look);
    QVERIFY(!dialogs.confirm(nullptr, "Rename?"));
    QCOMPARE(seen, (QStringList{"Pakmeld", "Specified File is invalid", QString::number(QMessageBox::NoIcon),
                                QString::number(QMessageBox::Ok), "Pakmeld", "Rename?",
                                QString::number(QMessageBox::NoIcon),
                                QString::number(QMessageBox::Yes | QMessageBox::No)}));

    QString defaultText;
    testing::whenModalOpens([&](QDialog& d) {
        auto* input = qobject_cast<QInputDialog*>(&d);
        QVERIFY(input);
        defaultText = input->windowTitle() + "|" + input->labelText() + "|" + input->textValue();
        input->setTextValue("12");
        input->accept();
    });
    QCOMPARE(dialogs.askText(nullptr, "Keep messages of last days:", "30"), std::optional<QString>("12"));
    QCOMPARE(defaultText, QString("Pakmeld|Keep messages of last days:|30"));
    testing::whenModalOpens([](QDialog& d) { d.reject(); });
    QCOMPARE(dialogs.askText(nullptr, "Keep messages of last days:", "30"), std::optional<QString>());
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"

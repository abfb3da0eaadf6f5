// The window program's command line: its parts, and the built program run as
// a file manager or a terminal runs it, with and without a display.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "app/command_line.h"
#include "app_test_support.h"

using namespace pakmeld;

namespace {

// Tests the window program's command line at two levels: some tests call the parsing functions in
// this process with rows of arguments, others start the built program through runProgram and judge
// its exit code and what it printed. Run carries that result. Its defaults describe a failed run,
// so a program that never started or had to be killed cannot pass for a good one. Where a display
// matters, the environment given to the child decides, not the session the tests run in.
struct Run {
    int exitCode = -1;
    bool crashed = true;
    QString out, err;
};

// The built program with these arguments, DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM taken out of the environment and then `extra` added; its
// standard output goes to `outputFile` when one is named.
Run runProgram(const QStringList& arguments, const QStringList& extra = {}, const QString& outputFile = {}) {
    // A copy of the environment: the changes below reach the child only, and this process keeps
    // its own display settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    // Splits at the first '=' only, so a value may contain more of them: "DISPLAY=:93" sets
    // DISPLAY to ":93".
    for (const QString& setting : extra) env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    QProcess p;
    p.setProcessEnvironment(env);
    // With the output redirected to a file there is nothing left to read from the process, and
    // r.out stays empty.
    if (!outputFile.isEmpty()) p.setStandardOutputFile(outputFile);
    p.start(PAKMELD_APP_BINARY, arguments);
    Run r;
    // Also false when the program could not be started. The limit of 60 seconds keeps a program
    // that unexpectedly opens a window from hanging the tests.
    if (!p.waitForFinished(60000)) {
        p.kill();
        // Waits for the killed child to be gone before its QProcess is destroyed.
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    // The exit code means something only after a normal exit, which is why the tests check
    // `crashed` before it.
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Qt's own remarks on a missing runtime directory say nothing about the program.
QStringList ownLines(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith("QStandardPaths:")) lines << line;
    }
    return lines;
}

}  // namespace

// Rows from a _data slot are run and reported one by one, so a failing row does not keep the
// following ones from running.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    void earlyActions_data();
    void earlyActions();
    void displayReachable_data();
    void displayReachable();
    void readsTheArguments_data();
    void readsTheArguments();
    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
    void helpOrVersionNotWrittenFails_data();
    void helpOrVersionNotWrittenFails();
    void withoutADisplayItSaysSoInOneLine_data();
    void withoutADisplayItSaysSoInOneLine();
    void wrongArgumentsEndBeforeAnyWindow_data();
    void wrongArgumentsEndBeforeAnyWindow();
    void filesAreCountedPastQtsOptions_data();
    void filesAreCountedPastQtsOptions();
    void twoFilesWithoutADisplayAreAUsageError();
};

// The enum is stored as int, a type that Qt Test can already hold in a column and print when a
// comparison fails. The rows fix two rules: of several such options the first one counts, and
// after "--" nothing is an option any more.
void CommandLineTest::earlyActions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::newRow("nothing") << QStringList{} << int(app::EarlyAction::None);
    QTest::newRow("a file") << QStringList{"duskmoor.mo1"} << int(app::EarlyAction::None);
    QTest::newRow("--help") << QStringList{"--help"} << int(app::EarlyAction::Help);
    QTest::newRow("-h after a file") << QStringList{"duskmoor.mo1", "-h"} << int(app::EarlyAction::Help);
    QTest::newRow("--version") << QStringList{"--version"} << int(app::EarlyAction::Version);
    QTest::newRow("the first of the two") << QStringList{"--version", "--help"} << int(app::EarlyAction::Version);
    QTest::newRow("a file named --help after --") << QStringList{"--", "--help"} << int(app::EarlyAction::None);
}

void CommandLineTest::earlyActions() {
    QFETCH(QStringList, args);
    QFETCH(int, action);
    // Holds the arguments without the program name, unlike the list readArguments gets further
    // down.
    std::vector<std::string> v;
    for (const QString& a : args) v.push_back(a.toStdString());
    QCOMPARE(int(app::earlyAction(v)), action);
}

// A display variable is enough when no platform is named. With a list such as "wayland;offscreen"
// one usable entry suffices, and what follows the colon in "offscreen:fontengine=freetype" does
// not matter.
void CommandLineTest::displayReachable_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("X display") << ":0" << "" << "" << true;
    QTest::newRow("Wayland display") << "" << "wayland-0" << "" << true;
    QTest::newRow("nothing") << "" << "" << "" << false;
    QTest::newRow("offscreen") << "" << "" << "offscreen" << true;
    QTest::newRow("offscreen with options") << "" << "" << "offscreen:fontengine=freetype" << true;
    QTest::newRow("xcb without a display") << "" << "" << "xcb" << false;
    QTest::newRow("wayland, then xcb") << "" << "" << "wayland;xcb" << false;
    QTest::newRow("wayland, then offscreen") << "" << "" << "wayland;offscreen" << true;
    QTest::newRow("xcb with a display") << ":1" << "" << "xcb" << true;
}

void CommandLineTest::displayReachable() {
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, platform);
    QFETCH(bool, reachable);
    QCOMPARE(app::displayReachable(display.toStdString(), wayland.toStdString(), platform.toStdString()), reachable);
    // A -platform option counts as the variable does.
    const std::vector<std::string> args{"-platform", platform.toStdString(), "duskmoor.mo1"};
    // For the rows without a platform the option is followed by an empty string; value_or makes an
    // absent result and an empty one equal, so either is accepted.
    QCOMPARE(app::platformOption(args).value_or(""), platform.isEmpty() ? std::string() : platform.toStdString());
}

void CommandLineTest::readsTheArguments_data() {
    // @FILE, @DASHED, @MISSING and @DIR stand for paths in a temporary directory.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("usage");
    QTest::newRow("none") << QStringList{} << "" << "" << false;
    QTest::newRow("a file") << QStringList{"@FILE"} << "@FILE" << "" << false;
    QTest::newRow("a file named like an option, after --") << QStringList{"--", "@DASHED"} << "@DASHED" << ""
                                                            << false;
    QTest::newRow("two files") << QStringList{"@FILE", "@FILE"} << "" << "only one FILE can be given" << true;
    // Arguments are counted before the file is looked for, so the error is about the number of
    // files and not about the missing one.
    QTest::newRow("two files, the first missing") << QStringList{"@MISSING", "@FILE"} << ""
                                                  << "only one FILE can be given" << true;
    QTest::newRow("an unknown option") << QStringList{"--merge"} << "" << "unknown option --merge" << true;
    // An error, but not one of usage: the command was well formed. In the runs of the program
    // below only usage errors are followed by the hint to try --help.
    QTest::newRow("a missing file") << QStringList{"@MISSING"} << "" << "no such file: @MISSING" << false;
    QTest::newRow("a folder") << QStringList{"@DIR"} << "" << "no such file: @DIR" << false;
}

void CommandLineTest::readsTheArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    QFETCH(QString, error);
    QFETCH(bool, usage);
    QTemporaryDir dir;
    testing::writeText(dir.filePath("duskmoor.mo1"), "x");
    testing::writeText(dir.filePath("-duskmoor.mo1"), "x");
    const auto place = [&](QString s) {
        // Applied to the arguments and to the expected texts alike, so a row can name a path that
        // is known only at run time. @DASHED becomes a bare name, because with the directory in
        // front it would no longer begin with a dash.
        return s.replace("@FILE", dir.filePath("duskmoor.mo1"))
            .replace("@DASHED", "-duskmoor.mo1")
            .replace("@MISSING", dir.filePath("gone.mo1"))
            .replace("@DIR", dir.path());
    };
    // The name that starts with a dash is given as it is, relative to the current directory.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // readArguments expects the program name first, as in argv.
    QStringList arguments{"pakmeld"};
    for (const QString& a : args) arguments << place(a);
    const app::Arguments read = app::readArguments(arguments);
    // Restored before the comparisons: a failing QCOMPARE returns at once and would leave the
    // later tests in a directory that is about to be deleted.
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(read.file, place(file));
    QCOMPARE(read.error, place(error));
    QCOMPARE(read.usage, usage);
}

void CommandLineTest::helpAndVersionNeedNoDisplay_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("starts");
    QTest::newRow("--help") << "--help" << "Usage: pakmeld [FILE]";
    QTest::newRow("-h") << "-h" << "Usage: pakmeld [FILE]";
    QTest::newRow("--version") << "--version" << "pakmeld 2.0.0";
}

// runProgram has taken the display variables away, so exit code 0 with an empty error output shows
// that the option was answered before a window system was needed.
void CommandLineTest::helpAndVersionNeedNoDisplay() {
    QFETCH(QString, option);
    QFETCH(QString, starts);
    const Run r = runProgram({option});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(starts), qPrintable(r.out));
    QCOMPARE(r.err, QString());
}

void CommandLineTest::helpOrVersionNotWrittenFails_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("--version") << "--version";
    QTest::newRow("--help") << "--help";
}

// A full disk takes nothing: the run fails and says so, as a script must learn.
void CommandLineTest::helpOrVersionNotWrittenFails() {
    QFETCH(QString, option);
    // /dev/full can be opened like any file but refuses each write with "No space left on device",
    // so the failure comes from writing and not from opening.
    const Run r = runProgram({option}, {}, "/dev/full");
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.err, QString("pakmeld: could not write the standard output: No space left on device\n"));
}

void CommandLineTest::withoutADisplayItSaysSoInOneLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("environment");
    QTest::newRow("no display at all") << QStringList{} << QStringList{};
    QTest::newRow("a file, no display") << QStringList{"duskmoor.mo1"} << QStringList{};
    QTest::newRow("the X platform asked for") << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb"};
    // Named, but no server answers there.
    QTest::newRow("a display nobody serves") << QStringList{} << QStringList{"DISPLAY=:93"};
}

void CommandLineTest::withoutADisplayItSaysSoInOneLine() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, environment);
    const Run r = runProgram(args, environment);
    // Qt aborts the process when it cannot load a platform plugin, which would show up here as a
    // crash instead of an exit code.
    QVERIFY2(!r.crashed, "a Qt abort");
    QVERIFY(r.exitCode != 0);
    QCOMPARE(r.out, QString());
    // Qt may first say why the server did not answer; the program's own word is one line.
    const QStringList said = ownLines(r.err).filter("pakmeld");
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.front().contains("graphical session") && said.front().contains("pakmeld-cli"),
             qPrintable(said.front()));
}

// Both usage errors expect the hint as a second line, the missing file a single line. In the last
// row neither file exists, yet the complaint is about their number.
void CommandLineTest::wrongArgumentsEndBeforeAnyWindow_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("said");
    QTest::newRow("unknown option") << QStringList{"--merge"}
                                    << QStringList{"pakmeld: unknown option --merge", "Try 'pakmeld --help'."};
    QTest::newRow("missing file") << QStringList{"/nonexistent/duskmoor.mo1"}
                                  << QStringList{"pakmeld: no such file: /nonexistent/duskmoor.mo1"};
    QTest::newRow("two files") << QStringList{"/nonexistent/duskmoor.mo1", "/nonexistent/duskmoor.tu1"}
                               << QStringList{"pakmeld: only one FILE can be given", "Try 'pakmeld --help'."};
}

void CommandLineTest::wrongArgumentsEndBeforeAnyWindow() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, said);
    // The offscreen platform stands in for a display, so the run cannot end for lack of one and
    // the argument errors are what is seen. It also shows that Qt's option and its value are not
    // taken for files.
    const Run r = runProgram(QStringList{"-platform", "offscreen"} + args);
    QVERIFY(!r.crashed);
    // A missing file ends with the same code as a usage error; only the printed lines tell them
    // apart.
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(ownLines(r.err), said);
}

void CommandLineTest::filesAreCountedPastQtsOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("tooMany");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("one") << QStringList{"a.999"} << false;
    QTest::newRow("two") << QStringList{"a.999", "b.999"} << true;
    // Both options take the next argument as their value: of the five arguments only a.999 is left
    // as a file.
    QTest::newRow("Qt's values are no files") << QStringList{"-platform", "xcb", "--style", "fusion", "a.999"} << false;
    // -reverse has no value, so a.999 is not swallowed by it and two files remain.
    QTest::newRow("a flag of Qt's takes none") << QStringList{"-reverse", "a.999", "b.999"} << true;
    // After "--" a name with a leading dash is a file as well, which makes two with a.999.
    QTest::newRow("after --") << QStringList{"a.999", "--", "-b.999"} << true;
}

void CommandLineTest::filesAreCountedPastQtsOptions() {
    QFETCH(QStringList, args);
    QFETCH(bool, tooMany);
    std::vector<std::string> v;
    for (const QString& a : args) v.push_back(a.toStdString());
    QCOMPARE(app::namesMoreThanOneFile(v), tooMany);
}

// The usage error comes first: without a window system it would otherwise be told
// that a window needs one.
void CommandLineTest::twoFilesWithoutADisplayAreAUsageError() {
    // No platform is given here, unlike in wrongArgumentsEndBeforeAnyWindow, yet the exit code and
    // the two lines must be the same as there.
    const Run r = runProgram({"a.999", "b.999"});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(ownLines(r.err), (QStringList{"pakmeld: only one FILE can be given", "Try 'pakmeld --help'."}));
}

QTEST_MAIN(CommandLineTest)
#include "command_line_test.moc"

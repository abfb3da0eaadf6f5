// One window program per work root: with a copy of the program running on a work
// root, a second copy started there hands its file to the running window, or
// brings it forward, and touches none of the files itself; where no window
// answers, it says that the program is running.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/instance_guard.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "tests/app/app_test_support.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

using namespace pakmeld;
namespace fs = std::filesystem;

class InstanceGuardTest : public QObject {
    Q_OBJECT

private slots:
    void secondProgramOnTheSameWorkRootHandsOver();
};

namespace {

// Waits (up to a minute) until `done` holds, letting events run.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        QTest::qWait(100);
    }
    return done();
}

QProcess* startProgram(const QString& program, QObject* parent, const QStringList& arguments = {}) {
    auto* process = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->start(program, arguments);
    return process;
}

}  // namespace

void InstanceGuardTest::secondProgramOnTheSameWorkRootHandsOver() {
    // A copy of the program in a directory of its own is a portable copy: its work
    // root is that directory.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const fs::path dir = root.path().toStdString();
    const fs::path program = dir / "pakmeld";
    fs::copy_file(fs::path(PAKMELD_APP_BINARY), program);
    testing::writeText(QString::fromStdString((dir / "pakmeld.ini").string()),
                       ("[Pakmeld]\r\nLingua=Italiano\r\nPercorso=" + root.path() + "\r\nDestinazione=*\r\n").toUtf8());
    fs::create_directories(dir / "work2");
    testing::writeText(QString::fromStdString((dir / "work2" / "duskmoor.inf").string()), "the first copy's");

    QProcess* first = startProgram(QString::fromStdString(program.string()), this);
    QVERIFY(first->waitForStarted());
    // Running once its window is up, the lock long since taken.
    QVERIFY(waitFor([&] { return fs::exists(dir / ".pakmeld-window.lock"); }));
    QTest::qWait(500);
    QCOMPARE(ops::takeWorkRootLock(dir).state(), ops::DestinationLock::State::Busy);
    QCOMPARE(first->state(), QProcess::Running);
    const auto before = testing::treeSnapshot(dir);

    // A second copy without a file brings the window forward and ends at once.
    QProcess* second = startProgram(QString::fromStdString(program.string()), this);
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(QString::fromStdString(testing::treeDifference(before, testing::treeSnapshot(dir))), QString());

    // Where no window answers, the refusal: in the program's own dialogs, from this process.
    const QString told = QString::fromStdString(ops::msg::alreadyRunning(dir.string()).it);
    app::AppPaths paths;
    paths.programDir = root.path();
    const app::InstanceGuard guard(paths);
    QVERIFY(guard.anotherIsRunning());
    testing::ScriptedDialogs dialogs;
    guard.refuse(dialogs);
    QCOMPARE(dialogs.transcript, QStringList{"inform: " + told});
    QVERIFY(dialogs.italian);

    QCOMPARE(QString::fromStdString(testing::treeDifference(before, testing::treeSnapshot(dir))), QString());

    // A second copy with a packet hands it over: the running window validates it
    // into its work copy, and the second copy ends with 0.
    QTemporaryDir elsewhere;
    const fs::path packet = fs::path(elsewhere.path().toStdString()) / "shadow.999";
    testing::PacketDesc desc;
    desc.base = "shadow";
    testing::AreaDesc area;
    area.number = "1";
    area.echotag = "GENERAL";
    area.messages.push_back(testing::datedMessage("20 Dec 26  12:00:00", "m"));
    desc.areas = {area};
    testing::writePacketArchive(desc, packet);
    QProcess* third = startProgram(QString::fromStdString(program.string()), this, {QString::fromStdString(packet.string())});
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QVERIFY(waitFor([&] { return fs::exists(dir / "work2" / "shadow.mix"); }));
    QVERIFY(!fs::exists(dir / "work2" / "duskmoor.inf"));
    QCOMPARE(first->state(), QProcess::Running);
    first->kill();
    first->waitForFinished();
}

QTEST_MAIN(InstanceGuardTest)
#include "instance_guard_test.moc"

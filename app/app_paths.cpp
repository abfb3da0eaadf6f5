#include "app/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/settings.h"

namespace pakmeld::app {

QString AppPaths::settingsFile() const { return QDir(programDir).filePath(kSettingsFileName); }

QString AppPaths::findHelpFile(const QString& name) const {
    for (const QString& dir : helpDirs) {
        const QString candidate = QDir(dir).filePath(name);
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return {};
}

AppPaths locateAppPaths() {
    AppPaths paths;
    const QString exeDir = QCoreApplication::applicationDirPath();
    // An installed copy (its help beside it in ../share/pakmeld) keeps its state per
    // user even where the user could write to the program's directory, as root can.
    const bool installed = QFileInfo(QDir(exeDir).filePath("../share/pakmeld/helpeng.html")).isFile();
    if (!installed && QFileInfo(exeDir).isWritable()) {
        paths.programDir = exeDir;
    } else {
        paths.programDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // A failure shows later, when the work areas cannot be made.
        (void)QDir().mkpath(paths.programDir);
    }
    paths.programDir = QDir::toNativeSeparators(QDir::cleanPath(paths.programDir));

    // Never the program's own folder, whose files are not packets.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    paths.firstWorkDirectory = !downloads.isEmpty() && QFileInfo(downloads).isDir()
                                   ? downloads
                                   : QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    paths.firstWorkDirectory = QDir::toNativeSeparators(QDir::cleanPath(paths.firstWorkDirectory));

    paths.helpDirs << exeDir << QDir(exeDir).filePath("../share/pakmeld");
    paths.helpDirs << QStandardPaths::standardLocations(QStandardPaths::AppDataLocation);
    return paths;
}

}  // namespace pakmeld::app

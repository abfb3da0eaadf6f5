// Where the program keeps its settings file and work areas, and where its help
// files lie.
#pragma once

#include <QString>
#include <QStringList>

namespace pakmeld::app {

// The application's name, which names its per-user data directory.
inline constexpr char kApplicationName[] = "pakmeld";

struct AppPaths {
    QString programDir;    // settings file, work areas, default work directory
    QStringList helpDirs;  // searched in order for a help file
    // The work directory of a first start; empty for programDir.
    QString firstWorkDirectory;

    QString settingsFile() const;
    // The first of helpDirs that holds `name`; empty when none does.
    QString findHelpFile(const QString& name) const;
};

// The executable's directory when it is writable and not an installed copy (a
// portable copy), otherwise the user's data directory for the program, created
// when missing. Help files beside the executable come first, then the installed
// data directories. A first start works in the user's download folder where it
// exists, otherwise in the home folder.
AppPaths locateAppPaths();

}  // namespace pakmeld::app

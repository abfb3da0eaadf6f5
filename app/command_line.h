// The window program's own command line: pakmeld [FILE], --help, --version.
// Qt's options (-platform, -style, ...) are Qt's; QApplication takes them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

namespace pakmeld::app {

enum class EarlyAction { None, Help, Version };

// --help (-h) or --version anywhere before "--": answered before a window
// system is needed. The first of the two wins.
EarlyAction earlyAction(const std::vector<std::string>& args);

// The platform named by a "-platform NAME" option (with one dash or two), if any.
std::optional<std::string> platformOption(const std::vector<std::string>& args);

// True when more than one FILE is named, told before Qt is started (which needs a
// window system): the options of Qt's that take a value are passed over with it.
bool namesMoreThanOneFile(const std::vector<std::string>& args);

// Whether Qt can open windows: a platform that needs no display server (such as
// offscreen), chosen by `platform` (the option, else QT_QPA_PLATFORM), or else
// an X or Wayland display named by DISPLAY or WAYLAND_DISPLAY.
bool displayReachable(std::string_view display, std::string_view waylandDisplay, std::string_view platform);

struct Arguments {
    QString file;   // empty: none given
    QString error;  // set: the program can't start, for this reason
    bool usage = false;  // the reason is a wrong use of the command line
};

// The arguments that QApplication left, the program's name first: at most one
// FILE, which must be a file.
Arguments readArguments(const QStringList& arguments);

std::string helpText();
std::string versionText();
// The line said when the help or the version could not be written (`error`, an
// errno; 0 for none known).
std::string outputFailedText(int error);
// The one line said when no window can be opened.
std::string noDisplayText();

}  // namespace pakmeld::app

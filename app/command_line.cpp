/*
 * Splits the reading of the command line into work on plain strings, which needs no Qt
 * application, and readArguments, which checks the list that QApplication leaves. The early
 * functions look at the unfiltered arguments and so have to step around Qt's options themselves.
 * In both halves "--" ends the options, and what follows it is a FILE even with a leading dash.
 * Nothing here prints or exits: results and texts go back to the caller.
 */
#include "app/command_line.h"

#include <algorithm>

#include <cstring>

#include <QFileInfo>

#ifndef PAKMELD_VERSION
// Must be a string literal when the build defines it, since versionText appends it to a
// std::string.
#define PAKMELD_VERSION "dev"
#endif

namespace pakmeld::app {
namespace {

// Qt reads "--platform" as "-platform".
bool isPlatformOption(std::string_view arg) { return arg == "-platform" || arg == "--platform"; }

// The platform plugins that draw through an X server or a Wayland compositor;
// every other one (offscreen, minimal, vnc, linuxfb, eglfs, ...) needs neither.
bool needsDisplayServer(std::string_view name) { return name.starts_with("xcb") || name.starts_with("wayland"); }

}  // namespace

EarlyAction earlyAction(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Past "--" even "--help" is a file name, so "-- --help" gives None.
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") return EarlyAction::Help;
        if (arg == "--version") return EarlyAction::Version;
    }
    return EarlyAction::None;
}

std::optional<std::string> platformOption(const std::vector<std::string>& args) {
    // The bound leaves out the last argument: a "-platform" with nothing after it names no
    // platform, and args[i + 1] stays in range.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--") break;
        if (isPlatformOption(args[i])) return args[i + 1];
    }
    return std::nullopt;
}

// Expects `args` without the program's name, since counting starts at index 0; readArguments
// starts at 1 instead. For "-style fusion a b", "style" takes "fusion" with it, and a and b make
// two files: true.
bool namesMoreThanOneFile(const std::vector<std::string>& args) {
    // QGuiApplication's and QApplication's options that take the next argument.
    static const std::vector<std::string_view> kWithValue = {
        "platform", "platformpluginpath", "platformtheme", "plugin",  "qmljsdebugger", "style",
        "stylesheet", "session",          "display",       "geometry", "name",          "title",
        "visual",   "ncols",              "cmap",          "fn",       "font",          "bg",
        "background", "fg",               "foreground",    "btn",      "button",        "im",
        "inputstyle", "qwindowgeometry",  "qwindowtitle",  "qwindowicon", "graphicssystem"};
    int files = 0;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
            continue;
        }
        // A lone "-" is too short to be an option and counts as a FILE, as it does in
        // readArguments.
        if (!optionsEnd && arg.size() > 1 && arg.front() == '-') {
            const std::string_view name = std::string_view(arg).substr(arg.rfind("--", 0) == 0 ? 2 : 1);
            // Only a whole name matches: "-style=fusion" carries its value within itself, so the
            // next argument is still looked at. An option at the very end moves i past the size,
            // which just ends the loop.
            if (std::find(kWithValue.begin(), kWithValue.end(), name) != kWithValue.end()) ++i;
            continue;
        }
        ++files;
    }
    return files > 1;
}

bool displayReachable(std::string_view display, std::string_view waylandDisplay, std::string_view platform) {
    // A list of plugins to try in turn, each NAME or NAME:OPTIONS.
    while (!platform.empty()) {
        // With "wayland;offscreen:x", the first entry needs a server and is passed over; the
        // second is cut at the colon to "offscreen" and gives true. Empty entries decide nothing.
        const std::size_t end = platform.find(';');
        std::string_view entry = platform.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty() && !needsDisplayServer(entry)) return true;
        if (end == std::string_view::npos) break;
        platform.remove_prefix(end + 1);
    }
    return !display.empty() || !waylandDisplay.empty();
}

Arguments readArguments(const QStringList& arguments) {
    QStringList files;
    bool optionsEnd = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
            continue;
        }
        // The first unknown option ends the reading at once, so it is reported ahead of a surplus
        // FILE.
        if (!optionsEnd && arg.startsWith('-') && arg != "-") return {QString(), "unknown option " + arg, true};
        files << arg;
    }
    // Counted before any is looked at: a second FILE is refused whatever the first is.
    if (files.size() > 1) return {QString(), "only one FILE can be given", true};
    if (files.isEmpty()) return {};
    // A directory is refused here too, as isFile holds only for files and links to them.
    if (!QFileInfo(files.front()).isFile()) return {QString(), "no such file: " + files.front(), false};
    return {files.front(), QString(), false};
}

std::string helpText() {
    return "Usage: pakmeld [FILE]\n"
           "       pakmeld --help | --version\n"
           "\n"
           "Merge and purge Blue Wave mail packets in a window.\n"
           "\n"
           "  FILE       a packet to take as the destination: its folder becomes the\n"
           "             work directory, and the packet is checked as if it had been\n"
           "             chosen in the destination chooser\n"
           "  -h, --help print this help and exit\n"
           "  --version  print the version and exit\n"
           "\n"
           "Qt's own options, such as -platform, are taken as well.\n"
           "Without a graphical session, use pakmeld-cli.\n";
}

std::string versionText() { return std::string("pakmeld ") + PAKMELD_VERSION + "\n"; }

std::string outputFailedText(int error) {
    // With 0 the reason is left out along with its colon, as strerror(0) would describe no
    // failure.
    const std::string reason = error != 0 ? std::string(": ") + std::strerror(error) : std::string();
    return "pakmeld: could not write the standard output" + reason + "\n";
}

std::string noDisplayText() {
    return "pakmeld: a graphical session (an X or Wayland display) is needed and none can be reached; "
           "without one, use pakmeld-cli\n";
}

}  // namespace pakmeld::app

// The desktop program: one main window over the packet operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include "app/app_paths.h"
#include "app/command_line.h"
#include "app/dialog_provider.h"
#include "app/instance_channel.h"
#include "app/instance_guard.h"
#include "app/main_window.h"
#include "ops/clock.h"

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Qt ends the program when the window system that the environment names does not
// answer (a DISPLAY without a server): say so in the program's words instead.
QtMessageHandler qtHandler = nullptr;

void onPlatformMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fputs(pakmeld::app::noDisplayText().c_str(), stderr);
        std::_Exit(1);
    }
    if (qtHandler) qtHandler(type, context, message);
}

// Prints the help or the version; a text that could not be written whole (a full
// disk) fails the run, so that a script does not take part of it for all of it.
int printed(const std::string& text) {
    errno = 0;
    std::cout << text;
    std::cout.flush();
    if (std::cout) return 0;
    std::cerr << pakmeld::app::outputFailedText(errno);
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace pakmeld::app;
    const std::vector<std::string> args(argv + 1, argv + argc);
    switch (earlyAction(args)) {
        case EarlyAction::Help:
            return printed(helpText());
        case EarlyAction::Version:
            return printed(versionText());
        case EarlyAction::None:
            break;
    }
    // A usage error is told as one, with or without a window system.
    if (namesMoreThanOneFile(args)) {
        std::cerr << "pakmeld: only one FILE can be given\nTry 'pakmeld --help'.\n";
        return 2;
    }
    const std::string platform = platformOption(args).value_or(std::string(environment("QT_QPA_PLATFORM")));
    if (!displayReachable(environment("DISPLAY"), environment("WAYLAND_DISPLAY"), platform)) {
        std::cerr << noDisplayText();
        return 1;
    }

    qtHandler = qInstallMessageHandler(onPlatformMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    QApplication::setApplicationName(kApplicationName);

    const Arguments arguments = readArguments(QApplication::arguments());
    if (!arguments.error.isEmpty()) {
        std::cerr << "pakmeld: " << arguments.error.toStdString() << '\n';
        if (arguments.usage) std::cerr << "Try 'pakmeld --help'.\n";
        return 2;
    }

    MessageBoxDialogs dialogs;
    const AppPaths paths = locateAppPaths();
    const InstanceGuard guard(paths);
    const QString socketPath = instanceSocketPath(paths);
    if (guard.anotherIsRunning()) {
        // The window on these work areas takes the file, as if it had been dropped on it.
        const QString file = arguments.file.isEmpty() ? QString() : QFileInfo(arguments.file).absoluteFilePath();
        switch (handOverToRunningWindow(socketPath, file)) {
            case HandOver::Taken:
                return 0;
            case HandOver::Refused:
                guard.refuseFile(file);
                return 1;
            case HandOver::NoWindow:
                break;
        }
        guard.refuse(dialogs);
        return 1;
    }
    const pakmeld::ops::SystemClock clock;
    MainWindow window(paths, dialogs, clock);
    QObject::connect(&window, &MainWindow::exited, &app, &QCoreApplication::quit);
    InstanceChannel channel;
    // Without the channel a second start says that the program is running, as before.
    (void)channel.listen(socketPath);
    QObject::connect(&channel, &InstanceChannel::handedOver, &window, &MainWindow::takeHandedOverFile);
    window.show();
    if (!arguments.file.isEmpty()) {
        // Once the window is up, so that the validation's questions stand before it.
        QTimer::singleShot(0, &window, [&] { window.openPacketFile(arguments.file); });
    }
    return app.exec();
}

// The desktop program: one main window over the packet operations.
#include <QApplication>

#include "app/app_paths.h"
#include "app/dialog_provider.h"
#include "app/main_window.h"
#include "ops/clock.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("pakmeld");

    pakmeld::app::MessageBoxDialogs dialogs;
    const pakmeld::ops::SystemClock clock;
    pakmeld::app::MainWindow window(pakmeld::app::locateAppPaths(), dialogs, clock);
    QObject::connect(&window, &pakmeld::app::MainWindow::exited, &app, &QCoreApplication::quit);
    window.show();
    return app.exec();
}

// Shows a help file: in the desktop's own viewer when one can be started,
// otherwise in a window of the program's own.
#pragma once

#include <QPointer>
#include <QString>
#include <QTextBrowser>

namespace pakmeld::app {

class HelpViewer {
public:
    HelpViewer() = default;
    ~HelpViewer();

    // Does not wait for the viewer. `title` names the program's own window,
    // which opens beside `near` and inside its screen; Escape closes it.
    void show(const QString& file, const QString& title, const QWidget* near = nullptr);
    // The program's own window, once it was needed; null before.
    QTextBrowser* window() const { return window_; }
    void close();

private:
    QPointer<QTextBrowser> window_;
};

}  // namespace pakmeld::app

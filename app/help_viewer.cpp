#include "app/help_viewer.h"

#include <QDesktopServices>
#include <QTextBrowser>
#include <QUrl>

#include "app/twips.h"

namespace pakmeld::app {

HelpViewer::~HelpViewer() { delete window_; }

void HelpViewer::show(const QString& file, const QString& title) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(file))) return;

    // No desktop viewer: a window of our own, parented to nothing so that it is
    // not modal-blocked with the main window and can stay beside it.
    if (!window_) {
        window_ = new QTextBrowser;
        window_->setObjectName("HelpWindow");
        window_->setOpenExternalLinks(false);
        window_->resize(twipsSize(8400, 9000));
    }
    window_->setWindowTitle(title);
    window_->setSource(QUrl::fromLocalFile(file));
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void HelpViewer::close() {
    if (window_) window_->close();
}

}  // namespace pakmeld::app

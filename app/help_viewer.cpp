#include "app/help_viewer.h"

#include <algorithm>

#include <QDesktopServices>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>

#include "app/twips.h"

namespace pakmeld::app {

HelpViewer::~HelpViewer() { delete window_; }

namespace {

// Beside `near` where there is room, and always inside the screen's free area.
void placeInsideScreen(QWidget& window, const QWidget* near) {
    const QScreen* screen = near ? near->screen() : window.screen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    // The frame that the window manager adds is not known before the window is
    // shown: a margin stands for it.
    constexpr int kFrame = 40;
    const QSize size = window.size().boundedTo(free.size() - QSize(kFrame, kFrame));
    window.resize(size);
    QPoint at = free.topLeft() + QPoint(kFrame / 2, kFrame / 2);
    if (near) {
        const QRect beside = near->frameGeometry();
        at = beside.right() + size.width() + kFrame <= free.right() ? QPoint(beside.right() + kFrame / 2, beside.top())
                                                                   : QPoint(beside.left() - size.width() - kFrame, beside.top());
    }
    at.setX(std::clamp(at.x(), free.left(), free.right() - size.width() - kFrame / 2));
    at.setY(std::clamp(at.y(), free.top(), free.bottom() - size.height() - kFrame));
    window.move(at);
}

}  // namespace

void HelpViewer::show(const QString& file, const QString& title, const QWidget* near) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(file))) return;

    // No desktop viewer: a window of our own, parented to nothing so that it is
    // not modal-blocked with the main window and can stay beside it.
    if (!window_) {
        window_ = new QTextBrowser;
        window_->setObjectName("HelpWindow");
        window_->setOpenExternalLinks(false);
        window_->resize(twipsSize(8400, 9000));
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window_);
        QObject::connect(escape, &QShortcut::activated, window_, &QWidget::close);
        placeInsideScreen(*window_, near);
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

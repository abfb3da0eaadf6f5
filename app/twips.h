// Places given in twips (1/1440 inch) turned into the screen's pixels, and
// the text size those places were laid out for.
#pragma once

#include <QFont>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QtMath>

namespace pakmeld::app {

// 15 twips to a pixel at 96 dpi, more on a screen set to a larger logical dpi.
inline int twips(int t) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchX() : 96.0;
    return qRound(t * dpi / 1440.0);
}

inline QRect twipsRect(int left, int top, int width, int height) {
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

inline QSize twipsSize(int width, int height) { return QSize(twips(width), twips(height)); }

// The windows were laid out for an 8 point sans-serif face: the platform's
// own face at that size keeps every caption inside its place.
inline QFont layoutFont() {
    QFont font = QGuiApplication::font();
    font.setPointSizeF(8.0);
    return font;
}

}  // namespace pakmeld::app

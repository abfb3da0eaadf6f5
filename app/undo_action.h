// The window's "Undo last change": Ctrl+Z and the context menu of the destination
// label, with the setting that turns the keeping of the last state off.
#pragma once

#include <QObject>

class QAction;
class QWidget;

namespace pakmeld::app {

class MainWindow;

class UndoAction : public QObject {
    Q_OBJECT
public:
    // Adds the actions to `window` (the shortcut works anywhere in it) and to the
    // context menu of `destinationLabel`; no control moves.
    UndoAction(MainWindow& window, QWidget& destinationLabel);

    void applyCaptions();
    // Off while an operation runs, as every control that could start work.
    void setEnabled(bool enabled);

    QAction* undo() const { return undo_; }
    QAction* keepLastState() const { return keep_; }

    // Undoes the last merge or purge of the destination after its question; once
    // done, the destination is asked for again, as its work copy is of the undone state.
    void undoLastChange();

private:
    MainWindow& window_;
    QAction* undo_ = nullptr;
    QAction* keep_ = nullptr;
};

}  // namespace pakmeld::app

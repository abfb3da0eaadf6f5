/*
 * Puts an undo action and a checkable switch for keeping the last state into the window and the
 * destination label's context menu. The session's keepUndo holds the setting and the check mark
 * mirrors it: a click writes to the session, and applyCaptions copies the value back. Triggering
 * the undo runs the work through the window's runOperation, then asks for the destination again if
 * it succeeded.
 */
#include "app/undo_action.h"

#include <QAction>
#include <QKeySequence>
#include <QWidget>

#include "app/captions.h"
#include "app/dialog_provider.h"
#include "app/main_window.h"
#include "ops/messages.h"
#include "ops/undo.h"

namespace pakmeld::app {

UndoAction::UndoAction(MainWindow& window, QWidget& destinationLabel) : QObject(&window), window_(window) {
    undo_ = new QAction(&window);
    undo_->setObjectName("UndoLastChange");
    undo_->setShortcut(QKeySequence::Undo);
    undo_->setShortcutContext(Qt::WindowShortcut);
    keep_ = new QAction(&window);
    keep_->setObjectName("KeepLastState");
    keep_->setCheckable(true);
    keep_->setChecked(window.session().keepUndo);
    window.addAction(undo_);
    destinationLabel.setContextMenuPolicy(Qt::ActionsContextMenu);
    destinationLabel.addAction(undo_);
    destinationLabel.addAction(keep_);
    connect(undo_, &QAction::triggered, this, &UndoAction::undoLastChange);
    // Connected after the first setChecked, so setting up the mark writes nothing back to the
    // session.
    connect(keep_, &QAction::toggled, this, [this](bool on) { window_.session().keepUndo = on; });
}

void UndoAction::applyCaptions() {
    undo_->setText(window_.pick(kUndoLastChange));
    keep_->setText(window_.pick(kKeepLastState));
    // Captions are applied once the settings are read: the mark shows the setting.
    keep_->setChecked(window_.session().keepUndo);
}

void UndoAction::setEnabled(bool enabled) {
    undo_->setEnabled(enabled);
    keep_->setEnabled(enabled);
}

void UndoAction::undoLastChange() {
    // Qt does not trigger a disabled action; this stops direct calls as well.
    if (!undo_->isEnabled()) return;
    ops::Session& s = window_.session();
    if (s.destName.value == "*") {
        window_.dialogs().inform(&window_, window_.pick(ops::msg::kNoDestination));
        return;
    }
    // Stays false for each outcome but Undone, and then the destination is not asked for again.
    bool undone = false;
    window_.runOperation([&] {
        ops::BusyMode busy(window_.host());
        undone = ops::undoLastChange(s.destArchive(), s.destName.value, window_.host(), s.streamKey) ==
                 ops::UndoOutcome::Undone;
        window_.refreshPacketList();
        window_.updateSelectionCount();
    });
    if (undone) window_.askForDestinationAgain();
}

}  // namespace pakmeld::app

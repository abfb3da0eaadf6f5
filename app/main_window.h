// The main window `Pakmeld`: its controls, start-up and Exit, the language
// switch, and the shared operations (busy mode, packet list, status lines,
// gauge) that the packet operations use through the window's host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/app_paths.h"
#include "app/help_viewer.h"
#include "app/packet_tooltips.h"
#include "ops/cancellation.h"
#include "ops/clock.h"
#include "ops/host.h"
#include "ops/session.h"

class QAbstractButton;
class QDragEnterEvent;
class QDropEvent;
class QFileSystemWatcher;
class QMenu;
class QTimer;
class QGroupBox;
class QLabel;
class QProgressBar;
class QToolButton;

namespace pakmeld::app {

class DialogProvider;
class FileListBox;
class PacketListAdapter;
class UndoAction;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // Creating the window runs the start-up sequence: the settings are read
    // from paths.settingsFile() and the window filled from them.
    MainWindow(AppPaths paths, DialogProvider& dialogs, const ops::Clock& clock, QWidget* parent = nullptr);
    ~MainWindow() override;

    ops::Session& session() { return session_; }
    const ops::Session& session() const { return session_; }
    DialogProvider& dialogs() { return dialogs_; }
    ops::Host& host();
    FileListBox& packetList() { return *packetList_; }
    HelpViewer& helpViewer() { return help_; }
    // The text of the current language.
    QString pick(const ops::Text& text) const;

    void enterBusyMode();
    void leaveBusyMode();
    // The Cancel button (in Exit's place while busy) and Escape: the running merge
    // or purge stops at its next yield if it can still leave the packet as it was.
    void requestCancel();
    bool cancelRequested() const { return cancel_.requested(); }
    void refreshPacketList();
    // The packet list as the work directory now holds it, keeping the selection
    // of the entries still there (F5, and shortly after the folder changed).
    // While an operation runs it waits for its end; a chooser open does not stop it.
    void followFolder();
    void updateSelectionCount();
    void setStatus(const QString& text);
    void setStatus2(const QString& text);
    // An empty gauge, whatever the maximum; setGauge then reports the work done.
    void startGauge(int maximum);
    void setGauge(int value, int maximum);
    void setBusyPointer(bool busy);
    // The DestPacket label; the summary in its tooltip goes until an operation ends.
    void showDestination(const QString& destName);
    // The WorkDirectory label; a carriage return in the text breaks the line.
    void showWorkDirectory(const QString& text);
    QString workDirectoryText() const { return workDirectoryText_; }
    void yieldOnce();
    void applyCaptions();
    // Runs an operation to its end; an exception that escapes it is shown. At
    // its end, however it ended, the status line is at the idle text and the
    // destination's tooltip tells what the work copy now holds.
    void runOperation(const std::function<void()>& operation);

    // What OK of the work-directory chooser does with the opened directory:
    // shown, stored, the destination reset, the packet list pointed at it.
    void chooseWorkDirectory(const QString& path);
    // Destination validation of `chosen`, a bare name in the work directory.
    void validateDestination(const std::string& chosen);
    // A packet file given on the command line or dropped onto the window: its
    // folder becomes the work directory, and it is validated as if chosen in
    // the destination chooser.
    void openPacketFile(const QString& file);
    // After an undo: the destination chooser opens, since the work copy is of the
    // state that was undone.
    void askForDestinationAgain();
    // A file that a second start of the program handed over (empty: none): the
    // window comes to the front and takes it as a dropped packet, at once or once
    // the operation or dialog in hand is over.
    void takeHandedOverFile(const QString& file);
    // What the purge box was last answered (nullopt: Cancel).
    void rememberReply(const std::optional<std::string>& reply) { lastReply_.emplace(reply); }
    // The destination label's context menu, opened from the keyboard.
    QMenu* destinationMenu() const { return destinationMenu_; }
    UndoAction& undoAction() { return *undoAction_; }

signals:
    // Exit has written the settings and closed the window: the program ends.
    void exited();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildControls();
    void startUp();
    void switchLanguage(const char* language, QAbstractButton* other);
    void openWorkDirectoryChooser();
    void openDestinationChooser();
    void merge();
    void purge();
    void showHelp();
    void exitProgram();
    // What every way out does first: the settings saved, the help closed.
    void finishExit();
    void operationEnded(QWidget* origin);
    // The folder the packet list shows is the one watched.
    void watchWorkDirectory();
    void showDestinationMenu();
    // The window stands idle: no operation, no dialog of its own open.
    bool idle() const;
    void takePendingFile();
    // The window has no destination until one is validated: shown "*".
    void forgetDestination();
    // An operation that cannot start: why, in a box, and the window stays ready.
    void refuseToStart(const ops::Text& why);
    // The DestPacket tooltip: what the destination's work copy holds.
    void showDestinationSummary();
    void orderTabStops();

    AppPaths paths_;
    DialogProvider& dialogs_;
    const ops::Clock& clock_;
    ops::Session session_;
    std::unique_ptr<ops::Host> host_;
    std::unique_ptr<PacketListAdapter> packetListAdapter_;
    HelpViewer help_;
    QString workDirectoryText_;
    bool busy_ = false;
    bool operating_ = false;  // inside runOperation
    ops::CancelFlag cancel_;   // of the operation in busy mode
    bool followPending_ = false;
    std::optional<QString> handedOver_;
    std::optional<std::optional<std::string>> lastReply_;
    PacketToolTips toolTips_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* followTimer_ = nullptr;
    QTimer* handedTimer_ = nullptr;
    QMenu* destinationMenu_ = nullptr;
    bool exiting_ = false;

    QLabel* titleLabel_ = nullptr;
    QToolButton* helpButton_ = nullptr;
    QLabel* languageCaption_ = nullptr;
    QToolButton* italianButton_ = nullptr;
    QToolButton* englishButton_ = nullptr;
    QLabel* sourceListCaption_ = nullptr;
    QLabel* selectionCount_ = nullptr;
    FileListBox* packetList_ = nullptr;
    QLabel* workDirectoryCaption_ = nullptr;
    QToolButton* workDirectoryButton_ = nullptr;
    QLabel* workDirectory_ = nullptr;
    QLabel* destinationCaption_ = nullptr;
    QToolButton* destinationButton_ = nullptr;
    QLabel* destinationName_ = nullptr;
    UndoAction* undoAction_ = nullptr;  // Ctrl+Z and the destination's context menu
    QToolButton* mergeButton_ = nullptr;
    QToolButton* purgeButton_ = nullptr;
    QGroupBox* statusFrame_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QLabel* statusLine2_ = nullptr;
    QToolButton* exitButton_ = nullptr;
    QToolButton* cancelButton_ = nullptr;  // shown in Exit's place while busy
    QProgressBar* gauge_ = nullptr;
    FileListBox* hiddenList_ = nullptr;
};

}  // namespace pakmeld::app

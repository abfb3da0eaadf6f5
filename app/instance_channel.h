// How a second start of the program hands its packet file to the window that
// is already running on the same work root: a local socket in a directory that
// only the user can enter, whose peer must be the same user.
#pragma once

#include <functional>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace pakmeld::app {

struct AppPaths;

// The socket of the window on `paths`' work root: in $XDG_RUNTIME_DIR/pakmeld
// when the runtime directory is the user's own and closed to others, otherwise
// in the hidden folder .pakmeld-channel of the work root. The folder is made
// (mode 0700) when missing; empty when no such folder can be had.
QString instanceSocketPath(const AppPaths& paths);

// The running window's end. Each connection carries one line: the absolute
// path of a file, or nothing (come forward). The path is passed on only when it
// names a regular file.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(QObject* parent = nullptr);
    ~InstanceChannel() override;
    // Listens on `socketPath`, replacing what an earlier run left there: the
    // caller holds the work root's lock, so no window listens on it any more.
    bool listen(const QString& socketPath);

signals:
    // A peer asked the window to come forward, with a file to take or none.
    void handedOver(const QString& file);

private:
    void take(QLocalSocket* peer);
    QLocalServer* server_ = nullptr;
};

enum class HandOver { Taken, Refused, NoWindow };

// The second start's end: sends `file` (absolute; empty to only bring the
// window forward) and waits a few seconds for the answer.
HandOver handOverToRunningWindow(const QString& socketPath, const QString& file);

}  // namespace pakmeld::app

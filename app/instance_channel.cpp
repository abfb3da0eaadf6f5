/*
 * Carries one request line and one answer line between two starts of the program. Both ends derive
 * the same socket path from the work root; the first start listens there, the second connects,
 * sends its line and blocks for the answer. On the listening side the constructor's handler admits
 * a peer, and take() reads, answers and emits. Peers delete themselves on disconnect, so no list
 * of them is kept.
 */
#include "app/instance_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include "app/app_paths.h"

namespace pakmeld::app {
namespace {

// Bounds each wait by itself, not the whole exchange.
constexpr int kWaitMs = 5000;
constexpr qint64 kMostLine = 8192;  // a path longer than this is no path of a file here
const QByteArray kTaken = "taken\n";
const QByteArray kRefused = "refused\n";

// A directory of this user's that no one else may enter, made so when missing.
bool privateDirectory(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even
    // when it points to a directory.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // The mask keeps the group and other bits: 0750 leaves 050 and needs the chmod, 0700 leaves 0
    // and does not.
    return (st.st_mode & 077) == 0 || ::chmod(native.constData(), 0700) == 0;
}

bool peerIsThisUser(const QLocalSocket& peer) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(static_cast<int>(peer.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return false;
    }
    return size == sizeof cred && cred.uid == ::getuid();
}

bool isRegularFile(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

QString instanceSocketPath(const AppPaths& paths) {
    // A socket's path is short (108 bytes): the work root is named by its hash.
    const QString root = QDir::cleanPath(QFileInfo(paths.programDir).absoluteFilePath());
    // 16 hex digits make a name of 23 characters, however deep the work root lies.
    const QString name =
        "window-" + QCryptographicHash::hash(QFile::encodeName(root), QCryptographicHash::Sha256).toHex().left(16);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime.isEmpty() && ::stat(QFile::encodeName(runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
        const QString dir = QDir(runtime).filePath("pakmeld");
        if (privateDirectory(dir)) return QDir(dir).filePath(name);
    }
    const QString dir = QDir(root).filePath(".pakmeld-channel");
    if (privateDirectory(dir)) return QDir(dir).filePath(name);
    return {};
}

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            // Connected before the check below, so that an aborted peer is deleted too.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (!peerIsThisUser(*peer)) {
                peer->abort();
                continue;
            }
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] { take(peer); });
            // The line may have arrived before readyRead was connected; without this look it could
            // lie unread while the peer waits.
            if (peer->bytesAvailable() > 0) take(peer);
        }
    });
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const QString& socketPath) {
    if (socketPath.isEmpty()) return false;
    QLocalServer::removeServer(socketPath);
    return server_->listen(socketPath);
}

void InstanceChannel::take(QLocalSocket* peer) {
    // An incomplete line stays in the socket's buffer until the next readyRead.
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > kMostLine) peer->abort();
        return;
    }
    const QString line = QString::fromUtf8(peer->readLine(kMostLine)).chopped(1);
    disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
    const bool forward = line.isEmpty();
    // "/a/../b.pak" passes if it is a regular file and is emitted as "/b.pak"; the relative
    // "b.pak" is refused.
    const bool file = !forward && QDir::isAbsolutePath(line) && isRegularFile(line);
    peer->write(forward || file ? kTaken : kRefused);
    peer->flush();
    // The answer goes out before the signal, whose slot may open the file and ask questions while
    // the second start would still be waiting.
    peer->disconnectFromServer();
    if (forward || file) emit handedOver(forward ? QString() : QDir::cleanPath(line));
}

HandOver handOverToRunningWindow(const QString& socketPath, const QString& file) {
    if (socketPath.isEmpty()) return HandOver::NoWindow;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kWaitMs)) return HandOver::NoWindow;
    socket.write(file.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(kWaitMs)) return HandOver::NoWindow;
    // The answer may come in pieces, "tak" then "en\n"; one cut short by a timeout matches neither
    // constant and counts as NoWindow.
    QByteArray answer;
    while (!answer.endsWith('\n') && socket.waitForReadyRead(kWaitMs)) answer += socket.readAll();
    if (answer == kTaken) return HandOver::Taken;
    return answer == kRefused ? HandOver::Refused : HandOver::NoWindow;
}

}  // namespace pakmeld::app

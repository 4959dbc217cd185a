#include "App/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tw {

namespace {

constexpr const char* showRequest = "show\n";
constexpr const char* acknowledgement = "ok\n";

// A folder only this user can enter; an existing one must be ours, not a link.
bool ensurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), m_folder(folder.isEmpty() ? runtimeFolder() : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/tidewatch");
    return QStringLiteral("/tmp/tidewatch-%1").arg(::getuid());
}

QString SingleInstance::lockPath() const
{
    return m_folder + QStringLiteral("/instance.lock");
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/instance.socket");
}

SingleInstance::Role SingleInstance::claim(int waitMs)
{
    if (!ensurePrivateFolder(m_folder)) {
        m_error = QStringLiteral("cannot use the folder %1 for the instance lock").arg(m_folder);
        return Role::failed;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead holder makes the lock stale, never its age: the first
    // instance may run for weeks.
    m_lock->setStaleLockTime(0);

    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (m_lock->tryLock(0))
            return listen() ? Role::primary : Role::failed;
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_error = QStringLiteral("cannot create the instance lock %1").arg(lockPath());
            return Role::failed;
        }
        if (askPrimary(static_cast<int>(deadline.remainingTime())))
            return Role::secondary;
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("another Tidewatch holds %1 but does not answer").arg(lockPath());
            return Role::failed;
        }
        // The holder is still starting (not listening yet) or just quit.
        QThread::msleep(25);
    }
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                while (peer->canReadLine()) {
                    if (peer->readLine() == showRequest) {
                        emit showRequested();
                        peer->write(acknowledgement);
                        peer->flush();
                    }
                }
                // Nobody sends more than a line or two.
                if (peer->bytesAvailable() > 256)
                    peer->abort();
            });
        }
    });
    return true;
}

bool SingleInstance::askPrimary(int waitMs)
{
    if (waitMs <= 0)
        return false;
    QDeadlineTimer deadline(waitMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    // The answer comes once the window is shown, so a caller that leaves
    // after this knows the window is there.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine() == acknowledgement;
}

} // namespace tw

#include "App/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include "TidewatchCore/Process/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace {

constexpr const char* showRequest = "show\n";
constexpr const char* acknowledgement = "ok\n";

QString ensurePrivateFolder(const QString& path)
{
    return QString::fromStdString(PrivateFolder::ensure(QFile::encodeName(path).toStdString()));
}

// Why nothing can be written into folder (a full disk, a read-only mount),
// as the system says it; the lock file's own error does not tell.
QString whyUnwritable(const QString& folder)
{
    std::string pattern = QFile::encodeName(folder).toStdString() + "/.instance-probe-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const char bytes[64] = {};
    const bool written = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    const int error = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return written ? QStringLiteral("unknown error") : QString::fromLocal8Bit(std::strerror(error));
}

// Sets a file's times to now without following a link; false when it is gone.
bool touch(const QString& path)
{
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isSocket(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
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
    return QFile::decodeName(QByteArray::fromStdString(PrivateFolder::runtimeFolder()));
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
    if (const QString problem = ensurePrivateFolder(m_folder); !problem.isEmpty()) {
        m_error = problem;
        return Role::failed;
    }
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Only a dead holder makes the lock stale, never its age: the first
    // instance may run for weeks.
    m_lock->setStaleLockTime(0);

    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (m_lock->tryLock(0)) {
            if (!listen())
                return Role::failed;
            m_refreshTimer = new QTimer(this);
            connect(m_refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
            m_refreshTimer->start(refreshIntervalMs);
            return Role::primary;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            m_error = QStringLiteral("cannot create the instance lock %1: %2").arg(lockPath(), whyUnwritable(m_folder));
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

bool SingleInstance::refresh()
{
    if (!m_lock || !m_server)
        return false;
    // The whole folder may have been cleaned away.
    if (const QString problem = ensurePrivateFolder(m_folder); !problem.isEmpty()) {
        m_error = problem;
        return false;
    }
    bool restored = true;
    if (!touch(lockPath())) {
        // Gone: take it again, or a second start would find no holder.
        m_lock->unlock();
        restored = m_lock->tryLock(0);
        if (!restored)
            m_error = QStringLiteral("cannot re-create the instance lock %1").arg(lockPath());
    }
    if (!isSocket(socketPath()) || !touch(socketPath())) {
        m_server->close();
        if (!listen())
            restored = false;
    }
    return restored;
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(socketPath());
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connectServer();
    }
    if (!m_server->listen(socketPath())) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), m_server->errorString());
        return false;
    }
    return true;
}

void SingleInstance::connectServer()
{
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

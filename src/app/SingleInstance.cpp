#include "app/SingleInstance.h"

#include "common/AppId.h"
#include "common/Log.h"
#include "store/StoreFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {
const char* const kLockFileName = "pelloran.lock";
// One request, one answer, a line each.
const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kAccepted = QByteArrayLiteral("ok\n");
const QByteArray kRefused = QByteArrayLiteral("ending\n");
// How long one look at the lock or the socket lasts; the start waits for as many looks as it takes.
constexpr auto kLook = 250ms;
// How long a connection to a running copy may take; the kernel accepts it while the copy is busy.
constexpr auto kConnect = 1s;
// A running copy that has not answered by then is said to be slow; the start still waits for it.
constexpr auto kPatience = 5s;
// A socket's path has room for 107 bytes.
constexpr qsizetype kMaxSocketPath = 100;

qint64 lockOwner(const QLockFile& lock) {
    qint64 pid = 0;
    QString host;
    QString application;
    return lock.getLockInfo(&pid, &host, &application) ? pid : 0;
}
} // namespace

SingleInstance::SingleInstance(QString dataFolder, QObject* parent)
    : QObject(parent), m_dataFolder(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock: the next running copy, once it holds the lock, takes the socket's name,
    // and a socket closed after that would remove the newcomer's.
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    m_lock.reset();
}

QString SingleInstance::serverName(const QString& dataFolder) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(qint64(::getuid())));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QFile::encodeName(dataFolder));
    const QString name =
        QString::fromLatin1(kAppId) + QLatin1Char('-') + QString::fromLatin1(hash.result().toHex().left(32));
    // The runtime folder is the user's alone; a bare name lands in the shared temporary folder (the socket is
    // still the user's alone, and the name tells the user's copies apart).
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString inRuntime = QDir(runtime).filePath(name);
    if (!runtime.isEmpty() && QFile::encodeName(inRuntime).size() <= kMaxSocketPath)
        return inRuntime;
    return name;
}

SingleInstance::Outcome SingleInstance::start() {
    QString why;
    if (!prepareStoreFolder(m_dataFolder, &why)) {
        qCWarning(lcGeneral, "Cannot tell whether Pelloran already runs for %s: %s", qPrintable(m_dataFolder),
                  qPrintable(why));
        return Outcome::Running;
    }
    // The same folder reached by another path (a link) is the same store.
    const QString folder = QFileInfo(m_dataFolder).canonicalFilePath();
    m_serverName = serverName(folder);
    m_lock = std::make_unique<QLockFile>(QDir(folder).filePath(QString::fromLatin1(kLockFileName)));
    // A lock is stale only when its owner has gone (QLockFile checks the process), never because it is old:
    // a copy may run for weeks.
    m_lock->setStaleLockTime(0);

    QLocalSocket socket;
    QElapsedTimer waiting;
    waiting.start();
    bool toldEnding = false;
    bool toldSlow = false;
    for (;;) {
        if (claim(0ms))
            return Outcome::Running;
        if (m_lock->error() == QLockFile::PermissionError || m_lock->error() == QLockFile::UnknownError) {
            qCWarning(lcGeneral, "Cannot tell whether Pelloran already runs for %s: its lock file cannot be made",
                      qPrintable(folder));
            m_lock.reset();
            return Outcome::Running;
        }
        const Answer answer = askRunningCopy(socket);
        if (answer == Answer::Accepted) {
            qCInfo(lcGeneral, "Pelloran already runs for %s (process %lld): this start was handed over to it",
                   qPrintable(folder), lockOwner(*m_lock));
            return Outcome::HandedOver;
        }
        if (answer == Answer::Refused && !toldEnding) {
            qCInfo(lcGeneral,
                   "The running copy of Pelloran (process %lld) is ending: this start waits to take its place",
                   lockOwner(*m_lock));
            toldEnding = true;
        }
        if (answer != Answer::Pending) {
            // Starting, ending or gone: its lock comes free when it has gone.
            socket.abort();
            if (claim(kLook))
                return Outcome::Running;
        }
        if (!toldSlow && !toldEnding && std::chrono::milliseconds(waiting.elapsed()) >= kPatience) {
            // Never a second copy beside it on the same store: this start goes on waiting for an answer or for its
            // end (one that hangs is ended by the user).
            qCWarning(lcGeneral,
                      "The running copy of Pelloran (process %lld) does not answer: this start waits for it to answer "
                      "or end",
                      lockOwner(*m_lock));
            toldSlow = true;
        }
    }
}

bool SingleInstance::claim(std::chrono::milliseconds wait) {
    if (!m_lock->tryLock(int(wait.count())))
        return false;
    // A copy that was killed left its socket behind; nobody else touches the name while this copy holds the lock.
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::takeConnections);
    if (!m_server->listen(m_serverName))
        qCWarning(lcGeneral, "Later starts of Pelloran cannot reach this one at %s: %s", qPrintable(m_serverName),
                  qPrintable(m_server->errorString()));
    return true;
}

SingleInstance::Answer SingleInstance::askRunningCopy(QLocalSocket& socket) {
    if (socket.state() == QLocalSocket::UnconnectedState) {
        socket.connectToServer(m_serverName);
        if (!socket.waitForConnected(int(std::chrono::milliseconds(kConnect).count())))
            return Answer::Unreachable;
        m_reply.clear();
        socket.write(kRequest);
        socket.flush();
    }
    // One connection, one request: a copy that answers late answers this start once.
    if (!socket.waitForReadyRead(int(kLook.count())))
        return socket.state() == QLocalSocket::ConnectedState ? Answer::Pending : Answer::Unreachable;
    m_reply += socket.readAll();
    if (!m_reply.contains('\n'))
        return Answer::Pending;
    return m_reply == kAccepted ? Answer::Accepted : Answer::Refused;
}

void SingleInstance::stopTakingStarts() {
    m_ending = true;
}

void SingleInstance::takeConnections() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
        if (socket->canReadLine())
            answer(socket);
    }
}

void SingleInstance::answer(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kRequest.size())
            socket->abort();
        return;
    }
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (socket->readLine() != kRequest) {
        socket->abort();
        return;
    }
    if (m_ending) {
        socket->write(kRefused);
        socket->disconnectFromServer();
        emit startRefused();
        return;
    }
    emit anotherStart();
    socket->write(kAccepted);
    socket->disconnectFromServer();
}

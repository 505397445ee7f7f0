#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One running copy of the application per data folder, so that every window works on the one store through one
// connection and sees what the others change. The running copy holds a lock file in the data folder and listens
// on a local socket named after the folder (and the user); a later start for the same folder hands itself over to
// it, which brings a window forward, and ends. Copies for different data folders never meet.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Running,    // this start is the running copy for the folder
        HandedOver, // the running copy took this start over: end it
    };

    explicit SingleInstance(QString dataFolder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Decides, blocking, what this start is. While the running copy is starting, does not answer or is ending,
    // waits for it (it is never joined by a second copy on the same store) and says so on the general category;
    // once it has gone, this start becomes the running copy. A folder that cannot hold the lock file is used
    // without one.
    Outcome start();
    // The running copy is ending: later starts are refused, and wait for it to go to take its place.
    void stopTakingStarts();

    // The local socket's name for a data folder: a path in the user's runtime folder where one can be had.
    static QString serverName(const QString& dataFolder);

signals:
    // A later start asked for a window.
    void anotherStart();
    // A later start was turned away because this copy is ending.
    void startRefused();

private:
    enum class Answer { Accepted, Refused, Pending, Unreachable };
    bool claim(std::chrono::milliseconds wait);
    Answer askRunningCopy(QLocalSocket& socket);
    void takeConnections();
    void answer(QLocalSocket* socket);

    QString m_dataFolder;
    QString m_serverName;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    QByteArray m_reply; // what the running copy has said so far to this start
    bool m_ending = false;
};

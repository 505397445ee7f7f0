#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

// Counts coroutines that are under way, so whoever owns what they use can tell whether they still run.
// Work registers by holding a `Token` for as long as it runs; a coroutine keeps it as a local.
//
// Two trackers serve the whole process (main thread only, like every coroutine here):
// - `process()`: work that may outlive the window that started it (refresh runs, refetches, bulk runs,
//   the digest a closing window still sends). The application stays until it has ended before it quits.
// - `viewBound()`: work tied to a view (a dashboard sync, the inspector's reads, a live search, an export)
//   that is left to end by itself when its view goes; nothing waits for it but the view's owner, which
//   must not take down the store or clock it uses while it still runs.
class WorkTracker : public QObject {
    Q_OBJECT
public:
    class Token {
    public:
        Token() = default;
        explicit Token(WorkTracker* tracker);
        ~Token();
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        WorkTracker* m_tracker = nullptr;
    };

    static WorkTracker& process();
    static WorkTracker& viewBound();

    // Whether neither tracker counts any work.
    static bool allIdle() { return process().isIdle() && viewBound().isIdle(); }

    [[nodiscard]] Token begin() { return Token(this); }
    int outstanding() const { return m_outstanding; }
    bool isIdle() const { return m_outstanding == 0; }

    // Runs `work` (started and left to run by the caller) counted by this tracker until it ends.
    QCoro::Task<> carry(QCoro::Task<> work);

signals:
    // The last outstanding work has ended. Emitted while the work's own code may still be unwinding, so
    // receivers that end the process queue their reaction.
    void idle();

private:
    void release();
    int m_outstanding = 0;
};

#pragma once

#include <QObject>

// Counts the work that may outlive the window that started it (refresh runs, refetches, bulk runs, the
// digest a closing window still sends), so the application can stay until that work has ended before it
// quits. Work registers by holding a `Token` for as long as it runs; a coroutine keeps it as a local.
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

    // The tracker of the whole process: every window's work registers here.
    static WorkTracker& process();

    [[nodiscard]] Token begin() { return Token(this); }
    int outstanding() const { return m_outstanding; }
    bool isIdle() const { return m_outstanding == 0; }

signals:
    // The last outstanding work has ended. Emitted while the work's own code may still be unwinding, so
    // receivers that end the process queue their reaction.
    void idle();

private:
    void release();
    int m_outstanding = 0;
};

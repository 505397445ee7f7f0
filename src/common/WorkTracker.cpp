/*
 * Keeps the count of outstanding work through the lifetime of tokens: making one on a tracker adds
 * one, destroying or overwriting it takes one off, and the step to zero emits idle.
 */
#include "common/WorkTracker.h"

#include <utility>

WorkTracker::Token::Token(WorkTracker* tracker) : m_tracker(tracker) {
    if (m_tracker)
        ++m_tracker->m_outstanding;
}

WorkTracker::Token::~Token() {
    if (m_tracker)
        m_tracker->release();
}

// The source is left without a tracker, so its destructor releases nothing and the count stays the
// same.
WorkTracker::Token::Token(Token&& other) noexcept : m_tracker(std::exchange(other.m_tracker, nullptr)) {}

WorkTracker::Token& WorkTracker::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        if (m_tracker)
            m_tracker->release();
        m_tracker = std::exchange(other.m_tracker, nullptr);
    }
    return *this;
}

WorkTracker& WorkTracker::process() {
    static WorkTracker tracker;
    return tracker;
}

void WorkTracker::release() {
    if (--m_outstanding == 0)
        emit idle();
}

WorkTracker& WorkTracker::viewBound() {
    static WorkTracker tracker;
    return tracker;
}

QCoro::Task<> WorkTracker::carry(QCoro::Task<> work) {
    // As a local it lives in the coroutine frame, so the count drops only once the awaited work is
    // over.
    const Token token = begin();
    co_await std::move(work);
}

/*
 * Keeps a DiagnosticsSession filled from the given sources: start() hooks reload() to the store's
 * change signal and then reads once, and reload() does nothing unless all three sources are set.
 * The session is a child of the feed and dies with it.
 */
#include "diagnostics/DiagnosticsFeed.h"

#include "store/AuditTrail.h"
#include "store/Store.h"

#include <algorithm>

DiagnosticsFeed::Range DiagnosticsFeed::Range::including(qint64 value) const {
    return Range{std::min(minimum, value), std::max(maximum, value)};
}

DiagnosticsFeed::DiagnosticsFeed(const AppContext& context, DiagnosticsSources sources,
                                 DiagnosticsDateFormat dateFormat, QObject* parent)
    : QObject(parent), m_context(context), m_sources(std::move(sources)) {
    m_session = new DiagnosticsSession(context.store, context.settings, context.clock, std::move(dateFormat), this);
}

// Meant to be called once, since a second call would connect again and reload twice per change.
void DiagnosticsFeed::start() {
    if (m_context.store)
        connect(m_context.store, &Store::changed, this, &DiagnosticsFeed::reload);
    reload();
}

void DiagnosticsFeed::reload() {
    if (m_sources.organizations && m_sources.metrics && m_sources.events)
        m_session->reload(m_sources);
}

DiagnosticsFeed::Range DiagnosticsFeed::maxEntriesRange() {
    return Range{kAuditMaxEntriesMin, kAuditMaxEntriesMax};
}

DiagnosticsFeed::Range DiagnosticsFeed::maxAgeDaysRange() {
    return Range{kAuditMaxAgeDaysMin, kAuditMaxAgeDaysMax};
}

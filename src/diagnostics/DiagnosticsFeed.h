#pragma once

#include "common/AppContext.h"
#include "diagnostics/DiagnosticsSession.h"

#include <QObject>

// What a diagnostics view needs from the store, so the view itself never reads it: owns the view's
// DiagnosticsSession, reads the lists into it on start() and again after every store change, and gives the
// ranges the retention settings are edited in.
class DiagnosticsFeed : public QObject {
    Q_OBJECT
public:
    // The editing range of one retention setting.
    struct Range {
        qint64 minimum = 0;
        qint64 maximum = 0;
        // Widened to hold `value`: a stored value outside the range is shown as it is; it is clamped only
        // when applied.
        Range including(qint64 value) const;
        bool operator==(const Range&) const = default;
    };

    DiagnosticsFeed(const AppContext& context, DiagnosticsSources sources,
                    DiagnosticsDateFormat dateFormat = DiagnosticsDateFormat(), QObject* parent = nullptr);

    DiagnosticsSession& session() { return *m_session; }

    // Reads the lists now and again after every store change. The view connects to the session first,
    // so it sees the first read too.
    void start();
    // Re-reads the lists when all three sources are given.
    void reload();

    static Range maxEntriesRange();
    static Range maxAgeDaysRange();

private:
    AppContext m_context;
    DiagnosticsSources m_sources;
    DiagnosticsSession* m_session = nullptr;
};

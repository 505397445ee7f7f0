/*
 * Holds the state of the progress sheet; its setters emit changed() only when a shown value
 * differs, while a cancel request emits it each time.
 */
#include "dashboard/OperationProgress.h"

#include <QtGlobal>

void OperationProgress::setGenerating(bool generating) {
    // Done before the comparison below, so opening a sheet that is already open still gets a new
    // number.
    if (generating) {
        m_cancelled = false;
        ++m_opening;
    }
    if (generating == m_generating)
        return;
    m_generating = generating;
    emit changed();
}

void OperationProgress::setProgress(double progress) {
    progress = qBound(0.0, progress, 1.0);
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit changed();
}

void OperationProgress::setStatusText(const QString& text) {
    if (text == m_statusText)
        return;
    m_statusText = text;
    emit changed();
}

void OperationProgress::requestCancel() {
    // The flag stays set until the next run opens the sheet, so the run being cancelled still sees it.
    m_cancelled = true;
    m_generating = false;
    emit changed();
}

void OperationProgress::close(quint64 opening) {
    // Once a second opening has begun, close(1) does nothing and the newer run keeps its text.
    if (opening != m_opening || !m_generating)
        return;
    m_statusText.clear();
    m_generating = false;
    emit changed();
}

void OperationProgress::setLiveLookupNotice(const QString& text) {
    if (text == m_liveLookupNotice)
        return;
    m_liveLookupNotice = text;
    emit changed();
}

#include "ui/FocusRing.h"

#include "ui/Contrast.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace {

// Drawn over the widget, above its children (a scroll area's view, a field's buttons), and never in the way
// of the pointer. A focus frame, so that assistive tools, which leave focus frames out, see the widget alone
// and no unnamed part of it.
class RingOverlay : public QFocusFrame {
public:
    RingOverlay(QWidget* owner, FocusRingShows shows, qreal radius, std::function<bool()> shown = {})
        : QFocusFrame(owner), m_owner(owner), m_shows(shows), m_radius(radius), m_shown(std::move(shown)) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(owner->rect());
        owner->installEventFilter(this);
        show();
        raise();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_owner)
            return false;
        switch (event->type()) {
        case QEvent::Resize:
            setGeometry(m_owner->rect());
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            // The widget itself may repaint no more than its caret.
            update();
            break;
        case QEvent::ChildAdded:
            // A part added later (a scroll bar's box) would cover the ring.
            raise();
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!m_owner->hasFocus() || (m_shown && !m_shown()))
            return;
        if (m_shows == FocusRingShows::WithKeyboardFocus &&
            !m_owner->window()->testAttribute(Qt::WA_KeyboardFocusChange))
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal width = 2;
        painter.setPen(QPen(Contrast::focusMark(m_owner->palette()), width));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), m_radius,
                                m_radius);
    }

private:
    QWidget* m_owner;
    FocusRingShows m_shows;
    qreal m_radius;
    std::function<bool()> m_shown;
};

} // namespace

void addFocusRing(QWidget* widget, FocusRingShows shows, qreal radius) {
    new RingOverlay(widget, shows, radius);
}

void addFocusRingWhileEmpty(QAbstractItemView* view) {
    const QPointer<QAbstractItemView> watched(view);
    const auto empty = [watched] {
        return watched && (!watched->model() || watched->model()->rowCount(watched->rootIndex()) == 0);
    };
    auto* ring = new RingOverlay(view, FocusRingShows::WithKeyboardFocus, 2, empty);
    // Rows that come or go change whether the ring shows while the view keeps the focus; without the focus
    // there is nothing to draw, and a large list's changes cost no repaint of it.
    if (QAbstractItemModel* model = view->model()) {
        // Held as a plain widget: a view's own model (a list widget's) resets while the view is destroyed, when
        // only its widget part is left.
        const auto redraw = [ring, widget = QPointer<QWidget>(view)] {
            if (widget && widget->hasFocus())
                ring->update();
        };
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            QObject::connect(model, signal, ring, redraw);
        QObject::connect(model, &QAbstractItemModel::modelReset, ring, redraw);
        QObject::connect(model, &QAbstractItemModel::layoutChanged, ring, redraw);
    }
}

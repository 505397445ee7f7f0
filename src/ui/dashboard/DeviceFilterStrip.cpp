/*
 * Shows a row of filter menus with a Reset button and keeps no filter state of its own. A choice
 * in a menu is written to the DashboardView, and refresh() reads the filters and the available
 * options back into the menus. Nothing here calls refresh(), so the owner has to do so after a
 * change. The strip also fixes its own height, making room for a horizontal scroll bar when the
 * menus do not fit.
 */
#include "ui/dashboard/DeviceFilterStrip.h"

#include "dashboard/DashboardView.h"
#include "dashboard/DeviceListModel.h"
#include "ui/Contrast.h"
#include "ui/dashboard/FilterMenuButton.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>

DeviceFilterStrip::DeviceFilterStrip(DashboardView* view, QWidget* parent) : QScrollArea(parent), m_view(view) {
    auto* filterBar = new QWidget;
    filterBar->setObjectName(QStringLiteral("filterBar"));
    auto* filters = new QHBoxLayout(filterBar);
    filters->setContentsMargins(8, 0, 8, 0);
    m_resetButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Reset"));
    m_resetButton->setObjectName(QStringLiteral("resetFilters"));
    m_resetButton->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: %2; border-radius: 5px; padding: 3px 10px; font-weight: 600; }")
            .arg(Contrast::destructiveFill(palette()).name(), Contrast::fillText(palette()).name()));
    connect(m_resetButton, &QPushButton::clicked, view, &DashboardView::resetFilters);
    filters->addWidget(m_resetButton);
    const QStringList titles = {QStringLiteral("Status"),  QStringLiteral("DMS"),    QStringLiteral("Model"),
                                QStringLiteral("Storage"), QStringLiteral("Source"), QStringLiteral("Order")};
    // The order of the titles matters: refresh() pairs the menus with their options and selections
    // by position.
    for (const QString& title : titles) {
        auto* menu = new FilterMenuButton(title);
        menu->setObjectName(QStringLiteral("filter") + title);
        filters->addWidget(menu);
        m_filterMenus.append(menu);
        connect(menu, &FilterMenuButton::selectionChosen, view, [v = view, title](std::optional<QString> value) {
            // Changes one field in a copy of the current filters, so the choices in the other
            // menus survive. No value clears that filter. The last branch takes every title not
            // named above it, so a new menu needs its own branch or it would set the order filter.
            DeviceFilters f = v->filters();
            if (title == QLatin1String("Status"))
                f.status = value;
            else if (title == QLatin1String("DMS"))
                f.dms = value;
            else if (title == QLatin1String("Model"))
                f.model = value;
            else if (title == QLatin1String("Storage"))
                f.storage = value;
            else if (title == QLatin1String("Source"))
                f.source = value;
            else
                f.order = value;
            v->setFilters(f);
        });
    }
    filters->addStretch(1);
    setWidget(filterBar);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The filter menus take the keyboard themselves; the strip holding them does not.
    setFocusPolicy(Qt::NoFocus);
    // In a narrow window the menus scroll sideways, with a bar the mouse can reach them by.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Needs the content widget, so it can only run after setWidget().
    fitHeight();
}

void DeviceFilterStrip::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fitHeight();
}

void DeviceFilterStrip::fitHeight() {
    // Without a frame or a vertical bar, the strip's width is also the width the menus have.
    const bool scrolls = widget()->minimumSizeHint().width() > width();
    const int bar = scrolls ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) : 0;
    const int height = widget()->sizeHint().height() + 8 + bar;
    // Setting the height can trigger another resize and so another call, which ends here because
    // the height already matches. The minimum is compared too, since the height may be right by
    // chance without being fixed yet. With 36 pixels of content and a 15 pixel bar, the result is
    // 44, or 59 when scrolling.
    if (height != this->height() || minimumHeight() != height)
        setFixedHeight(height);
}

void DeviceFilterStrip::refresh() {
    const FilterOptions options = m_view->deviceList().filterOptions();
    const DeviceFilters& f = m_view->filters();
    m_resetButton->setVisible(f.anySet());
    // Must list the fields in the same order as the titles in the constructor, with an entry for
    // each menu, as the loop below indexes both lists together.
    const QList<std::pair<QStringList, std::optional<QString>>> menus = {
        {options.status, f.status},   {options.dms, f.dms},       {options.model, f.model},
        {options.storage, f.storage}, {options.source, f.source}, {options.order, f.order}};
    for (int i = 0; i < m_filterMenus.size(); ++i) {
        m_filterMenus[i]->setOptions(menus[i].first);
        m_filterMenus[i]->setSelection(menus[i].second);
    }
}

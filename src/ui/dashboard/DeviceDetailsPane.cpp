#include "ui/dashboard/DeviceDetailsPane.h"

#include "dashboard/DashboardFilters.h"
#include "ui/Contrast.h"
#include "ui/FocusRing.h"
#include "ui/dashboard/ElidedLabel.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QtMath>

namespace {
// The line is created without a parent; the layout it is added to passes it to the widget that
// layout manages, which then owns it.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Both sections reserve the same 80 pixels for the field names, so their values start at the same
// place as long as no name is wider. The stretch gives the remaining width to the values.
QGridLayout* section(QVBoxLayout* column) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(12);
    grid->setColumnMinimumWidth(0, 80);
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    return grid;
}

// A value can be selected and copied from the keyboard too: it is a stop on the Tab chain, and it is read
// out with the name of its field ("Act. Lock: N/A"), since its text alone says nothing.
void makeCopyable(ElidedLabel* value, const QString& field) {
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // This has to follow the interaction flags: QLabel chooses a focus policy of its own when they
    // are set, which would replace this one and take the value off the Tab chain.
    value->setFocusPolicy(Qt::StrongFocus);
    // Otherwise only a caret would show where the keyboard is.
    addFocusRing(value, FocusRingShows::WithKeyboardFocus);
    value->setAccessibleName(field);
}

void showValue(ElidedLabel* value, const QString& field, const QString& text) {
    value->setFullText(text);
    const QString name = field + QStringLiteral(": ") + text;
    // Showing the same text again leaves the name alone, so assistive tools are not told of a
    // change that did not happen.
    if (value->accessibleName() != name)
        value->setAccessibleName(name);
}

void addDivider(QGridLayout* grid) {
    grid->addWidget(divider(), grid->rowCount(), 0, 1, 2);
}

// The locale's short date, digits only: some locales (C among them) spell the month out even in their
// short format, and then the ISO form stands in.
QString numericDateText(const QDate& date) {
    const QLocale locale;
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    // "MMM" also matches "MMMM", and "ddd" matches "dddd". For 7 March 2024, a format of "M/d/yy"
    // gives 3/7/24, while "d MMM yyyy" is turned down here and gives 2024-03-07.
    if (format.contains(QLatin1String("MMM")) || format.contains(QLatin1String("ddd")))
        return date.toString(Qt::ISODate);
    return locale.toString(date, format);
}
} // namespace

// If the symbol cannot be loaded, the result is still a pixmap of the requested size, but fully
// transparent, so the caller needs no special case.
QPixmap deviceSymbolPixmap(const QString& symbolName, int size, qreal devicePixelRatio) {
    // Rendered at the screen's density, so the symbol stays sharp at scale 2.
    const int side = qCeil(size * devicePixelRatio);
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap holds undefined pixels, and a symbol does not cover its whole square.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(symbolName));
    if (renderer.isValid()) {
        QPainter p(&pixmap);
        // The painter works in logical units because the ratio was set on the pixmap beforehand.
        // At size 48 and ratio 1.5 the pixmap is 72 pixels wide, yet the target rectangle stays
        // 48.
        renderer.render(&p, QRectF(0, 0, size, size));
    }
    return pixmap;
}

DeviceDetailsPane::DeviceDetailsPane(QWidget* parent) : QScrollArea(parent) {
    setAccessibleName(QStringLiteral("Device Details"));
    setWidgetResizable(true);
    // At least 220 wide; the splitter may widen it for long texts, which otherwise wrap or elide.
    setMinimumWidth(220);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With the resizable content, this holds the column to the width of the pane, so long texts
    // have to adapt instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // The pane only scrolls: Tab goes on to its values, which show the focus, and the pane follows it.
    setFocusPolicy(Qt::NoFocus);
    setBackgroundRole(QPalette::Base);

    auto* content = new QWidget;
    // setWidget() makes the content fill its own background, so it needs the same role as the pane
    // or it would cover it with the window colour.
    content->setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    m_icon = new QLabel;
    // The same size that showDevice() renders the symbol at; change the two together.
    m_icon->setFixedSize(48, 48);
    header->addWidget(m_icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    m_model = new ElidedLabel(true);
    QFont titleFont = m_model->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    titleFont.setBold(true);
    m_model->setFont(titleFont);
    m_serial = new ElidedLabel(false);
    m_serial->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The serial number is not a grid row: it is kept in m_serial rather than m_values, so
    // valueLabel() does not find it.
    makeCopyable(m_serial, QStringLiteral("Serial Number"));
    titles->addWidget(m_model);
    titles->addWidget(m_serial);
    header->addLayout(titles, 1);
    column->addLayout(header);
    column->addWidget(divider());

    auto* heading = new QLabel(QStringLiteral("Security & Warranty"));
    QFont headline = heading->font();
    headline.setBold(true);
    heading->setFont(headline);
    column->addWidget(heading);
    QGridLayout* live = section(column);
    addRow(live, QStringLiteral("Act. Lock"));
    addRow(live, QStringLiteral("Warranty"));
    addRow(live, QStringLiteral("Assigned"));
    addRow(live, QStringLiteral("DMS"));
    column->addWidget(divider());

    QGridLayout* stored = section(column);
    addRow(stored, QStringLiteral("Status"));
    addRow(stored, QStringLiteral("Storage"));
    addRow(stored, QStringLiteral("Color"));
    addDivider(stored);
    addRow(stored, QStringLiteral("Source"));
    addRow(stored, QStringLiteral("Order #"));
    addRow(stored, QStringLiteral("Order Date"));
    addRow(stored, QStringLiteral("Part #"));
    addRow(stored, QStringLiteral("Prod Type"));
    addDivider(stored);
    addRow(stored, QStringLiteral("IMEI"));
    addRow(stored, QStringLiteral("EID"));
    addRow(stored, QStringLiteral("WiFi MAC"));
    addRow(stored, QStringLiteral("Ethernet"));
    addRow(stored, QStringLiteral("Bluetooth"));
    // Takes up the spare height of a tall pane, so the rows stay together at the top.
    column->addStretch(1);
    setWidget(content);
}

// Adds a field name and its value label to the grid and registers the value under the label text.
// Both grids share m_values, so a label must be unique across them: a second row of the same name
// would replace the first in the lookup, and the first would no longer be updated.
ElidedLabel* DeviceDetailsPane::addRow(QGridLayout* grid, const QString& label) {
    // An empty grid already reports one row, so the first entry lands in row 1 and row 0 stays
    // empty. In the stored section Status, Storage and Color take rows 1 to 3, the divider 4 and
    // Source 5.
    const int row = grid->rowCount();
    auto* name = new QLabel(label);
    name->setForegroundRole(QPalette::PlaceholderText);
    QFont small = name->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    name->setFont(small);
    auto* value = new ElidedLabel(true);
    makeCopyable(value, label);
    // With a buddy set, QLabel reads "&" in the name as a shortcut marker, so a label containing
    // one would need it doubled.
    name->setBuddy(value);
    grid->addWidget(name, row, 0, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(value, row, 1, Qt::AlignTop);
    m_values.insert(label, value);
    return value;
}

QLabel* DeviceDetailsPane::valueLabel(const QString& label) const {
    // An unknown label gives null.
    return m_values.value(label);
}
QSize DeviceDetailsPane::sizeHint() const {
    return {320, QScrollArea::sizeHint().height()};
}

QLabel* DeviceDetailsPane::modelLabel() const {
    return m_model;
}
QLabel* DeviceDetailsPane::serialLabel() const {
    return m_serial;
}

QString DeviceDetailsPane::rowText(const std::optional<QString>& value, bool isStatus) {
    // The status row replaces only a missing value and shows an empty one as it is; the other rows
    // treat both alike.
    if (isStatus)
        return value ? *value : QStringLiteral("Unknown");
    return value && !value->isEmpty() ? *value : QStringLiteral("-");
}

// Overwrites the whole pane, so nothing of the previous device remains. The order date is
// converted to local time before its day is taken: 23:30 UTC on 6 March reads as 7 March in a zone
// one hour ahead.
void DeviceDetailsPane::showDevice(const MSPDevice& d, const QString& appleCareStatus,
                                   const QString& activationLockStatus, const QString& assignmentDate,
                                   const QString& assignedDMS) {
    m_icon->setPixmap(deviceSymbolPixmap(deviceSymbolName(d), 48, m_icon->devicePixelRatioF()));
    m_model->setFullText(d.model.isEmpty() ? QStringLiteral("Unknown Device") : d.model);
    showValue(m_serial, QStringLiteral("Serial Number"), d.serialNumber);
    const auto set = [this](const QString& label, const std::optional<QString>& value) {
        showValue(m_values.value(label), label, rowText(value, false));
    };
    set(QStringLiteral("Act. Lock"), activationLockStatus);
    set(QStringLiteral("Warranty"), appleCareStatus);
    set(QStringLiteral("Assigned"), assignmentDate);
    set(QStringLiteral("DMS"), assignedDMS);

    ElidedLabel* status = m_values.value(QStringLiteral("Status"));
    // A device always carries a status text, so "Unknown" never stands in for an empty one.
    showValue(status, QStringLiteral("Status"), rowText(d.mdmStatus, true));
    const bool assigned = d.mdmStatus == QLatin1String(kAssignedStatus);
    // The status tones, moved only as far as they need to read on this theme's background.
    const QColor tone = assigned ? Contrast::successText(palette()) : Contrast::warningText(palette());
    const QString statusStyle = QStringLiteral("color: %1; font-weight: bold;").arg(tone.name());
    // Setting a style sheet makes Qt work out the label's style again, so it is skipped while the
    // tone stays the same.
    if (status->styleSheet() != statusStyle)
        status->setStyleSheet(statusStyle);
    set(QStringLiteral("Storage"), d.storage);
    set(QStringLiteral("Color"), d.color);
    set(QStringLiteral("Source"), d.source);
    set(QStringLiteral("Order #"), d.orderNumber);
    set(QStringLiteral("Order Date"),
        d.orderDate ? std::optional<QString>(numericDateText(d.orderDate->toLocalTime().date())) : std::nullopt);
    set(QStringLiteral("Part #"), d.partNumber);
    set(QStringLiteral("Prod Type"), d.productType);
    set(QStringLiteral("IMEI"), d.imei);
    set(QStringLiteral("EID"), d.eid);
    set(QStringLiteral("WiFi MAC"), d.wifiMac);
    set(QStringLiteral("Ethernet"), d.ethernetMac);
    set(QStringLiteral("Bluetooth"), d.bluetoothMac);
}

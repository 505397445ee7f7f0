// Text reads at 4.5:1 or better against what it is drawn on, and focus marks and chosen segments stand out
// at 3:1, in the light theme and in dark ones (a plain dark palette, KDE's Breeze Dark, GNOME's Adwaita
// dark). The contrast is taken from what the widgets paint: the pen each text is drawn with, against the
// colour most of the text's area is painted in, and grabs of the widgets with and without the focus.
#include "dashboard/DashboardFixture.h"

#include "dashboard/DeviceListModel.h"
#include "operations/BulkAssignment.h"
#include "operations/InventoryExport.h"
#include "support/ui/MainWindowFixture.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/Contrast.h"
#include "ui/dashboard/DashboardToolbar.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/DeviceFilterProxy.h"
#include "ui/dashboard/DeviceFilterStrip.h"
#include "ui/dashboard/DeviceTableView.h"
#include "ui/dashboard/FilterMenuButton.h"
#include "ui/diagnostics/DiagnosticsStyle.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"
#include "ui/main/AddOrgSheet.h"
#include "ui/main/MainWindow.h"
#include "ui/main/OrganizationSheet.h"
#include "ui/main/RefreshStatusRow.h"
#include "ui/main/WelcomeView.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"
#include "ui/search/GlobalSearchSheet.h"
#include "ui/search/SearchResultList.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// The strip with one filter chosen, so that its menus show both the plain and the chosen look.
void showWithAChosenFilter(DeviceFilterStrip& strip, DashboardView* view) {
    DeviceFilters filters;
    filters.status = QStringLiteral("Unassigned");
    view->setFilters(filters);
    strip.refresh();
    strip.resize(700, strip.height());
    strip.show();
}

QPushButton* saveButtonOf(const QWidget& sheet) {
    for (QPushButton* b : sheet.findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Save"))
            return b;
    return nullptr;
}

// A dark theme as Fusion users set one: dark windows and lists, light text, secondary text at half strength.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 128));
    p.setColor(QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ToolTipText, Qt::white);
    return p;
}

// KDE's Breeze Dark, as its colour scheme sets the palette.
QPalette breezeDarkPalette() {
    QPalette p;
    const QColor text(0xfc, 0xfc, 0xfc);
    p.setColor(QPalette::Window, QColor(0x2a, 0x2e, 0x32));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
    p.setColor(QPalette::AlternateBase, QColor(0x23, 0x26, 0x29));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0xa1, 0xa9, 0xb1));
    p.setColor(QPalette::ToolTipBase, QColor(0x31, 0x36, 0x3b));
    p.setColor(QPalette::ToolTipText, text);
    return p;
}

// GNOME's Adwaita dark, as the GTK 3 theme sets its colours.
QPalette adwaitaDarkPalette() {
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), foreground(0xee, 0xee, 0xec);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, foreground);
    p.setColor(QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, foreground);
    p.setColor(QPalette::Highlight, QColor(0x15, 0x53, 0x9e));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x91, 0x91, 0x90));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, foreground);
    return p;
}

// What a widget paints, as far as text goes: each text run with the pen it is drawn in.
class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size, qreal dpr) : m_size(size), m_dpr(dpr) {}
    QPaintEngine* paintEngine() const override { return &m_engine; }
    // The pen colours the text containing `text` was drawn in.
    QList<QColor> colorsOf(const QString& text) const {
        QList<QColor> colors;
        for (const auto& [run, color] : m_engine.runs)
            if (!run.trimmed().isEmpty() && (run.contains(text) || text.contains(run)))
                colors << color;
        return colors;
    }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return int(m_dpr);
        case PdmDevicePixelRatioScaled:
            return int(m_dpr * devicePixelRatioFScale());
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        default:
            return 0;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override {
            if (state.state() & QPaintEngine::DirtyPen)
                pen = state.pen().color();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { runs.append({item.text(), pen}); }
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawRects(const QRectF*, int) override {}
        void drawPath(const QPainterPath&) override {}
        void drawLines(const QLineF*, int) override {}
        void drawEllipse(const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        Type type() const override { return QPaintEngine::User; }
        QColor pen;
        QList<std::pair<QString, QColor>> runs;
    };
    mutable Engine m_engine;
    QSize m_size;
    qreal m_dpr;
};

// The colour most of `area` (logical coordinates) of `widget` is painted in.
QColor backgroundOf(QWidget* widget, const QRect& area) {
    const QPixmap shot = widget->grab();
    const qreal dpr = shot.devicePixelRatio();
    const QImage image = shot.toImage();
    QHash<QRgb, int> counts;
    const QRect pixels(QPoint(int(area.left() * dpr), int(area.top() * dpr)), area.size() * dpr);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            if (image.rect().contains(x, y))
                ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb most = 0;
    int count = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > count) {
            count = it.value();
            most = it.key();
        }
    return QColor(most);
}

// The least contrast of `text`, as `widget` draws it, against the background of `area` (logical
// coordinates of `widget`), or 0 when the widget draws no such text.
double textContrast(QWidget* widget, const QString& text, const QRect& area) {
    TextRecorder recorder(widget->size(), widget->devicePixelRatioF());
    widget->render(&recorder);
    const QList<QColor> colors = recorder.colorsOf(text);
    if (colors.isEmpty())
        return 0;
    const QColor background = backgroundOf(widget, area);
    double least = 21;
    for (const QColor& color : colors)
        least = std::min(least, Contrast::ratio(Contrast::over(color, background), background));
    return least;
}

// As textContrast, against every colour `area` is painted in (a face shaded top to bottom).
double leastTextContrast(QWidget* widget, const QString& text, const QRect& area) {
    TextRecorder recorder(widget->size(), widget->devicePixelRatioF());
    widget->render(&recorder);
    const QList<QColor> colors = recorder.colorsOf(text);
    if (colors.isEmpty())
        return 0;
    const QPixmap shot = widget->grab();
    const qreal dpr = shot.devicePixelRatio();
    const QImage image = shot.toImage();
    const QRect pixels(QPoint(int(area.left() * dpr), int(area.top() * dpr)), area.size() * dpr);
    double least = 21;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            if (!image.rect().contains(x, y))
                continue;
            const QColor background(image.pixel(x, y) | 0xff000000u);
            for (const QColor& color : colors)
                least = std::min(least, Contrast::ratio(Contrast::over(color, background), background));
        }
    return least;
}

// The least contrast of `text` as it stands in `shown`, a grab of `widget`: each pixel its pen covers
// fully, found in `plain` (a grab of the same widget, where it has the pen's colour), against the nearest
// pixel of the same row of `area` (logical coordinates) that is the surface in `plain`, both as they stand
// in `shown`. With `plain` taken without the keyboard focus and `shown` with it, this is the text as the
// style paints it when it marks the focus over the control, text and all. 0 when no pixel of the text is
// found.
double paintedTextContrast(QWidget* widget, const QString& text, const QImage& plain, const QImage& shown,
                           const QRect& area) {
    TextRecorder recorder(widget->size(), widget->devicePixelRatioF());
    widget->render(&recorder);
    const QList<QColor> colors = recorder.colorsOf(text);
    const qreal dpr = widget->devicePixelRatioF();
    const QRect pixels =
        QRect(QPoint(int(area.left() * dpr), int(area.top() * dpr)), area.size() * dpr) & plain.rect() & shown.rect();
    const auto at = [](const QImage& image, int x, int y) { return QColor(image.pixel(x, y) | 0xff000000u); };
    double least = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        QHash<QRgb, int> counts;
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[at(plain, x, y).rgb()];
        const QColor surface(std::max_element(counts.cbegin(), counts.cend()).key());
        const auto isText = [&](int x) {
            const QColor pixel = at(plain, x, y);
            return pixel != surface && std::any_of(colors.cbegin(), colors.cend(), [&](const QColor& pen) {
                       return pixel == Contrast::over(pen, surface);
                   });
        };
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            if (!isText(x))
                continue;
            // The surface beside the glyph: the style's mark may cover part of the row only.
            std::optional<int> beside;
            for (int d = 1; !beside && d <= pixels.width(); ++d)
                for (const int nx : {x - d, x + d})
                    if (!beside && pixels.left() <= nx && nx <= pixels.right() && at(plain, nx, y) == surface)
                        beside = nx;
            if (!beside)
                continue;
            const double contrast = Contrast::ratio(at(shown, x, y), at(shown, *beside, y));
            least = least == 0 ? contrast : std::min(least, contrast);
        }
    }
    return least;
}

// How far the keyboard focus mark stands out from the surface beside it, within `area` (logical
// coordinates) of `plain` and `focused`, grabs of one widget without and with the focus: each pixel the
// focus changed that lies next to one it left as it was, against that one. Where a ring rounds a corner it
// blends into the surface: the lowest fifth of the comparisons is left out. 0 when the focus changed nothing.
double focusMarkContrast(const QImage& plain, const QImage& focused, const QRect& area, qreal dpr) {
    const QRect pixels =
        QRect(QPoint(int(area.left() * dpr), int(area.top() * dpr)), area.size() * dpr) & plain.rect() & focused.rect();
    const auto changed = [&](int x, int y) { return plain.pixel(x, y) != focused.pixel(x, y); };
    QList<double> contrasts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            if (!changed(x, y))
                continue;
            for (const QPoint& d : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)}) {
                const QPoint n(x + d.x(), y + d.y());
                if (pixels.contains(n) && !changed(n.x(), n.y()))
                    contrasts << Contrast::ratio(QColor(focused.pixel(x, y)), QColor(focused.pixel(n)));
            }
        }
    if (contrasts.isEmpty())
        return 0;
    std::sort(contrasts.begin(), contrasts.end());
    return contrasts.at(contrasts.size() / 5);
}

// Gives `control` the keyboard focus, as a user coming to it with Tab does (the window then marks it).
bool focusFromKeyboard(QWidget* control) {
    QWidget* window = control->window();
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    window->activateWindow();
    control->setFocus(Qt::TabFocusReason);
    const bool focused = waitUntil([&] { return control->hasFocus(); });
    processEvents();
    return focused;
}

// The application's palette in `theme` ("light": the one it started with), as the application makes it
// readable at its start.
void useTheme(const QLatin1String& theme) {
    if (theme == QLatin1String("dark"))
        QApplication::setPalette(Contrast::readablePalette(darkPalette()));
    else if (theme == QLatin1String("breeze_dark"))
        QApplication::setPalette(Contrast::readablePalette(breezeDarkPalette()));
    else if (theme == QLatin1String("adwaita_dark"))
        QApplication::setPalette(Contrast::readablePalette(adwaitaDarkPalette()));
}

class ContrastTest : public DashboardFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        m_saved = QApplication::palette();
        useTheme(QLatin1String(GetParam()));
    }
    void TearDown() override {
        QApplication::setPalette(m_saved);
        DashboardFixture::TearDown();
    }
    QString shotName(const char* what) const {
        return QStringLiteral("contrast_%1_%2").arg(QLatin1String(GetParam()), QLatin1String(what));
    }
    std::unique_ptr<SyncDiagnosticsSheet> showDiagnostics() {
        auto sheet = std::make_unique<SyncDiagnosticsSheet>(
            context,
            DiagnosticsSources{[this] { return store->items().value(); }, [this] { return store->metrics().value(); },
                               [this] { return store->auditEvents().value(); }});
        sheet->setCoordinator(&coordinator);
        sheet->show();
        return sheet;
    }
    // A shown device table of `device` and a second device after it.
    struct TwoDeviceTable {
        explicit TwoDeviceTable(const MSPDevice& device) {
            proxy.setDeviceList(&devices);
            MSPDevice other = device;
            other.apiID = other.serialNumber = QStringLiteral("C02DEF");
            devices.setDevices({device, other});
            table.setModel(&proxy);
            table.resize(700, 160);
            table.show();
        }
        ManualClock clock;
        DeviceListModel devices{&clock};
        DeviceFilterProxy proxy;
        DeviceTableView table;
    };

private:
    QPalette m_saved;
};

SearchResultRow resultRow(const QString& headline, const QString& caption, bool stale) {
    SearchResultRow r;
    r.id = headline + caption;
    r.headline = headline;
    r.caption = caption;
    r.stale = stale;
    return r;
}

} // namespace

TEST_P(ContrastTest, SearchRowsOpenTheirStaleTagAndCaptionsRead) {
    SearchResultListView list;
    list.resize(520, 300);
    // One row per text measured: only that text stands left of "Open".
    list.resultModel()->setRows({resultRow({}, QStringLiteral("iPhone 15 Pro - Acme Schools"), false),
                                 resultRow({}, {}, true), resultRow(QStringLiteral("C02XYZ"), {}, false)});
    list.show();
    processEvents();
    const struct {
        const char* text;
        int row;
        bool open;
        bool selected;
    } cases[] = {{"iPhone 15 Pro - Acme Schools", 0, false, false},
                 {"iPhone 15 Pro - Acme Schools", 0, false, true},
                 {"Stale", 1, false, false},
                 {"Open", 1, true, false},
                 {"Open", 1, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.selected ? ", selected" : ""));
        if (c.selected)
            list.setCurrentIndex(list.model()->index(c.row, 0));
        else
            list.clearSelection();
        processEvents();
        const QRect row = list.visualRect(list.model()->index(c.row, 0));
        const QRect open = SearchResultDelegate::openButtonRect(row, list.font());
        const QRect area =
            c.open ? open.adjusted(3, 3, -3, -3) : QRect(row.left(), row.top(), open.left() - 12, row.height());
        EXPECT_GE(textContrast(list.viewport(), QString::fromUtf8(c.text), area), Contrast::kMinimumTextContrast);
    }
    saveScreenshot(&list, shotName("search_rows"));
}

// The DMS names in their tones (stale orange with its tag, live green, listed blue) on both row shades.
TEST_P(ContrastTest, DMSNamesInTheDeviceTableReadOnBothRowShades) {
    ManualClock tableClock;
    DeviceListModel devices(&tableClock);
    DeviceFilterProxy proxy;
    proxy.setDeviceList(&devices);
    const struct {
        const char* serial;
        const char* liveName; // none: the name comes from the server list
        const char* shown;
    } rows[] = {{"SER1", "Stale MDM", "Stale"},  {"SER2", "Stale MDM", "Stale"},   {"SER3", "Live MDM", "Live MDM"},
                {"SER4", nullptr, "Listed MDM"}, {"SER5", "Live MDM", "Live MDM"}, {"SER6", nullptr, "Listed MDM"}};
    QList<MSPDevice> list;
    for (const auto& r : rows) {
        MSPDevice d;
        d.apiID = QString::fromLatin1(r.serial);
        d.serialNumber = d.apiID;
        d.model = QStringLiteral("iPhone 15");
        d.mdmStatus = QStringLiteral("ASSIGNED");
        d.assignedServerId = QStringLiteral("S1");
        if (r.liveName)
            d.liveDMS = QString::fromLatin1(r.liveName);
        list << d;
    }
    devices.setDmsList({MDMServer{QStringLiteral("S1"), QStringLiteral("Listed MDM")}});
    devices.setDevices(list, QSet<QString>{QStringLiteral("SER1"), QStringLiteral("SER2")});
    DeviceTableView table;
    table.setModel(&proxy);
    table.setItemDelegateForColumn(int(DeviceColumn::AssignedDMS), new DMSCellDelegate(&table));
    table.horizontalHeader()->resizeSection(int(DeviceColumn::AssignedDMS), 200);
    table.resize(900, 220);
    table.show();
    processEvents();
    for (int row = 0; row < proxy.rowCount(); ++row) {
        const QString serial = proxy.index(row, int(DeviceColumn::Serial)).data().toString();
        SCOPED_TRACE(serial.toStdString());
        const auto* r = std::find_if(std::begin(rows), std::end(rows),
                                     [&](const auto& r) { return serial == QLatin1String(r.serial); });
        const QRect cell = table.visualRect(proxy.index(row, int(DeviceColumn::AssignedDMS)));
        EXPECT_GE(textContrast(table.viewport(), QString::fromLatin1(r->shown), cell.adjusted(2, 2, -2, -2)),
                  Contrast::kMinimumTextContrast);
    }
    saveScreenshot(&table, shotName("device_table_stale"));
}

TEST_P(ContrastTest, CaptionsAndFilledButtonsRead) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    RefreshStatusRow statusRow;
    statusRow.setSummary(QStringLiteral("Auto-refresh every 15 min"));
    layout->addWidget(&statusRow);
    auto* diagnosticsCaption = new QLabel(QStringLiteral("Last run: 5 min. ago"));
    DiagnosticsStyle::makeSecondary(diagnosticsCaption, DiagnosticsStyle::captionFont(page.font()));
    layout->addWidget(diagnosticsCaption);
    auto* placeholderCaption = new QLabel(QStringLiteral("3 Selected"));
    placeholderCaption->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(placeholderCaption);
    page.resize(360, 160);
    page.show();
    processEvents();
    const auto areaOf = [&](QWidget* w) { return QRect(w->mapTo(&page, QPoint(0, 0)), w->size()); };
    {
        SCOPED_TRACE("status row");
        auto* text = statusRow.findChild<QLabel*>(QStringLiteral("refreshStatusText"));
        EXPECT_GE(textContrast(&page, QStringLiteral("Auto-refresh"), areaOf(text)), Contrast::kMinimumTextContrast);
    }
    {
        SCOPED_TRACE("diagnostics caption");
        EXPECT_GE(textContrast(&page, diagnosticsCaption->text(), areaOf(diagnosticsCaption)),
                  Contrast::kMinimumTextContrast);
    }
    {
        SCOPED_TRACE("secondary text");
        EXPECT_GE(textContrast(&page, placeholderCaption->text(), areaOf(placeholderCaption)),
                  Contrast::kMinimumTextContrast);
    }

    AddOrgSheet addSheet(context);
    addSheet.show();
    processEvents();
    QPushButton* save = saveButtonOf(addSheet);
    ASSERT_TRUE(save);
    // "Save" waits for a complete form; the colours it is drawn in then are the ones that must read.
    save->setEnabled(true);
    processEvents();
    {
        SCOPED_TRACE("Save");
        EXPECT_GE(textContrast(save, QStringLiteral("Save"), save->rect().adjusted(4, 4, -4, -4)),
                  Contrast::kMinimumTextContrast);
    }

    // The inspector's status in its tones: green when assigned, orange otherwise.
    for (const char* status : {"ASSIGNED", "UNASSIGNED"}) {
        SCOPED_TRACE(status);
        DeviceDetailsPane pane;
        MSPDevice d;
        d.apiID = d.serialNumber = QStringLiteral("C02ABC");
        d.mdmStatus = QString::fromLatin1(status);
        pane.showDevice(d, QString(), QString(), QString(), QString());
        pane.resize(320, 700);
        pane.show();
        processEvents();
        QLabel* value = pane.valueLabel(QStringLiteral("Status"));
        ASSERT_TRUE(value);
        EXPECT_GE(textContrast(&pane, d.mdmStatus, QRect(value->mapTo(&pane, QPoint(0, 0)), value->size())),
                  Contrast::kMinimumTextContrast);
    }

    // The sheet takes the model over.
    auto* model = new BulkAssignmentModel(context, orgA, {}, {}, {});
    BulkAssignSheet bulk(model);
    model->setOperation(BulkOperation::Unassign);
    bulk.serialEditor()->setPlainText(QStringLiteral("C02ABC"));
    bulk.show();
    processEvents();
    ASSERT_TRUE(bulk.primaryButton()->isEnabled());
    {
        // The warning's caption stands on the warning's own orange-washed panel, not on the sheet.
        SCOPED_TRACE("unassign warning");
        QLabel* caption = nullptr;
        for (QLabel* label : bulk.findChildren<QLabel*>())
            if (label->text().startsWith(QLatin1String("Devices will be removed")))
                caption = label;
        ASSERT_TRUE(caption && caption->isVisible());
        EXPECT_GE(textContrast(&bulk, QStringLiteral("Devices will be removed"),
                               QRect(caption->mapTo(&bulk, QPoint(0, 0)), caption->size())),
                  Contrast::kMinimumTextContrast);
    }
    {
        SCOPED_TRACE("white on orange");
        QPushButton* unassign = bulk.primaryButton();
        EXPECT_GE(textContrast(unassign, unassign->text(), unassign->rect().adjusted(4, 4, -4, -4)),
                  Contrast::kMinimumTextContrast);
    }
    saveScreenshot(&page, shotName("captions"));
    saveScreenshot(save, shotName("save"));
    saveScreenshot(bulk.primaryButton(), shotName("unassign"));
}

// The filter menus (plain, and in the accent once a value is chosen) and "Reset" on its red fill.
TEST_P(ContrastTest, FilterMenusAndTheResetButtonRead) {
    DeviceFilterStrip strip(makeView());
    showWithAChosenFilter(strip, view.get());
    processEvents();
    const auto measure = [&](const char* objectName, const QString& text) {
        SCOPED_TRACE(objectName);
        auto* button = strip.findChild<QWidget*>(QString::fromLatin1(objectName));
        ASSERT_TRUE(button && button->isVisible());
        // The face is shaded top to bottom: every shade of it left of the text, where nothing but the face is.
        EXPECT_GE(leastTextContrast(button, text, QRect(3, 4, 3, button->height() - 8)),
                  Contrast::kMinimumTextContrast);
    };
    measure("filterDMS", QStringLiteral("DMS"));
    measure("filterStatus", QStringLiteral("Unassigned"));
    measure("resetFilters", QStringLiteral("Reset"));
    saveScreenshot(&strip, shotName("filter_strip"));
}

// The connection check's green tick and red cross stand out from the sheet they are drawn on, and its outcome reads.
TEST_P(ContrastTest, ConnectionCheckSymbolsAndTextsStandOut) {
    AddOrgSheet sheet(context);
    sheet.clientIDField()->setText(QStringLiteral("BUSINESSAPI.client-1"));
    sheet.teamIDField()->setText(QStringLiteral("team-1"));
    sheet.keyIDField()->setText(QStringLiteral("key-1"));
    sheet.privateKeyEditor()->setPlainText(dashboardTestKey().pkcs8Pem);
    sheet.show();
    processEvents();
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "passed" : "failed");
        if (!succeeds) {
            FakeApiServer::Reply unauthorized;
            unauthorized.status = 401;
            unauthorized.body = R"({"errors":[]})";
            server.script("GET", "/v1/mdmServers", unauthorized);
        }
        sheet.testButton()->click();
        ASSERT_TRUE(waitUntil([&] { return sheet.testConnectionSuccess() == succeeds; }));
        processEvents();
        QLabel* symbol = nullptr;
        for (QLabel* label : sheet.findChildren<QLabel*>())
            if (label->isVisible() && !label->pixmap().isNull() && label->width() == 16)
                symbol = label;
        ASSERT_TRUE(symbol);
        // The symbol's own colour is the one its fully covered pixels have.
        const QImage image = symbol->pixmap().toImage();
        QHash<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    ++counts[image.pixel(x, y)];
        ASSERT_FALSE(counts.isEmpty());
        const QRgb color = std::max_element(counts.cbegin(), counts.cend()).key();
        // Both stand on the test's group box, which the style paints a shade off the sheet. Measured on the
        // box itself, so that what the sheet's scrolling shows of it (a taller font makes the sheet's content
        // longer) takes no part.
        QWidget* box = symbol->parentWidget();
        const QColor background = backgroundOf(box, symbol->geometry().adjusted(-24, 0, -16, 0));
        EXPECT_GE(Contrast::ratio(QColor(color), background), Contrast::kMinimumSymbolContrast)
            << QColor(color).name().toStdString() << " on " << background.name().toStdString();
        auto* text = sheet.findChild<QLabel*>(QStringLiteral("testResultText"));
        ASSERT_TRUE(text && text->isVisible() && text->parentWidget() == box);
        EXPECT_GE(textContrast(box, text->text(), text->geometry()), Contrast::kMinimumTextContrast)
            << text->text().toStdString();
    }
    saveScreenshot(&sheet, shotName("connection_failed"));
}

// Buttons and cells read with the keyboard focus on them as well as without: the style marks the focused
// control by painting over it, its text included.
TEST_P(ContrastTest, ButtonsAndCellsReadWithTheKeyboardFocus) {
    AddOrgSheet addSheet(context);
    addSheet.show();
    QPushButton* save = saveButtonOf(addSheet);
    ASSERT_TRUE(save);
    save->setEnabled(true);

    WelcomeView welcome;
    welcome.resize(640, 640);
    welcome.show();

    DashboardView* dashboard = makeView();
    InventoryExporter exporter(dashboard);
    ExportOptionsSheet exportSheet(&exporter);
    exportSheet.show();

    MSPDevice device;
    device.apiID = device.serialNumber = QStringLiteral("C02ABC");
    device.model = QStringLiteral("iPhone 15");
    device.mdmStatus = QStringLiteral("ASSIGNED");
    const MDMServer server{QStringLiteral("S1"), QStringLiteral("Main MDM")};
    auto* assignModel = new BulkAssignmentModel(context, orgA, {server}, {device}, {});
    BulkAssignSheet assignSheet(assignModel);
    assignModel->setSelectedServerID(server.id);
    assignSheet.serialEditor()->setPlainText(device.serialNumber);
    assignSheet.show();
    auto* unassignModel = new BulkAssignmentModel(context, orgA, {server}, {device}, {});
    BulkAssignSheet unassignSheet(unassignModel);
    unassignModel->setOperation(BulkOperation::Unassign);
    unassignSheet.serialEditor()->setPlainText(device.serialNumber);
    unassignSheet.show();

    std::unique_ptr<SyncDiagnosticsSheet> diagnosticsSheet = showDiagnostics();
    SyncDiagnosticsSheet& diagnostics = *diagnosticsSheet;

    DeviceFilterStrip strip(dashboard);
    showWithAChosenFilter(strip, dashboard);
    auto* resetFilters = strip.findChild<QWidget*>(QStringLiteral("resetFilters"));
    auto* statusMenu = strip.findChild<QWidget*>(QStringLiteral("filterStatus"));

    TwoDeviceTable twoDevices(device);
    DeviceFilterProxy& proxy = twoDevices.proxy;
    DeviceTableView& table = twoDevices.table;
    processEvents();
    ASSERT_TRUE(assignSheet.primaryButton()->isEnabled());
    ASSERT_TRUE(unassignSheet.primaryButton()->isEnabled());

    const auto inside = [](QWidget* button) { return button->rect().adjusted(4, 4, -4, -4); };
    const struct {
        const char* name;
        QWidget* control;
        QWidget* painted; // what draws the text
        QString text;
        QRect area;
    } cases[] = {
        {"Save", save, save, save->text(), inside(save)},
        {"welcome", welcome.addButton(), welcome.addButton(), welcome.addButton()->text(), inside(welcome.addButton())},
        {"Export Smart CSV", exportSheet.exportButton(), exportSheet.exportButton(), exportSheet.exportButton()->text(),
         inside(exportSheet.exportButton())},
        {"Assign Devices", assignSheet.primaryButton(), assignSheet.primaryButton(), QStringLiteral("Assign Devices"),
         inside(assignSheet.primaryButton())},
        {"Unassign Devices", unassignSheet.primaryButton(), unassignSheet.primaryButton(),
         QStringLiteral("Unassign Devices"), inside(unassignSheet.primaryButton())},
        {"Reset All Counters", diagnostics.headerButton(QStringLiteral("Reset All Counters")),
         diagnostics.headerButton(QStringLiteral("Reset All Counters")), QStringLiteral("Reset All Counters"),
         inside(diagnostics.headerButton(QStringLiteral("Reset All Counters")))},
        {"Reset", resetFilters, resetFilters, QStringLiteral("Reset"), inside(resetFilters)},
        {"chosen filter", statusMenu, statusMenu, QStringLiteral("Unassigned"), inside(statusMenu)},
        {"plain button", exportSheet.cancelButton(), exportSheet.cancelButton(), QStringLiteral("Cancel"),
         inside(exportSheet.cancelButton())},
        {"cell in a selected row", &table, table.viewport(), device.serialNumber,
         table.visualRect(proxy.index(0, int(DeviceColumn::Serial))).adjusted(2, 2, -2, -2)},
    };
    table.selectRow(0);
    table.setCurrentIndex(proxy.index(0, int(DeviceColumn::Serial)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.control && c.control->isVisible());
        c.control->clearFocus();
        processEvents();
        const QImage plain = c.painted->grab().toImage();
        EXPECT_GE(paintedTextContrast(c.painted, c.text, plain, plain, c.area), Contrast::kMinimumTextContrast)
            << "without the focus";
        ASSERT_TRUE(focusFromKeyboard(c.control));
        const QImage focused = c.painted->grab().toImage();
        EXPECT_GE(paintedTextContrast(c.painted, c.text, plain, focused, c.area), Contrast::kMinimumTextContrast)
            << "with the focus";
        saveScreenshot(c.painted, shotName("focused_") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), '_'));
    }
}

// Each keyboard focus mark stands out from what it is drawn on, as filled buttons and selected cells do.
TEST_P(ContrastTest, FocusMarksStandOutFromTheSurfaceBesideThem) {
    DashboardView* dashboard = makeView();
    InventoryExporter exporter(dashboard);
    ExportOptionsSheet exportSheet(&exporter);
    exportSheet.show();

    AddOrgSheet addSheet(context);
    addSheet.show();

    DashboardToolbar toolbar;
    toolbar.resize(640, toolbar.sizeHint().height());
    toolbar.show();

    DeviceFilterStrip strip(dashboard);
    showWithAChosenFilter(strip, dashboard);

    ASSERT_TRUE(store->upsertMetrics(OrganizationSyncMetrics::create(orgA.id, clock.now())));
    std::unique_ptr<SyncDiagnosticsSheet> diagnosticsSheet = showDiagnostics();
    SyncDiagnosticsSheet& diagnostics = *diagnosticsSheet;

    MSPDevice device;
    device.apiID = device.serialNumber = QStringLiteral("C02ABC");
    device.model = QStringLiteral("iPhone 15");
    TwoDeviceTable twoDevices(device);
    DeviceFilterProxy& proxy = twoDevices.proxy;
    DeviceTableView& table = twoDevices.table;

    DashboardWidget dashboardWidget(context);
    dashboardWidget.resize(1180, 640);
    dashboardWidget.show();
    processEvents();
    table.selectionModel()->setCurrentIndex(proxy.index(1, int(DeviceColumn::Serial)), QItemSelectionModel::Clear);
    diagnostics.metricsList()->setCurrentIndex(diagnostics.metricsList()->model()->index(0, 0));
    auto* tabs = dashboardWidget.findChild<QTabBar*>(QStringLiteral("viewTabs"));
    ASSERT_TRUE(tabs);

    // A control with the room around it, where a ring round its edge meets the surface outside.
    const auto around = [](QWidget* w) { return w->geometry().adjusted(-3, -3, 3, 3); };
    QWidget* syncButton = toolbar.widgetForAction(toolbar.findChild<QAction*>(QStringLiteral("syncAction")));
    auto* plainFilter = strip.findChild<QWidget*>(QStringLiteral("filterDMS"));
    auto* chosenFilter = strip.findChild<QWidget*>(QStringLiteral("filterStatus"));
    const struct {
        const char* name;
        QWidget* control;
        QWidget* painted; // what draws the mark
        QRect area;
    } cases[] = {
        {"plain button", exportSheet.cancelButton(), exportSheet.cancelButton()->parentWidget(),
         around(exportSheet.cancelButton())},
        {"text field", addSheet.clientIDField(), addSheet.clientIDField()->parentWidget(),
         around(addSheet.clientIDField())},
        {"toolbar button", syncButton, &toolbar, around(syncButton)},
        {"filter menu", plainFilter, plainFilter->parentWidget(), around(plainFilter)},
        {"chosen filter menu", chosenFilter, chosenFilter->parentWidget(), around(chosenFilter)},
        {"metrics row Reset", diagnostics.metricsList(), diagnostics.metricsList()->viewport(),
         diagnostics.metricsResetButtonRect(0).adjusted(-3, -3, 3, 3)},
        {"unselected cell", &table, table.viewport(), table.visualRect(proxy.index(1, int(DeviceColumn::Serial)))},
        {"page tab", tabs, tabs, tabs->tabRect(tabs->currentIndex())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.control && c.control->isVisible());
        c.control->clearFocus();
        processEvents();
        const QImage plain = c.painted->grab().toImage();
        ASSERT_TRUE(focusFromKeyboard(c.control));
        const QImage focused = c.painted->grab().toImage();
        EXPECT_GE(focusMarkContrast(plain, focused, c.area, c.painted->devicePixelRatioF()),
                  Contrast::kMinimumSymbolContrast);
        saveScreenshot(c.painted, shotName("focus_mark_") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), '_'));
    }
}

// The chosen one of side-by-side choices stands out from the others, and its text reads on it.
TEST_P(ContrastTest, TheChosenSegmentStandsOutFromTheOthers) {
    const MDMServer server{QStringLiteral("S1"), QStringLiteral("Main MDM")};
    auto* model = new BulkAssignmentModel(context, orgA, {server}, {}, {});
    BulkAssignSheet bulk(model);
    bulk.show();
    GlobalSearchSheet search(context, {orgA}, [](const QUuid&, const QString&) {});
    search.show();
    std::unique_ptr<SyncDiagnosticsSheet> diagnosticsSheet = showDiagnostics();
    SyncDiagnosticsSheet& diagnostics = *diagnosticsSheet;
    processEvents();
    const struct {
        const char* name;
        QPushButton* first;
        QPushButton* second;
    } cases[] = {
        {"Action", bulk.segment(0), bulk.segment(1)},
        {"Mode", search.modeButton(SearchMode::Indexed), search.modeButton(SearchMode::Live)},
        {"Severity", diagnostics.severitySegment(EventSeverityFilter::All),
         diagnostics.severitySegment(EventSeverityFilter::Error)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.first && c.second && c.first->isChecked() != c.second->isChecked());
        QPushButton* chosen = c.first->isChecked() ? c.first : c.second;
        QPushButton* other = chosen == c.first ? c.second : c.first;
        const QRect inside = chosen->rect().adjusted(4, 4, -4, -4);
        const QColor chosenFace = backgroundOf(chosen, inside);
        // Every shade of the other's face, left of its text.
        const QImage otherFace = other->grab().toImage();
        const qreal dpr = other->devicePixelRatioF();
        double least = 21;
        for (int y = int(4 * dpr); y < int((other->height() - 4) * dpr); ++y)
            for (int x = int(3 * dpr); x < int(6 * dpr); ++x)
                least = std::min(least, Contrast::ratio(chosenFace, QColor(otherFace.pixel(x, y))));
        EXPECT_GE(least, Contrast::kMinimumSymbolContrast) << chosenFace.name().toStdString();
        EXPECT_GE(textContrast(chosen, chosen->text(), inside), Contrast::kMinimumTextContrast);
        saveScreenshot(chosen->parentWidget(),
                       shotName("segments_") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), '_'));
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, ContrastTest, ::testing::Values("light", "dark", "breeze_dark", "adwaita_dark"),
                         [](const auto& info) { return std::string(info.param); });

namespace {
// The cases that run in a desktop session of their own (a second process of this program, started by
// ConnectionOutcomeOnTheDesktopContrastTest): KDE's Breeze Dark, and the light theme on a desktop that asks
// for sub-pixel smoothing of fonts.
constexpr const char* kKdeDesktop = "kde_breeze_dark";
constexpr const char* kSubpixelDesktop = "light_subpixel_fonts";
const char* const kDesktopCase = "PELLORAN_TEST_DESKTOP_CASE";

// The main window as the application shows it, in one of the themes.
class ConnectionOutcomeContrastTest : public MainWindowFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        m_saved = QApplication::palette();
        const QLatin1String theme(GetParam());
        if (theme == QLatin1String(kKdeDesktop) || theme == QLatin1String(kSubpixelDesktop)) {
            if (qgetenv(kDesktopCase) != GetParam())
                GTEST_SKIP() << "runs in the desktop session that ConnectionOutcomeOnTheDesktopContrastTest starts";
            // The palette is the one the desktop handed over when the application started.
            if (theme == QLatin1String(kKdeDesktop)) {
                ASSERT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x2a, 0x2e, 0x32));
            }
        }
        useTheme(QLatin1String(GetParam()));
    }
    void TearDown() override {
        MainWindowFixture::TearDown();
        QApplication::setPalette(m_saved);
    }

private:
    QPalette m_saved;
};

// How far the text of `label` stands out where the screen shows it: the pixel of its area that differs most
// from the colour most of the area has, against that colour. Taken from the window as the platform shows it
// (on a real X server, what the server holds), so that the font's smoothing takes part: a thin stroke of a
// small font covers no pixel fully and is painted lighter than its pen. 0 while nothing is drawn there.
double shownTextContrast(QLabel* label) {
    QWidget* window = label->window();
    QWindow* handle = window->windowHandle();
    if (!handle || !handle->isExposed())
        return 0;
    const qreal dpr = handle->devicePixelRatio();
    const QPoint at = label->mapTo(window, QPoint(0, 0));
    const QImage image =
        handle->screen()->grabWindow(window->winId(), at.x(), at.y(), label->width(), label->height()).toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    if (counts.isEmpty() || image.size() != label->size() * dpr)
        return 0;
    const QColor background(std::max_element(counts.cbegin(), counts.cend()).key());
    double most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        most = std::max(most, Contrast::ratio(QColor(it.key()), background));
    return most > 1 ? most : 0;
}
} // namespace

// The connection test's outcome reads where the application shows it: on the screen, in a sheet opened from
// the main window as a user opens it, for the first outcome the sheet shows and for the next.
TEST_P(ConnectionOutcomeContrastTest, TheOutcomeReadsOnTheScreenFromTheFirstOne) {
    MainWindow* w = openWindow();
    const struct {
        const char* sheet;
        bool firstSucceeds;
    } cases[] = {{"add", true}, {"add", false}, {"edit", true}, {"edit", false}};
    for (const auto& c : cases) {
        OrganizationSheet* sheet = nullptr;
        if (QLatin1String(c.sheet) == QLatin1String("add")) {
            w->addOrganizationAction()->trigger();
            sheet = static_cast<OrganizationSheet*>(visibleChild(w, "AddOrgSheet"));
            ASSERT_TRUE(sheet);
            sheet->clientIDField()->setText(QStringLiteral("BUSINESSAPI.client-1"));
            sheet->teamIDField()->setText(QStringLiteral("team-1"));
            sheet->keyIDField()->setText(QStringLiteral("key-1"));
            sheet->privateKeyEditor()->setPlainText(dashboardTestKey().pkcs8Pem);
        } else {
            sheet = w->openEditSheet(orgA);
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        auto* text = sheet->findChild<QLabel*>(QStringLiteral("testResultText"));
        ASSERT_TRUE(text);
        for (const bool succeeds : {c.firstSucceeds, !c.firstSucceeds}) {
            SCOPED_TRACE(std::string(c.sheet) + (succeeds ? ", passed" : ", failed") +
                         (succeeds == c.firstSucceeds ? ", first outcome" : ", second outcome"));
            if (!succeeds) {
                FakeApiServer::Reply unauthorized;
                unauthorized.status = 401;
                unauthorized.body = R"({"errors":[]})";
                server.script("GET", "/v1/mdmServers", unauthorized);
            }
            sheet->testButton()->click();
            ASSERT_TRUE(waitUntil([&] { return !sheet->isTestingConnection(); }));
            ASSERT_EQ(sheet->testConnectionSuccess(), succeeds) << sheet->testConnectionResult()->toStdString();
            // Read once what was painted last has settled: the sheet may still scroll the outcome into sight.
            double contrast = 0;
            ASSERT_TRUE(waitUntil([&] {
                processEvents();
                const double shown = shownTextContrast(text);
                const bool settled = shown > 0 && shown == contrast;
                contrast = shown;
                return settled;
            }));
            EXPECT_GE(contrast, Contrast::kMinimumTextContrast) << text->text().toStdString();
            std::printf("[ outcome  ] %s %s %s: %.2f\n", GetParam(), c.sheet, succeeds ? "passed" : "failed", contrast);
        }
        sheet->reject();
        processEvents();
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, ConnectionOutcomeContrastTest,
                         ::testing::Values("light", "breeze_dark", "adwaita_dark", kKdeDesktop, kSubpixelDesktop),
                         [](const auto& info) { return std::string(info.param); });

namespace {
// Runs the case `name` of ConnectionOutcomeContrastTest in a second process of this program, with `env`
// added to its environment, and expects it to pass.
void runInDesktopSession(const char* name, const QList<std::pair<QString, QString>>& env) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kDesktopCase), QLatin1String(name));
    for (const auto& [key, value] : env)
        environment.insert(key, value);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=Themes/ConnectionOutcomeContrastTest.*/") + QLatin1String(name)});
    // A guard against a hang only.
    ASSERT_TRUE(child.waitForFinished(240000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    std::printf("%s", qPrintable(output));
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

// A fontconfig setup that takes the system's and asks for `smoothing` on top (as a desktop's font settings do).
QString writeFontSettings(const QTemporaryDir& folder, const QByteArray& smoothing) {
    const QString path = folder.filePath(QStringLiteral("fonts.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
               "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n<match target=\"font\">\n" +
               smoothing + "</match>\n</fontconfig>\n");
    return path;
}
} // namespace

// On a desktop the colours and the font smoothing reach the application through the platform: Qt's own KDE
// theme reads the colour scheme from kdeglobals and leaves the roles it has no entry for (the secondary text
// among them) at Qt's defaults, so the palette differs from the scheme's own; a desktop's font settings may
// ask for sub-pixel smoothing, which paints a thin stroke in coloured fringes. Only an X server's platform
// reads the desktop's theme: each case runs in a second process of this program, in a session of its own.
TEST(ConnectionOutcomeOnTheDesktopContrastTest, BreezeDarkAsKdeHandsItOverAndSubpixelSmoothing) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "the offscreen platform reads no desktop theme";
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QFile globals(config.filePath(QStringLiteral("kdeglobals")));
    ASSERT_TRUE(globals.open(QIODevice::WriteOnly));
    globals.write("[General]\nColorScheme=BreezeDark\n"
                  "[Colors:Button]\nBackgroundNormal=49,54,59\nForegroundNormal=252,252,252\n"
                  "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=252,252,252\n"
                  "[Colors:Tooltip]\nBackgroundNormal=49,54,59\nForegroundNormal=252,252,252\n"
                  "[Colors:View]\nBackgroundAlternate=35,38,41\nBackgroundNormal=27,30,32\n"
                  "ForegroundNormal=252,252,252\nForegroundLink=29,153,243\nForegroundVisited=155,89,182\n"
                  "[Colors:Window]\nBackgroundNormal=42,46,50\nForegroundNormal=252,252,252\n");
    globals.close();
    {
        SCOPED_TRACE(kKdeDesktop);
        runInDesktopSession(kKdeDesktop, {{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE")},
                                          {QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5")},
                                          {QStringLiteral("XDG_CONFIG_DIRS"), config.path()}});
    }
    const QString fonts =
        writeFontSettings(config, "<edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
                                  "<edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
                                  "<edit name=\"rgba\" mode=\"assign\"><const>rgb</const></edit>\n");
    ASSERT_FALSE(fonts.isEmpty());
    SCOPED_TRACE(kSubpixelDesktop);
    runInDesktopSession(kSubpixelDesktop, {{QStringLiteral("FONTCONFIG_FILE"), fonts}});
}

// The helper keeps colours that read and moves the others only as far as they need, keeping their hue.
TEST(ContrastHelper, MovesAColourJustFarEnoughToRead) {
    const struct {
        QColor color;
        QColor background;
    } cases[] = {
        {Contrast::orange(), Qt::white},
        {Contrast::orange(), QColor(0x2a, 0x2a, 0x2a)},
        {QColor(0, 0, 0, 128), QColor(0xef, 0xef, 0xef)},
        {QColor(255, 255, 255, 128), QColor(0x35, 0x35, 0x35)},
        {QColor(0x1f, 0x7a, 0xec), Qt::white},
        {QColor(Qt::black), Qt::white},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color.name(QColor::HexArgb).toStdString() + " on " + c.background.name().toStdString());
        const QColor shown = Contrast::over(c.color, c.background);
        const QColor readable = Contrast::readableOn(c.color, c.background);
        EXPECT_GE(Contrast::ratio(readable, c.background), Contrast::kMinimumTextContrast);
        if (Contrast::ratio(shown, c.background) >= Contrast::kMinimumTextContrast) {
            EXPECT_EQ(readable, shown);
            continue;
        }
        // Barely past the line, and the same hue where the colour has one.
        EXPECT_LT(Contrast::ratio(readable, c.background), Contrast::kMinimumTextContrast + 0.25);
        if (shown.hsvHue() >= 0) {
            EXPECT_NEAR(readable.hsvHue(), shown.hsvHue(), 6);
        }
    }
}

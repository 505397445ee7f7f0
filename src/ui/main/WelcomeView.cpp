/*
 * Builds one scrolling onboarding page, entirely in the constructor: a content widget receives a
 * column with a header, numbered setup steps, feature rows and a button, and is then handed to the
 * scroll area. The helpers return finished widgets parented to the widget passed in, and the
 * caller places each one in a layout. Colours and pixmaps are worked out from the palette and
 * pixel ratio found at construction and are not recomputed here. The page adds no organization
 * itself: a click on the button leaves as the addOrganizationRequested signal.
 */
#include "ui/main/WelcomeView.h"

#include "ui/Contrast.h"
#include "ui/FocusRing.h"
#include "ui/Symbols.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Display text only, put into the first step's description. It is read as Latin-1 there, so keep
// it ASCII.
const char* const kBusinessPortalHost = "business.apple.com";
const char* const kSchoolPortalHost = "school.apple.com";

// The scale multiplies the point size the new label starts with, so 10 pt at 2.0 becomes 20 pt.
// This relies on a font sized in points, since pointSizeF() is -1 for one sized in pixels.
QLabel* textLabel(const QString& text, qreal pointScale, bool bold, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * pointScale);
    font.setBold(bold);
    label->setFont(font);
    if (secondary) {
        QPalette pal = label->palette();
        // WindowText is the role a QLabel draws with, so the muted colour has to be stored there.
        // Taking it from the label's own palette keeps it in step with a light or dark theme.
        pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
        label->setPalette(pal);
    }
    // Otherwise QLabel guesses the format, and a string that looks like HTML would be rendered as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The step number is only printed in the title; it does not decide where the row stands.
QWidget* onboardingStep(int step, const QString& title, const QString& description, const QString& symbol,
                        QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* badge = new QLabel(row);
    badge->setFixedSize(44, 44);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(Symbols::pixmap(symbol, 20, Symbols::accentColor(), row->devicePixelRatioF()));
    // The radius is half of the fixed 44-pixel side, which makes the badge a circle, so change
    // both together. An alpha of 38 out of 255 tints it at about 15 %.
    badge->setStyleSheet(QStringLiteral("background-color: rgba(31, 122, 236, 38); border-radius: 22px;"));
    // Keeps the badge level with the title when the description wraps onto several lines.
    layout->addWidget(badge, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // Step 2 with "Generate API Credentials" reads "Step 2: Generate API Credentials". The title
    // goes in last, so a percent sequence inside it is not taken for a placeholder.
    texts->addWidget(textLabel(QStringLiteral("Step %1: %2").arg(step).arg(title), 1.1, true, false, row));
    QLabel* body = textLabel(description, 1.0, false, true, row);
    body->setWordWrap(true);
    texts->addWidget(body);
    layout->addLayout(texts, 1);
    return row;
}

QWidget* featureRow(const QString& symbol, const QString& title, const QString& detail, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    // One width for every symbol, so the titles of successive rows start at the same x position.
    icon->setFixedWidth(20);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(Symbols::pixmap(symbol, 18, Symbols::accentColor(), row->devicePixelRatioF()));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* titleLabel = textLabel(title, 1.0, false, false, row);
    // Starts from the font textLabel() already scaled, so only the weight changes, to one between
    // normal and bold.
    QFont f = titleLabel->font();
    f.setWeight(QFont::Medium);
    titleLabel->setFont(f);
    texts->addWidget(titleLabel);
    QLabel* detailLabel = textLabel(detail, 0.9, false, true, row);
    detailLabel->setWordWrap(true);
    texts->addWidget(detailLabel);
    layout->addLayout(texts, 1);
    return row;
}

} // namespace

WelcomeView::WelcomeView(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("welcomeView"));
    setAccessibleName(QStringLiteral("Welcome to Pelloran"));
    // Lets the content follow the viewport's width, which makes the wrapping labels break again on
    // a resize. With the horizontal bar off below, text that did not wrap could not be scrolled
    // into view.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A stop on the Tab chain so the keys scroll it; the ring shows that they do.
    addFocusRing(this, FocusRingShows::WithKeyboardFocus);

    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(32);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* icon = new QLabel(content);
    icon->setPixmap(Symbols::appIcon(64, devicePixelRatioF()));
    icon->setFixedSize(64, 64);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(textLabel(QStringLiteral("Welcome to Pelloran"), 2.0, true, false, content));
    QLabel* subtitle = textLabel(QStringLiteral("Manage device enrollment across multiple Apple Business Manager "
                                                "and Apple School Manager organizations"),
                                 1.25, false, true, content);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    layout->addWidget(divider(content));

    auto* steps = new QVBoxLayout;
    steps->setSpacing(24);
    // Rows appear in the order of these calls, while the number shown is the first argument:
    // inserting or moving a step means renumbering the others by hand.
    steps->addWidget(onboardingStep(
        1, QStringLiteral("Open Your Apple Portal"),
        QStringLiteral("Sign in to %1 (ABM) or %2 (ASM). Navigate to Settings at the bottom of the sidebar.")
            .arg(QLatin1String(kBusinessPortalHost), QLatin1String(kSchoolPortalHost)),
        QStringLiteral("globe"), content));
    steps->addWidget(onboardingStep(2, QStringLiteral("Generate API Credentials"),
                                    QStringLiteral("Go to Settings > Integrations > API Keys. Click the \"+\" button "
                                                   "to create a new key. Note your Client ID, Team ID, and Key ID."),
                                    QStringLiteral("key.fill"), content));
    steps->addWidget(onboardingStep(3, QStringLiteral("Download Your Private Key"),
                                    QStringLiteral("Download the .p8 private key file when prompted. This file can "
                                                   "only be downloaded once. Open it in a text editor and copy the "
                                                   "contents."),
                                    QStringLiteral("arrow.down.doc.fill"), content));
    steps->addWidget(onboardingStep(4, QStringLiteral("Add Your Organization"),
                                    QStringLiteral("Click the button below to add your first organization. Paste in "
                                                   "the credentials you gathered and use Test Connection to verify "
                                                   "before saving."),
                                    QStringLiteral("plus.circle.fill"), content));
    layout->addLayout(steps);

    layout->addWidget(divider(content));

    auto* features = new QVBoxLayout;
    features->setSpacing(12);
    features->addWidget(textLabel(QStringLiteral("What You Can Do"), 1.1, true, false, content));
    // Shown in table order. Symbol names are read as Latin-1, titles and details as UTF-8, so only
    // the latter two may hold characters beyond ASCII.
    const struct {
        const char* icon;
        const char* title;
        const char* detail;
    } rows[] = {
        {"desktopcomputer", "Device Inventory", "View, filter, and search devices across all your organizations"},
        {"arrow.triangle.swap", "DMS Server Assignment",
         "Assign and unassign devices to DMS servers individually or in bulk"},
        {"magnifyingglass", "Cross-Portal Search", "Find a device across all your ABM/ASM tenants in one search"},
        {"tablecells", "Export & Diagnostics", "Export device data to CSV and review sync metrics and audit logs"},
        {"clock.arrow.circlepath", "Auto-Refresh", "Keep your device data current with scheduled background syncs"},
    };
    for (const auto& r : rows)
        features->addWidget(
            featureRow(QLatin1String(r.icon), QString::fromUtf8(r.title), QString::fromUtf8(r.detail), content));
    layout->addLayout(features);

    auto* buttonRow = new QHBoxLayout;
    // Adds to the column's spacing: 32 + 8 leaves 40 pixels above the button.
    buttonRow->setContentsMargins(0, 8, 0, 0);
    // Equal stretches on both sides centre the button at its natural width.
    buttonRow->addStretch(1);
    // The symbol takes the same colour as the label, because both stand on the accent fill.
    m_addButton = new QPushButton(Symbols::icon(QStringLiteral("plus.circle.fill"), Contrast::fillText(palette())),
                                  QStringLiteral("Add Your First Organization"), content);
    m_addButton->setDefault(true);
    m_addButton->setIconSize(QSize(18, 18));
    m_addButton->setMinimumHeight(36);
    const QColor fill = Contrast::accentFill(palette());
    const QColor fillText = Contrast::fillText(palette());
    // A styled background replaces the native drawing, so hover and pressed need their own
    // colours. darker(112) divides the colour's brightness by 1.12, taking a value of 224 to 200.
    m_addButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: 6px; "
                       "padding: 6px 18px; font-weight: 600; } QPushButton:hover { background-color: %3; } "
                       "QPushButton:pressed { background-color: %4; }")
            .arg(fill.name(), fillText.name(), Contrast::hoverFill(fill, fillText).name(), fill.darker(112).name()));
    // Signal to signal: the checked flag of clicked() is dropped, as the receiving signal has no
    // parameter.
    connect(m_addButton, &QPushButton::clicked, this, &WelcomeView::addOrganizationRequested);
    buttonRow->addWidget(m_addButton);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);
    // Takes the spare height of a tall window, which would otherwise be spread among the sections.
    layout->addStretch(1);

    // Comes last because QScrollArea needs the content's layout in place before this call. The
    // scroll area owns the content from here on.
    setWidget(content);
}

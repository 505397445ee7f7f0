#include "ui/main/OrganizationSheet.h"

#include "api/MSPService.h"
#include "store/OrganizationDirectory.h"
#include "ui/Alerts.h"
#include "ui/ButtonKeys.h"
#include "ui/Contrast.h"
#include "ui/FocusRing.h"
#include "ui/PlainText.h"
#include "ui/ScreenFit.h"
#include "ui/Symbols.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {
// Each field is named after its label: left unnamed, assistive tools would call every field of the
// credentials box by the box's title.
QLabel* fieldLabel(const QString& text, QWidget* field, int labelWidth) {
    auto* label = new QLabel(text, field->parentWidget());
    label->setMinimumWidth(labelWidth);
    label->setBuddy(field);
    field->setAccessibleName(text);
    return label;
}
} // namespace

OrganizationSheet::OrganizationSheet(const AppContext& context, const QString& title, QWidget* parent)
    : QDialog(parent), m_context(context) {
    m_directory = new OrganizationDirectory(m_context, this);

    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    ScreenFit::setFixedSize(this, {400, 560});

    auto* layout = new QVBoxLayout(ScreenFit::scrollingContent(this));
    layout->setSpacing(20);

    auto* titleLabel = new QLabel(title, this);
    QFont titleFont = titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    titleLabel->setFont(titleFont);
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);

    // Name and Type sit in a box framed like the credentials below, with labels of one width, so every
    // field of the sheet starts at the same edge.
    const QStringList labelTexts{QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Client ID"),
                                 QStringLiteral("Team ID"), QStringLiteral("Key ID")};
    int labelWidth = 0;
    for (const QString& text : labelTexts)
        labelWidth = std::max(labelWidth, fontMetrics().horizontalAdvance(text));
    layout->addWidget(buildIdentityBox(labelWidth));
    layout->addWidget(buildCredentialsBox(labelWidth));
    layout->addWidget(buildTestBox());

    layout->addStretch(1);

    layout->addLayout(buildButtons());

    for (QPushButton* button : {m_testButton, m_cancelButton, m_saveButton})
        pressOnReturn(button);
    connect(m_cancelButton, &QPushButton::clicked, this, &OrganizationSheet::reject);
    connect(m_testButton, &QPushButton::clicked, this, [this] { testConnection(); });
    connect(m_saveButton, &QPushButton::clicked, this, [this] {
        if (!m_saving && canSave())
            saveOrganization();
    });
    for (QLineEdit* field : {m_name, m_clientID, m_teamID, m_keyID})
        connect(field, &QLineEdit::textChanged, this, &OrganizationSheet::updateEnablement);
    connect(m_privateKey, &QPlainTextEdit::textChanged, this, &OrganizationSheet::updateEnablement);
}

QWidget* OrganizationSheet::buildIdentityBox(int labelWidth) {
    auto* identity = new QGroupBox(this);
    identity->setObjectName(QStringLiteral("identityBox"));
    auto* form = new QFormLayout(identity);
    m_name = new QLineEdit(identity);
    m_name->setObjectName(QStringLiteral("nameField"));
    form->addRow(fieldLabel(QStringLiteral("Name"), m_name, labelWidth), m_name);
    m_type = new QComboBox(identity);
    m_type->setObjectName(QStringLiteral("typePicker"));
    for (OrgType type : allOrgTypes())
        m_type->addItem(orgTypeRawValue(type), QVariant::fromValue(static_cast<int>(type)));
    form->addRow(fieldLabel(QStringLiteral("Type"), m_type, labelWidth), m_type);
    return identity;
}

QWidget* OrganizationSheet::buildCredentialsBox(int labelWidth) {
    auto* credentials = new QGroupBox(QStringLiteral("Credentials"), this);
    auto* credentialsForm = new QFormLayout(credentials);
    m_clientID = new QLineEdit(credentials);
    m_clientID->setObjectName(QStringLiteral("clientIDField"));
    m_teamID = new QLineEdit(credentials);
    m_teamID->setObjectName(QStringLiteral("teamIDField"));
    m_keyID = new QLineEdit(credentials);
    m_keyID->setObjectName(QStringLiteral("keyIDField"));
    credentialsForm->addRow(fieldLabel(QStringLiteral("Client ID"), m_clientID, labelWidth), m_clientID);
    credentialsForm->addRow(fieldLabel(QStringLiteral("Team ID"), m_teamID, labelWidth), m_teamID);
    credentialsForm->addRow(fieldLabel(QStringLiteral("Key ID"), m_keyID, labelWidth), m_keyID);
    m_privateKey = new QPlainTextEdit(credentials);
    m_privateKey->setObjectName(QStringLiteral("privateKeyEditor"));
    m_privateKey->setAccessibleName(QStringLiteral("Private Key"));
    m_privateKey->setFixedHeight(100);
    m_privateKey->setTabChangesFocus(true);
    m_privateKey->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_privateKey->setWordWrapMode(QTextOption::WrapAnywhere);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(m_privateKey->font().pointSizeF() * 0.9);
    m_privateKey->setFont(mono);
    m_privateKey->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 128); border-radius: 5px; }"));
    // The style sheet's outline leaves the style no frame to ring.
    addFocusRing(m_privateKey, FocusRingShows::WithAnyFocus, 5);
    credentialsForm->addRow(m_privateKey);
    return credentials;
}

// "Test Connection", its busy bar while a test runs, and the outcome's icon and text once it is over.
QWidget* OrganizationSheet::buildTestBox() {
    auto* testBox = new QGroupBox(this);
    auto* testRow = new QHBoxLayout(testBox);
    testRow->setSpacing(12);
    m_testButton =
        new QPushButton(Symbols::icon(QStringLiteral("network")), QStringLiteral("Test Connection"), testBox);
    m_testButton->setAutoDefault(false);
    m_testButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    testRow->addWidget(m_testButton);
    m_progress = new QProgressBar(testBox);
    m_progress->setRange(0, 0);
    m_progress->setFixedSize(48, 10);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(QStringLiteral("Testing Connection"));
    m_progress->hide();
    testRow->addWidget(m_progress);
    m_resultIcon = new QLabel(testBox);
    m_resultIcon->setFixedSize(16, 16);
    // The outcome takes its room from the start: appearing, it moves nothing and its place is known.
    QSizePolicy keepRoom = m_resultIcon->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_resultIcon->setSizePolicy(keepRoom);
    m_resultIcon->hide();
    testRow->addWidget(m_resultIcon);
    m_resultText = new QLabel(testBox);
    m_resultText->setObjectName(QStringLiteral("testResultText"));
    m_resultText->setWordWrap(true);
    m_resultText->setTextFormat(Qt::PlainText);
    QFont caption = m_resultText->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_resultText->setFont(caption);
    m_resultText->setFixedHeight(QFontMetrics(caption).lineSpacing() * 2 + 2);
    keepRoom = m_resultText->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_resultText->setSizePolicy(keepRoom);
    m_resultText->hide();
    testRow->addWidget(m_resultText, 1);
    testRow->addStretch(0);
    return testBox;
}

QLayout* OrganizationSheet::buildButtons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch(1);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setAutoDefault(false);
    m_cancelButton->setMinimumWidth(80);
    buttons->addWidget(m_cancelButton);
    m_saveButton = new QPushButton(QStringLiteral("Save"), this);
    m_saveButton->setAutoDefault(false);
    m_saveButton->setMinimumWidth(80);
    const QColor saveFill = Contrast::accentFill(palette());
    m_saveButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                       "padding: 4px 14px; } QPushButton:hover { background-color: %4; } "
                       "QPushButton:pressed { background-color: %3; } "
                       "QPushButton:disabled { background-color: #b8c9e0; border-color: #b8c9e0; color: #f2f5f9; }")
            .arg(saveFill.name(), Contrast::fillText(palette()).name(), saveFill.darker(112).name(),
                 Contrast::hoverFill(saveFill, Contrast::fillText(palette())).name()));
    buttons->addWidget(m_saveButton);
    buttons->addStretch(1);
    return buttons;
}

OrganizationSheet::~OrganizationSheet() = default;

QString OrganizationSheet::trimSpacesAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString OrganizationSheet::name() const {
    return m_name->text();
}
OrgType OrganizationSheet::selectedType() const {
    return static_cast<OrgType>(m_type->currentData().toInt());
}
QString OrganizationSheet::clientID() const {
    return m_clientID->text();
}
QString OrganizationSheet::teamID() const {
    return m_teamID->text();
}
QString OrganizationSheet::keyID() const {
    return m_keyID->text();
}
QString OrganizationSheet::privateKey() const {
    return m_privateKey->toPlainText();
}

OrganizationDraft OrganizationSheet::draft() const {
    OrganizationDraft draft;
    draft.name = name();
    draft.type = selectedType();
    draft.clientID = clientID();
    draft.teamID = teamID();
    draft.keyID = keyID();
    draft.privateKey = privateKey();
    return draft;
}

void OrganizationSheet::updateEnablement() {
    // While a test runs, "Test Connection" stays enabled and does nothing (testConnection() returns at once):
    // disabling it would pass its keyboard focus on to "Cancel", where the next Space or Return, meant for
    // the test, would close the sheet and lose the form. The busy bar beside it says that the test runs.
    m_testButton->setEnabled(m_testing || canTestConnection());
    m_saveButton->setEnabled(!m_saving && canSave());
    m_cancelButton->setEnabled(!m_saving);
}

void OrganizationSheet::setSaving(bool saving) {
    m_saving = saving;
    updateEnablement();
}

void OrganizationSheet::reject() {
    // A save in flight must finish: leaving now could strand a key in the keyring without its record.
    if (m_saving)
        return;
    QDialog::reject();
}

void OrganizationSheet::showSaveError(const QString& message) {
    showAlert(this, QStringLiteral("Couldn't Save Organization"), message);
}

void OrganizationSheet::showTestResult() {
    m_progress->setVisible(m_testing);
    const bool hasResult = m_testResult && m_testSuccess;
    m_resultIcon->setVisible(hasResult);
    m_resultText->setVisible(hasResult);
    if (hasResult) {
        const bool ok = *m_testSuccess;
        m_resultIcon->setPixmap(Symbols::pixmap(
            ok ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"), 16,
            ok ? Contrast::successText(palette()) : Contrast::failureText(palette()), devicePixelRatioF()));
        m_resultText->setText(*m_testResult);
        setPlainToolTip(m_resultText, *m_testResult);
        // Secondary text on the box's own shade, a little off the sheet's, as the box paints it where the
        // text stands now that it is shown. The caption's small font paints its thin strokes lighter than
        // the pen: the pen is chosen for the text as drawn.
        QColor secondary = Contrast::secondaryText(palette());
        for (const QColor& face : Contrast::paintedBehind(m_resultText))
            secondary = Contrast::readableAsDrawn(*m_resultText, secondary, face);
        QPalette textPalette = m_resultText->palette();
        textPalette.setColor(QPalette::WindowText, secondary);
        m_resultText->setPalette(textPalette);
        // Where the screen leaves the sheet too little room for all of it, the outcome would be below the
        // visible part with nothing to say it came: its box, the outcome with it, is brought into view.
        ScreenFit::scrollIntoView(m_resultText->parentWidget());
    }
}

QCoro::Task<> OrganizationSheet::testConnection() {
    if (m_testing || !canTestConnection())
        co_return;
    QPointer<OrganizationSheet> self(this);
    m_testing = true;
    m_testResult.reset();
    m_testSuccess.reset();
    updateEnablement();
    showTestResult();

    const std::optional<QString> key = co_await resolvedPrivateKey();
    if (!self)
        co_return;
    // Only the edit sheet can come up without a key. A blank typed key is still tried, so the user sees
    // what the client makes of it rather than a message about a stored key the add sheet has never had.
    if (!key) {
        m_testResult = m_keyUnavailableReason.value_or(QStringLiteral("No private key available"));
        m_testSuccess = false;
    } else {
        OrganizationCredentials credentials;
        credentials.organizationID = testOrganizationID();
        credentials.clientId = clientID().trimmed();
        credentials.teamId = teamID().trimmed();
        credentials.keyId = keyID().trimmed();
        credentials.privateKeyPEM = *key;
        credentials.type = selectedType();
        // The client lives on this frame, so it outlives its own request even if the sheet closes.
        auto service =
            std::make_shared<MSPService>(credentials, m_context.endpoints, m_context.sleeper, m_context.clock);
        std::optional<QString> failure;
        try {
            co_await service->fetchMDMServers();
        } catch (...) {
            failure = apiErrorText(std::current_exception());
        }
        if (!self)
            co_return;
        m_testSuccess = !failure.has_value();
        m_testResult = failure ? QStringLiteral("Failed: ") + *failure : QStringLiteral("Connection successful");
    }
    m_testing = false;
    updateEnablement();
    showTestResult();
}

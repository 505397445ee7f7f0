/*
 * Builds the passphrase dialog once and lets its owner open it again and again. Each edit of
 * either field runs updateEnablement, which asks DiagnosticsModel whether the pair may be exported
 * and enables Export accordingly. A click on Export asks again, copies the inputs, closes the
 * dialog through done(), which empties the fields, and then emits exportRequested with the copies.
 */
#include "ui/diagnostics/EncryptedBundleDialog.h"

#include "diagnostics/DiagnosticsModel.h"
#include "ui/ButtonKeys.h"
#include "ui/PlainText.h"
#include "ui/diagnostics/DiagnosticsStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace DiagnosticsStyle;

EncryptedBundleDialog::EncryptedBundleDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("encryptedBundleDialog"));
    setWindowTitle(QStringLiteral("Export Encrypted Diagnostics Bundle"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    auto* title = plainLabel(QStringLiteral("Export Encrypted Diagnostics Bundle"), this);
    title->setFont(headlineFont(font()));
    layout->addWidget(title);
    auto* hint = plainLabel(
        QStringLiteral("Use a strong passphrase. Support will need this passphrase to decrypt the file."), this);
    hint->setWordWrap(true);
    makeSecondary(hint, captionFont(font()));
    layout->addWidget(hint);
    m_passphrase = new QLineEdit(this);
    m_passphrase->setObjectName(QStringLiteral("passphraseField"));
    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setPlaceholderText(QStringLiteral("Passphrase (min 10 chars)"));
    m_passphrase->setAccessibleName(QStringLiteral("Passphrase"));
    layout->addWidget(m_passphrase);
    m_confirmation = new QLineEdit(this);
    m_confirmation->setObjectName(QStringLiteral("confirmationField"));
    m_confirmation->setEchoMode(QLineEdit::Password);
    m_confirmation->setPlaceholderText(QStringLiteral("Confirm passphrase"));
    m_confirmation->setAccessibleName(QStringLiteral("Confirm passphrase"));
    layout->addWidget(m_confirmation);
    // clearFields does not touch this box, so its state lasts from one opening to the next. The
    // checked start value holds until the owner sets another.
    m_checksum = new QCheckBox(QStringLiteral("Include checksum companion file (.sha256)"), this);
    m_checksum->setChecked(true);
    layout->addWidget(m_checksum);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // A push button in a dialog is auto-default unless told otherwise and would take over the
    // default role from Export on gaining focus.
    m_cancel->setAutoDefault(false);
    m_export = new QPushButton(QStringLiteral("Export"), this);
    m_export->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_export);
    layout->addLayout(buttons);
    // Return in the fields exports, through the default button; on the focused Cancel it cancels.
    pressButtonsOnReturn(this);

    connect(m_passphrase, &QLineEdit::textChanged, this, &EncryptedBundleDialog::updateEnablement);
    connect(m_confirmation, &QLineEdit::textChanged, this, &EncryptedBundleDialog::updateEnablement);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_export, &QPushButton::clicked, this, [this] {
        if (!DiagnosticsModel::canExportEncryptedBundle(m_passphrase->text(), m_confirmation->text()))
            return;
        // Both values are read before accept(), because accept() reaches done(), which empties the
        // fields; read afterwards, the passphrase would be gone.
        const QString passphrase = m_passphrase->text();
        const bool includeChecksum = m_checksum->isChecked();
        // The fields are emptied and the dialog closed before anything else can fail.
        accept();
        emit exportRequested(passphrase, includeChecksum);
    });
    // No textChanged has fired yet, so the button's first state is set here. It must come after
    // m_export and both fields exist.
    updateEnablement();
}

// Clearing a field that held text emits textChanged, so updateEnablement runs again and Export
// follows the emptied fields.
void EncryptedBundleDialog::clearFields() {
    m_passphrase->clear();
    m_confirmation->clear();
}

// accept() and reject() both end here, so Export, Cancel and Escape empty the fields alike, before
// the base class hides the dialog and reports the result.
void EncryptedBundleDialog::done(int result) {
    clearFields();
    QDialog::done(result);
}

void EncryptedBundleDialog::updateEnablement() {
    m_export->setEnabled(DiagnosticsModel::canExportEncryptedBundle(m_passphrase->text(), m_confirmation->text()));
}

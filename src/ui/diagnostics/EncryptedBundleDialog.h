#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

// The passphrase dialog of the encrypted export. Its fields are emptied whenever it closes.
class EncryptedBundleDialog : public QDialog {
    Q_OBJECT
public:
    explicit EncryptedBundleDialog(QWidget* parent);
    QLineEdit* passphraseField() const { return m_passphrase; }
    QLineEdit* confirmationField() const { return m_confirmation; }
    QCheckBox* checksumSwitch() const { return m_checksum; }
    QPushButton* exportButton() const { return m_export; }
    QPushButton* cancelButton() const { return m_cancel; }
    void clearFields();
    void done(int result) override;

signals:
    // "Export" was pressed: the fields are already empty and the dialog closed.
    void exportRequested(QString passphrase, bool includeChecksum);

private:
    void updateEnablement();
    QLineEdit* m_passphrase = nullptr;
    QLineEdit* m_confirmation = nullptr;
    QCheckBox* m_checksum = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_cancel = nullptr;
};

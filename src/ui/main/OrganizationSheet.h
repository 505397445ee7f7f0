#pragma once

#include "common/AppContext.h"
#include "store/OrganizationDirectory.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <optional>

class OrganizationDirectory;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// What the add and edit sheets share: the form (name, type, the three identifiers, the private-key
// editor), the connection-test row and the Cancel/Save buttons. Window-modal; opened with open().
class OrganizationSheet : public QDialog {
    Q_OBJECT
public:
    ~OrganizationSheet() override;

    QLineEdit* nameField() const { return m_name; }
    QComboBox* typePicker() const { return m_type; }
    QLineEdit* clientIDField() const { return m_clientID; }
    QLineEdit* teamIDField() const { return m_teamID; }
    QLineEdit* keyIDField() const { return m_keyID; }
    QPlainTextEdit* privateKeyEditor() const { return m_privateKey; }
    QPushButton* testButton() const { return m_testButton; }
    QPushButton* saveButton() const { return m_saveButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

    bool isTestingConnection() const { return m_testing; }
    // The last test's outcome text and success; absent until a test finished.
    std::optional<QString> testConnectionResult() const { return m_testResult; }
    std::optional<bool> testConnectionSuccess() const { return m_testSuccess; }
    bool isSaving() const { return m_saving; }

    // Trims spaces and tabs only: what the enablement of Test Connection looks at.
    static QString trimSpacesAndTabs(const QString& text);

    void reject() override;

signals:
    // After the organization was stored (and its key put in the keyring).
    void organizationSaved(QUuid id);

protected:
    OrganizationSheet(const AppContext& context, const QString& title, QWidget* parent);

    QString name() const;
    OrgType selectedType() const;
    QString clientID() const;
    QString teamID() const;
    QString keyID() const;
    QString privateKey() const;
    // The form as it stands.
    OrganizationDraft draft() const;

    // Whether Test Connection may be pressed now (before the "a test is running" rule).
    virtual bool canTestConnection() const = 0;
    virtual bool canSave() const = 0;
    // The key the connection test uses; absent when none is available.
    virtual QCoro::Task<std::optional<QString>> resolvedPrivateKey() = 0;
    // The organization id the test's credentials carry.
    virtual QUuid testOrganizationID() const = 0;
    virtual QCoro::Task<> saveOrganization() = 0;

    void updateEnablement();
    void setSaving(bool saving);
    void showSaveError(const QString& message);
    // Adds and edits the organization, and reads its stored key, for this sheet.
    OrganizationDirectory* directory() const { return m_directory; }

    AppContext m_context;
    // Why resolvedPrivateKey() found no key when the keyring could not be read (locked); shown by the test.
    std::optional<QString> m_keyUnavailableReason;

private:
    QWidget* buildIdentityBox(int labelWidth);
    QWidget* buildCredentialsBox(int labelWidth);
    QWidget* buildTestBox();
    QLayout* buildButtons();
    QCoro::Task<> testConnection();
    void showTestResult();

    QLineEdit* m_name = nullptr;
    QComboBox* m_type = nullptr;
    QLineEdit* m_clientID = nullptr;
    QLineEdit* m_teamID = nullptr;
    QLineEdit* m_keyID = nullptr;
    QPlainTextEdit* m_privateKey = nullptr;
    QPushButton* m_testButton = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_resultIcon = nullptr;
    QLabel* m_resultText = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    OrganizationDirectory* m_directory = nullptr;
    bool m_testing = false;
    bool m_saving = false;
    std::optional<QString> m_testResult;
    std::optional<bool> m_testSuccess;
};

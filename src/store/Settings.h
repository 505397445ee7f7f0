#pragma once

#include <QObject>
#include <QSettings>
#include <QVariant>

#include <memory>
#include <optional>

// The one place user preferences are read and written. Every window shares one instance, so a
// change made in one window reaches the others through `changed`.
class Settings : public QObject {
    Q_OBJECT
public:
    // The user's own settings file, scoped by the application id.
    explicit Settings(QObject* parent = nullptr);
    // A settings file at a given path (tests, tools).
    explicit Settings(const QString& filePath, QObject* parent = nullptr);
    ~Settings() override;

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // An integer setting. The file keeps values as text, so a text of decimal digits is an integer;
    // anything else (missing, "abc", "1.5") is absent.
    std::optional<qint64> intValue(const QString& key) const;
    // A Boolean setting; absent when missing or not "true"/"false".
    std::optional<bool> boolValue(const QString& key) const;
    QString stringValue(const QString& key, const QString& fallback = {}) const;

    void sync();

signals:
    void changed(const QString& key);

private:
    std::unique_ptr<QSettings> m_settings;
};

/*
 * Wraps one QSettings object in INI format and emits a signal after a write or a removal. Writes
 * equal to the stored value and removals of missing keys are dropped before they reach QSettings.
 * The typed getters turn a missing or unusable value into an empty optional, so a caller can tell
 * it from a real 0 or false.
 */
#include "store/Settings.h"

#include "common/AppId.h"

Settings::Settings(QObject* parent)
    : QObject(parent),
      m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, kAppId, kAppName)) {}

Settings::Settings(const QString& filePath, QObject* parent)
    : QObject(parent), m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

Settings::~Settings() = default;

bool Settings::contains(const QString& key) const {
    return m_settings->contains(key);
}

QVariant Settings::value(const QString& key) const {
    return m_settings->value(key);
}

void Settings::setValue(const QString& key, const QVariant& value) {
    // The contains test matters for an invalid QVariant, which equals what a missing key reads as.
    // The early return also stops a slot that sets the same value again from looping.
    if (m_settings->contains(key) && m_settings->value(key) == value)
        return;
    m_settings->setValue(key, value);
    emit changed(key);
}

void Settings::remove(const QString& key) {
    if (!m_settings->contains(key))
        return;
    m_settings->remove(key);
    emit changed(key);
}

std::optional<qint64> Settings::intValue(const QString& key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::QString: {
        // Thus " 42 " gives 42, while "0x10" and a number outside the qint64 range are absent.
        const QString text = v.toString().trimmed();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        if (ok)
            return n;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<bool> Settings::boolValue(const QString& key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // " TRUE " is true; 1, "yes" and "on" are absent.
    const QString text = v.toString().trimmed().toLower();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return std::nullopt;
}

QString Settings::stringValue(const QString& key, const QString& fallback) const {
    const QVariant v = m_settings->value(key);
    return v.isValid() ? v.toString() : fallback;
}

void Settings::sync() {
    m_settings->sync();
}

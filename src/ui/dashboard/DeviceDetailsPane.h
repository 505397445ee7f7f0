#pragma once

#include "api/MSPDevice.h"

#include <QScrollArea>

class QLabel;
class QGridLayout;
class ElidedLabel;

// The details of one device beside the table: stored fields and the four texts read live.
class DeviceDetailsPane : public QScrollArea {
    Q_OBJECT
public:
    explicit DeviceDetailsPane(QWidget* parent = nullptr);

    void showDevice(const MSPDevice& device, const QString& appleCareStatus, const QString& activationLockStatus,
                    const QString& assignmentDate, const QString& assignedDMS);

    // The text a row shows for a value ("-" for none or empty; the status row: "Unknown" for none).
    static QString rowText(const std::optional<QString>& value, bool isStatus);
    // The value label of a row, by its label text (tests).
    QLabel* valueLabel(const QString& label) const;
    QLabel* modelLabel() const;
    QLabel* serialLabel() const;
    QLabel* iconLabel() const { return m_icon; }

    // The width it opens with; long texts wrap or elide rather than asking for more.
    QSize sizeHint() const override;

private:
    ElidedLabel* addRow(QGridLayout* grid, const QString& label);

    QLabel* m_icon;
    ElidedLabel* m_model;
    ElidedLabel* m_serial;
    QHash<QString, ElidedLabel*> m_values;
};

// Renders a bundled device symbol `size` logical pixels square at a device pixel ratio.
QPixmap deviceSymbolPixmap(const QString& symbolName, int size, qreal devicePixelRatio = 1.0);

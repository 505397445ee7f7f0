#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// A warning alert with one "OK" button. Opened without a nested event loop; `onDone` runs after OK.
QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message,
                       std::function<void()> onDone = {});

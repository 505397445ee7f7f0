#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Gives an alert room for a message of a sentence or two, instead of a narrow column of words.
void widenAlert(QMessageBox* box);

// A warning alert with one "OK" button. Opened without a nested event loop; `onDone` runs after OK.
QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message,
                       std::function<void()> onDone = {});

#pragma once

#include <QMessageBox>
#include <QPixmap>
#include <QString>

#include <functional>

class QWidget;

// Gives an alert room for a message of a sentence or two, instead of a narrow column of words.
void widenAlert(QMessageBox* box);

// A warning alert with one "OK" button. Opened without a nested event loop; `onDone` runs after OK.
QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message,
                       std::function<void()> onDone = {});

// An information alert with one "OK" button: `heading` over `message`, under the window title `title`,
// with `icon` in place of the information sign when it has one. Opened as showAlert is.
QMessageBox* showInformation(QWidget* parent, const QString& title, const QString& heading, const QString& message,
                             const QPixmap& icon = QPixmap());

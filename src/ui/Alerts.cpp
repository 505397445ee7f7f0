/*
 * Builds message boxes with a single button and opens them without waiting for an answer. Both
 * public functions go through openAlert and return while the box is still showing. The box deletes
 * itself on closing, so a caller must not use the returned pointer after that.
 */
#include "ui/Alerts.h"

#include "ui/PlainText.h"

#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>

// An empty spacer 380 pixels wide, in a new last row across all columns, forces the grid to that
// width. A box without a grid layout is left as it is.
void widenAlert(QMessageBox* box) {
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

namespace {
QMessageBox* openAlert(QWidget* parent, QMessageBox::Icon kind, const QString& title, const QString& heading,
                       const QString& message, const QPixmap& icon, std::function<void()> onDone) {
    auto* box = new QMessageBox(kind, title, heading, QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    if (!icon.isNull())
        box->setIconPixmap(icon);
    makePlainText(box);
    widenAlert(box);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without a parent there is no window to block, so the whole application is blocked.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (onDone)
        QObject::connect(box, &QMessageBox::finished, box, [onDone = std::move(onDone)](int) { onDone(); });
    box->open();
    return box;
}
} // namespace

QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message, std::function<void()> onDone) {
    return openAlert(parent, QMessageBox::Warning, title, title, message, QPixmap(), std::move(onDone));
}

QMessageBox* showInformation(QWidget* parent, const QString& title, const QString& heading, const QString& message,
                             const QPixmap& icon) {
    return openAlert(parent, QMessageBox::Information, title, heading, message, icon, {});
}

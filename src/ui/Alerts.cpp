#include "ui/Alerts.h"

#include "ui/PlainText.h"

#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>

void widenAlert(QMessageBox* box) {
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message, std::function<void()> onDone) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    makePlainText(box);
    widenAlert(box);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [onDone = std::move(onDone)](int) {
        if (onDone)
            onDone();
    });
    box->open();
    return box;
}

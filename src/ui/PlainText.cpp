#include "ui/PlainText.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QWidget>

void makePlainText(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    makePlainText(label);
    label->setText(text);
    return label;
}

void makePlainText(QMessageBox* box) {
    box->setTextFormat(Qt::PlainText);
    // The informative label is created lazily and takes no format from the box: set it on every label the
    // box holds, now and whenever its text is set again (the box reuses the label).
    for (auto* label : box->findChildren<QLabel*>())
        makePlainText(label);
}

QString plainToolTip(const QString& text) {
    if (text.isEmpty())
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setPlainToolTip(QWidget* widget, const QString& text) {
    widget->setToolTip(plainToolTip(text));
    // Assistive tools read a tooltip as it is written; the description gives them the words, not the markup.
    // Where the name already says those words the description says nothing more; it stays a blank rather
    // than empty, as an empty one is filled from the tooltip, markup and all.
    const QString description = !text.isEmpty() && text == widget->accessibleName() ? QStringLiteral(" ") : text;
    if (widget->accessibleDescription() != description)
        widget->setAccessibleDescription(description);
}

QString escapeMnemonic(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

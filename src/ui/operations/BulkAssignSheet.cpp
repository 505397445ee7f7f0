#include "ui/operations/BulkAssignSheet.h"

#include "operations/BulkAssignment.h"
#include "ui/ButtonKeys.h"
#include "ui/Contrast.h"
#include "ui/FocusRing.h"
#include "ui/PlainText.h"
#include "ui/ScreenFit.h"
#include "ui/SuggestedFolder.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {
QFont captionFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(f.pointSizeF() * 0.85);
    return f;
}

// A text document spends a few microseconds on every paragraph it holds, so 800,000 pasted serials, one
// paragraph each, would hold the window for seconds. Lines are grouped into paragraphs of this many,
// joined inside a paragraph by line separators, which show, move the cursor and copy as line breaks.
constexpr int kLinesPerParagraph = 64;

QString groupedLines(QStringView text) {
    QString grouped;
    grouped.reserve(text.size());
    int line = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r') {
            grouped.append(c);
            continue;
        }
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i; // one break, as the document reads CR LF
        grouped.append(++line % kLinesPerParagraph == 0 ? QChar(u'\n') : QChar(QChar::LineSeparator));
    }
    return grouped;
}

// The serial editor: pasted and dropped text goes in as plain text in grouped paragraphs.
class SerialEditor : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    // Replaces the whole text (an import), as one change.
    void replaceText(QStringView text) {
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        cursor.insertText(groupedLines(text));
        document()->clearUndoRedoStacks();
        setTextCursor(QTextCursor(document()));
    }

protected:
    void insertFromMimeData(const QMimeData* source) override {
        if (!source->hasText()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        textCursor().insertText(groupedLines(source->text()));
        ensureCursorVisible();
    }
};
} // namespace

BulkAssignSheet::BulkAssignSheet(BulkAssignmentModel* model, QWidget* parent) : QDialog(parent), m_model(model) {
    model->setParent(this);
    setObjectName(QStringLiteral("bulkAssignSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Bulk Device Operations"));
    ScreenFit::setFixedSize(this, {500, 600});

    auto* layout = new QVBoxLayout(ScreenFit::scrollingContent(this));
    layout->setSpacing(20);
    layout->setContentsMargins(16, 16, 16, 16);

    auto* title = new QLabel(QStringLiteral("Bulk Device Operations"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    layout->addWidget(buildActionPicker());
    // The server row and the unassign warning take turns in one place.
    buildServerRow();
    buildUnassignWarning();
    layout->addWidget(m_serverRow);
    layout->addWidget(m_warning);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    layout->addLayout(buildSerialInput());

    m_progress = new QProgressBar;
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(QStringLiteral("Bulk Operation Progress"));
    layout->addWidget(m_progress);

    m_status = plainLabel(QString());
    m_status->setObjectName(QStringLiteral("bulkStatus"));
    m_status->setWordWrap(true);
    m_status->setFont(captionFont(m_status->font()));
    layout->addWidget(m_status);
    layout->addStretch(1);

    layout->addLayout(buildButtons());

    for (QAbstractButton* button : m_action->buttons())
        pressOnReturn(button);
    for (QPushButton* button : {m_import, m_cancel, m_primary})
        pressOnReturn(button);

    connect(model, &BulkAssignmentModel::changed, this, &BulkAssignSheet::refresh);
    connect(model, &BulkAssignmentModel::dismissRequested, this, &BulkAssignSheet::closeRequested);
    refresh();
}

// Action: two segments.
QWidget* BulkAssignSheet::buildActionPicker() {
    auto* segments = new QWidget;
    segments->setObjectName(QStringLiteral("actionPicker"));
    segments->setAccessibleName(QStringLiteral("Action"));
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(16, 0, 16, 0);
    segmentRow->setSpacing(0);
    // The picker's label, beside its segments as "Target Server" stands beside its menu.
    auto* actionLabel = new QLabel(QStringLiteral("Action"));
    actionLabel->setObjectName(QStringLiteral("actionLabel"));
    segmentRow->addWidget(actionLabel);
    segmentRow->addSpacing(8);
    m_action = new QButtonGroup(this);
    m_action->setExclusive(true);
    for (BulkOperation op : {BulkOperation::Assign, BulkOperation::Unassign}) {
        auto* button = new QPushButton(bulkOperationLabel(op));
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_action->addButton(button, int(op));
        segmentRow->addWidget(button);
    }
    // The checked segment, however it became checked (a click, the keyboard, an assistive tool's toggle).
    connect(m_action, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            m_model->setOperation(BulkOperation(id));
    });
    return segments;
}

// Assign: the target server.
void BulkAssignSheet::buildServerRow() {
    m_serverRow = new QWidget;
    auto* serverLayout = new QHBoxLayout(m_serverRow);
    serverLayout->setContentsMargins(0, 0, 0, 0);
    auto* serverLabel = new QLabel(QStringLiteral("Target Server"));
    serverLayout->addWidget(serverLabel);
    m_servers = new QComboBox;
    serverLabel->setBuddy(m_servers); // assistive tools read a combo box's label from its buddy
    m_servers->setObjectName(QStringLiteral("targetServer"));
    m_servers->setAccessibleName(QStringLiteral("Target Server"));
    m_servers->addItem(QStringLiteral("Select a DMS..."), QString());
    for (const MDMServer& server : m_model->mdmServers())
        m_servers->addItem(server.name, server.id);
    serverLayout->addWidget(m_servers, 1);
    connect(m_servers, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_model->setSelectedServerID(m_servers->itemData(index).toString()); });
}

// Unassign: the warning box in the server row's place.
void BulkAssignSheet::buildUnassignWarning() {
    m_warning = new QFrame;
    m_warning->setObjectName(QStringLiteral("unassignWarning"));
    // The orange of warnings washed thinly over the sheet; the caption reads on the wash.
    QColor wash = Contrast::orange();
    wash.setAlpha(26);
    m_warning->setStyleSheet(
        QStringLiteral("#unassignWarning { background: rgba(%1, %2, %3, %4); border-radius: 8px; }")
            .arg(wash.red())
            .arg(wash.green())
            .arg(wash.blue())
            .arg(wash.alpha()));
    auto* warningRow = new QHBoxLayout(m_warning);
    warningRow->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
    icon->setContentsMargins(0, 2, 0, 0);
    warningRow->addWidget(icon, 0, Qt::AlignTop);
    auto* warningTexts = new QVBoxLayout;
    auto* warningTitle = new QLabel(QStringLiteral("Unassign Devices"));
    QFont bold = warningTitle->font();
    bold.setBold(true);
    warningTitle->setFont(bold);
    auto* warningText = new QLabel(QStringLiteral(
        "Devices will be removed from their Device Management Service. They remain in your organization but will "
        "have 'Unassigned' status."));
    warningText->setWordWrap(true);
    warningText->setFont(captionFont(warningText->font()));
    QPalette caption = warningText->palette();
    caption.setColor(QPalette::WindowText,
                     Contrast::secondaryText(caption, Contrast::over(wash, caption.color(QPalette::Window))));
    warningText->setPalette(caption);
    warningTexts->addWidget(warningTitle);
    warningTexts->addWidget(warningText);
    warningRow->addLayout(warningTexts, 1);
}

// The serials: the header with "Import CSV File", the editor and the live count under it.
QLayout* BulkAssignSheet::buildSerialInput() {
    auto* input = new QVBoxLayout;
    input->setSpacing(6);
    auto* inputHeader = new QHBoxLayout;
    inputHeader->addWidget(new QLabel(QStringLiteral("Device Serials")));
    inputHeader->addStretch(1);
    m_import = new QPushButton(QStringLiteral("Import CSV File"));
    m_import->setAutoDefault(false);
    inputHeader->addWidget(m_import);
    input->addLayout(inputHeader);
    connect(m_import, &QPushButton::clicked, this, &BulkAssignSheet::chooseImportFile);

    m_editor = new SerialEditor;
    m_editor->setObjectName(QStringLiteral("serialEditor"));
    m_editor->setAccessibleName(QStringLiteral("Device Serials"));
    m_editor->setTabChangesFocus(true); // serials hold no tabs; Tab moves on to the buttons
    m_editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editor->setFixedHeight(180);
    m_editor->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 77); border-radius: 8px; padding: 4px; }"));
    // The style sheet's outline leaves the style no frame to ring.
    addFocusRing(m_editor, FocusRingShows::WithAnyFocus, 8);
    input->addWidget(m_editor);
    // The editor's text is kept by its changes, not read whole on each keystroke.
    connect(m_editor->document(), &QTextDocument::contentsChange, this, &BulkAssignSheet::editorChanged);

    m_found = new QLabel;
    m_found->setObjectName(QStringLiteral("foundCount"));
    m_found->setForegroundRole(QPalette::PlaceholderText);
    input->addWidget(m_found);
    return input;
}

QLayout* BulkAssignSheet::buildButtons() {
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setAutoDefault(false);
    m_primary = new QPushButton;
    m_primary->setObjectName(QStringLiteral("bulkPrimary"));
    m_primary->setAutoDefault(false);
    {
        // Wide enough for either label, so the button keeps its size when the action changes.
        QFont bold = m_primary->font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        m_primary->setMinimumWidth(std::max(metrics.horizontalAdvance(QStringLiteral("Assign Devices")),
                                            metrics.horizontalAdvance(QStringLiteral("Unassign Devices"))) +
                                   36);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_primary);
    connect(m_cancel, &QPushButton::clicked, this, &BulkAssignSheet::reject);
    connect(m_primary, &QPushButton::clicked, m_model, &BulkAssignmentModel::startBulkOperation);
    return buttons;
}

QPushButton* BulkAssignSheet::segment(int index) const {
    return qobject_cast<QPushButton*>(m_action->button(index));
}

void BulkAssignSheet::refresh() {
    const bool running = m_model->isProcessing();
    const bool runStarted = running && !m_wasRunning;
    const bool runEnded = !running && m_wasRunning;
    m_wasRunning = running;
    if (runStarted)
        m_runStarter = focusWidget(); // before the controls are disabled and the focus leaves them
    const bool assign = m_model->operation() == BulkOperation::Assign;
    // Once the organization is deleted the sheet only tells what became of it: nothing can be run again.
    const bool deleted = m_model->isOrganizationDeleted();
    const bool locked = running || deleted;

    m_action->button(int(m_model->operation()))->setChecked(true);
    for (QAbstractButton* b : m_action->buttons())
        b->setEnabled(!locked);
    m_serverRow->setVisible(assign);
    m_warning->setVisible(!assign);
    const int serverIndex = m_servers->findData(m_model->selectedServerID());
    if (serverIndex >= 0 && serverIndex != m_servers->currentIndex()) {
        const QSignalBlocker block(m_servers);
        m_servers->setCurrentIndex(serverIndex);
    }
    m_servers->setEnabled(!locked);

    if (m_model->csvText() != m_editorText) {
        // An import replaced the text. The model then counts the editor's text, line breaks as the editor
        // keeps them, so the next keystroke differs from it only where it was typed.
        {
            const QSignalBlocker block(m_editor);
            m_replacingText = true;
            static_cast<SerialEditor*>(m_editor)->replaceText(m_model->csvText());
            m_replacingText = false;
        }
        m_editorText = m_editor->toPlainText();
        m_model->setCsvText(m_editorText);
        if (m_model->csvText() != m_editorText)
            m_editorText = m_model->csvText(); // a run holds the text
    }
    // A deleted organization's serials stay readable and can be copied, for another organization's sheet.
    m_editor->setReadOnly(locked);
    m_editor->setEnabled(!running);
    m_import->setEnabled(!locked);
    m_found->setText(QStringLiteral("Found: %1 devices").arg(m_model->parsedSerialCount()));

    m_progress->setVisible(running);
    m_progress->setValue(int(qBound(0.0, m_model->progress(), 1.0) * 1000));
    m_status->setText(m_model->statusMessage());

    m_cancel->setEnabled(!running);
    const QString primaryText = assign ? QStringLiteral("Assign Devices") : QStringLiteral("Unassign Devices");
    if (m_primary->text() != primaryText) {
        m_primary->setText(primaryText);
        // Restyled only when the action changes, not on each keystroke.
        m_primary->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %3; border-radius: 5px; padding: 5px 14px; "
                           "font-weight: 600; } QPushButton:disabled { background: %2; color: #f0f0f0; }")
                .arg(assign ? Contrast::toneFill(palette(), Contrast::blue()).name()
                            : Contrast::warningFill(palette()).name(),
                     assign ? QStringLiteral("#9bbbe6") : QStringLiteral("#eab98a"),
                     Contrast::fillText(palette()).name()));
    }
    // While its run is under way the primary button stays enabled and does nothing (the model starts no
    // second run): with it disabled too, the keyboard focus would be nowhere in the sheet until the run
    // ended. The progress bar says that the run is under way.
    m_primary->setEnabled(running || m_model->canStart());

    // A sheet that stays open after its run hands the focus back to the control that started the run, or to
    // the serials when that one cannot take it. Once the organization is gone, "Cancel" is all there is left
    // to press: the focus goes there, not to wherever disabling the primary button moved it.
    if (runEnded && deleted) {
        m_cancel->setFocus(Qt::OtherFocusReason);
    } else if (runEnded) {
        const QWidget* focused = focusWidget();
        if (!focused || !focused->isEnabled() || !focused->isVisible()) {
            QWidget* target =
                m_runStarter && m_runStarter->isEnabled() && m_runStarter->isVisible() ? m_runStarter.data() : m_editor;
            target->setFocus(Qt::OtherFocusReason);
        }
    }
}

void BulkAssignSheet::editorChanged(int position, int removed, int added) {
    if (m_replacingText)
        return;
    const qsizetype before = m_editorText.size();
    const qsizetype after = m_editor->document()->characterCount() - 1; // without the closing paragraph end
    // A change the document reports about its closing paragraph end too (a whole-text replacement) is
    // read whole; every other one is applied to the copy as it stands.
    if (position < 0 || position + qsizetype(removed) > before || before - removed + added != after) {
        m_editorText = m_editor->toPlainText();
    } else {
        QString inserted;
        if (added > 0) {
            QTextCursor cursor(m_editor->document());
            cursor.setPosition(position);
            cursor.setPosition(position + added, QTextCursor::KeepAnchor);
            inserted = cursor.selectedText();
            // As the document's plain text reads them: paragraph and line ends as line feeds, no-break
            // spaces as spaces.
            for (QChar& c : inserted) {
                if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
                    c = u'\n';
                else if (c == QChar::Nbsp)
                    c = u' ';
            }
        }
        m_editorText.replace(position, removed, inserted);
    }
    m_model->setCsvText(m_editorText);
}

void BulkAssignSheet::chooseImportFile() {
    if (m_importPathProvider) {
        const QString path = m_importPathProvider();
        if (!path.isEmpty())
            m_model->importFile(path);
        return;
    }
    auto* dialog = new QFileDialog(this, QStringLiteral("Import Serial Numbers"), suggestedFolder(),
                                   QStringLiteral("CSV or text files (*.csv *.txt)"));
    dialog->setObjectName(QStringLiteral("importDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { m_model->importFile(path); });
    dialog->open();
}

void BulkAssignSheet::reject() {
    if (m_model->isProcessing())
        return;
    emit closeRequested();
}

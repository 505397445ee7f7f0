/*
 * Maps document types to their save-dialog filter and suffix, and moves text between strings and
 * files as UTF-8. Reading goes through decodeDocumentText and writing through
 * makeDocumentFileBytes, so the encoding is settled in those two places. A failed read gives an
 * empty string, while a failed write gives a reason.
 */
#include "common/TextDocument.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

QString documentNameFilter(TextDocumentType type) {
    switch (type) {
    case TextDocumentType::CommaSeparated:
        return QStringLiteral("CSV files (*.csv)");
    case TextDocumentType::Json:
        return QStringLiteral("JSON files (*.json)");
    case TextDocumentType::PlainText:
        break;
    }
    return QStringLiteral("Text files (*.txt)");
}

QString documentSuffix(TextDocumentType type) {
    switch (type) {
    case TextDocumentType::CommaSeparated:
        return QStringLiteral("csv");
    case TextDocumentType::Json:
        return QStringLiteral("json");
    case TextDocumentType::PlainText:
        break;
    }
    return QStringLiteral("txt");
}

QString decodeDocumentText(const QByteArray& bytes) {
    // A decoder drops a leading byte-order mark unless told to keep it, and holds back an unfinished
    // sequence at the end unless stateless; bad bytes become U+FFFD.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QByteArray makeDocumentFileBytes(const QString& text) {
    return text.toUtf8();
}

QString readDocumentText(const QString& path) {
    const QFileInfo info(path);
    // Directories and missing paths end here; the caller cannot tell them from an empty file.
    if (!info.isFile())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return decodeDocumentText(file.readAll());
}

std::optional<QString> writeDocumentFile(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = makeDocumentFileBytes(text);
    // A short count is a failure too, as part of the text would be lost. Cancelling discards the
    // temporary file, so the old one stays.
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    // Errors in flushing or in replacing the old file surface only at this step.
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

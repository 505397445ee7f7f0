#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The documents a save dialog stores: the CSV inventory and diagnostics CSV, the diagnostics JSON and the
// plain-text report. A document adds and removes nothing: line endings, quoting and the final newline are
// the producer's business. The three differ only in the file type the save dialog offers, and all read
// and write through the routines below.
enum class TextDocumentType { CommaSeparated, Json, PlainText };

struct CSVFile {
    static constexpr TextDocumentType kType = TextDocumentType::CommaSeparated;
    QString text;
    bool operator==(const CSVFile&) const = default;
};
struct JSONDiagnosticsFile {
    static constexpr TextDocumentType kType = TextDocumentType::Json;
    QString text;
    bool operator==(const JSONDiagnosticsFile&) const = default;
};
struct PlainTextFile {
    static constexpr TextDocumentType kType = TextDocumentType::PlainText;
    QString text;
    bool operator==(const PlainTextFile&) const = default;
};

// The save dialog's file-type filter ("CSV files (*.csv)") and the suffix it gives the file.
QString documentNameFilter(TextDocumentType type);
QString documentSuffix(TextDocumentType type);

// Bytes as text: UTF-8 with every ill-formed sequence replaced by U+FFFD; a leading byte-order mark
// stays in the text as U+FEFF. Never fails.
QString decodeDocumentText(const QByteArray& bytes);
// Text as the file's bytes: UTF-8, no byte-order mark, nothing converted or appended.
QByteArray makeDocumentFileBytes(const QString& text);

// The text of a file; empty when the path is not a readable regular file.
QString readDocumentText(const QString& path);

// Stores the text's bytes at `path` atomically: they go to a temporary file beside it that replaces the
// old file only once everything is written, so a failure never leaves a half-written file or a truncated
// old one. Answers the reason on failure.
std::optional<QString> writeDocumentFile(const QString& path, const QString& text);

#pragma once

// GoogleTest printers for Qt's text types, so a failed comparison shows the texts instead of the bytes of
// each QChar. The test build force-includes this header into every test source: a printer that only some
// files saw would make gtest's printing templates differ between files. QStringList prints through these
// as a list of quoted texts.

#include <QByteArray>
#include <QString>

#include <gtest/gtest-printers.h>

#include <ostream>
#include <string>

QT_BEGIN_NAMESPACE

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << ::testing::PrintToString(text.toStdString());
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(bytes.constData(), std::size_t(bytes.size())));
}

QT_END_NAMESPACE

#include "operations/SerialNumbers.h"

#include <QStringView>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace {
constexpr qsizetype kMinimumSerialLength = 6;

bool isSeparator(char16_t c) {
    switch (c) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case u',':
    case u'\u0085':
    case u'\u2028':
    case u'\u2029':
        return true;
    default:
        return false;
    }
}

// A set of texts for pasting and matching 100,000 serial numbers: open addressing over (hash, position)
// pairs, so a probe that meets another serial compares two numbers instead of two texts, and the table is
// one block sized once. The texts themselves stay where they are (the caller's list or pasted text).
class SerialSet {
public:
    explicit SerialSet(qsizetype expected) {
        const auto capacity = std::bit_ceil(std::uint64_t(std::max<qsizetype>(expected, 8)) * 2);
        m_slots.assign(capacity, Slot{});
        m_mask = capacity - 1;
        m_texts.reserve(expected);
    }
    // False when an equal text is already in the set.
    bool insert(QStringView text) {
        // At most half full, so probes stay short and always end at an empty slot.
        if ((m_texts.size() + 1) * 2 > m_slots.size())
            grow();
        const std::uint64_t h = hash(text);
        for (std::uint64_t i = h & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0) {
                slot.hash = h;
                slot.position = std::uint32_t(m_texts.size());
                m_texts.push_back(text);
                return true;
            }
            if (slot.hash == h && m_texts[slot.position] == text)
                return false;
        }
    }
    bool contains(QStringView text) const {
        const std::uint64_t h = hash(text);
        for (std::uint64_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.hash == 0)
                return false;
            if (slot.hash == h && m_texts[slot.position] == text)
                return true;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0; // 0: empty
        std::uint32_t position = 0;
    };
    void grow() {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        m_mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.hash == 0)
                continue;
            std::uint64_t i = slot.hash & m_mask;
            while (m_slots[i].hash != 0)
                i = (i + 1) & m_mask;
            m_slots[i] = slot;
        }
    }
    // FNV-1a over the code units with a final mix; never 0, which marks an empty slot.
    static std::uint64_t hash(QStringView text) {
        std::uint64_t h = 14695981039346656037ULL;
        for (const QChar c : text) {
            h ^= c.unicode();
            h *= 1099511628211ULL;
        }
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h | 1;
    }

    std::vector<Slot> m_slots;
    std::vector<QStringView> m_texts;
    std::uint64_t m_mask = 0;
};

// At least `minimum` user-perceived characters. Below U+0300 (where combining marks begin) every code
// unit is a character of its own, which covers serial numbers without asking the boundary finder.
bool hasAtLeastCharacters(QStringView piece, qsizetype minimum) {
    if (piece.size() < minimum)
        return false;
    bool simple = true;
    for (const QChar c : piece) {
        if (c.unicode() >= 0x0300) {
            simple = false;
            break;
        }
    }
    if (simple)
        return true;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece.data(), int(piece.size()));
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count >= minimum)
            return true;
    }
    return false;
}

// Calls `serial` with every trimmed piece of `text` long enough to be a serial number, duplicates
// included, in text order.
template <typename Fn> void forEachSerial(QStringView text, Fn serial) {
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && !isSeparator(text[i].unicode()))
            continue;
        const QStringView piece = text.mid(start, i - start).trimmed();
        start = i + 1;
        if (hasAtLeastCharacters(piece, kMinimumSerialLength))
            serial(piece);
    }
}
} // namespace

QStringList parseSerialNumbers(const QString& text) {
    QStringList serials;
    // About one serial per 13 characters of pasted text; the set grows past that only by probing longer.
    const qsizetype expected = text.size() / 13 + 1;
    SerialSet seen(expected);
    serials.reserve(expected);
    forEachSerial(text, [&](QStringView piece) {
        // The views point into `text`, which outlives the set.
        if (seen.insert(piece))
            serials.append(piece.toString());
    });
    return serials;
}

bool SerialNumberCount::setText(const QString& text) {
    const QStringView before(m_text);
    const QStringView after(text);
    // The part that differs: what lies between the longest common start and the longest common end.
    const qsizetype shorter = std::min(before.size(), after.size());
    const qsizetype head =
        std::mismatch(before.begin(), before.begin() + shorter, after.begin()).first - before.begin();
    const qsizetype tailRoom = shorter - head;
    const qsizetype tail =
        std::mismatch(before.rbegin(), before.rbegin() + tailRoom, after.rbegin()).first - before.rbegin();
    if (head == before.size() && head == after.size())
        return false;
    // Widened to whole pieces: back to the separator before the change (shared by both texts) and on to
    // the first separator in the common end (at the same distance from the end in both).
    qsizetype start = head;
    while (start > 0 && !isSeparator(before[start - 1].unicode()))
        --start;
    qsizetype endFromBack = tail;
    while (endFromBack > 0 && !isSeparator(before[before.size() - endFromBack].unicode()))
        --endFromBack;
    remove(before.sliced(start, before.size() - endFromBack - start));
    add(after.sliced(start, after.size() - endFromBack - start));
    m_text = text;
    return true;
}

void SerialNumberCount::add(QStringView region) {
    forEachSerial(region, [this](QStringView piece) { ++m_occurrences[piece.toString()]; });
}

void SerialNumberCount::remove(QStringView region) {
    forEachSerial(region, [this](QStringView piece) {
        const auto it = m_occurrences.find(piece.toString());
        if (it != m_occurrences.end() && --it.value() == 0)
            m_occurrences.erase(it);
    });
}

QList<qsizetype> matchDevicesBySerial(const QList<MSPDevice>& devices, const QStringList& serials) {
    SerialSet wanted(serials.size());
    for (const QString& serial : serials)
        wanted.insert(serial);
    QList<qsizetype> matched;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (wanted.contains(devices.at(i).serialNumber))
            matched.append(i);
    }
    return matched;
}

#pragma once

// Which numbers a run's units get: a counter (--serial-first, --serial-step, --serial-last)
// or the lines of a list file (--serial-list), each written into the field (--serial-at,
// --serial-format). The record hands them out, so that no two units ever get one number.

#include "ProductionRecord/SerialField.h"

#include <QList>
#include <QString>
#include <optional>

struct TSerialPlan {
    TSerialField Field;
    quint64 First = 1; // where a record that holds no number of the counter yet begins
    quint64 Step = 1;
    std::optional<quint64> Last;
    QString ListFile;      // empty: the counter
    QList<quint64> List;   // the list file's values, in order
    QString ListSha256;    // of the list file: a new list begins at its own start

    bool Enabled() const { return Field.Enabled(); }
    bool FromList() const { return !ListFile.isEmpty(); }
    // What the record keeps its place in: "counter", or "list:" and the list's hash.
    QString Series() const;
};

// Reads a list file: one number a line (decimal, or hexadecimal with 0x), blank lines
// skipped. A value that does not fit the field, a line that is no number and a value
// given twice are refused with the line's number.
bool LoadSerialList(const QString& path, TSerialPlan& plan, QString& problem);

#pragma once

// --units DB: what the record holds, a row per unit, and the totals; as JSON Lines with
// --json, as CSV for a spreadsheet with --csv.

#include "ProductionRecord/UnitRecord.h"

#include <QByteArray>
#include <QList>

enum class TUnitListing { Rows, Json, Csv };

QByteArray UnitListing(const QList<TRecordedUnit>& units, TUnitListing form);
// "16 units: 14 ok, 1 failed, 1 interrupted; 2 numbers went back"
QString UnitTotals(const QList<TRecordedUnit>& units);

// Lists the record at `address` on standard output; the program's status.
int ListUnits(const QString& address, TUnitListing form);

#pragma once

// The end of a run of several devices (and of a station): one line per device with its
// identity, outcome and seconds, and the totals: "4 devices: 2 OK, 1 no contact, 1 checksum wrong".

#include "flash/JsonReport.h"

#include <QString>
#include <QStringList>
#include <vector>

QString TotalsLine(const std::vector<TDeviceReport>& reports, const QString& what = QStringLiteral("device"));
QStringList SummaryLines(const std::vector<TDeviceReport>& reports);

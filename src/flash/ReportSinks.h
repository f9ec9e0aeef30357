#pragma once

// Where each unit's report goes when its update ends: standard output with --json, the
// file with --log, and the production record with --record. A report the log could not
// take is said at once (a station runs on for hours), and the run goes on; one the record
// could not take waits there (TUnitNumbers) and is in the log all the same.

#include "flash/JsonReport.h"

#include <functional>
#include <memory>

class TReportLog;
class TUnitNumbers;

class TReportSinks {
public:
    TReportSinks(const TRunFacts& facts, bool json, TReportLog& log, TUnitNumbers* numbers = nullptr);

    // Where a line for the user goes while the run goes on: standard error, or the view
    // that shares the terminal with it. Copies of the sinks share it.
    void SetNotice(std::function<void(const QString&)> notice) const;
    void Say(const QString& line) const { (*Notice)(line); }
    void operator()(const TDeviceReport& report) const;

private:
    const TRunFacts& Facts;
    bool Json;
    TReportLog& Log;
    TUnitNumbers* Numbers;
    std::shared_ptr<std::function<void(const QString&)>> Notice;
};

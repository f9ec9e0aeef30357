#pragma once

// The serial numbers of one program's units: each taken from the record when the unit's
// update begins, written into that unit's copy of the image, and its end written to the
// record when the update ends. A result that the record cannot take now (its disk is
// full, the server went away) waits here and is written when the record can take it
// again; while one waits, no new unit gets a number.

#include "ProductionRecord/UnitRecord.h"
#include "ProductionRecord/UnitReport.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class TUnitNumbers : public QObject {
    Q_OBJECT
public:
    // How often a result that waits is offered to the record again.
    static constexpr int RetryMs = 500;

    TUnitNumbers(std::unique_ptr<TUnitRecord> record, TSerialPlan plan, QString station);
    ~TUnitNumbers() override;

    // Where a line for the user goes (the record cannot be written, it can again).
    void SetNotice(std::function<void(const QString&)> notice) { Notice = std::move(notice); }

    const TSerialPlan& Plan() const { return FPlan; }
    TSerialPlan& MutablePlan() { return FPlan; } // the list file is read into it at the start
    const QString& Station() const { return FStation; }
    TUnitRecord& Record() { return *FRecord; }

    // A number for a unit whose update begins on `device`: its own again when `earlier`
    // names the number it had (a retry of a failed unit), or a new one. Not while results
    // wait to be written.
    TTakenNumber Take(const TDeviceIdentity& device, const TRunFacts& facts, const QString& earlier = {});
    // The unit's image: the file's, with the number at the field.
    std::shared_ptr<const THexFileToInt> ImageFor(const THexFileToInt& image, quint64 number) const;

    // The end of a unit's attempt: whether its number stays the unit's (a block holding it
    // went to the line) or goes back, and its verdict. False when it waits to be written.
    bool Ended(const TDeviceReport& report, const TRunFacts& facts);
    // Whether a block holding the field was handed to the line in `result`.
    bool FieldSent(const TDeviceResult& result) const;
    // The block (4 … 493) that holds the field's first byte.
    int FieldBlock() const;
    // That block of the unit with `number` has gone to the line: the record is told
    // (when it cannot be, the attempt's end says it).
    void FieldOnLine(quint64 number) { FRecord->MarkSent(number); }

    // Writes what waits, trying for up to `waitMs`; true when nothing waits any more.
    bool Flush(int waitMs = 0);
    int Waiting() const { return int(Pending.size()); }

private:
    void Retry();
    void Say(const QString& line) const
    {
        if (Notice)
            Notice(line);
    }

    std::unique_ptr<TUnitRecord> FRecord;
    TSerialPlan FPlan;
    QString FStation;
    std::vector<TUnitEnd> Pending;
    QTimer RetryTimer;
    std::function<void(const QString&)> Notice;
};

// The unit's start as the record keeps it.
TUnitStart UnitStartOf(const TDeviceIdentity& device, const TRunFacts& facts, const QString& station,
                       const QDateTime& started);

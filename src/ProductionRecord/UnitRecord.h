#pragma once

// The record of a production line: which unit got which number, from which file, on which
// station and port, when, and with what result. Numbers come only from here, each in one
// transaction, so that several programs on one record (stations of a line, a second run)
// never give one number twice. A SQLite file for one station, a PostgreSQL database for a
// line; the --log file of JSON lines is kept beside it as before.

#include "ProductionRecord/SerialPlan.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

// Who takes a number: the unit's station, port and adapter, and the file it gets.
struct TUnitStart {
    QString Station; // --station-name, or the host's name
    QString Port;
    QString AdapterById; // /dev/serial/by-id/... where known
    QString AdapterSerial;
    QString File;
    QString FileSha256;
    QDateTime Started;
};

struct TTakenNumber {
    enum class TKind {
        Taken,       // Number is the unit's
        RunOut,      // the plan has no number left (Problem says where it stopped)
        Unavailable, // the record cannot be read or written now (Problem says why)
    };
    TKind Kind = TKind::Unavailable;
    quint64 Number = 0;
    int Attempt = 1;         // of this unit with this number
    bool AlreadyOwned = false; // a retry: the number was the unit's before
    QString Problem;
};

// How a unit's attempt ended, as the record keeps it.
struct TUnitEnd {
    enum class TState { Ok, Failed, Interrupted, Free };
    quint64 Number = 0;
    int Attempt = 1;
    TState State = TState::Failed;
    bool FieldSent = false; // a block holding the number went to the line
    QString Outcome;        // "checksum-ok", "no-contact", …
    QString Verdict;        // "Prüfsumme OK", "block 97 of 490 not acknowledged (…)"
    int ReceivedChecksum = -1;
    int ImageSum = -1;
    TUnitStart Start;
    QDateTime Ended;
};

// One unit as the record holds it (--units).
struct TRecordedUnit {
    QString Number;
    QString State; // "taken", "ok", "failed", "interrupted", "free"
    bool FieldSent = false;
    QString Outcome, Verdict;
    int ReceivedChecksum = -1, ImageSum = -1;
    QString Station, Port, AdapterById, AdapterSerial, File, FileSha256;
    QString Started, Ended; // ISO 8601, UTC
    int Attempts = 0;
};

class TUnitRecord {
public:
    virtual ~TUnitRecord() = default;

    // Connects, creates the schema on first use, and registers this program. Numbers that
    // programs which ended without their verdicts (killed, power lost) still held are
    // marked interrupted and never given again: Recovered() says which.
    virtual bool Open(const QString& station, QString& problem) = 0;
    virtual QStringList Recovered() const = 0;

    // A new number for a unit whose update begins.
    virtual TTakenNumber Take(const TSerialPlan& plan, const TUnitStart& start) = 0;
    // The same unit again (a retry of a failed unit): its own number, when the record says
    // it was this unit's and no live program holds it.
    virtual TTakenNumber TakeBack(quint64 number, const TUnitStart& start) = 0;
    // A block holding the number went to the line: from now on it is the unit's for good.
    virtual bool MarkSent(quint64 number) = 0;
    // The attempt's end; false (LastProblem) when it could not be written.
    virtual bool End(const TUnitEnd& end) = 0;
    // This program's end: it holds no number any more.
    virtual void Close() = 0;

    virtual bool Units(QList<TRecordedUnit>& units, QString& problem) = 0;
    virtual QString LastProblem() const = 0;
    // "units.db", "postgresql://line@db1:5432/line": for the user's lines.
    virtual QString Name() const = 0;
};

// The record at `address`: a PostgreSQL URL (postgresql://user@host:port/db) or a SQLite
// file. Null with `problem` set when this build cannot use it.
std::unique_ptr<TUnitRecord> MakeUnitRecord(const QString& address, QString& problem);

// Empty where this build reaches PostgreSQL; otherwise why not, for the user.
QString PostgresUnsupported();

// Whether a process of this machine is still running.
bool ProcessAlive(qint64 pid);

#pragma once

// --log FILE: every device's report appended to FILE, one JSON line each, whatever else
// is printed. Each line goes out in one write(2) on a file opened for appending, so that
// several programs logging into one file (stations side by side) never mix their lines;
// the file is synced to the disk when it is closed. A line is in the file whole or not at
// all: what a failed write left of it (a full disk) is cut off again.

#include <QByteArray>
#include <QMap>
#include <QString>

class TReportLog {
public:
    TReportLog() = default;
    ~TReportLog() { Close(); }
    TReportLog(const TReportLog&) = delete;
    TReportLog& operator=(const TReportLog&) = delete;

    // Creates the file if needed. False with `problem` set when it cannot be opened.
    bool Open(const QString& path, QString& problem);
    bool IsOpen() const { return Fd >= 0; }
    // Appends one line whole; false (and the error kept) when the write failed, and then
    // nothing of the line is in the file.
    bool Append(const QByteArray& line);
    // fsync and close; false when either failed or an earlier write did.
    bool Close();
    QString Problem() const { return FProblem; } // the first failure
    QString LastProblem() const { return FLastProblem; } // the last Append's failure

private:
    qintptr Fd = -1; // the file: a descriptor, on Windows a handle
    QString Path;
    QString FProblem;
    QString FLastProblem;
};

// The ports whose last report in `jsonLines` (a --log file or saved --json output) was
// not OK, in the order of their first report. Lines that are not reports are skipped.
QStringList PortsToRetry(const QByteArray& jsonLines);
// The unit's number ("serial") in each port's last report of `jsonLines`, where it has one:
// a retry of that unit gets its own number back.
QMap<QString, QString> UnitNumbersOf(const QByteArray& jsonLines);

#pragma once

// The command line of belvoran-flash.

#include "ProductionRecord/SerialPlan.h"

#include <QString>
#include <QStringList>

struct TFlashOptions {
    enum class TTimestamps { Auto, On, Off };

    QStringList Ports; // as given, in order; with --station, patterns of ports
    QString File;
    bool ListPorts = false;
    bool Json = false;
    bool Quiet = false;
    bool Verbose = false; // not on a terminal: every block's log line, not a line per tenth
    bool Help = false;
    bool Version = false;
    bool Station = false;
    // A station's ports whose adapter stays in its fixture while the boards come and go
    // behind it (also in Ports); with --fixture, every port.
    QStringList FixturePorts;
    bool AllowOutside = false; // send a file's image although it has data outside 0x0200-0xF6FF
    double ConnectTimeoutSeconds = -1; // below 0: the handshake's 1000 tries
    QString LogFile;                   // --log: every report appended here
    QString RetryFailed;               // --retry-failed: a report file of an earlier run
    TTimestamps Timestamps = TTimestamps::Auto;
    // A production line: each unit's serial number in its image (--serial-at …), taken
    // from the record (--record); the list file is read when the run starts.
    TSerialPlan Serial;
    QString Record;      // --record: a SQLite file or postgresql://USER@HOST:PORT/DB
    QString StationName; // --station-name: the record's name of this station; empty: the host's
    QString Units;       // --units: list this record, flash nothing
    bool Csv = false;    // --units as CSV

    // Log lines not on a terminal start with the time: asked for, or by default when
    // several devices share the output (and in station mode).
    bool TimestampsFor(int devices) const
    {
        return Timestamps == TTimestamps::On || (Timestamps == TTimestamps::Auto && (devices > 1 || Station));
    }
};

// Parses the arguments after the program's name. False with `problem` set when they
// are not a command this program takes. A missing --port is no problem here: the
// program answers it with the list of ports.
bool ParseFlashOptions(const QStringList& arguments, TFlashOptions& options, QString& problem);

QString UsageLine();
QString HelpText();

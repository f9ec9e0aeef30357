#pragma once

// The serial ports of this machine as the user is shown them, by the "Select Port"
// dialog and by the command line's port list, and how a port named on the command line
// is found. No widgets here.

#include "PortTable.h"
#include "SerialLock.h"
#include "UdevLinks.h"

#include <QString>
#include <vector>

struct TSerialPortRecord {
    enum class TAccess {
        Free,         // nobody holds it
        Held,         // another program (or another port object of ours) holds it
        NoPermission, // it exists, but this user may not open it
    };

    QString DevicePath;
    int ComNumber = 0; // COMn of the port table; 0 when the table has no number for it
    QString Description;
    QString Manufacturer;
    QString SerialNumber;
    QString VidPid; // "0403:6001"; empty when unknown
    TAccess Access = TAccess::Free;
    TPortHolder Holder; // with Held, where the system tells who
    TUdevLinks Links;   // its /dev/serial/by-id and by-path names

    // "FT232R USB UART, FTDI, serial A50285BI, 0403:6001"; empty when the system knows
    // nothing of the adapter (a pseudo-terminal, a built-in port).
    QString Details() const;
};

enum class TPortScope {
    TableOnly, // COM1 to COM50 of the table, as the dialog offers them
    All,       // and the system's other serial devices
};

// The ports that exist: the table's first, in number order, then (with All) the other
// devices the system knows, by path. Each is tested by opening and closing it at once,
// as the dialog tests them; one that does not exist, or fails for another reason than
// being held or forbidden, is left out.
std::vector<TSerialPortRecord> ListSerialPorts(const TPortTable& table = TPortTable::SystemPorts(),
                                               TPortScope scope = TPortScope::All);

struct TPortArgument {
    enum class TProblem {
        None,
        NotAPort, // "COMn" with a number the table does not have
        Missing,  // no such device
    };
    QString DevicePath; // the device itself, with symbolic links (/dev/serial/by-id/...) followed; with Missing, the path tried
    int ComNumber = 0;  // COMn of the table for that device, 0 when it has none
    TProblem Problem = TProblem::None;
    QString ProblemText;
};

// A port as the user names it: "COMn" (any letter case; the dialog's table), a device
// path, or a bare device name ("ttyUSB0" is /dev/ttyUSB0, as Qt takes it).
TPortArgument ResolvePortArgument(const QString& argument, const TPortTable& table = TPortTable::SystemPorts());

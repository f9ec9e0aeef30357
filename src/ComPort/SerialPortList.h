#pragma once

// The serial ports of this machine as the user is shown them, by the "Select Port"
// dialog and by the command line's port list, and how a port named on the command line
// is found. No widgets here.

#include "ComPort/PortTable.h"
#include "ComPort/SerialLock.h"
#include "ComPort/UdevLinks.h"

#include <QString>
#include <vector>

struct TSerialPortRecord {
    enum class TAccess {
        Free,         // nobody holds it
        Held,         // another program (or another port object of ours) holds it, or has it open
        NoPermission, // it exists, but this user may not open it
    };

    QString DevicePath;
    int ComNumber = 0; // COMn of the port table; 0 when the table has no number for it
    QString Description;
    QString Manufacturer;
    QString SerialNumber;
    QString VidPid; // "0403:6001"; empty when unknown
    TAccess Access = TAccess::Free;
    TPortHolder Holder; // with Held, where the system tells who (and whether by a lock)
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
        NotAPort, // not a name this program takes as a port (see ResolvePortArgument)
        Missing,  // no such device
    };
    // The device itself, with symbolic links (/dev/serial/by-id/...) followed; with
    // Missing, the absolute path that was tried; a URL as it was given.
    QString DevicePath;
    // The same for every name of one device (its links, another node of the same
    // device number); with Missing, the path tried; empty when refused.
    QString Identity;
    int ComNumber = 0;  // COMn of the table for that device, 0 when it has none
    TProblem Problem = TProblem::None;
    QString ProblemText;
};

// A port as the user names it: "COMn" (any letter case; the dialog's table) or a device
// path, which has a slash ("./ttyX" for one in the current folder). A bare name that is
// not a COM name is refused, never looked for in the current folder; so are this
// program's own terminal (/dev/tty, and the terminal that controls it) and its standard
// input, output and error. A URL ("rfc2217://HOST:PORT", "socket://HOST:PORT") is
// handed on as given. Names are taken as bytes (NameBytes.h): any name that exists is
// found.
TPortArgument ResolvePortArgument(const QString& argument, const TPortTable& table = TPortTable::SystemPorts());

#pragma once

// What can go wrong when the serial port is opened or used. Every text says plainly
// what the user sees in the error box.

#include "ComPort/SerialLock.h"

#include <stdexcept>
#include <string>

// Any failure of the serial component that has no class of its own.
class EAPDException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The "Select Port" dialog ended without a port.
class ENoPortSelected : public EAPDException {
public:
    ENoPortSelected() : EAPDException("The ComNumber property of the TApdComPort has not been set") {}
    using EAPDException::EAPDException;
};

// The device of the chosen port does not exist.
class EBadId : public EAPDException {
public:
    EBadId() : EAPDException("ie_BadId - Specified comport doesn't exist") {}
    // Naming the port: "COM57: ie_BadId - Specified comport doesn't exist".
    explicit EBadId(const std::string& port) : EAPDException(port + ": ie_BadId - Specified comport doesn't exist") {}
};

// Another program (or another copy of this one) holds the port.
class EAlreadyOpen : public EAPDException {
public:
    EAlreadyOpen() : EAPDException("ie_Open - device already open") {}
    // holder as "PID 1234, minicom", where the system tells who it is.
    // With openWithoutLock the holder has the device open without any lock: "open in".
    explicit EAlreadyOpen(const std::string& holder, bool openWithoutLock = false)
        : EAPDException(holder.empty() ? "ie_Open - device already open"
                                       : std::string("ie_Open - device already open (") +
                                             (openWithoutLock ? "open in " : "held by ") + holder + ")")
    {
    }
    // The same, keeping who holds it: what to do about it names the program.
    EAlreadyOpen(const TPortHolder& holder, bool openWithoutLock)
        : EAlreadyOpen(holder.Text().toStdString(), openWithoutLock)
    {
        Holder = holder;
    }
    TPortHolder Holder; // unknown when the system did not tell
    // Naming the port: "COM5: ie_Open - device already open (held by PID 1234, belvoran-flash.exe)".
    EAlreadyOpen(const std::string& port, const std::string& holder, bool openWithoutLock)
        : EAPDException(port + ": " + EAlreadyOpen(holder, openWithoutLock).what())
    {
    }
};

// A lock file that names no running program blocks the port, and this user may not
// remove it (another user's file in the shared lock folder).
class EStaleLock : public EAPDException {
public:
    using EAPDException::EAPDException;
};

// More bytes queued for sending than the transmit buffer holds.
class EOutputBufferTooSmall : public EAPDException {
public:
    EOutputBufferTooSmall() : EAPDException("Output buffer too small for block") {}
};

// A system error while opening or setting up the port, with its number.
class EInOutError : public std::runtime_error {
public:
    EInOutError(int errorCode, const std::string& message)
        : std::runtime_error(message), ErrorCode(errorCode)
    {
    }
    int ErrorCode;
};

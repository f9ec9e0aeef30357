#pragma once

// The lock file that Qt takes for a serial port ("LCK..<name>" in the system's lock
// folder), and who holds a port. Qt refuses a port while such a file exists and looks
// alive to it; a file left behind by a crash, or one that is not a lock at all, must not
// keep the user from the device. No widgets here: the dialog and the command line use it.

#include <QString>
#include <QtGlobal>

// A process of this machine (or, with Host set, of another) that holds a port.
struct TPortHolder {
    qint64 Pid = 0; // 0: unknown
    QString Program;
    QString Host; // empty: this machine
    // It has the device open without any lock (a "cat", a terminal program, a modem
    // manager's probe), rather than holding it by a lock.
    bool OpenWithoutLock = false;

    bool Known() const { return Pid > 0; }
    // "PID 1234, minicom", "PID 1234 on host lab7"; empty when unknown.
    QString Text() const;
    // "held by PID 1234, minicom", "open in PID 1234, cat"; "held" when unknown.
    QString State() const;
};

struct TSerialLock {
    enum class TState {
        None,  // no lock file
        Held,  // a live process holds it (Holder says which)
        Stale, // it names no live process of this machine: it may go
    };
    TState State = TState::None;
    TPortHolder Holder;
    uint OwnerUid = 0; // of the file itself
};

// Where Qt puts (or finds) the lock file of the device at devicePath: the first lock
// folder of Qt's own list that is readable and either holds the file or is writable.
// Empty when no folder qualifies (Qt then cannot open any port).
QString SerialLockFilePath(const QString& devicePath);

// What the lock file at lockPath is. Never follows a symbolic link and never blocks.
TSerialLock InspectSerialLock(const QString& lockPath);

// Who holds the device: the lock file's live holder, else a process that has the
// device open (as far as this user may look into other processes).
TPortHolder FindPortHolder(const QString& devicePath);

// Another process than this one that has the device open (as far as this user may look
// into other processes), with OpenWithoutLock set; unknown when there is none. For a
// pseudo-terminal, a process that also holds its master side is the line's other end (a
// simulated device keeping its own side open), not a competing reader.
TPortHolder FindOtherProcessWithDeviceOpen(const QString& devicePath);

// The user name for a user id, or the number as text.
QString UserName(uint uid);

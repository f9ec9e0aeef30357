#pragma once

// The port's lock file ("LCK..<device>" in the system's lock folder, where other serial
// tools and Qt look), taken so that no other program's lock is ever lost: our file
// appears under the name in one step (link(2)), and a stale file is replaced by ours in
// one step too (an exchange of names), only if it is still the very file judged stale.
//
// Qt's QSerialPort takes a lock of its own at opening and judges an existing file by
// QLockFile's rules, which take a bare-PID lock of another running program for stale and
// remove it. So Qt opens the device through OpenPath(), a symbolic link in a private
// folder: Qt names its lock after that path, a name no other program uses.

#include <QString>
#include <memory>

class QTemporaryDir;

class TDeviceLock {
public:
    TDeviceLock();
    ~TDeviceLock();
    TDeviceLock(TDeviceLock&& other) noexcept;
    TDeviceLock& operator=(TDeviceLock&& other) noexcept;
    TDeviceLock(const TDeviceLock&) = delete;
    TDeviceLock& operator=(const TDeviceLock&) = delete;

    // Takes the lock of the device, or raises with nothing taken: EAlreadyOpen naming a
    // live holder ("held by"), or a process that has the device open without a lock
    // ("open in"); EStaleLock for a stale file this user may not remove; EInOutError when
    // the lock file cannot be written. Where the system has no lock folder (Windows), the
    // port's guard among this product's programs (WinPortGuard.h) is taken instead.
    static TDeviceLock Take(const QString& devicePath);

    // The path to hand to QSerialPort: the device itself where no lock was taken.
    QString OpenPath() const;

    // Removes our lock file (only if it is still ours) and the private folder.
    void Release();

private:
    QString DevicePath;
    QString LockPath;
    int Fd = -1; // our lock file, open and flock()ed while we hold the port
    std::unique_ptr<QTemporaryDir> Alias;
    std::shared_ptr<void> SystemGuard; // Windows: the port's guard among our programs
};

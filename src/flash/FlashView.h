#pragma once

// What the user sees of a run: the window's log lines, live progress lines on a terminal,
// or nothing. Everything here runs on the main thread.

#include "flash/DeviceResult.h"
#include "flash/DeviceIdentity.h"
#include "UpdateEngine/UpdateObserver.h"

#include <QString>
#include <cstdio>
#include <vector>

class TFlashView {
public:
    virtual ~TFlashView() = default;

    // The updates of these devices begin.
    virtual void Started(const std::vector<TDeviceIdentity>& devices) { (void)devices; }
    // What the update of device `index` reports as it goes.
    virtual TUpdateObserver& Observer(int index) = 0;
    // The update of device `index` ended.
    virtual void Finished(int index, const TDeviceResult& result) { (void)index, (void)result; }
    // A line of the program's own on standard error while the run goes on (a report the
    // log could not take); a view with live rows makes way for it.
    virtual void Notice(const QString& line) { WriteLine(stderr, line); }

    // One line of the program's own, in the view's stream; control characters in it (of
    // a name it quotes) are escaped.
    static void WriteLine(std::FILE* stream, const QString& line);
    // What the view says about a device whose update ended without a verdict of the
    // device's: the port's error, what the user must do (a device still in an earlier
    // update), or how far an interrupted update came.
    static QString EndWithoutVerdict(const TDeviceResult& result);
    // "PORT: line", where several devices share the output. A line that names its port
    // first already (the permission message) is not prefixed again.
    static QString OfPort(const QString& port, const QString& line);
    // The line without its port in front, for where the port stands beside it already.
    static QString WithoutPort(const QString& port, const QString& line);
    // Why a port could not be opened goes to standard error, whatever the view: scripts
    // that keep standard output for the log still see it.
    static bool OnStandardError(const TDeviceResult& result)
    {
        return result.Kind == TDeviceResult::TKind::PortNotOpened || result.Kind == TDeviceResult::TKind::FileRefused ||
               result.Kind == TDeviceResult::TKind::NoNumber;
    }
    // A failed device's verdict in one line: outcome, what happened, what to do.
    static QString FailureLine(const TDeviceResult& result);
    // Why a port could not be opened, and what to do about it, as the program's own line
    // on standard error: "belvoran-flash: PORT: …; close cat (PID 4711), or choose another port".
    static QString StandardErrorLine(const QString& port, const TDeviceResult& result);
};

// --quiet: no progress and no log lines; only, on standard error, one line for each
// device that failed: its port, the outcome and what to do ("PORT: checksum wrong:
// Prüfsumme Fehler: …; reset the device …"), why a port could not be opened, and where
// an interrupted update stopped.
class TQuietView : public TFlashView {
public:
    void Started(const std::vector<TDeviceIdentity>& devices) override { Devices = devices; }
    TUpdateObserver& Observer(int) override { return Silent; }
    void Finished(int index, const TDeviceResult& result) override;

private:
    TUpdateObserver Silent;
    std::vector<TDeviceIdentity> Devices;
};

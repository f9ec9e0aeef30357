#include "ComPort/DevicePath.h"

#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"
#include "ComPort/WinPortNames.h"

bool ResolveDevicePath(const QString& argument, const QString& path, bool fromCom, TPortArgument& resolved)
{
    // The system's device namespace: "\\.\COMn" names the port, in any letter case. A
    // bare name or a file's path names none (the system would open a file of that name).
    if (!fromCom && !WinPortNames::IsDeviceName(path)) {
        resolved.Problem = TPortArgument::TProblem::NotAPort;
        resolved.ProblemText = WinPortNames::NotAPortText(ShownName(argument));
        return false;
    }
    resolved.DevicePath = path;
    resolved.Identity = path.toUpper();
    // A COM name the system does not have (asked without opening the port where the
    // system can tell, so that no DTR pulse resets a device).
    if (!PortPresent(path)) {
        resolved.Problem = TPortArgument::TProblem::Missing;
        resolved.ProblemText = QStringLiteral("No such serial port: %1").arg(WinPortNames::Shown(path));
        return false;
    }
    return true;
}

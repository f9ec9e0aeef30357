/*
 * Picks the advice shown after an update or a port problem, from the outcome, the number of blocks
 * sent or what is known of the port's holder. An empty string means that there is no step to show.
 */
#include "UpdateEngine/NextSteps.h"

#include "ComPort/SerialLock.h"
#include "Hexfiletorom/Hexfiletorom.h"

namespace NextSteps {

QString AfterOutcome(TUpdateOutcome outcome, int blocksSent)
{
    switch (outcome) {
    case TUpdateOutcome::ChecksumOk:
        return {};
    case TUpdateOutcome::NoContact:
        return QStringLiteral("check the device's power, its cable and the port");
    case TUpdateOutcome::BlockNotAcknowledged:
    case TUpdateOutcome::ChecksumWrong:
    case TUpdateOutcome::ChecksumMissing:
        // The device still waits in the update: only switching it off and on ends that.
        return QStringLiteral("reset the device (switch it off and on), then flash it again");
    case TUpdateOutcome::DeviceLost:
        return QStringLiteral("plug the device back in, then flash it again");
    case TUpdateOutcome::Cancelled:
        // The engine counts a block once it has handed it to the port, so a cancel during the
        // handshake gives 0 and no advice.
        if (blocksSent > 0)
            return QStringLiteral("the device is left in the update; reset it (switch it off and on) before the next one");
        return {};
    }
    // Reached only by a value without a case; with no default in the switch, a compiler can warn
    // when a new outcome is left out.
    return {};
}

QString AfterConnectionLost(int blocksSent)
{
    if (blocksSent > 0)
        return QStringLiteral("check the serial server and its network, reset the device (switch it off and on), then "
                              "flash it again");
    return QStringLiteral("check the serial server and its network, then flash it again");
}

QString InEarlierUpdate() { return QStringLiteral("reset the device (switch it off and on), then start the update again"); }

QString PortHeld(const TPortHolder& holder)
{
    const QString alternative = QStringLiteral(", or choose another port");
    if (!holder.Known())
        return QStringLiteral("close the program that holds it") + alternative;
    // Tested before the program: a PID means something only on its own host, so the two are named
    // together even if the program is known.
    if (!holder.Host.isEmpty())
        return QStringLiteral("close the program with PID %1 on host %2").arg(holder.Pid).arg(holder.Host) + alternative;
    if (holder.Program.isEmpty())
        return QStringLiteral("close the program with PID %1").arg(holder.Pid) + alternative;
    return QStringLiteral("close %1 (PID %2)").arg(holder.Program).arg(holder.Pid) + alternative;
}

QString PortMissing() { return QStringLiteral("plug the device's adapter in, or choose another port"); }

QString PortFailed() { return QStringLiteral("check the cable and the adapter, then flash it again"); }

QString DataOutsideSentRange(bool below)
{
    if (below)
        return QString::fromStdString(THexFileToInt::LinkHint());
    // The limit is written out here and must follow EndAddress in Protocol.h: 0xF6FF is the last
    // address sent.
    return QStringLiteral("keep the firmware's code and data below 0xF700");
}

} // namespace NextSteps

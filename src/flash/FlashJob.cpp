#include "flash/FlashJob.h"

#include "ComPort/LineAddress.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/DeviceAccess.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"
#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/EarlierUpdate.h"
#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/UpdateEngine.h"

#include <QElapsedTimer>
#include <cerrno>

namespace {

// Whether this user may read and write the device itself. The port layer reports a lock
// file it may not create with the same error number as a device it may not open, and
// only the device is a matter of the dialout group.
bool DeviceRefused(const QString& devicePath) { return AccessRefused(devicePath); }

} // namespace

QString PortProblem(const TDeviceIdentity& device, const std::exception& e)
{
    const auto* io = dynamic_cast<const EInOutError*>(&e);
    if (io && (io->ErrorCode == EACCES || io->ErrorCode == EPERM) && DeviceRefused(device.DevicePath)) {
        const QString opening =
            device.DevicePath == device.Port ? QString() : QStringLiteral(" opening ") + device.DevicePath;
        // Joining a group helps only where the device's group may read and write it (not
        // root's group): dialout on most systems, another (uucp) on some.
        const TDeviceAccess access = DeviceAccess(device.DevicePath);
        if (!access.GroupToJoin().isEmpty())
            return QStringLiteral("%1: permission denied%2: add the user to the %3 group "
                                  "(sudo usermod -aG %3 $USER), then log out and in again")
                .arg(device.Port, opening, access.GroupToJoin());
        if (access.Known)
            return QStringLiteral("%1: permission denied%2: %3; ask the administrator for access (a udev rule such as "
                                  "GROUP=\"dialout\", MODE=\"0660\", then join that group)")
                .arg(device.Port, opening, access.Advice());
        return QStringLiteral("%1: permission denied%2").arg(device.Port, opening);
    }
    // The port's own words name no port: which one another program holds.
    if (dynamic_cast<const EAlreadyOpen*>(&e))
        return device.Port + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
    return QString::fromLocal8Bit(e.what());
}

namespace {

// What to do about a port that failed: which program to close, where the device went.
QString PortAdvice(const std::exception& e, bool opened)
{
    if (opened)
        return NextSteps::PortFailed();
    if (const auto* held = dynamic_cast<const EAlreadyOpen*>(&e))
        return NextSteps::PortHeld(held->Holder);
    if (dynamic_cast<const EBadId*>(&e))
        return NextSteps::PortMissing();
    return {}; // a refused permission says what to do in its message
}

} // namespace

TFlashJob::TFlashJob(TDeviceIdentity device, std::shared_ptr<const THexFileToInt> image, TJobSettings settings,
                     QObject* context, TUpdateObserver& observer)
    : Device(std::move(device)), Image(std::move(image)), Settings(settings), Relay(context, observer)
{
}

void TFlashJob::Cancel()
{
    CancelRequested = true;
    if (Port)
        Port->CancelWaits();
}

void TFlashJob::Run()
{
    QElapsedTimer timer;
    timer.start();
    Relay.SetTimerContext(this); // the job lives on this thread, and outlives its timers' use
    TDeviceResult result = Update();
    result.Seconds = timer.nsecsElapsed() / 1e9;
    Relay.Flush(); // progress that waited goes before Finished
    Relay.SetTimerContext(nullptr);
    emit Finished(result);
}

TDeviceResult TFlashJob::Update()
{
    TDeviceResult result;
    if (CancelRequested)
        return result; // cancelled before anything was opened
    // The port is made, used and destroyed (closed, unlocked) on this thread.
    TApdComPort port;
    port.SetDevice(Device.DevicePath); // a device path or a network port's URL
    port.SetPromptForPort(false); // never a dialog; and there is none to show
    if (Settings.TickSpeedup > 1)
        port.SetTickClock(std::make_shared<TFastTickClock>(Settings.TickSpeedup));
    bool opened = false;
    connect(&port, &TApdComPort::Opened, this, [&opened] { opened = true; });

    TUpdateEngine engine(port, *Image, Relay);
    engine.SetHandshakeLimitMs(Settings.HandshakeLimitMs);
    Port = &port;
    struct Forget {
        TApdComPort*& port;
        ~Forget() { port = nullptr; }
    } forget{Port};
    try {
        result.Outcome = engine.Run();
        if (engine.InEarlierUpdate())
            result.Message = QString::fromUtf8(EDeviceInEarlierUpdate().what());
    } catch (const std::exception& e) {
        result.Kind = opened ? TDeviceResult::TKind::Error : TDeviceResult::TKind::PortNotOpened;
        result.Message = opened ? QString::fromLocal8Bit(e.what()) : PortProblem(Device, e);
        result.Advice = PortAdvice(e, opened);
    }
    result.BlocksAcknowledged = engine.BlocksAcknowledged();
    result.BlocksSent = engine.BlocksSent();
    result.Sum = engine.Sum();
    result.ReceivedChecksum = engine.ReceivedChecksum();
    for (const quint8 byte : engine.ChecksumBytes())
        result.ChecksumBytes << byte;
    result.ChecksumFault = engine.ChecksumFault();
    result.UnwatchedNs = engine.UnwatchedNs();
    result.UnwatchedBlock = engine.UnwatchedBlock();
    result.Loss = port.LossText();
    result.OverNetwork = IsNetworkAddress(port.Device());
    return result;
}

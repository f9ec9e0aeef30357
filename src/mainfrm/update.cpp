// The window's side of an update: the engine runs the exchange with the device, and the
// window's log writer turns what it reports into the log's lines.

#include "mainfrm/mainfrm.h"

#include "mainfrm/errorbox.h"

#include "UpdateEngine/EarlierUpdate.h"
#include "UpdateEngine/UpdateEngine.h"

#include "ComPort/ComPortErrors.h"

#include <new>

bool TForm1::ConnectDevice()
{
    if (!ConfiguredPortProblem.isEmpty())
        ThrowNamingConfiguredPort(ConfiguredPortProblem);
    bool connected = false;
    try {
        connected = Engine->Connect();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (Configured.Port.isEmpty())
            throw;
        ThrowNamingConfiguredPort(QString::fromUtf8(e.what()), ErrorBox::NextStepOf(std::current_exception()));
    }
    if (connected)
        return false;
    if (Engine->InEarlierUpdate())
        throw EDeviceInEarlierUpdate();
    return true;
}

void TForm1::SendRomImage() { Engine->SendImage(); }

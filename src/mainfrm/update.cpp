// The window's side of an update: the engine runs the exchange with the device, and the
// window's log writer turns what it reports into the log's lines.

#include "mainfrm.h"

#include "UpdateEngine/EarlierUpdate.h"
#include "UpdateEngine/UpdateEngine.h"

bool TForm1::ConnectDevice()
{
    if (Engine->Connect())
        return false;
    if (Engine->InEarlierUpdate())
        throw EDeviceInEarlierUpdate();
    return true;
}

void TForm1::SendRomImage() { Engine->SendImage(); }

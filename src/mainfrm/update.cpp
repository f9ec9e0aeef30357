// The window's side of an update: the engine runs the exchange with the device, and the
// window's log writer turns what it reports into the log's lines.

#include "mainfrm.h"

#include "UpdateEngine/UpdateEngine.h"

bool TForm1::ConnectDevice()
{
    TUpdateEngine engine(*ComPort, *HexFile, UpdateLog);
    return !engine.Connect();
}

void TForm1::SendRomImage()
{
    TUpdateEngine engine(*ComPort, *HexFile, UpdateLog);
    engine.SendImage();
}

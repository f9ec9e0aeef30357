#pragma once

// How the line to the device is set up. The device takes 9600 baud, 8 data bits, no
// parity, one stop bit, no flow control, with DTR and RTS on; every kind of line applies
// these values when it opens, from here.

#include <QtGlobal>

struct TLineSettings {
    enum class TParity { None, Odd, Even, Mark, Space };

    qint32 Baud = 9600;
    quint16 DataBits = 8;
    TParity Parity = TParity::None;
    quint16 StopBits = 1;
    bool FlowControl = false;
    bool DTR = true;
    bool RTS = true;
};

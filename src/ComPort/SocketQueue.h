#pragma once

// How much of what was written to a network socket the system still holds: not yet
// acknowledged by the other side (SocketQueue_unix.cpp, SocketQueue_win.cpp).

#include <QtGlobal>

qint64 SocketSendQueue(qintptr descriptor);

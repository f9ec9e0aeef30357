#include "ComPort/SocketQueue.h"

// Windows tells no count of a socket's unacknowledged bytes that every version has:
// what Qt still holds is counted, the rest is taken as sent.
qint64 SocketSendQueue(qintptr) { return 0; }

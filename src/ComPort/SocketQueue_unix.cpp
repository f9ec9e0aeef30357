/*
 * Asks the system through TIOCOUTQ; a bad descriptor or failed call counts as 0.
 */
#include "ComPort/SocketQueue.h"

#include <sys/ioctl.h>

qint64 SocketSendQueue(qintptr descriptor)
{
    int inSystem = 0;
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), TIOCOUTQ, &inSystem) != 0 || inSystem < 0)
        return 0;
    return inSystem;
}

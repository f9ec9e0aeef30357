/*
 * Puts the holder of a port into words for messages, State building on Text.
 */
#include "ComPort/SerialLock.h"

QString TPortHolder::Text() const
{
    if (!Known())
        return QString();
    QString text = QStringLiteral("PID %1").arg(Pid);
    if (!Host.isEmpty())
        return text + QStringLiteral(" on host %1").arg(Host);
    if (!Program.isEmpty())
        text += QStringLiteral(", ") + Program;
    return text;
}

QString TPortHolder::State() const
{
    // Without a PID a program name is still used, as in "in use by minicom".
    if (!Known())
        return Program.isEmpty() ? QStringLiteral("held") : QStringLiteral("in use by ") + Program;
    return (OpenWithoutLock ? QStringLiteral("open in ") : QStringLiteral("held by ")) + Text();
}

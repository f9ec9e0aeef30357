/*
 * Composes the texts that tell how a device's update ended and writes each as a single line.
 * Results picked by OnStandardError take their wording from Message; other failures are put
 * together from category, verdict or message, and next step. The quiet view chooses between the
 * two forms and looks up ports by index, so Started must come before Finished.
 */
#include "flash/FlashView.h"

#include "flash/OutputStreams.h"
#include "ComPort/NameBytes.h"
#include "UpdateEngine/Protocol.h"

// The line is one line, whatever names from outside it quotes.
void TFlashView::WriteLine(std::FILE* stream, const QString& line)
{
    // The newline is added after the escaping, so it stays a real line end.
    OutputStreams::Write(stream, Printable(line).toUtf8() + '\n');
}

QString TFlashView::OfPort(const QString& port, const QString& line)
{
    return port + QStringLiteral(": ") + WithoutPort(port, line);
}

QString TFlashView::WithoutPort(const QString& port, const QString& line)
{
    // The separator is part of the match, so port COM1 does not cut into "COM10: busy".
    const QString prefix = port + QStringLiteral(": ");
    return line.startsWith(prefix) ? line.mid(prefix.size()) : line;
}

QString TFlashView::EndWithoutVerdict(const TDeviceResult& result)
{
    switch (result.Kind) {
    case TDeviceResult::TKind::PortNotOpened:
    case TDeviceResult::TKind::Error:
    case TDeviceResult::TKind::FileRefused:
    case TDeviceResult::TKind::NoNumber:
        return result.Message;
    case TDeviceResult::TKind::Ended:
        if (!result.Message.isEmpty()) // what the outcome alone does not say
            return result.Message;
        break;
    }
    // An ended update without a message gets text here only if it was cancelled; otherwise the
    // result is an empty string.
    if (result.Outcome == TUpdateOutcome::Cancelled)
        return result.Verdict();
    return {};
}

QString TFlashView::FailureLine(const TDeviceResult& result)
{
    if (result.Ok())
        return {};
    if (OnStandardError(result)) // the port's or the file's message says what and why
        return result.Message;
    // Verdict() stands in only when an ended update left no message.
    const QString verdict = result.Kind == TDeviceResult::TKind::Ended && result.Message.isEmpty() ? result.Verdict()
                                                                                                  : result.Message;
    // "interrupted, 97 of 490 blocks acknowledged" names its outcome itself.
    const QString outcome = result.Outcome == TUpdateOutcome::Cancelled && result.Kind == TDeviceResult::TKind::Ended
                                ? QString()
                                : result.Category() + QStringLiteral(": ");
    return outcome + result.WithNextStep(verdict);
}

QString TFlashView::StandardErrorLine(const QString& port, const TDeviceResult& result)
{
    return QStringLiteral("belvoran-flash: ") + OfPort(port, result.WithNextStep(result.Message));
}

void TQuietView::Finished(int index, const TDeviceResult& result)
{
    // at() throws if Started has not stored the devices or the index is outside them.
    const QString& port = Devices.at(static_cast<std::size_t>(index)).Port;
    if (OnStandardError(result)) {
        WriteLine(stderr, StandardErrorLine(port, result));
        return;
    }
    const QString line = FailureLine(result);
    if (!line.isEmpty())
        WriteLine(stderr, Printable(OfPort(port, line)));
}

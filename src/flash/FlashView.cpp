#include "flash/FlashView.h"

#include "flash/OutputStreams.h"
#include "ComPort/NameBytes.h"
#include "UpdateEngine/Protocol.h"

// The line is one line, whatever names from outside it quotes.
void TFlashView::WriteLine(std::FILE* stream, const QString& line)
{
    OutputStreams::Write(stream, Printable(line).toUtf8() + '\n');
}

QString TFlashView::OfPort(const QString& port, const QString& line)
{
    return port + QStringLiteral(": ") + WithoutPort(port, line);
}

QString TFlashView::WithoutPort(const QString& port, const QString& line)
{
    const QString prefix = port + QStringLiteral(": ");
    return line.startsWith(prefix) ? line.mid(prefix.size()) : line;
}

QString TFlashView::EndWithoutVerdict(const TDeviceResult& result)
{
    switch (result.Kind) {
    case TDeviceResult::TKind::PortNotOpened:
    case TDeviceResult::TKind::Error:
    case TDeviceResult::TKind::FileRefused:
        return result.Message;
    case TDeviceResult::TKind::Ended:
        if (!result.Message.isEmpty()) // what the outcome alone does not say
            return result.Message;
        break;
    }
    if (result.Outcome == TUpdateOutcome::Cancelled)
        return result.Verdict();
    return {};
}

void TQuietView::Finished(int index, const TDeviceResult& result)
{
    const QString line = EndWithoutVerdict(result);
    if (!line.isEmpty())
        WriteLine(stderr, OfPort(Devices.at(static_cast<std::size_t>(index)).Port, line));
}

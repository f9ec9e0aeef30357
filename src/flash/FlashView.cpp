#include "FlashView.h"

#include "OutputStreams.h"
#include "UpdateEngine/Protocol.h"

void TFlashView::WriteLine(std::FILE* stream, const QString& line) { OutputStreams::Write(stream, line.toUtf8() + '\n'); }

QString TFlashView::EndWithoutVerdict(const TDeviceResult& result)
{
    switch (result.Kind) {
    case TDeviceResult::TKind::PortNotOpened:
    case TDeviceResult::TKind::Error:
        return result.Message;
    case TDeviceResult::TKind::Ended:
        if (!result.Message.isEmpty()) // what the outcome alone does not say
            return result.Message;
        break;
    }
    if (result.Outcome == TUpdateOutcome::Cancelled)
        return QStringLiteral("interrupted, %1 of %2 blocks acknowledged")
            .arg(result.BlocksAcknowledged)
            .arg(BelvoranProtocol::BlockCount);
    return {};
}

void TQuietView::Finished(int index, const TDeviceResult& result)
{
    const QString line = EndWithoutVerdict(result);
    if (!line.isEmpty())
        WriteLine(stderr, Ports.value(index) + QStringLiteral(": ") + line);
}

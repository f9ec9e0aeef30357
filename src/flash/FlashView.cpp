#include "FlashView.h"

void TFlashView::WriteLine(std::FILE* stream, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString TFlashView::EndWithoutVerdict(const TDeviceResult& result)
{
    switch (result.Kind) {
    case TDeviceResult::TKind::PortNotOpened:
    case TDeviceResult::TKind::Error:
    case TDeviceResult::TKind::FileRefused:
        return result.Message;
    case TDeviceResult::TKind::Ended:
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
        WriteLine(stderr, Devices.at(static_cast<std::size_t>(index)).Port + QStringLiteral(": ") + line);
}

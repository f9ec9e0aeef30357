#include "flash/LogView.h"

void TLogView::Started(const QStringList& ports)
{
    for (const QString& port : ports) {
        const QString prefix = ports.size() > 1 ? port + QStringLiteral(": ") : QString();
        Devices.push_back(std::make_unique<TDeviceLog>(Stream, prefix));
    }
    for (auto& device : Devices)
        device->WriteLine(TLogLines::ConnectingLine());
}

void TLogView::Finished(int index, const TDeviceResult& result)
{
    const QString line = EndWithoutVerdict(result);
    if (!line.isEmpty())
        Devices.at(static_cast<std::size_t>(index))->WriteLine(line);
}

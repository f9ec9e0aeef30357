#include "ComPort/Rfc2217Session.h"

// A build without the Telnet layer (the Windows build: libtelnet is not at hand there):
// an rfc2217:// port is refused once connected, with the reason; socket:// works.

TRfc2217Session::TRfc2217Session(std::function<void(const char*, qint64)> toServer,
                                 std::function<void(const char*, qint64)> data)
    : ToServer(std::move(toServer)), Data(std::move(data))
{
    FProblem = QStringLiteral("rfc2217:// is not supported in this build (it has no Telnet layer): "
                              "give socket://HOST:PORT with the line set on the server");
}

TRfc2217Session::~TRfc2217Session() = default;

void TRfc2217Session::Start(const TLineSettings& settings) { Settings = settings; }

void TRfc2217Session::Receive(const char*, qint64) {}

void TRfc2217Session::SendData(const char*, qint64) {}

qint64 TRfc2217Session::DataNotSent(qint64 unsentBytes) { return unsentBytes; }

bool TRfc2217Session::Settled() const { return false; }

QString TRfc2217Session::Unanswered() const { return QStringLiteral("COM-PORT-OPTION"); }

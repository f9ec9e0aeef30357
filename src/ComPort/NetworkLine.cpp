#include "ComPort/NetworkLine.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/Rfc2217Session.h"
#include "ComPort/SocketQueue.h"

#include <QEventLoop>
#include <QTimer>

TNetworkLine::TNetworkLine(TLineAddress address, QObject* parent)
    : TSerialLine(parent), Address(std::move(address)), Socket(this)
{
    Socket.setReadBufferSize(ReceiveBufferSize);
    connect(&Socket, &QIODevice::readyRead, this, &TNetworkLine::OnReadyRead);
    connect(&Socket, &QAbstractSocket::disconnected, this, &TNetworkLine::OnGone);
    connect(&Socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (Socket.state() != QAbstractSocket::ConnectedState)
            OnGone();
    });
}

TNetworkLine::~TNetworkLine() { Close(); }

void TNetworkLine::FailOpening(QString problem)
{
    Close();
    throw EAPDException(QStringLiteral("%1: %2").arg(Address.Text, problem).toStdString());
}

bool TNetworkLine::TelnetSaid() const
{
    // A Telnet server begins with its negotiation: IAC and WILL, WONT, DO, DONT or SB.
    // The device says nothing before it is asked.
    return !Telnet && Greeting.size() >= 2 && static_cast<unsigned char>(Greeting.at(0)) == 0xFF &&
           static_cast<unsigned char>(Greeting.at(1)) >= 0xFA && static_cast<unsigned char>(Greeting.at(1)) <= 0xFE;
}

QString TNetworkLine::HostForUrl() const
{
    return Address.Host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(Address.Host) : Address.Host;
}

QString TNetworkLine::TelnetCommandText(const QByteArray& bytes)
{
    static const char* const commands[] = {"SB", "WILL", "WONT", "DO", "DONT"};
    QString text = QStringLiteral("IAC");
    if (bytes.size() >= 2)
        text += QLatin1Char(' ') + QLatin1String(commands[static_cast<unsigned char>(bytes.at(1)) - 0xFA]);
    if (bytes.size() >= 3)
        text += QStringLiteral(" %1").arg(static_cast<unsigned char>(bytes.at(2)));
    return text;
}

bool TNetworkLine::HeldServerSaid() const
{
    return QString::fromUtf8(Greeting).contains(QLatin1String("in use"), Qt::CaseInsensitive);
}

QString TNetworkLine::ClosedText() const
{
    const QString said = QString::fromUtf8(Greeting).trimmed();
    if (HeldServerSaid())
        return QStringLiteral("the server is held by another client (it said \"%1\")").arg(said);
    if (!said.isEmpty())
        return QStringLiteral("the server closed the connection (it said \"%1\")").arg(said);
    return QStringLiteral("the server closed the connection");
}

bool TNetworkLine::AwaitOpening(int ms, const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&Socket, &QAbstractSocket::connected, &loop, &QEventLoop::quit);
    connect(&Socket, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    connect(&Socket, &QAbstractSocket::stateChanged, &loop, &QEventLoop::quit);
    connect(&Socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    deadline.start(ms);
    OpeningLoop = &loop;
    struct Forget {
        QEventLoop*& loop;
        ~Forget() { loop = nullptr; }
    } forget{OpeningLoop};
    for (;;) {
        if (done())
            return true;
        if (FCancelled || FGone || !deadline.isActive())
            return false;
        // -1: the application is quitting, and every later loop would return at once.
        if (loop.exec() != 0)
            FCancelled = true;
    }
}

void TNetworkLine::Open(const TLineSettings& settings)
{
    Close();
    FCancelled = false;
    FGone = false;
    FOpening = true;
    Greeting.clear();
    struct Done {
        bool& opening;
        ~Done() { opening = false; }
    } done{FOpening};

    // The server may speak Telnet as soon as it takes the connection.
    if (Address.Kind == TLineAddress::TKind::Rfc2217)
        Telnet = std::make_unique<TRfc2217Session>(
            [this](const char* bytes, qint64 size) { Socket.write(bytes, size); },
            [this](const char* data, qint64 size) { TakeData(data, size); });
    Socket.connectToHost(Address.Host, Address.Port);
    const bool connected =
        AwaitOpening(ConnectTimeoutMs, [this] { return Socket.state() == QAbstractSocket::ConnectedState; });
    if (FCancelled)
        FailOpening(QStringLiteral("the opening was cancelled"));
    if (!connected) {
        if (Socket.state() != QAbstractSocket::UnconnectedState)
            FailOpening(QStringLiteral("no answer within %1 s").arg(ConnectTimeoutMs / 1000));
        switch (Socket.error()) {
        case QAbstractSocket::HostNotFoundError:
            FailOpening(QStringLiteral("name resolution failed: no host %1 is known").arg(Address.Host));
        case QAbstractSocket::ConnectionRefusedError:
            FailOpening(QStringLiteral("connection refused: no serial server takes connections on port %1 of %2")
                            .arg(Address.Port)
                            .arg(Address.Host));
        default:
            FailOpening(Socket.errorString());
        }
    }
    // Small writes go out at once: the device's exchange is many short requests.
    Socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    if (Telnet) {
        Telnet->Start(settings);
        Socket.flush();
        OnReadyRead(); // what came with the connection
        const bool settled = AwaitOpening(SettingsTimeoutMs, [this] {
            Socket.flush();
            return Telnet->Settled() || !Telnet->Problem().isEmpty() || HeldServerSaid();
        });
        if (FCancelled)
            FailOpening(QStringLiteral("the opening was cancelled"));
        if (FGone || HeldServerSaid())
            FailOpening(ClosedText());
        if (!Telnet->Problem().isEmpty())
            FailOpening(Telnet->Problem());
        if (!settled && !Telnet->SpokeTelnet())
            FailOpening(QStringLiteral("no answer to %1 within %2 s: the server answered no Telnet; for a raw TCP "
                                       "port give socket://%3:%4")
                            .arg(Telnet->Unanswered())
                            .arg(SettingsTimeoutMs / 1000)
                            .arg(HostForUrl(), QString::number(Address.Port)));
        if (!settled)
            FailOpening(QStringLiteral("no answer to %1 within %2 s").arg(Telnet->Unanswered()).arg(SettingsTimeoutMs / 1000));
    }
    // A held server closes at once; so does one whose device could not be opened. What
    // a held server says is enough, without waiting for the close.
    AwaitOpening(HeldServerGraceMs, [this] { return HeldServerSaid() || TelnetSaid(); });
    if (FCancelled)
        FailOpening(QStringLiteral("the opening was cancelled"));
    if (TelnetSaid())
        FailOpening(QStringLiteral("the server speaks Telnet (it began with %1): it is an RFC 2217 port; give "
                                   "rfc2217://%2:%3")
                        .arg(TelnetCommandText(Greeting), HostForUrl(), QString::number(Address.Port)));
    if (FGone || HeldServerSaid())
        FailOpening(ClosedText());

    // What the device said before we listened belongs to no update of ours.
    DropInput();
    FOpen = true;
}

void TNetworkLine::Close()
{
    FClosing = true;
    if (Socket.state() != QAbstractSocket::UnconnectedState)
        Socket.abort(); // queued output is dropped, not sent
    FClosing = false;
    Telnet.reset();
    Incoming.clear();
    InPos = 0;
    FOpen = false;
    FGone = false;
}

void TNetworkLine::CancelOpening()
{
    if (!FOpening)
        return;
    FCancelled = true;
    if (OpeningLoop)
        OpeningLoop->quit();
}

void TNetworkLine::Write(const char* data, qint64 size)
{
    if (!FOpen || FGone || size <= 0)
        return;
    if (Telnet)
        Telnet->SendData(data, size);
    else
        Socket.write(data, size);
    Socket.flush(); // onto the connection now, not on a later turn of the loop
}

void TNetworkLine::TakeData(const char* data, qint64 size)
{
    if (FOpening && Greeting.size() < 200)
        Greeting.append(data, qMin<qint64>(size, 200 - Greeting.size()));
    Incoming.append(data, size);
}

void TNetworkLine::OnReadyRead()
{
    // Only as much as the receive buffer has room for: the rest waits in the system,
    // and the server stops sending, as a full serial line stops the device.
    const qint64 before = Incoming.size() - InPos;
    bool more = true;
    while (more && Incoming.size() - InPos < ReceiveBufferSize) {
        char buffer[1024];
        const qint64 room = qMin<qint64>(sizeof buffer, ReceiveBufferSize - (Incoming.size() - InPos));
        const qint64 n = Socket.read(buffer, room);
        if (n <= 0)
            break;
        more = n == room;
        if (Telnet)
            Telnet->Receive(buffer, n);
        else
            TakeData(buffer, n);
    }
    if (FOpen && Telnet && !Telnet->Problem().isEmpty()) {
        OnGone(); // the line is no longer the one asked for, or the stream is broken
        return;
    }
    if (FOpen && Incoming.size() - InPos > before)
        emit ReadyRead();
}

bool TNetworkLine::GetChar(char* c)
{
    if (InPos >= Incoming.size()) {
        Incoming.clear();
        InPos = 0;
        OnReadyRead();
        if (Incoming.isEmpty())
            return false;
    }
    *c = Incoming.at(InPos++);
    if (InPos >= 4096 && InPos * 2 >= Incoming.size()) {
        Incoming.remove(0, InPos);
        InPos = 0;
    }
    return true;
}

qint64 TNetworkLine::BytesNotSent()
{
    if (!FOpen)
        return 0;
    qint64 queued = Socket.bytesToWrite();
    queued += SocketSendQueue(Socket.socketDescriptor());
    // Of those, the device's data only: Telnet's replies and escapes are no image bytes.
    return Telnet ? Telnet->DataNotSent(queued) : queued;
}

QByteArray TNetworkLine::ReadAll()
{
    OnReadyRead(); // what the system holds, decoded
    QByteArray all = Incoming.mid(InPos);
    Incoming.clear();
    InPos = 0;
    return all;
}

qint64 TNetworkLine::BytesAvailable()
{
    OnReadyRead();
    return Incoming.size() - InPos;
}

void TNetworkLine::DropInput()
{
    Incoming.clear();
    InPos = 0;
    // What the system holds goes too; Telnet's commands in it are still obeyed.
    while (Socket.bytesAvailable() > 0) {
        OnReadyRead();
        Incoming.clear();
        InPos = 0;
    }
}

void TNetworkLine::WaitForReadyRead(int ms)
{
    if (!FOpen || FGone)
        return;
    Socket.waitForReadyRead(ms);
}

void TNetworkLine::OnGone()
{
    if (FClosing || FGone)
        return;
    FGone = true;
    if (OpeningLoop)
        OpeningLoop->quit();
    if (!FOpen)
        return;
    if (Telnet && !Telnet->Problem().isEmpty()) {
        // The connection itself may still stand: the line is ended here.
        FLossText = QStringLiteral("%1: the line was ended: %2").arg(Address.Text, Telnet->Problem());
        FClosing = true;
        Socket.abort();
        FClosing = false;
    } else {
        FLossText = QStringLiteral("%1: the connection to the serial server was dropped (%2): the server stopped or "
                                   "the network failed, not the device")
                        .arg(Address.Text, Socket.errorString());
    }
    emit HungUp();
}

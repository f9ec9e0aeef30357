#include "ComPort/NetworkLine.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/Rfc2217Session.h"
#include "ComPort/SocketQueue.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

TNetworkLine::TNetworkLine(TLineAddress address, QObject* parent)
    : TSerialLine(parent), Address(std::move(address)), Socket(this),
      Reader(
          Raw, [this] { return Raw.Count() + IncomingCount < ReceiveBufferSize; },
          [this] { PostFromReader(); }, [this](const QString&) { PostFromReader(); })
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
    deadline.start(int(qMin<qint64>(Clock->RealMsUntil(Clock->Milliseconds() + ms), 1 << 30)));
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
    StartReader();
    if (!FReading)
        FailOpening(QStringLiteral("the connection cannot be read: the system gave no descriptor for it"));
    FOpen = true;
}

void TNetworkLine::StartReader()
{
    StopQtReading();
    Raw.Clear();
    Incoming.clear();
    IncomingCount = 0;
    ++ReaderRun;
    Reader.Start(Socket.socketDescriptor());
    FReading = Reader.Running();
}

void TNetworkLine::StopQtReading()
{
    // Qt reads the socket on its read notifier (a child of the socket's engine), which it
    // switches on again only when the socket is read from or waited on: this line does
    // neither once it is open, and every byte is left to the reader.
    for (QSocketNotifier* notifier : Socket.findChildren<QSocketNotifier*>())
        if (notifier->type() == QSocketNotifier::Read)
            notifier->setEnabled(false);
}

void TNetworkLine::PostFromReader()
{
    // On the reader's thread: the program's thread decodes and says so, once per turn of
    // its loop however many reads came; a line opened again since has another reader.
    if (ReadyPosted.exchange(true))
        return;
    const quint64 run = ReaderRun;
    QMetaObject::invokeMethod(this, [this, run] {
        ReadyPosted = false;
        if (run == ReaderRun)
            OnReadyRead();
    }, Qt::QueuedConnection);
}

void TNetworkLine::Close()
{
    FClosing = true;
    // The reader's descriptor first: while it is open, the connection stays.
    Reader.Stop();
    FReading = false;
    if (Socket.state() != QAbstractSocket::UnconnectedState)
        Socket.abort(); // queued output is dropped, not sent
    FClosing = false;
    Telnet.reset();
    Raw.Clear();
    Incoming.clear();
    IncomingCount = 0;
    ReaderLoss.clear();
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
    for (qint64 i = 0; i < size; ++i)
        Incoming.push_back(TStampedByte{data[i], RunStamp.AfterNs, RunStamp.AtNs});
    IncomingCount = qint64(Incoming.size());
}

void TNetworkLine::ReadFromQt()
{
    // Only as much as the receive buffer has room for: the rest waits in the system,
    // and the server stops sending, as a full serial line stops the device. (What comes
    // while the line is opened is dropped at its end: it needs no stamp.)
    RunStamp = TStampedByte{0, 0, MonotonicNs()};
    bool more = true;
    while (more && qint64(Incoming.size()) < ReceiveBufferSize) {
        char buffer[1024];
        const qint64 room = qMin<qint64>(sizeof buffer, ReceiveBufferSize - qint64(Incoming.size()));
        const qint64 n = Socket.read(buffer, room);
        if (n <= 0)
            break;
        more = n == room;
        if (Telnet)
            Telnet->Receive(buffer, n);
        else
            TakeData(buffer, n);
    }
}

void TNetworkLine::DecodeRun(const char* bytes, qint64 size, const TStampedByte& stamp)
{
    RunStamp = stamp;
    if (Telnet)
        Telnet->Receive(bytes, size);
    else
        TakeData(bytes, size);
}

void TNetworkLine::Decode()
{
    // In runs of bytes that came in one read: each data byte keeps the stamp of the read
    // that completed it (an escaped 0xFF, the read of its second byte).
    char run[512];
    qint64 n = 0;
    TStampedByte stamp, byte;
    while (Raw.Take(&byte)) {
        if (n > 0 && (n == qint64(sizeof run) || byte.AfterNs != stamp.AfterNs || byte.AtNs != stamp.AtNs)) {
            DecodeRun(run, n, stamp);
            n = 0;
        }
        stamp = byte;
        run[n++] = byte.Byte;
    }
    if (n > 0)
        DecodeRun(run, n, stamp);
    Reader.RoomMade();
}

void TNetworkLine::Refill()
{
    if (FReading)
        Decode();
    else
        ReadFromQt();
    if (!FOpen || FGone)
        return;
    if (Telnet && !Telnet->Problem().isEmpty()) {
        OnGone(); // the line is no longer the one asked for, or the stream is broken
        return;
    }
    if (FReading && Reader.Ended()) {
        ReaderLoss = Reader.EndText();
        OnGone();
    }
}

void TNetworkLine::OnReadyRead()
{
    const size_t before = Incoming.size();
    Refill();
    if (FOpen && !FGone && Incoming.size() > before)
        emit ReadyRead();
}

bool TNetworkLine::GetStamped(TStampedByte* byte)
{
    if (Incoming.empty())
        Refill();
    if (Incoming.empty())
        return false;
    *byte = Incoming.front();
    Incoming.pop_front();
    IncomingCount = qint64(Incoming.size());
    Reader.RoomMade();
    return true;
}

bool TNetworkLine::GetChar(char* c)
{
    TStampedByte byte;
    if (!GetStamped(&byte))
        return false;
    *c = byte.Byte;
    return true;
}

qint64 TNetworkLine::LookedNs()
{
    if (!FReading)
        return TSerialLine::LookedNs();
    // Every byte that arrived before the reader's last look is decoded below.
    const qint64 looked = Raw.LookedNs();
    Refill();
    return looked;
}

void TNetworkLine::LookNow()
{
    if (!FReading) {
        TSerialLine::LookNow();
        return;
    }
    Reader.LookNow();
    Refill();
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
    Refill(); // what the system holds, decoded
    QByteArray all;
    all.reserve(qsizetype(Incoming.size()));
    for (const TStampedByte& byte : Incoming)
        all += byte.Byte;
    Incoming.clear();
    IncomingCount = 0;
    Reader.RoomMade();
    return all;
}

qint64 TNetworkLine::BytesAvailable()
{
    Refill();
    return qint64(Incoming.size());
}

void TNetworkLine::DropInput()
{
    if (FReading) {
        // What the system holds goes too, as one step with the reader's reads; Telnet's
        // commands in it are still obeyed.
        {
            std::lock_guard<TInheritingMutex> lock(Raw.ReadLock());
            Reader.ReadPending();
            Decode();
            Incoming.clear();
            IncomingCount = 0;
        }
        Reader.RoomMade();
        Refill();
        return;
    }
    Incoming.clear();
    IncomingCount = 0;
    while (Socket.bytesAvailable() > 0) {
        ReadFromQt();
        Incoming.clear();
        IncomingCount = 0;
    }
}

void TNetworkLine::WaitForReadyRead(int ms)
{
    if (!FOpen || FGone)
        return;
    if (!FReading) {
        Socket.waitForReadyRead(ms);
        return;
    }
    if (ms <= 0) {
        LookNow();
        return;
    }
    Refill();
    if (!Incoming.empty() || FGone)
        return;
    Raw.WaitForBytes(ms);
    Refill();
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
        Reader.Stop();
        Socket.abort();
        FClosing = false;
    } else {
        FLossText = QStringLiteral("%1: the connection to the serial server was dropped (%2): the server stopped or "
                                   "the network failed, not the device")
                        .arg(Address.Text, ReaderLoss.isEmpty() ? Socket.errorString() : ReaderLoss);
    }
    emit HungUp();
}

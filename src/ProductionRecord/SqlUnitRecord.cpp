/*
 * Keeps the record of serial numbers and unit results in SQLite or PostgreSQL through Qt's SQL
 * classes. MakeUnitRecord picks the database, and Open must succeed before numbers are taken: it
 * connects, creates the tables, registers this program and marks what ended programs left behind.
 * A number then goes from Take or TakeBack through MarkSent to End, each in a transaction of its
 * own, and Close signs the program off. The methods share one named connection; a failure may
 * close it, and the next Connect opens it again and, on PostgreSQL, renews the program's lock.
 */
#include "ProductionRecord/SqlUnitRecord.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>
#include <QVariant>
#include <atomic>

namespace {

// UTC in one fixed layout, so the stored texts sort by time.
QString Now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }
QString Utc(const QDateTime& t) { return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString(); }
// Below zero means no value: it is stored as a typed NULL, and IntOf turns the NULL back into -1.
QVariant IntOrNull(int n) { return n >= 0 ? QVariant(n) : QVariant(QMetaType::fromType<int>()); }
int IntOf(const QVariant& v) { return v.isNull() ? -1 : v.toInt(); }
// These words are stored, and the code below compares with 'failed', 'interrupted' and 'free', so
// a changed word would cut off the rows written before. 'taken' is not among them because no end
// of a unit has that state: the claiming statements write it.
QString StateName(TUnitEnd::TState state)
{
    switch (state) {
    case TUnitEnd::TState::Ok:
        return QStringLiteral("ok");
    case TUnitEnd::TState::Failed:
        return QStringLiteral("failed");
    case TUnitEnd::TState::Interrupted:
        return QStringLiteral("interrupted");
    case TUnitEnd::TState::Free:
        return QStringLiteral("free");
    }
    // Reached only by a value outside the enumeration; without a default label the compiler can
    // warn about a state left out above.
    return {};
}

// Every table of the record, as the first program on it creates them. The number is
// text: a u64 does not fit a signed column of either database.
const char* const Tables[] = {
    "CREATE TABLE IF NOT EXISTS counters (series TEXT PRIMARY KEY, next_value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS programs (id TEXT PRIMARY KEY, station TEXT, host TEXT, pid BIGINT, "
    "lock_key BIGINT, started TEXT, ended TEXT, left_interrupted BIGINT)",
    "CREATE TABLE IF NOT EXISTS units (number TEXT PRIMARY KEY, series TEXT NOT NULL, state TEXT NOT NULL, "
    "field_sent BIGINT NOT NULL DEFAULT 0, program TEXT, outcome TEXT, verdict TEXT, received_checksum BIGINT, "
    "image_sum BIGINT, station TEXT, port TEXT, adapter_by_id TEXT, adapter_serial TEXT, file TEXT, "
    "file_sha256 TEXT, started TEXT, ended TEXT, attempts BIGINT NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS attempts (number TEXT NOT NULL, attempt BIGINT NOT NULL, state TEXT NOT NULL, "
    "field_sent BIGINT NOT NULL, outcome TEXT, verdict TEXT, received_checksum BIGINT, image_sum BIGINT, "
    "station TEXT, port TEXT, adapter_by_id TEXT, adapter_serial TEXT, file TEXT, file_sha256 TEXT, "
    "started TEXT NOT NULL, ended TEXT, UNIQUE (number, started, port))",
};

// The lock that makes one program at a time create the schema on PostgreSQL.
constexpr qint64 SchemaLockKey = 0x42454c56;

} // namespace

// Opens nothing yet; Connect does. Shown is the address for messages, without a PostgreSQL
// password. It is built from the member Address, since the parameter has been moved from by then,
// so Address must stay declared before Shown.
TSqlUnitRecord::TSqlUnitRecord(TDialect dialect, QString address)
    : Dialect(dialect), Address(std::move(address)),
      Shown(dialect == TDialect::Postgres ? QUrl(Address).toString(QUrl::RemovePassword) : Address)
{
    // Qt keeps connections by name for the whole process, so each object needs a name of its own.
    static std::atomic<int> serial{0};
    ConnectionName = QStringLiteral("belvoran-record-%1").arg(++serial);
    ProgramId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The shift clears the top bit: the key is 0 or more and fits the signed BIGINT that lock_key
    // and the lock functions take.
    LockKey = static_cast<qint64>(QRandomGenerator::system()->generate64() >> 1);
}

// Closes the connection, which also frees this program's lock on PostgreSQL, but writes no end
// time: that is the work of Close, to be called before.
TSqlUnitRecord::~TSqlUnitRecord()
{
    if (QSqlDatabase::contains(ConnectionName)) {
        {
            // The inner block ends the life of db before removeDatabase, which would otherwise
            // find the connection still in use. The false argument fetches the handle without
            // opening the connection.
            QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(ConnectionName);
    }
}

// Returns at once when the connection is open, so it can stand before any use. Otherwise it sets
// the connection up anew, with the session settings and, for a registered program on PostgreSQL,
// the lock, because a new session has none of them.
bool TSqlUnitRecord::Connect(QString& problem)
{
    QSqlDatabase db = QSqlDatabase::contains(ConnectionName)
                          ? QSqlDatabase::database(ConnectionName, false)
                          : QSqlDatabase::addDatabase(Dialect == TDialect::Sqlite ? QStringLiteral("QSQLITE")
                                                                                   : QStringLiteral("QPSQL"),
                                                      ConnectionName);
    if (db.isOpen())
        return true;
    if (!db.isValid()) {
        problem = QStringLiteral("%1: Qt's %2 driver is missing (Debian: %3)")
                      .arg(Shown, Dialect == TDialect::Sqlite ? QStringLiteral("SQLite") : QStringLiteral("PostgreSQL"),
                           Dialect == TDialect::Sqlite ? QStringLiteral("libqt6sql6-sqlite")
                                                       : QStringLiteral("libqt6sql6-psql"));
        return false;
    }
    if (Dialect == TDialect::Sqlite) {
        db.setDatabaseName(Address);
        // Another program's transaction is waited out, up to this long, not failed at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
    } else {
        const QUrl url(Address);
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName());
        if (!url.password().isEmpty())
            db.setPassword(url.password());
        // The URL's path begins with a slash: "/record" gives the database name "record".
        db.setDatabaseName(url.path().mid(1));
        db.setConnectOptions(QStringLiteral("connect_timeout=5"));
    }
    if (!db.open()) {
        problem = QStringLiteral("%1: %2").arg(Shown, db.lastError().text().trimmed());
        return false;
    }
    if (Dialect == TDialect::Sqlite) {
        // WAL: readers (--units) never stop a station; FULL: a verdict is on the disk when
        // its transaction ends, power loss or not.
        if (!Exec(QStringLiteral("PRAGMA journal_mode=WAL"), problem) ||
            !Exec(QStringLiteral("PRAGMA synchronous=FULL"), problem))
            return false;
    } else {
        // The server's notices (a table that exists already) are no news for the user.
        if (!Exec(QStringLiteral("SET client_min_messages = warning"), problem))
            return false;
    }
    // Registered is still false on the first connection, where Register takes the lock itself. A
    // failure in here leaves no half-restored connection behind: Failed closes it on PostgreSQL,
    // and the next Connect begins again.
    if (Dialect == TDialect::Postgres && Registered) {
        // Back after the connection was lost: this program's lock says it is alive again.
        QSqlQuery lock(db);
        lock.prepare(QStringLiteral("SELECT pg_advisory_lock(?)"));
        lock.addBindValue(LockKey);
        if (!Exec(lock, problem))
            return false;
        // Another program may have taken this one for ended while the lock was free: it is
        // not, and the numbers it takes from now on are looked after again.
        QSqlQuery alive(db);
        alive.prepare(QStringLiteral("UPDATE programs SET ended = NULL WHERE id = ?"));
        alive.addBindValue(ProgramId);
        if (!Exec(alive, problem))
            return false;
    }
    return true;
}

// Makes the message and, on PostgreSQL after any error, closes the connection; SQLite's stays open
// unless the connection itself failed, so callers there still have to roll back. Closing ends the
// open transaction and frees the session's locks on the server, which is why Connect takes the
// program's lock again.
QString TSqlUnitRecord::Failed(const QSqlQuery& query)
{
    const QString text = QStringLiteral("%1: %2").arg(Shown, query.lastError().text().trimmed());
    // Whatever failed, the next use starts on a fresh connection: a server that went away
    // leaves a connection that only looks open.
    if (QSqlDatabase::contains(ConnectionName)) {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        if (Dialect == TDialect::Postgres || query.lastError().type() == QSqlError::ConnectionError)
            db.close();
    }
    return text;
}

// For prepared queries with their values bound. It neither reconnects nor rolls back: a fresh
// connection in the middle of a transaction would have lost the earlier steps, so the caller has
// to give up the whole transaction.
bool TSqlUnitRecord::Exec(QSqlQuery& query, QString& problem)
{
    if (query.exec())
        return true;
    problem = Failed(query);
    return false;
}

bool TSqlUnitRecord::Exec(const QString& sql, QString& problem)
{
    QSqlQuery query(QSqlDatabase::database(ConnectionName, false));
    if (query.exec(sql))
        return true;
    problem = Failed(query);
    return false;
}

// Each success must be followed by Commit or Rollback, as neither database nests BEGIN. A lost
// connection is renewed here, before the first statement, and not between two statements of a
// transaction.
bool TSqlUnitRecord::Begin(QString& problem)
{
    if (!Connect(problem))
        return false;
    // SQLite: the write lock at once, so that two programs taking a number queue up
    // (busy time-out) instead of one failing when it would write.
    return Exec(Dialect == TDialect::Sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"), problem);
}

// A COMMIT that fails can leave the transaction open, for instance on a busy SQLite file; it is
// rolled back so that the next BEGIN does not meet it. When a PostgreSQL connection breaks during
// COMMIT, false does not tell whether the server had finished it.
bool TSqlUnitRecord::Commit(QString& problem)
{
    if (Exec(QStringLiteral("COMMIT"), problem))
        return true;
    Rollback();
    return false;
}

// Without an open transaction it changes nothing, so error paths call it however far they got. Its
// own error is dropped, which keeps the caller's first problem text.
void TSqlUnitRecord::Rollback()
{
    if (!QSqlDatabase::contains(ConnectionName))
        return;
    QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    if (db.isOpen())
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// The version and the tables are made in one transaction, so a failure halfway leaves none of them
// behind. Tables that exist stay as they are, which lets this run at each Open.
bool TSqlUnitRecord::CreateSchema(QString& problem)
{
    if (!Begin(problem))
        return false;
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    const auto fail = [this] {
        Rollback();
        return false;
    };
    if (Dialect == TDialect::Postgres) {
        // CREATE TABLE IF NOT EXISTS races itself on PostgreSQL: one program at a time.
        QSqlQuery lock(db);
        // The end of the transaction releases this lock, by commit or rollback, so no unlock
        // follows. Its key is the same in each program, unlike LockKey.
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        lock.addBindValue(SchemaLockKey);
        if (!Exec(lock, problem))
            return fail();
    }
    if (!Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"), problem))
        return fail();
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("SELECT version FROM schema_version"))) {
        problem = Failed(version);
        return fail();
    }
    // An empty table means a new record, which gets this program's version. A higher version is
    // refused before the tables below are created.
    if (version.next()) {
        const int found = version.value(0).toInt();
        if (found > SchemaVersion) {
            problem = QStringLiteral("%1 was made by a newer belvoran-flash (its schema is version %2, this program "
                                     "knows %3): use that program")
                          .arg(Shown)
                          .arg(found)
                          .arg(SchemaVersion);
            return fail();
        }
    } else {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        insert.addBindValue(SchemaVersion);
        if (!Exec(insert, problem))
            return fail();
    }
    for (const char* table : Tables)
        if (!Exec(QString::fromLatin1(table), problem))
            return fail();
    return Commit(problem);
}

// Needs the programs table, so it runs after CreateSchema.
bool TSqlUnitRecord::Register(QString& problem)
{
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    if (Dialect == TDialect::Postgres) {
        // Held as long as this program's connection lives: a program whose lock is free
        // has ended, however it ended.
        QSqlQuery lock(db);
        lock.prepare(QStringLiteral("SELECT pg_advisory_lock(?)"));
        lock.addBindValue(LockKey);
        if (!Exec(lock, problem))
            return false;
    }
    // Inserted after the lock is held: a row seen while its lock is free would be taken for a
    // program that has ended.
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO programs (id, station, host, pid, lock_key, started) "
                                  "VALUES (?, ?, ?, ?, ?, ?)"));
    insert.addBindValue(ProgramId);
    insert.addBindValue(Station);
    insert.addBindValue(QSysInfo::machineHostName());
    insert.addBindValue(QCoreApplication::applicationPid());
    insert.addBindValue(LockKey);
    insert.addBindValue(Now());
    if (!Exec(insert, problem))
        return false;
    // From now on Connect restores the lock after a reconnection, and Close has a row to end.
    Registered = true;
    return true;
}

// In doubt the answer is no, as after a failed probe: a wrong yes would mark numbers interrupted
// that a running program still holds.
bool TSqlUnitRecord::ProgramGone(const QString& host, qint64 pid, qint64 lockKey)
{
    if (Dialect == TDialect::Postgres) {
        QSqlQuery probe(QSqlDatabase::database(ConnectionName, false));
        // Tries without waiting. Getting the lock shows that the owner's session is over; it is
        // given back at once, because an owner that reconnects waits for it in Connect.
        probe.prepare(QStringLiteral("SELECT pg_try_advisory_lock(?)"));
        probe.addBindValue(lockKey);
        if (!probe.exec() || !probe.next())
            return false;
        if (!probe.value(0).toBool())
            return false;
        QSqlQuery unlock(QSqlDatabase::database(ConnectionName, false));
        unlock.prepare(QStringLiteral("SELECT pg_advisory_unlock(?)"));
        unlock.addBindValue(lockKey);
        unlock.exec();
        return true;
    }
    // One machine's programs on a SQLite file: gone when its process is; a process of
    // another machine (a file on a share) is taken to be alive.
    if (host != QSysInfo::machineHostName())
        return false;
    // The caller leaves out this object's own row, so another row with this process's pid is taken
    // for an earlier process whose pid the system has given out again.
    return pid == QCoreApplication::applicationPid() || !ProcessAlive(pid);
}

// Turns the numbers that ended programs still held into interrupted ones. Each program gets its
// own transaction, so those already dealt with stay so if a later one fails.
bool TSqlUnitRecord::RecoverEndedPrograms(QString& problem)
{
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    QSqlQuery programs(db);
    programs.prepare(QStringLiteral("SELECT id, station, host, pid, lock_key, started FROM programs "
                                    "WHERE ended IS NULL AND id <> ?"));
    programs.addBindValue(ProgramId);
    if (!Exec(programs, problem))
        return false;
    struct TProgram {
        QString Id, Station, Host, Started;
        qint64 Pid, LockKey;
    };
    QList<TProgram> gone;
    while (programs.next()) {
        const TProgram p{programs.value(0).toString(), programs.value(1).toString(), programs.value(2).toString(),
                         programs.value(5).toString(), programs.value(3).toLongLong(), programs.value(4).toLongLong()};
        if (ProgramGone(p.Host, p.Pid, p.LockKey))
            gone << p;
    }
    for (const TProgram& p : gone) {
        if (!Begin(problem))
            return false;
        QSqlQuery held(db);
        // The numbers are text: sorting by length first puts "9" before "10", which plain text
        // order would reverse.
        held.prepare(QStringLiteral("SELECT number, field_sent FROM units WHERE program = ? AND state = 'taken' "
                                    "ORDER BY length(number), number") + ForUpdate());
        held.addBindValue(p.Id);
        if (!Exec(held, problem)) {
            Rollback();
            return false;
        }
        QStringList numbers;
        while (held.next())
            numbers << held.value(0).toString() + (held.value(1).toInt() ? QStringLiteral(" (sent)") : QString());
        QSqlQuery mark(db);
        // Marked interrupted even where field_sent is 0, and not free: the mark of MarkSent may
        // have been lost with the power, so 0 does not prove that nothing was sent.
        mark.prepare(QStringLiteral("UPDATE units SET state = 'interrupted', ended = ? WHERE program = ? AND "
                                    "state = 'taken'"));
        mark.addBindValue(Now());
        mark.addBindValue(p.Id);
        QSqlQuery ended(db);
        // When two programs find the same one gone, the second sees no number in 'taken' any more,
        // and the condition on ended keeps the time and count that the first wrote.
        ended.prepare(QStringLiteral("UPDATE programs SET ended = ?, left_interrupted = ? WHERE id = ? AND ended IS NULL"));
        ended.addBindValue(Now());
        ended.addBindValue(numbers.size());
        ended.addBindValue(p.Id);
        if (!Exec(mark, problem) || !Exec(ended, problem)) {
            Rollback();
            return false;
        }
        if (!Commit(problem))
            return false;
        // Reported after the commit only, so the message tells of what the record holds. With 7
        // sent and 8 not, it reads "numbers 7 (sent), 8".
        if (!numbers.isEmpty())
            FRecovered << QStringLiteral("a program on %1 (process %2, started %3) ended without the verdict of "
                                         "number%4 %5: marked interrupted; any of them may have been sent, and none is "
                                         "given again")
                              .arg(p.Station)
                              .arg(p.Pid)
                              .arg(p.Started, numbers.size() == 1 ? QString() : QStringLiteral("s"),
                                   numbers.join(QStringLiteral(", ")));
    }
    return true;
}

// The order matters: Register writes into a table that CreateSchema makes, and recovery leaves out
// the row of Register. The chain stops at the first step that fails, whose text is then in
// problem. Station is set first because Register stores it.
bool TSqlUnitRecord::Open(const QString& station, QString& problem)
{
    Station = station;
    FRecovered.clear();
    return Connect(problem) && CreateSchema(problem) && Register(problem) && RecoverEndedPrograms(problem);
}

// Gives a returned number if one fits the plan, else the next of the series that no unit has. The
// unit's row and the counter change in one transaction, so neither moves without the other. RunOut
// means that the plan is used up, Unavailable that the database could not be used.
TTakenNumber TSqlUnitRecord::Take(const TSerialPlan& plan, const TUnitStart& start)
{
    TTakenNumber taken;
    QString problem;
    const auto unavailable = [&] {
        Rollback();
        taken.Kind = TTakenNumber::TKind::Unavailable;
        taken.Problem = FLastProblem = problem;
        return taken;
    };
    if (!Begin(problem))
        return unavailable();
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    const QString series = plan.Series();
    // The series' counter row, locked (PostgreSQL) or under the write lock (SQLite) until
    // the commit: the takers of one series take their turns.
    QSqlQuery create(db);
    // Only the first taker of a series creates its row; a different --serial-first later changes
    // nothing in it. A list's row counts positions in the list and so begins at 0, a counter's
    // holds the next number itself.
    create.prepare(QStringLiteral("INSERT INTO counters (series, next_value) VALUES (?, ?) ON CONFLICT DO NOTHING"));
    create.addBindValue(series);
    create.addBindValue(plan.FromList() ? QStringLiteral("0") : QString::number(plan.First));
    if (!Exec(create, problem))
        return unavailable();
    QSqlQuery counter(db);
    counter.prepare(QStringLiteral("SELECT next_value FROM counters WHERE series = ?") + ForUpdate());
    counter.addBindValue(series);
    // Exec fills problem when the query fails; if it is still empty, the query ran and found no
    // row.
    if (!Exec(counter, problem) || !counter.next()) {
        if (problem.isEmpty())
            problem = QStringLiteral("%1: the counter of %2 is missing").arg(Shown, series);
        return unavailable();
    }
    // A free number may stem from a run with a wider field or a higher last number, so it is
    // checked against this plan.
    const auto fits = [&plan](quint64 n) {
        if (n > plan.Field.Largest() || (plan.Last && n > *plan.Last))
            return false;
        return !plan.FromList() || plan.List.contains(n);
    };
    // Binding goes by position: both statements that use this must begin with these eight
    // placeholders in this order, and bind the rest afterwards.
    const auto claim = [&](QSqlQuery& q) {
        q.addBindValue(ProgramId);
        q.addBindValue(start.Station);
        q.addBindValue(start.Port);
        q.addBindValue(start.AdapterById);
        q.addBindValue(start.AdapterSerial);
        q.addBindValue(start.File);
        q.addBindValue(start.FileSha256);
        q.addBindValue(Utc(start.Started));
    };

    // A number that went back (it never left for the line) is given first.
    QSqlQuery returned(db);
    returned.prepare(QStringLiteral("SELECT number FROM units WHERE series = ? AND state = 'free' "
                                    "ORDER BY length(number), number") + ForUpdate());
    returned.addBindValue(series);
    if (!Exec(returned, problem))
        return unavailable();
    QList<quint64> free;
    while (returned.next()) {
        quint64 n = 0;
        if (ParseSerialNumber(returned.value(0).toString(), n) && fits(n))
            free << n;
    }
    for (const quint64 n : free) {
        QSqlQuery reuse(db);
        // The condition on the state lets the claim succeed once: no row changed means that the
        // number is no longer free, and the next one is tried. The counter stays where it is, as
        // it went past this number when the number was first given.
        reuse.prepare(QStringLiteral("UPDATE units SET state = 'taken', field_sent = 0, program = ?, station = ?, "
                                     "port = ?, adapter_by_id = ?, adapter_serial = ?, file = ?, file_sha256 = ?, "
                                     "started = ?, ended = NULL, outcome = NULL, verdict = NULL, attempts = 1 "
                                     "WHERE number = ? AND state = 'free'"));
        claim(reuse);
        reuse.addBindValue(QString::number(n));
        if (!Exec(reuse, problem))
            return unavailable();
        if (reuse.numRowsAffected() != 1)
            continue;
        if (!Commit(problem))
            return unavailable();
        taken.Kind = TTakenNumber::TKind::Taken;
        taken.Number = n;
        return taken;
    }

    // The next of the counter or the list; one that some unit has already (the record
    // began elsewhere, a list shares numbers with another) is passed over.
    quint64 position = 0;
    // For a counter, position is the next number; for a list, it is the index of the next entry.
    // known is false when next_value holds "end", which is no number.
    bool known = ParseSerialNumber(counter.value(0).toString(), position);
    for (;;) {
        quint64 n = position;
        bool left = known;
        if (plan.FromList()) {
            // With the list 10, 20 and position 1 this gives 20 and the counter goes to 2; the
            // next call finds 2 < 2 false and reports RunOut.
            left = known && position < quint64(plan.List.size());
            if (left)
                n = plan.List[int(position)];
        } else {
            left = known && n <= plan.Field.Largest() && (!plan.Last || n <= *plan.Last);
        }
        if (!left) {
            // Nothing was inserted in this call, since a successful insert leaves the loop; the
            // rollback lets the next taker at the counter.
            Rollback();
            taken.Kind = TTakenNumber::TKind::RunOut;
            // Names the limit that was met: the plan's last number if it lies below the field's
            // largest, else the format.
            taken.Problem = plan.FromList()
                                ? QStringLiteral("every number of %1 is taken").arg(plan.ListFile)
                                : known ? QStringLiteral("the numbers have run out: the next would be %1, above %2")
                                              .arg(position)
                                              .arg(plan.Last && *plan.Last < plan.Field.Largest()
                                                       ? QStringLiteral("--serial-last %1").arg(*plan.Last)
                                                       : QStringLiteral("the largest that %1 holds")
                                                             .arg(plan.Field.FormatName()))
                                        : QStringLiteral("the numbers have run out: the counter is past the largest");
            FLastProblem = taken.Problem;
            return taken;
        }
        const quint64 step = plan.FromList() ? 1 : plan.Step;
        // Tested before the addition, which could wrap. At 18446744073709551615 with step 1 the
        // room left is 0, so known becomes false; that last number is still tried below, and the
        // wrapped position is not used.
        known = step <= ~quint64(0) - position;
        position += step;
        QSqlQuery insert(db);
        // The number is the primary key across series, so one that another series gave out changes
        // no row here and the loop goes on. With 1 and 2 already in the record, a new counter from
        // 1 in steps of 1 gives 3 and stores 4.
        insert.prepare(QStringLiteral("INSERT INTO units (program, station, port, adapter_by_id, adapter_serial, "
                                      "file, file_sha256, started, number, series, state, attempts) VALUES (?, ?, "
                                      "?, ?, ?, ?, ?, ?, ?, ?, 'taken', 1) ON CONFLICT DO NOTHING"));
        claim(insert);
        insert.addBindValue(QString::number(n));
        insert.addBindValue(series);
        if (!Exec(insert, problem))
            return unavailable();
        if (insert.numRowsAffected() == 1) {
            taken.Number = n;
            break;
        }
    }
    QSqlQuery advance(db);
    advance.prepare(QStringLiteral("UPDATE counters SET next_value = ? WHERE series = ?"));
    // "end" marks a counter that can go no further. It does not parse as a number, so later calls
    // report RunOut, once no free number is left, instead of starting again from a wrapped value.
    advance.addBindValue(known ? QString::number(position) : QStringLiteral("end"));
    advance.addBindValue(series);
    if (!Exec(advance, problem) || !Commit(problem))
        return unavailable();
    taken.Kind = TTakenNumber::TKind::Taken;
    return taken;
}

// Claims one given number again, for a further attempt at the unit that bears it. RunOut here
// means that the number may not come back, Unavailable that the database failed.
TTakenNumber TSqlUnitRecord::TakeBack(quint64 number, const TUnitStart& start)
{
    TTakenNumber taken;
    QString problem;
    const auto refuse = [&](TTakenNumber::TKind kind) {
        Rollback();
        taken.Kind = kind;
        taken.Problem = FLastProblem = problem;
        return taken;
    };
    if (!Begin(problem))
        return refuse(TTakenNumber::TKind::Unavailable);
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    QSqlQuery unit(db);
    unit.prepare(QStringLiteral("SELECT state, attempts FROM units WHERE number = ?") + ForUpdate());
    unit.addBindValue(QString::number(number));
    if (!Exec(unit, problem))
        return refuse(TTakenNumber::TKind::Unavailable);
    // Only a unit's own failed or interrupted number comes back to it: one that passed, is
    // held by a program now, or went back to the pool is not this unit's.
    const QString state = unit.next() ? unit.value(0).toString() : QString();
    // A number without a row has an empty state and is refused with a text of its own.
    if (state != QLatin1String("failed") && state != QLatin1String("interrupted")) {
        problem = state.isEmpty() ? QStringLiteral("number %1 is not in %2").arg(number).arg(Shown)
                                  : QStringLiteral("number %1 is %2 in %3").arg(number).arg(state, Shown);
        return refuse(TTakenNumber::TKind::RunOut);
    }
    const int attempts = unit.value(1).toInt();
    QSqlQuery claim(db);
    // field_sent, outcome and verdict are not touched here: they keep the last attempt's values
    // until MarkSent or End writes new ones.
    claim.prepare(QStringLiteral("UPDATE units SET state = 'taken', program = ?, station = ?, port = ?, "
                                 "adapter_by_id = ?, adapter_serial = ?, file = ?, file_sha256 = ?, started = ?, "
                                 "ended = NULL, attempts = ? WHERE number = ?"));
    claim.addBindValue(ProgramId);
    claim.addBindValue(start.Station);
    claim.addBindValue(start.Port);
    claim.addBindValue(start.AdapterById);
    claim.addBindValue(start.AdapterSerial);
    claim.addBindValue(start.File);
    claim.addBindValue(start.FileSha256);
    claim.addBindValue(Utc(start.Started));
    // A number that failed on its first attempt has 1 here and goes on with 2.
    claim.addBindValue(attempts + 1);
    claim.addBindValue(QString::number(number));
    if (!Exec(claim, problem) || !Commit(problem))
        return refuse(TTakenNumber::TKind::Unavailable);
    taken.Kind = TTakenNumber::TKind::Taken;
    taken.Number = number;
    taken.Attempt = attempts + 1;
    taken.AlreadyOwned = true;
    return taken;
}

// For a number that this program holds, before its End. The rollback is done here because
// MarkSentUnsynced can return false with its transaction still open.
bool TSqlUnitRecord::MarkSent(quint64 number)
{
    // Not waited onto the disk: a mark lost with the power leaves the number taken, which
    // the next program marks interrupted all the same; the units running beside it do not
    // wait for one sync each.
    QString problem;
    const bool sqlite = Dialect == TDialect::Sqlite;
    const bool ok = MarkSentUnsynced(number, problem);
    if (!ok) {
        Rollback();
        FLastProblem = problem;
    }
    // SQLite takes the setting outside a transaction only; every other write syncs again.
    if (sqlite && QSqlDatabase::database(ConnectionName, false).isOpen()) {
        // A failure to restore the setting changes neither the result nor FLastProblem.
        QString ignored;
        Exec(QStringLiteral("PRAGMA synchronous=FULL"), ignored);
    }
    return ok;
}

bool TSqlUnitRecord::MarkSentUnsynced(quint64 number, QString& problem)
{
    if (!Connect(problem))
        return false;
    // This has to stand before Begin, and after Connect because Exec does not connect.
    // PostgreSQL's setting below is the other way round: SET LOCAL works inside a transaction and
    // lapses with it, so nothing has to be restored.
    if (Dialect == TDialect::Sqlite && !Exec(QStringLiteral("PRAGMA synchronous=NORMAL"), problem))
        return false;
    if (!Begin(problem))
        return false;
    if (Dialect == TDialect::Postgres && !Exec(QStringLiteral("SET LOCAL synchronous_commit TO OFF"), problem))
        return false;
    QSqlQuery mark(QSqlDatabase::database(ConnectionName, false));
    // The condition on program leaves a number alone that another program has taken since; no row
    // changed still counts as success.
    mark.prepare(QStringLiteral("UPDATE units SET field_sent = 1 WHERE number = ? AND program = ?"));
    mark.addBindValue(QString::number(number));
    mark.addBindValue(ProgramId);
    return Exec(mark, problem) && Commit(problem);
}

// Writes the result to two tables in one transaction: units holds the number's present state,
// attempts its history. After false the caller can call it again with the same values.
bool TSqlUnitRecord::End(const TUnitEnd& end)
{
    QString problem;
    const auto fail = [&] {
        Rollback();
        FLastProblem = problem;
        return false;
    };
    if (!Begin(problem))
        return fail();
    const QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    const QString number = QString::number(end.Number);
    // A free number goes back to the pool: in units it has no owner and 0 attempts, and Take finds
    // it by its state. The attempts table still gets a row for it, with the attempt's own count.
    const bool free = end.State == TUnitEnd::TState::Free;
    // The row is found by number alone: if another program marked it interrupted while this one's
    // connection was down, the verdict still replaces that mark.
    QSqlQuery unit(db);
    // Written again after a lost connection, it does the same: the attempt's row once.
    unit.prepare(QStringLiteral("UPDATE units SET state = ?, field_sent = ?, outcome = ?, verdict = ?, "
                                "received_checksum = ?, image_sum = ?, station = ?, port = ?, adapter_by_id = ?, "
                                "adapter_serial = ?, file = ?, file_sha256 = ?, started = ?, ended = ?, "
                                "attempts = ?, program = ? WHERE number = ?"));
    unit.addBindValue(StateName(end.State));
    unit.addBindValue(end.FieldSent ? 1 : 0);
    unit.addBindValue(end.Outcome);
    unit.addBindValue(end.Verdict);
    unit.addBindValue(IntOrNull(end.ReceivedChecksum));
    unit.addBindValue(IntOrNull(end.ImageSum));
    unit.addBindValue(end.Start.Station);
    unit.addBindValue(end.Start.Port);
    unit.addBindValue(end.Start.AdapterById);
    unit.addBindValue(end.Start.AdapterSerial);
    unit.addBindValue(end.Start.File);
    unit.addBindValue(end.Start.FileSha256);
    unit.addBindValue(Utc(end.Start.Started));
    unit.addBindValue(Utc(end.Ended));
    unit.addBindValue(free ? 0 : end.Attempt);
    unit.addBindValue(free ? QVariant(QMetaType::fromType<QString>()) : QVariant(ProgramId));
    unit.addBindValue(number);
    if (!Exec(unit, problem))
        return fail();
    QSqlQuery attempt(db);
    // UNIQUE (number, started, port) is what recognises a repeat: the second writing meets the
    // conflict and adds no row. So a repeated call must carry the same start time and port as the
    // first.
    attempt.prepare(QStringLiteral("INSERT INTO attempts (number, attempt, state, field_sent, outcome, verdict, "
                                   "received_checksum, image_sum, station, port, adapter_by_id, adapter_serial, "
                                   "file, file_sha256, started, ended) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    attempt.addBindValue(number);
    attempt.addBindValue(end.Attempt);
    attempt.addBindValue(StateName(end.State));
    attempt.addBindValue(end.FieldSent ? 1 : 0);
    attempt.addBindValue(end.Outcome);
    attempt.addBindValue(end.Verdict);
    attempt.addBindValue(IntOrNull(end.ReceivedChecksum));
    attempt.addBindValue(IntOrNull(end.ImageSum));
    attempt.addBindValue(end.Start.Station);
    attempt.addBindValue(end.Start.Port);
    attempt.addBindValue(end.Start.AdapterById);
    attempt.addBindValue(end.Start.AdapterSerial);
    attempt.addBindValue(end.Start.File);
    attempt.addBindValue(end.Start.FileSha256);
    attempt.addBindValue(Utc(end.Start.Started));
    attempt.addBindValue(Utc(end.Ended));
    if (!Exec(attempt, problem))
        return fail();
    if (!Commit(problem))
        return fail();
    return true;
}

// Numbers taken must be ended before this: RecoverEndedPrograms looks only at programs without an
// end time, so a number still taken here would stay taken.
void TSqlUnitRecord::Close()
{
    if (!Registered)
        return;
    QString problem;
    if (!Connect(problem))
        return; // the next program on the record finds this one gone
    QSqlQuery ended(QSqlDatabase::database(ConnectionName, false));
    ended.prepare(QStringLiteral("UPDATE programs SET ended = ? WHERE id = ?"));
    ended.addBindValue(Now());
    ended.addBindValue(ProgramId);
    // The result is not looked at: without an end time in the row, a later program applies
    // ProgramGone to it.
    ended.exec();
    // A later Connect then neither takes the lock nor clears the end time.
    Registered = false;
}

// Only reads: it connects, but creates no tables and registers no program, so the tables must
// exist. Rows are added to units, which is not emptied first.
bool TSqlUnitRecord::Units(QList<TRecordedUnit>& units, QString& problem)
{
    if (!Connect(problem))
        return false;
    QSqlQuery query(QSqlDatabase::database(ConnectionName, false));
    if (!query.exec(QStringLiteral(
            "SELECT number, state, field_sent, outcome, verdict, received_checksum, image_sum, station, port, "
            "adapter_by_id, adapter_serial, file, file_sha256, started, ended, attempts FROM units "
            "ORDER BY length(number), number"))) {
        problem = Failed(query);
        return false;
    }
    while (query.next()) {
        TRecordedUnit u;
        u.Number = query.value(0).toString();
        u.State = query.value(1).toString();
        u.FieldSent = query.value(2).toInt() != 0;
        u.Outcome = query.value(3).toString();
        u.Verdict = query.value(4).toString();
        // Both sums are NULL while a number is on its first attempt, and come out as -1.
        u.ReceivedChecksum = IntOf(query.value(5));
        u.ImageSum = IntOf(query.value(6));
        u.Station = query.value(7).toString();
        u.Port = query.value(8).toString();
        u.AdapterById = query.value(9).toString();
        u.AdapterSerial = query.value(10).toString();
        u.File = query.value(11).toString();
        u.FileSha256 = query.value(12).toString();
        u.Started = query.value(13).toString();
        u.Ended = query.value(14).toString();
        u.Attempts = query.value(15).toInt();
        units << u;
    }
    return true;
}

// Chooses by the form of the address alone and opens nothing: a path that cannot be opened or a
// server out of reach shows up in Open. nullptr comes with the reason in problem.
std::unique_ptr<TUnitRecord> MakeUnitRecord(const QString& address, QString& problem)
{
    if (address.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
        address.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive)) {
        // An empty text lets PostgreSQL be used; any other is the reason given to the user.
        problem = PostgresUnsupported();
        if (!problem.isEmpty())
            return nullptr;
        const QUrl url(address);
        // The path includes its slash, so fewer than two characters means no database name: "/"
        // has one, "/a" has two.
        if (!url.isValid() || url.host().isEmpty() || url.path().size() < 2) {
            problem = QStringLiteral("%1 is not a PostgreSQL address: give postgresql://USER@HOST:PORT/DATABASE")
                          .arg(url.toString(QUrl::RemovePassword));
            return nullptr;
        }
        return std::make_unique<TSqlUnitRecord>(TSqlUnitRecord::TDialect::Postgres, address);
    }
    // Refused so that an address of some other scheme is not taken for the name of a SQLite file.
    if (address.contains(QLatin1String("://"))) {
        problem = QStringLiteral("%1: a record is a SQLite file or postgresql://USER@HOST:PORT/DATABASE").arg(address);
        return nullptr;
    }
    return std::make_unique<TSqlUnitRecord>(TSqlUnitRecord::TDialect::Sqlite, address);
}

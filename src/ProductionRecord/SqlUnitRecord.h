#pragma once

// The record in a SQL database through Qt's SQL module: a SQLite file (WAL, each number
// taken in an immediate transaction, waiting out another program's with a busy time-out)
// or PostgreSQL (the series' counter row locked for the transaction). The unit's number is
// the units table's primary key: whatever happens, one number is one unit's.
// A connection lost (a server restarted) is opened again at the next use.

#include "ProductionRecord/UnitRecord.h"

#include <QSqlDatabase>

class QSqlQuery;

class TSqlUnitRecord : public TUnitRecord {
public:
    enum class TDialect { Sqlite, Postgres };
    // The schema's version, kept in the record: a record of a newer program is refused.
    static constexpr int SchemaVersion = 1;

    TSqlUnitRecord(TDialect dialect, QString address);
    ~TSqlUnitRecord() override;

    bool Open(const QString& station, QString& problem) override;
    QStringList Recovered() const override { return FRecovered; }
    TTakenNumber Take(const TSerialPlan& plan, const TUnitStart& start) override;
    TTakenNumber TakeBack(quint64 number, const TUnitStart& start) override;
    bool MarkSent(quint64 number) override;
    bool End(const TUnitEnd& end) override;
    void Close() override;
    bool Units(QList<TRecordedUnit>& units, QString& problem) override;
    QString LastProblem() const override { return FLastProblem; }
    QString Name() const override { return Shown; }

private:
    bool Connect(QString& problem);
    bool CreateSchema(QString& problem);
    bool Register(QString& problem);
    bool RecoverEndedPrograms(QString& problem);
    bool MarkSentUnsynced(quint64 number, QString& problem);
    bool ProgramGone(const QString& host, qint64 pid, qint64 lockKey);
    bool Exec(QSqlQuery& query, QString& problem);
    bool Exec(const QString& sql, QString& problem);
    bool Begin(QString& problem);
    bool Commit(QString& problem);
    void Rollback();
    // The problem of a statement, and the connection dropped when it is gone, so that
    // the next use connects again.
    QString Failed(const QSqlQuery& query);
    QString ForUpdate() const { return Dialect == TDialect::Postgres ? QStringLiteral(" FOR UPDATE") : QString(); }

    TDialect Dialect;
    QString Address;
    QString Shown; // the address without a password, for every message
    QString ConnectionName;
    QString Station;
    QString ProgramId;
    qint64 LockKey = 0;
    bool Registered = false;
    QStringList FRecovered;
    QString FLastProblem;
};

#include "ProductionRecord/UnitRecord.h"

// The Windows build carries Qt's SQLite driver only: no PostgreSQL client library.
QString PostgresUnsupported()
{
    return QStringLiteral("postgresql:// is not supported in this build (it has no PostgreSQL driver): give a SQLite "
                          "file as --record, or run the station on Linux");
}

/*
 * Answers with an empty text: nothing rules out PostgreSQL here.
 */
#include "ProductionRecord/UnitRecord.h"

QString PostgresUnsupported() { return {}; }

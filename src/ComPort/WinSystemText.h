#pragma once

// The system's own words for a Windows error code ("Access is denied."), or "error N"
// where it has none.

#include <QString>

QString WinSystemText(unsigned long code);

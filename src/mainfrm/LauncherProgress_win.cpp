#include "mainfrm/LauncherProgress.h"

// Windows has no launcher-entry signal (and this build no D-Bus): nothing is shown.
void TLauncherProgress::Send(double, bool) {}
void TLauncherProgress::SendUrgent(bool) {}

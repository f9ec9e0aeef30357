#include "mainfrm/LauncherProgress.h"

TLauncherProgress::TLauncherProgress(const QString& desktopFileName)
    : AppUri(QStringLiteral("application://") + desktopFileName)
{
}

void TLauncherProgress::Show(double fraction)
{
    Held.reset();
    fraction = qBound(0.0, fraction, 1.0);
    // One signal per visible step: a dock redraws for each.
    if (FShown && fraction == LastFraction)
        return;
    if (FFailureShown) { // a new update: the last one's failure is no longer the news
        SendUrgent(false);
        FFailureShown = false;
    }
    Send(fraction, true);
    SinceSent.start();
    FShown = true;
    LastFraction = fraction;
}

void TLauncherProgress::ShowAtPace(double fraction)
{
    if (FShown && SinceSent.isValid() && !SinceSent.hasExpired(PaceMs)) {
        Held = fraction;
        return;
    }
    Show(fraction);
}

void TLauncherProgress::Hide()
{
    if (!FShown)
        return;
    if (Held)
        Show(*Held); // the last step is seen before the bar goes
    Send(LastFraction, false);
    FShown = false;
    LastFraction = -1.0;
}

void TLauncherProgress::ShowFailure()
{
    if (FFailureShown)
        return;
    SendUrgent(true);
    FFailureShown = true;
}

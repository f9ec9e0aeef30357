#pragma once

// Shows how far an update is on the program's entry in the task bar or dock: the
// launcher-entry signal on the session bus, which KDE Plasma's task manager, Ubuntu's
// dock, Plank and others read. Without a session bus nothing is shown and nothing fails.

#include <QElapsedTimer>
#include <QString>
#include <optional>

class TLauncherProgress {
public:
    // `desktopFileName` names the entry, as the desktop file is installed.
    explicit TLauncherProgress(const QString& desktopFileName = QStringLiteral("belvoran-update.desktop"));

    // The bar appears at `fraction` (0 to 1) of its length.
    void Show(double fraction);
    // The same at most a few times a second, for a step per block (a dock redraws for
    // each signal, and the window would pay for a message on the bus per block): a step
    // that comes sooner is kept, and goes out with the next Show, or before Hide.
    void ShowAtPace(double fraction);
    static constexpr int PaceMs = 250;
    // The bar goes away.
    void Hide();

    bool Shown() const { return FShown; }

    // The update failed: the entry asks for attention (as a dock shows an urgent entry)
    // until the next update's bar appears, also after the bar has gone.
    void ShowFailure();
    bool FailureShown() const { return FFailureShown; }

    // Shows the bar at 0 for as long as it lives, and hides it however its scope is left.
    class TScope {
    public:
        explicit TScope(TLauncherProgress& progress) : Progress(progress) { Progress.Show(0.0); }
        ~TScope() { Progress.Hide(); }
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;

    private:
        TLauncherProgress& Progress;
    };

private:
    void Send(double fraction, bool visible);
    void SendUrgent(bool urgent);

    QString AppUri;
    bool FShown = false;
    bool FFailureShown = false;
    double LastFraction = -1.0;
    QElapsedTimer SinceSent;
    std::optional<double> Held; // a step ShowAtPace has not sent yet
};

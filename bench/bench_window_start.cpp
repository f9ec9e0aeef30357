// The window's start: from the program's start to its window being mapped on the X
// display (the display's own MapNotify, seen by this program watching the root window),
// for belvoran-update against a minimal Qt window (this program with --minimal: a
// QApplication and a window of the form's size with one labelled button, built and linked
// as the tool is; a window with no text at all would load no font and never start Qt's
// accessibility bridge, which any window with text does),
// round after round in one run. Figures are medians, also as a ratio to the minimal
// window's. Run it on a display and session bus of its own, as a desktop has them
// (xvfb-run -a dbus-run-session bench_window_start). It prints figures and judges nothing.
//
// usage: bench_window_start [--rounds N] [--window NAME=PATH ...]
// (without --window: the belvoran-update that was built with this program)

#include "benchprocess.h"
#include "benchstats.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>
#include <cstring>
#include <poll.h>
#include <xcb/xcb.h>

namespace {

int MinimalWindow(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(441, 153);
    window.setWindowTitle(QStringLiteral("minimal"));
    QPushButton button(QStringLiteral("SendFile"), &window);
    button.move(16, 16);
    window.show();
    return QApplication::exec();
}

// Seconds from the program's start to the first window mapped on the display; -1 when
// none was within 30 s.
double UntilMapped(xcb_connection_t* x, const std::vector<std::string>& argv, const std::string& out)
{
    // Whatever came before this program is not its window.
    xcb_flush(x);
    while (xcb_generic_event_t* old = xcb_poll_for_event(x))
        std::free(old);
    const auto started = Bench::Clock::now();
    Bench::Process program(argv, out);
    double mapped = -1;
    const int fd = xcb_get_file_descriptor(x);
    while (mapped < 0 && Bench::SecondsSince(started) < 30) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && mapped < 0) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (!map->override_redirect)
                    mapped = Bench::SecondsSince(started);
            }
            std::free(event);
        }
    }
    program.Terminate();
    return mapped;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--minimal") == 0)
        return MinimalWindow(argc, argv);
    int rounds = 10;
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            const std::string named = argv[++i];
            const std::size_t eq = named.find('=');
            programs.push_back(eq == std::string::npos ? std::make_pair(named, named)
                                                       : std::make_pair(named.substr(0, eq), named.substr(eq + 1)));
        } else {
            std::fprintf(stderr, "usage: bench_window_start [--rounds N] [--window NAME=PATH ...]\n");
            return 2;
        }
    }
    if (programs.empty())
        programs.push_back({"belvoran-update", BELVORAN_UPDATE});

    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "bench_window_start: no X display (run it under xvfb-run -a)\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    QTemporaryDir dir;
    const std::string out = dir.filePath("program.out").toStdString();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';

    std::vector<double> minimal;
    std::vector<std::vector<double>> times(programs.size());
    for (int round = 0; round < rounds; ++round) {
        minimal.push_back(UntilMapped(x, {self, "--minimal"}, out));
        for (std::size_t p = 0; p < programs.size(); ++p)
            times[p].push_back(UntilMapped(x, {programs[p].second}, out));
    }
    const double minimalMs = Quantile(minimal, 0.5) * 1000;
    std::printf("From the start to the window mapped, median of %d rounds:\n", rounds);
    std::printf("  %-24s %8.1f ms\n", "minimal Qt window", minimalMs);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const double ms = Quantile(times[p], 0.5) * 1000;
        std::printf("  %-24s %8.1f ms  %5.2fx the minimal window\n", programs[p].first.c_str(), ms, ms / minimalMs);
    }
    xcb_disconnect(x);
    return 0;
}

#include "util/signals.h"

#include <tuple>

namespace {

/// The one thing that a signal handler may do safely. Process-wide, as dispositions are.
volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int signo) {
    if (noted_signal == 0) noted_signal = signo;
}

}  // namespace

namespace velmora {

SignalHold::SignalHold() {
    struct sigaction noting = {};
    noting.sa_handler = note_signal;
    // No SA_RESTART: a wait, for standard input say, is to end, not to go on for ever.
    noting.sa_flags = 0;
    ::sigemptyset(&noting.sa_mask);
    for (const int signo : stops) ::sigaddset(&noting.sa_mask, signo);

    for (std::size_t i = 0; i < stops.size(); ++i) {
        struct sigaction found = {};
        ::sigaction(stops[i], nullptr, &found);
        // Ignored, it stays so; already held, an outer hold has it.
        if (found.sa_handler == SIG_IGN || found.sa_handler == note_signal) continue;
        ::sigaction(stops[i], &noting, nullptr);
        found_[i] = found;
    }
}

SignalHold::~SignalHold() {
    bool outermost = false;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const auto& found = found_[i];
        if (!found) continue;
        ::sigaction(stops[i], &*found, nullptr);
        outermost = true;
    }
    if (!outermost) return;
    const int noted = noted_signal;
    noted_signal = 0;
    if (noted != 0) std::ignore = std::raise(noted);
}

bool signals::stop_requested() { return noted_signal != 0; }

Result<> signals::check() {
    if (stop_requested()) return fail(std::errc::interrupted);
    return {};
}

}  // namespace velmora

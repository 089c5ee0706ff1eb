// Holding back the signals that ask a command to stop, while stopping at once would leave undone
// what only this process can undo.
#pragma once

#include <array>
#include <csignal>
#include <optional>
#include <utility>

#include "util/error.h"

namespace velmora {

/// While a hold lasts, SIGTERM, SIGINT and SIGHUP do not end the process. The first of them to
/// arrive is noted; from then on a wait that it interrupts gives up, and a long task stops at its
/// next point where stopping loses nothing (`signals::check`). When the outermost hold ends, the
/// dispositions that it found come back and the noted signal is raised again, so that the process
/// ends as the signal would have ended it. A signal that the process was started ignoring stays
/// ignored. Holds nest, and end in the reverse order.
class SignalHold {
public:
    SignalHold();
    SignalHold(SignalHold&& other) noexcept : found_(std::exchange(other.found_, {})) {}
    SignalHold& operator=(SignalHold&&) = delete;
    ~SignalHold();

private:
    static constexpr std::array stops = {SIGTERM, SIGINT, SIGHUP};

    /// What each signal did before, where this hold is the one that holds it.
    std::array<std::optional<struct sigaction>, stops.size()> found_;
};

namespace signals {

/// Whether a held signal has asked the command to stop.
bool stop_requested();

/// Fails as an interrupted system call does, once a held signal has asked the command to stop.
Result<> check();

}  // namespace signals
}  // namespace velmora

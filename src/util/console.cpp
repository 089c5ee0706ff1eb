#include "util/console.h"

#include <fcntl.h>

#include <csignal>
#include <tuple>

#include "util/syscall.h"

namespace velmora::console {
namespace {

/// The first failure of standard output, which is as process-wide as the stream itself.
Result<>& output_state() {
    static Result<> state;
    return state;
}

}  // namespace

void start() {
    std::ignore = std::signal(SIGPIPE, SIG_IGN);
    std::ignore = std::signal(SIGXFSZ, SIG_IGN);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // Lands on the lowest free number, this one. Reads find it empty and writes still fail.
        if (::fcntl(fd, F_GETFD) == -1) std::ignore = ::open("/dev/null", O_RDONLY);
    }
}

void write_out(std::string_view bytes) {
    if (output_state()) output_state() = util::write_all(STDOUT_FILENO, bytes_of(bytes));
}

void write_err(std::string_view bytes) {
    std::ignore = util::write_all(STDERR_FILENO, bytes_of(bytes));
}

Result<> finish() {
    Result<> state = output_state();
    if (state && ::close(STDOUT_FILENO) == -1) state = util::fail_with_errno();
    return std::move(state).context("Failed to write to standard output");
}

}  // namespace velmora::console

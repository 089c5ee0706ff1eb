#include "util/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "util/syscall.h"

namespace velmora {

Result<pid_t> Child::spawn(std::vector<std::string>& argv, const File& out, const File& err) {
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    for (auto& word : argv) words.push_back(word.data());
    words.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    int code = ::posix_spawn_file_actions_init(&actions);
    if (code != 0) return fail(static_cast<std::errc>(code));

    pid_t pid = 0;
    code = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (code == 0) code = ::posix_spawn_file_actions_adddup2(&actions, out.fd_, STDOUT_FILENO);
    if (code == 0) code = ::posix_spawn_file_actions_adddup2(&actions, err.fd_, STDERR_FILENO);
    if (code == 0) code = ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (code != 0) return fail(static_cast<std::errc>(code));
    return pid;
}

// Both pipes at once, or a child that fills the one we are not reading would wait forever.
Result<ChildOutput> Child::drain(File out, File err) {
    ChildOutput output;
    const std::pair<File*, std::string*> pipes[] = {{&out, &output.out}, {&err, &output.err}};
    pollfd waiting[] = {{.fd = out.fd_, .events = POLLIN}, {.fd = err.fd_, .events = POLLIN}};

    while (waiting[0].fd != -1 || waiting[1].fd != -1) {
        TRY(util::system_action([&] { return ::poll(waiting, std::size(waiting), -1); }));
        for (std::size_t i = 0; i < std::size(waiting); ++i) {
            if (waiting[i].revents == 0) continue;
            const auto [pipe, text] = pipes[i];
            std::array<std::uint8_t, 4096> buffer;
            const std::size_t count = TRY(pipe->read_some(buffer));
            *text += text_of(std::span(buffer).first(count));
            if (count == 0) waiting[i].fd = -1;
        }
    }
    return output;
}

Result<ChildOutput> Child::run(std::vector<std::string> argv) {
    auto [out, child_out] = TRY(File::pipe());
    auto [err, child_err] = TRY(File::pipe());
    const pid_t pid = TRY(spawn(argv, child_out, child_err));
    TRY(child_out.close());
    TRY(child_err.close());

    auto output = drain(std::move(out), std::move(err));
    // However the drain ended, and even when a signal asks us to stop: until the child is gone, it
    // may be writing into a store, which could then not be made read-only again.
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return util::fail_with_errno();
    }
    if (output) output->succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

}  // namespace velmora

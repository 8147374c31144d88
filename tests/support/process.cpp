/*
 * Runs child programs to their end and collects their output, and captures what this process
 * itself prints. A run makes two pipes, spawns the child with its output on them, closes the
 * parent's write ends, drains both pipes and only then waits for the exit status. Failures to
 * create a pipe or to spawn are reported as text in the result's err. Capturing instead points
 * descriptor 1 at a temporary file while the action runs, so it affects the whole process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace testsupport {

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Setting -1 makes a second call harmless: the write ends are reset by hand and again by the
    // destructor.
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};


// Reads both pipes until each reaches its end; polling both keeps a child that fills one
// pipe while we wait on the other from blocking forever.
void drain(int outFd, int errFd, RunResult& result) {
    std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    std::array<char, 65536> buffer{};
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, a hang-up included: what is left in the pipe comes out
            // first, then 0 marks its end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
            }
        }
    }
}

// A normal exit gives its own code, a signal 128 plus its number: SIGKILL (9) gives 137. An
// interrupted wait is repeated.
int waitFor(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const EnvOverrides& env) {
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = std::strerror(errno);
        return result;
    }
    Fd outRead(outPipe[0]);
    Fd outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::strerror(errno);
        return result;
    }
    Fd errRead(errPipe[0]);
    Fd errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose the close-on-exec flag, while the original pipe ends keep it
    // and vanish in the child at exec.
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argvTexts{program};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = mergedEnvironment(env);
    // These point into argvTexts and envTexts, which must stay unchanged until the spawn returns.
    std::vector<char*> argv = pointersTo(argvTexts);
    std::vector<char*> envp = pointersTo(envTexts);

    pid_t pid = -1;
    int spawnError =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the write ends must go, or the pipes never reach their end.
    outWrite.reset();
    errWrite.reset();
    if (spawnError != 0) {
        result.err = program + ": " + std::strerror(spawnError);
        return result;
    }
    drain(outRead.get(), errRead.get(), result);
    result.status = waitFor(pid);
    return result;
}

RunResult runRavix(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const EnvOverrides& env) {
    return runProgram(RAVIX_BINARY, args, cwd, env);
}

std::string captureStdout(const std::function<void()>& action) {
    // Text buffered earlier must reach the real output first, or it would end up in the capture.
    std::cout.flush();
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) return {};
    Fd saved(dup(1));
    dup2(fileno(sink), 1);
    action();
    // Flushed while descriptor 1 is still the sink; later, the buffered rest would go to the real
    // output.
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved.get(), 1);

    std::string captured;
    // Descriptor 1 shared the sink's file offset, so writing left it after the captured text.
    std::rewind(sink);
    std::array<char, 65536> buffer{};
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), sink)) {
        captured.append(buffer.data(), got);
    }
    std::fclose(sink);
    return captured;
}

}  // namespace testsupport

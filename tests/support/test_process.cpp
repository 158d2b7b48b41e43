/*
 * test_process.cpp - child process runner for tests.
 */
#include "test_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace test_process {

namespace {

/* In the child after fork: only async-signal-safe calls, then exec or _exit. */
[[noreturn]] void start_child(const std::string& program, char* const* argv, char* const* envp,
                              const options& how, int in_fd, int out_fd, int err_fd)
{
    if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0)
        _exit(126);
    if (in_fd < 0)
        in_fd = open("/dev/null", O_RDONLY);
    if (in_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0)
        _exit(126);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
        _exit(126);
    if (how.drop_privileges) {
        if (setgroups(0, NULL) != 0 || setresgid(how.gid, how.gid, how.gid) != 0 ||
            setresuid(how.uid, how.uid, how.uid) != 0)
            _exit(126);
    }
    execve(program.c_str(), argv, envp);
    _exit(127);
}

/* The child's environment, made in the parent so that the child needs no
 * allocation, and without touching this process's own: runs started at once
 * from several threads each get theirs. */
std::vector<std::string> child_environment(const options& how)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq) vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), eq + 1);
    }
    for (const auto& kv : how.env)
        vars[kv.first] = kv.second;
    for (const std::string& name : how.unset_env)
        vars.erase(name);
    std::vector<std::string> env;
    for (const auto& kv : vars)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

constexpr int kAskEveryMs = 2;

/* Writes what the pipe to the child's standard input takes of the text past
 * `done`; closes the pipe once all of it is written, or when the child
 * closed its end (the write fails instead of raising SIGPIPE, which the
 * caller blocks). */
void feed(int& fd, const std::string& text, size_t& done)
{
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    fd = -1;
}

/* Reads both pipes until both are closed or the deadline passes, feeding the
 * input pipe (if any) as it takes more; sends the child the signal the
 * options ask for once signal_when says so. */
bool drain(int& in_fd, int out_fd, int err_fd, result& res, double deadline, pid_t pid,
           const options& how)
{
    bool signal_due = how.signal != 0 && how.signal_when;
    struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    size_t fed = 0;
    while (open_count > 0) {
        if (signal_due && how.signal_when()) {
            kill(pid, how.signal);
            signal_due = false;
        }
        int wait_ms = static_cast<int>((deadline - now_seconds()) * 1000);
        if (wait_ms <= 0)
            return false;
        if (signal_due)
            wait_ms = std::min(wait_ms, kAskEveryMs);
        int ready = poll(fds, 3, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            feed(fds[2].fd, *how.input, fed);
            in_fd = fds[2].fd;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    return true;
}

} // namespace

result run(const std::string& program, const std::vector<std::string>& args, const options& how)
{
    std::vector<std::string> strings;
    strings.push_back(how.argv0.empty() ? program : how.argv0);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(&s[0]);
    argv.push_back(NULL);

    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    if (how.input && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error(std::string("pipe: ") + strerror(err));
    }

    std::vector<std::string> env = child_environment(how);
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(&s[0]);
    envp.push_back(NULL);

    /* Nobody reads a pipe whose read end is gone before the child exists. */
    if (how.out_unread) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const double started = now_seconds();
    pid_t pid = fork();
    if (pid == 0)
        start_child(program, argv.data(), envp.data(), how, in_pipe[0], out_pipe[1],
                    how.err_to_out ? out_pipe[1] : err_pipe[1]);
    int fork_errno = errno;

    if (in_pipe[0] >= 0)
        close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        if (in_pipe[1] >= 0)
            close(in_pipe[1]);
        if (out_pipe[0] >= 0)
            close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + strerror(fork_errno));
    }

    /* A child that stops reading its input makes the next write fail with
     * EPIPE: the SIGPIPE that comes with it is held for this thread and taken
     * back below, so it never ends the test. */
    sigset_t pipe_signal, mask_before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (how.input) {
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &mask_before);
    }

    if (how.started)
        how.started(pid);
    result res;
    const double deadline = started + how.timeout_seconds;
    bool finished = drain(in_pipe[1], out_pipe[0], how.err_to_out ? -1 : err_pipe[0], res, deadline,
                          pid, how);
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    if (how.input) {
        const struct timespec none = {0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    }
    if (out_pipe[0] >= 0)
        close(out_pipe[0]);
    close(err_pipe[0]);
    /* Without a pipe to read, the child's end is waited for within the same time. */
    int status = 0;
    pid_t ended = 0;
    while (finished && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (now_seconds() >= deadline)
            finished = false;
        else
            poll(nullptr, 0, kAskEveryMs);
    }
    if (!finished) {
        kill(pid, SIGKILL);
        res.timed_out = true;
    }
    while (ended <= 0 && (ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        res.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.signal = WTERMSIG(status);
    return res;
}

} // namespace test_process

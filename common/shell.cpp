#include "common/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

namespace
{

// Both live under Mutex_Popen: one command runs at a time, so one buffer of
// each serves every caller and nothing is allocated per command.
char CommandLine[SHELL_CMDLINE_SIZE];
char CommandOutput[SHELL_OUTPUT_SIZE];
// The parsers the services gave at start (nullptr: none yet); set before
// any thread runs a command, then only read.
const CommandParser *Parsers = nullptr;

} // namespace

void shell_use_parsers(const CommandParser *table)
{
    Parsers = table;
}

const CommandParser *find_command_parser(const char *command)
{
    if (Parsers == nullptr)
        return nullptr;
    for (const CommandParser *e = Parsers; e->command[0] != '\0'; e++)
        if (strcmp(e->command, command) == 0)
            return e;
    return nullptr;
}

int shell_format_command(const char *command, const char *arguments, char *out, size_t out_size)
{
    int n = snprintf(out, out_size, "%s %s", command, arguments);
    if (n < 0 || static_cast<size_t>(n) >= out_size) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    return n;
}

namespace
{

int ms_left(uint64_t deadline)
{
    uint64_t now = get_time_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// The command runs as "sh -c line" in a process group of its own, so that
// a limit that runs out ends it with everything it started.
pid_t spawn_shell(const char *line, int out_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The limit of one run: fixed from the start, or moved on by every change
// of the entry's progress count.
struct Limit {
    ShellProgress progress;
    int64_t last;
    uint64_t limit_ms;
    uint64_t deadline;
};

Limit limit_start(const CommandParser *entry, int limit_ms)
{
    Limit l = {entry != nullptr ? entry->progress : nullptr, 0,
               static_cast<uint64_t>(limit_ms > 0 ? limit_ms : 0), 0};
    if (l.progress != nullptr)
        l.last = l.progress();
    l.deadline = get_time_ms() + l.limit_ms;
    return l;
}

// Time to wait before looking again: up to the deadline, and no longer than
// a progress step when there is a count to read.
int limit_wait_ms(const Limit *l)
{
    int left = ms_left(l->deadline);
    return l->progress != nullptr && left > SHELL_PROGRESS_STEP_MS ? SHELL_PROGRESS_STEP_MS : left;
}

// True while the limit has not run out; headway since the last look moves
// the deadline on.
bool limit_holds(Limit *l)
{
    if (l->progress != nullptr) {
        int64_t now_count = l->progress();
        if (now_count != l->last) {
            l->last = now_count;
            l->deadline = get_time_ms() + l->limit_ms;
        }
    }
    return ms_left(l->deadline) > 0;
}

// Output until the command closes it, the buffer is full or the limit runs
// out; terminated. The pipe is closed in every case (*fd = -1).
size_t read_output(int *fd, Limit *l)
{
    size_t total = 0;
    while (total < sizeof(CommandOutput) - 1) {
        pollfd p = {*fd, POLLIN, 0};
        int r = poll(&p, 1, limit_wait_ms(l));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (r == 0) {
            if (!limit_holds(l))
                break;
            continue;
        }
        ssize_t n = read(*fd, CommandOutput + total, sizeof(CommandOutput) - 1 - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    CommandOutput[total] = '\0';
    close(*fd);
    *fd = -1;
    return total;
}

// Waits for the command's end while the limit holds; true when it ended,
// with its wait status in *status (-1 when another waiter took it). The
// kernel tells the end through a process descriptor where it has them;
// elsewhere the wait looks every SHELL_REAP_STEP_MS.
bool reap_within(pid_t pid, Limit *l, int *status)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (r != pid)
                *status = -1;
            ended = true;
            break;
        }
        if (!limit_holds(l))
            break;
        int wait = limit_wait_ms(l);
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, wait);
        } else {
            usleep(static_cast<useconds_t>(wait < SHELL_REAP_STEP_MS ? wait : SHELL_REAP_STEP_MS) *
                   1000);
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return ended;
}

} // namespace

void shell_run(const char *command, const char *arguments)
{
    const CommandParser *entry = find_command_parser(command);
    shell_run_limited(command, arguments,
                      entry != nullptr && entry->limit_ms > 0 ? entry->limit_ms
                                                              : SHELL_DEFAULT_LIMIT_MS);
}

void shell_run_limited(const char *command, const char *arguments, int limit_ms)
{
    pthread_mutex_lock(&Mutex_Popen);
    // Only the command is named in messages: the arguments may hold a password.
    if (shell_format_command(command, arguments, CommandLine, sizeof(CommandLine)) < 0) {
        print_red("%s: command line too long, not run\n", command);
        pthread_mutex_unlock(&Mutex_Popen);
        return;
    }
    const CommandParser *entry = find_command_parser(command);
    int pipe_fd[2];
    pid_t pid = -1;
    if (pipe2(pipe_fd, O_CLOEXEC) == 0) {
        pid = spawn_shell(CommandLine, pipe_fd[1]);
        close(pipe_fd[1]);
        if (pid < 0)
            close(pipe_fd[0]);
    }
    if (pid < 0) {
        print_red("%s: cannot start the shell\n", command);
        pthread_mutex_unlock(&Mutex_Popen);
        return;
    }
    Limit limit = limit_start(entry, limit_ms);
    read_output(&pipe_fd[0], &limit);
    ShellResult result = {CommandOutput, false, 0, false};
    int status = -1;
    if (reap_within(pid, &limit, &status)) {
        result.exited = status != -1 && WIFEXITED(status);
        result.status = result.exited ? WEXITSTATUS(status) : 0;
    } else {
        // The limit is up: the command and whatever it started end now, and
        // the output it gave so far is parsed with the stop on record.
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.stopped = true;
        print_red(limit.progress != nullptr ? "%s: no progress within %d ms, stopped\n"
                                            : "%s: no end within %d ms, stopped\n",
                  command, limit_ms);
    }

    if (entry != nullptr && entry->parse != nullptr)
        entry->parse(&result);
    pthread_mutex_unlock(&Mutex_Popen);
}

int shell_quote(const char *value, char *out, size_t out_size)
{
    size_t n = 0;
    auto put = [&](const char *s) {
        size_t len = strlen(s);
        if (n + len >= out_size)
            return false;
        memcpy(out + n, s, len);
        n += len;
        return true;
    };
    bool ok = put("'");
    for (const char *p = value; ok && *p != '\0'; p++) {
        // A single quote cannot appear inside '...': close, escape it, reopen.
        char one[2] = {*p, '\0'};
        ok = put(*p == '\'' ? "'\\''" : one);
    }
    ok = ok && put("'");
    if (!ok) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

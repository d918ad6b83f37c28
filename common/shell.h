// Shell command runner: runs a BusyBox command line through the shell, keeps
// its standard output and hands it to the parser that the services' table
// assigns to the command. The parsers live beside the values they publish.
#pragma once

#include <cstddef>
#include <cstdint>

// Output kept per command: 10,239 bytes and the terminator. Output beyond is
// dropped by closing the pipe, which ends a command that keeps writing.
constexpr size_t SHELL_OUTPUT_SIZE = 10240;
// Whole command line. The longest unquoted one is the ftpput upload (471
// characters); quoting its three outside values can at most quadruple them.
constexpr size_t SHELL_CMDLINE_SIZE = 4096;

// Longest run of a command without a limit of its own, ms.
constexpr int SHELL_DEFAULT_LIMIT_MS = 30000;
// How often the end of a command is looked for where the kernel cannot
// report it, ms.
constexpr int SHELL_REAP_STEP_MS = 10;
// How often a command's progress count is read, ms.
constexpr int SHELL_PROGRESS_STEP_MS = 250;
// How a command ended, as its parser sees it.
struct ShellResult {
    char *output; // terminated; the parser may cut it in place
    bool exited;  // it ended by itself, with `status`
    int status;   // its exit status when exited
    bool stopped; // the runner ended it: its limit ran out
};
typedef void (*ShellParser)(const ShellResult *r);
// A count that grows while a long command makes headway (bytes sent, say).
typedef int64_t (*ShellProgress)();
struct CommandParser {
    const char *command;    // compared whole with the caller's command
    ShellParser parse;      // nullptr: the output is not used
    int limit_ms;           // time limit of the command; 0: SHELL_DEFAULT_LIMIT_MS
    ShellProgress progress; // nullptr: the limit counts from the start; else
                            // from the last change of this count
};
// The parser table of the services, ended by an entry whose command is "".
// Given once at start, before any thread runs a command; the table must
// live as long as the process.
void shell_use_parsers(const CommandParser *table);
// Entry for `command` in that table, or nullptr when it has none.
const CommandParser *find_command_parser(const char *command);

// "%s %s" of command and arguments into `out`; length, or -1 when it does not fit.
int shell_format_command(const char *command, const char *arguments, char *out, size_t out_size);
// Runs "command arguments" through the shell and parses its output, all under
// Mutex_Popen, so commands run one at a time. `arguments` may be "". Outside
// values in `arguments` must each be one shell_quote word. Every command has
// a time limit (its parser entry's, else SHELL_DEFAULT_LIMIT_MS), counted
// from its start, or for an entry with a progress count from the count's
// last change: past it the command and everything it started are killed and
// the output so far is parsed with `stopped` set, so the lock is never held
// longer than the limit without headway.
void shell_run(const char *command, const char *arguments);
// The same with the caller's limit in ms (ftpput: the upload time-out).
void shell_run_limited(const char *command, const char *arguments, int limit_ms);

// `value` as one POSIX shell word ('...' with ' as '\''): length written, or
// -1 when it does not fit `out_size` (out is then "" if it has room).
int shell_quote(const char *value, char *out, size_t out_size);

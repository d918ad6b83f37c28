#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/parsers.h"
#include "atgw/at_shell.h"
#include "cloud/upload.h"
#include "common/shell.h"
#include "core/runtime.h"
#include "core/util.h"
#include "stdout_capture.h"
#include "system/dns.h"
#include "system/net.h"
#include "system/rtc.h"
#include "system/workmode.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

std::string fixture(const char *name)
{
    // The path starts from a source directory fixed at build time, so the tests can run from any
    // working directory.
    std::ifstream in(std::string(GW_SOURCE_DIR) + "/tests/fixtures/shell/" + name,
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A missing fixture would read as empty text, which several parsers accept as valid input, so
    // it is reported here.
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

// Runs a parser on a modifiable copy of `text`, from a command that ended
// as `end` tells (by default: by itself, with status 0), and returns what it
// printed.
std::string run_parser(ShellParser parse, const std::string &text,
                       ShellResult end = {nullptr, true, 0, false})
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    end.output = buf.data();
    return capture_stdout([&] { parse(&end); });
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Polls until `path` holds `text` or about five seconds have passed.
bool wait_for_text(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 500; i++) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

class ShellTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-shell-"));
        dir = tmp.path;
    }
    // One test points this global at a string local to its body, so it must not keep that pointer
    // for later tests.
    void TearDown() override { FtpStagingPath = FTP_STAGING_FILE; }

    TempDir tmp;
    std::string dir;
};

// --- quoting -------------------------------------------------------------

TEST_F(ShellTest, QuotedValueStaysOneWordAndRunsNothing)
{
    const std::string pwned = dir + "/pwned";
    const std::string values[] = {
        "plain",
        "",
        "1.2.3.4; touch " + pwned,
        "it's",
        "'''",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "a\nb; touch " + pwned,
        "two  spaces\tand tab",
        "* ~ \\ \" $HOME | & > " + pwned,
        "--help",
    };
    for (const std::string &v : values) {
        // Room for the longest value with its quotes and escapes; an apostrophe alone grows to
        // four characters.
        char word[512];
        int n = shell_quote(v.c_str(), word, sizeof(word));
        ASSERT_GT(n, 0) << v;
        // The returned length leaves out the terminator.
        EXPECT_EQ(static_cast<size_t>(n), strlen(word));
        // printf prints each argument in brackets: one pair means one word.
        std::string cmd = std::string("printf '[%s]' ") + word;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, got);
        pclose(p);
        // The shell must hand back the value byte for byte, including line breaks, tabs and
        // apostrophes. A value split in two would print as two bracket pairs.
        EXPECT_EQ(out, "[" + v + "]") << word;
    }
    // One check after the loop covers every value that tries to create the file, since nothing
    // removes it in between.
    EXPECT_FALSE(exists(pwned));
}

TEST_F(ShellTest, QuoteThatDoesNotFitIsRefused)
{
    char out[8];
    EXPECT_EQ(shell_quote("abcde", out, 8), 7); // 'abcde' and the terminator
    EXPECT_STREQ(out, "'abcde'");
    // Six letters, two quotes and the terminator need nine bytes. The refusal also empties the
    // buffer, so a caller that misses the -1 finds no half-quoted word.
    EXPECT_EQ(shell_quote("abcdef", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(shell_quote("a'b", out, 8), -1); // 'a'\''b' is 8 characters
    EXPECT_STREQ(out, "");
}

// --- runner ---------------------------------------------------------------

TEST_F(ShellTest, CommandLineKeepsTheSpaceAfterTheCommand)
{
    char line[16];
    // Two letters and the separating space make 3, even though the arguments are empty.
    EXPECT_EQ(shell_format_command("ps", "", line, sizeof(line)), 3);
    EXPECT_STREQ(line, "ps ");
    EXPECT_EQ(shell_format_command("ping", "-c 1 'x'", line, sizeof(line)), 13);
    EXPECT_STREQ(line, "ping -c 1 'x'");
    // The line would have 4 + 1 + 11 = 16 characters, which leaves no room for the terminator in
    // 16 bytes.
    EXPECT_EQ(shell_format_command("ping", "-c 1 'wxyz'", line, sizeof(line)), -1);
}

TEST_F(ShellTest, ParserIsChosenByTheWholeCommand)
{
    // Commands that share a prefix or a parser, and one that has none.
    const CommandParser pairs[] = {
        {"date +%Y-%m-%d+%X", parse_sys_date, 0, nullptr},
        {"ftpput", parse_ftpput, 0, ftpput_progress},
        {"busybox ftpput", parse_ftpput, 0, ftpput_progress},
        {"udhcpc -i eth0 -n -R", nullptr, UDHCPC_LIMIT_MS, nullptr},
        {"ping", parse_ping, PING_LIMIT_MS, nullptr},
    };
    for (const CommandParser &p : pairs) {
        const CommandParser *e = find_command_parser(p.command);
        ASSERT_NE(e, nullptr) << p.command;
        EXPECT_EQ(e->parse, p.parse) << p.command;
        EXPECT_EQ(e->limit_ms, p.limit_ms) << p.command;
        EXPECT_EQ(e->progress, p.progress) << p.command;
    }
    for (const char *other : {"ps ", "reboot", "rm -rf /tmr.ini", "date", "date -s", "PS", ""})
        EXPECT_EQ(find_command_parser(other), nullptr) << other;
    size_t entries = 0;
    while (GatewayParsers[entries].command[0] != '\0')
        entries++;
    EXPECT_EQ(entries, 10u);
}

TEST_F(ShellTest, OutputIsCutAtTheBufferAndAnEndlessWriterEnds)
{
    // "ps" prints whatever its command line produced; the arguments play no
    // part in choosing the parser.
    const char *marker = "p#####\n";
    // The arguments first discard what ps prints itself, then have the same command line write
    // 20000 letters, more than the runner's buffer holds.
    std::string out = capture_stdout(
        [] { shell_run("ps", "> /dev/null; head -c 20000 /dev/zero | tr '\\000' a"); });
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos);
    // One byte of the buffer is kept for the terminator, hence the size less one. The line feed
    // comes from the parser.
    EXPECT_EQ(out.substr(at + strlen(marker)), std::string(SHELL_OUTPUT_SIZE - 1, 'a') + "\n");

    // The writer never ends by itself, so the test can finish only if the runner stops waiting
    // once it has enough.
    out = capture_stdout([] { shell_run("ps", "> /dev/null; yes"); });
    EXPECT_NE(out.find(marker), std::string::npos);
}

TEST_F(ShellTest, CommandOutsideTheTableRunsUnparsed)
{
    ResolvedServerAddress = 0;
    std::string cmd =
        "touch " + dir + "/ran; printf 'Address 1: 1.1.1.1 a\\nAddress 1: 2.2.2.2 b\\n'";
    std::string out = capture_stdout([&] { shell_run(cmd.c_str(), ""); });
    EXPECT_TRUE(exists(dir + "/ran"));
    EXPECT_EQ(out, "");
    EXPECT_EQ(ResolvedServerAddress, 0u);
}

TEST_F(ShellTest, OverlongCommandLineIsRefusedAndTheLockFreed)
{
    FtpProcessId = 77;
    // The touch stands at the front, so a line that was cut to size and run anyway would still
    // create the file.
    std::string args = "; touch " + dir + "/ran; " + std::string(SHELL_CMDLINE_SIZE, 'x');
    std::string out = capture_stdout([&] { shell_run("ps", args.c_str()); });
    EXPECT_NE(out.find("too long"), std::string::npos);
    EXPECT_FALSE(exists(dir + "/ran"));
    // The process list parser would have overwritten this number, so 77 shows that it was not
    // called.
    EXPECT_EQ(FtpProcessId, 77);
    // Taking the lock works only if the runner released it on its early exit.
    ASSERT_EQ(pthread_mutex_trylock(&Mutex_Popen), 0);
    pthread_mutex_unlock(&Mutex_Popen);
}

TEST_F(ShellTest, CommandsOfTwoThreadsRunOneAfterTheOther)
{
    const std::string log = dir + "/log";
    const std::string fifo = dir + "/gate";
    // Reading from the pipe blocks until a writer opens it, so the first command stays inside the
    // runner for as long as the test wants.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The first command holds the runner until the test opens the gate.
    std::string first =
        "echo a-start >> " + log + "; cat " + fifo + " > /dev/null; echo a-end >> " + log;
    std::string second = "echo b-start >> " + log;
    std::thread a([&] { shell_run(first.c_str(), ""); });
    // The second thread may start only after the first command is known to be running; otherwise
    // either could take the lock first.
    ASSERT_TRUE(wait_for_text(log, "a-start"));
    std::thread b([&] { shell_run(second.c_str(), ""); });
    // Give a runner without its lock ample time to start the second command.
    for (int i = 0; i < 30; i++) {
        usleep(10 * 1000);
        EXPECT_EQ(slurp(log).find("b-start"), std::string::npos);
    }
    // Opening, writing and closing in one statement gives cat its line and then the end of input,
    // so the first command can go on.
    std::ofstream(fifo) << "go\n";
    a.join();
    b.join();
    EXPECT_EQ(slurp(log), "a-start\na-end\nb-start\n");
}

TEST_F(ShellTest, CommandPastItsLimitIsStoppedWithAllItStartedAndStillParsed)
{
    // The command answers, then hangs; a child it left in the background
    // keeps the output open. Both must end at the limit, the lock must be
    // free again, and what was printed is the answer.
    const std::string pids = dir + "/pids";
    // The arguments silence the real ping and print an answer of their own. The process numbers of
    // the background sleep and of the shell go to a file, so both can be looked up later.
    std::string args = "-c 1 -W 3 x > /dev/null; echo ', 0% packet loss'; sleep 60 & echo $! > " +
                       pids + "; echo $$ >> " + pids + "; sleep 60";
    pthread_mutex_lock(&mx_Ping);
    PingAlive = 0;
    pthread_mutex_unlock(&mx_Ping);
    uint64_t t0 = get_time_ms();
    std::string out = capture_stdout([&] { shell_run_limited("ping", args.c_str(), 300); });
    // Far above the 300 ms limit to allow for a slow machine, yet far below the 60 seconds that
    // either sleep would take.
    EXPECT_LT(get_time_ms() - t0, 5000u) << "the runner waited for the command";
    EXPECT_NE(out.find("ping: no end within 300 ms, stopped\n"), std::string::npos) << out;
    EXPECT_EQ(PingAlive, 1);
    ASSERT_EQ(pthread_mutex_trylock(&Mutex_Popen), 0);
    pthread_mutex_unlock(&Mutex_Popen);
    std::istringstream ids(slurp(pids));
    int pid = 0, checked = 0;
    while (ids >> pid) {
        // A killed child of the killed shell is gone once init has reaped it.
        for (int i = 0; i < 200 && kill(pid, 0) == 0; i++)
            usleep(10 * 1000);
        // Signal 0 delivers nothing and only asks whether the process exists. The loop above
        // allows about two seconds for it to disappear.
        EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " lives on";
        checked++;
    }
    // Guards against an empty or short list, with which the loop would pass without checking
    // anything.
    EXPECT_EQ(checked, 2);
}

// What the runner told the last parser, and a count that moves on every look.
ShellResult LastEnd;
std::string LastOutput;
void record_end(const ShellResult *r)
{
    LastEnd = *r;
    LastOutput = r->output;
}
int64_t Moves = 0;
int64_t always_moving()
{
    return ++Moves;
}

struct EndCase {
    const char *command;
    const char *arguments;
    int limit_ms;
    bool exited;
    int status;
    bool stopped;
    const char *output;
};

TEST_F(ShellTest, RunnerTellsTheParserHowTheCommandEnded)
{
    static const CommandParser table[] = {
        {"exit", record_end, 0, nullptr},  {"kill", record_end, 0, nullptr},
        {"sleep", record_end, 0, nullptr}, {"/bin/sleep", record_end, 0, always_moving},
        {"", nullptr, 0, nullptr},
    };
    const EndCase cases[] = {
        {"exit", "0", 5000, true, 0, false, ""},
        {"exit", "7", 5000, true, 7, false, ""},
        {"kill", "-9 $$", 5000, false, 0, false, ""},
        // Output and all, a run the limit ended is a stopped run.
        {"sleep", "0; echo partial; sleep 5", 300, false, 0, true, "partial\n"},
        // A limit counted from the last headway: a command that makes some
        // at every look runs well past it.
        {"/bin/sleep", "1.2; echo done", 300, true, 0, false, "done\n"},
    };
    shell_use_parsers(table);
    for (const EndCase &c : cases) {
        LastEnd = ShellResult{nullptr, !c.exited, c.status + 1, !c.stopped};
        uint64_t t0 = get_time_ms();
        std::string out =
            capture_stdout([&] { shell_run_limited(c.command, c.arguments, c.limit_ms); });
        uint64_t took = get_time_ms() - t0;
        EXPECT_EQ(LastEnd.exited, c.exited) << c.arguments;
        EXPECT_EQ(LastEnd.status, c.status) << c.arguments;
        EXPECT_EQ(LastEnd.stopped, c.stopped) << c.arguments << out;
        EXPECT_EQ(LastOutput, c.output) << c.arguments;
        EXPECT_LT(took, 4000u) << c.arguments;
    }
    shell_use_parsers(GatewayParsers);
}

TEST_F(ShellTest, ServiceCommandsHaveTheirOwnLimits)
{
    // Commands that end by themselves are not cut by the limit.
    std::string out = capture_stdout([] { shell_run("ps", "> /dev/null; sleep 0.2; echo"); });
    EXPECT_EQ(out.find("no end within"), std::string::npos) << out;
    // nslookup, whose BusyBox form has no time-out, is stopped within seconds.
    const std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/nslookup") << "#!/bin/sh\nsleep 60\n";
    chmod((bin + "/nslookup").c_str(), 0755);
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string saved = getenv("PATH");
    // The stub directory goes first, so the shell finds the hanging script before any installed
    // nslookup.
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    uint64_t t0 = get_time_ms();
    out = capture_stdout([] { shell_run("nslookup", "'example.invalid'"); });
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(out.find("nslookup: no end within 5000 ms, stopped\n"), std::string::npos) << out;
    EXPECT_LT(get_time_ms() - t0, 10000u);
}

// --- process list ---------------------------------------------------------

TEST_F(ShellTest, ProcessListFindsFtpputAndMasksItsPassword)
{
    FtpProcessId = 0;
    std::string out = run_parser(parse_ps, fixture("ps_ftpput.txt"));
    EXPECT_EQ(FtpProcessId, 413);
    // A search backwards from position 0 can match only there, so this tests how the text begins.
    EXPECT_EQ(out.rfind("p#####\n", 0), 0u);
    EXPECT_NE(out.find("Get pid =413\n"), std::string::npos);
    // The ftpput line has sixteen fields; the split stops but field 5 counts.
    EXPECT_NE(out.find("over size\n"), std::string::npos);
    // The password in the recorded list contains a space, so masking a single word would leave its
    // second half readable.
    EXPECT_EQ(out.find("se cr"), std::string::npos) << out;
    EXPECT_EQ(out.find("cr'"), std::string::npos) << out;
    EXPECT_NE(out.find("ftpput -u up -p *"), std::string::npos) << out;
    // The rest of the line goes too: a password may hold " -P " itself.
    EXPECT_EQ(out.find("remote.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("1612 S    sh -c ftpput  -u 'up'  -p *"), std::string::npos) << out;

    run_parser(parse_ps, fixture("ps_idle.txt"));
    // No matching process is reported as -1, which also replaces the 413 of the previous list.
    EXPECT_EQ(FtpProcessId, -1);

    std::string tricky =
        "  PID USER       VSZ STAT COMMAND\n"
        "  413 root      1596 S    ftpput -u up -p a -P b -P 21 10.0.0.5 x /tmp/f\n";
    out = run_parser(parse_ps, tricky);
    EXPECT_EQ(out.find("a -P b"), std::string::npos) << out;
    EXPECT_EQ(out.find(" b "), std::string::npos) << out;
}

TEST_F(ShellTest, ProcessIdSearchLayouts)
{
    const std::string head = "  PID USER       VSZ STAT COMMAND\n";
    const std::string long_args(400, 'z');
    struct Case {
        std::string list;
        int pid;
    } cases[] = {
        {head + "  413 root      1596 S    ftpput -u a\n", 413},
        {head + "  413 root      1596 S    ftpput", -1}, // last piece without line end
        {head + "  413 root      1596 S    ftpputs\n", -1},
        {head + "  413 root      1596 S    /bin/ftpput\n", -1},
        {head + "  412 root      1612 S    sh -c ftpput\n", -1},
        {head + "  413 root      1596 S    ftpput " + long_args + " -p x\n", 413},
        {head + "  413 " + std::string(150, 'u') + " 1596 S ftpput\n", 413},
        {head + "\n\n 9 r 1 S ftpput\n", 9},
        {"", -1},
    };
    for (const Case &c : cases) {
        // Starts at 0, which no case expects, so a result always comes from the search.
        int pid = 0;
        capture_stdout([&] { pid = find_pid_by_name(c.list.c_str(), "ftpput"); });
        EXPECT_EQ(pid, c.pid) << c.list.substr(0, 120);
    }
}

// --- one-value parsers ----------------------------------------------------

TEST_F(ShellTest, TransmittedBytesAreSixtyFourBit)
{
    EthTxBytes = 0;
    EXPECT_EQ(run_parser(parse_ifconfig_tx, fixture("ifconfig_eth0.txt")), "");
    // More than 32 bits can hold: cut to 32 bits, the number would read 705032704.
    EXPECT_EQ(EthTxBytes, 5000000000LL);

    EXPECT_EQ(run_parser(parse_ifconfig_tx, "eth0 Link encap:Ethernet\n RX bytes:1 (1.0 B)\n"),
              "illegal format!\n");
    // Output without a transmit counter prints a complaint and keeps the last good count.
    EXPECT_EQ(EthTxBytes, 5000000000LL);
}

TEST_F(ShellTest, PingLossDecidesAlive)
{
    struct Case {
        std::string out;
        // The parser settles on 1 or -1, and empty output or an error message counts as lost. The
        // 0 set before each case would show that it made no decision.
        int32_t alive;
    } cases[] = {
        {fixture("ping_alive.txt"), 1},
        {fixture("ping_lost.txt"), -1},
        {"", -1},
        {"ping: bad address 'nowhere'\n", -1},
    };
    for (const Case &c : cases) {
        PingAlive = 0;
        run_parser(parse_ping, c.out);
        EXPECT_EQ(PingAlive, c.alive) << c.out;
    }
}

TEST_F(ShellTest, FtpputOutputDecidesStateAndStagingFile)
{
    // The staging path is quoted on its way to rm.
    const std::string staging = dir + "/ftp it's.tmp";
    FtpStagingPath = staging.c_str();
    std::ofstream(staging) << "payload";

    FtpState = 0;
    std::string out = run_parser(parse_ftpput, "ftpput: unexpected server response to USER: 530\n");
    EXPECT_EQ(out, "FTP ERR 'ftpput: unexpected server response to USER: 530\n'\n");
    EXPECT_EQ(FtpState, FTP_STATE_FAILED);
    EXPECT_TRUE(exists(staging));

    // Silence is success only from a run that ended by itself with 0.
    const ShellResult failed_ends[] = {
        {nullptr, false, 0, true},  // stopped by the limit
        {nullptr, false, 0, false}, // killed by a signal
        {nullptr, true, 1, false},  // exit status 1
    };
    for (const ShellResult &end : failed_ends) {
        FtpState = 0;
        run_parser(parse_ftpput, "", end);
        EXPECT_EQ(FtpState, FTP_STATE_FAILED) << end.stopped << end.exited << end.status;
        EXPECT_TRUE(exists(staging));
    }

    run_parser(parse_ftpput, "");
    EXPECT_EQ(FtpState, FTP_STATE_DONE);
    EXPECT_FALSE(exists(staging));
}

TEST_F(ShellTest, SystemDateBecomesLocalTime)
{
    struct Case {
        const char *out;
        // Year, month, day, hour, minute, second, eight hours ahead of the input. 20:00 on 31
        // December becomes 04:00 on 1 January, carrying into day, month and year. The year counts
        // from 2000, and 1970 gives 0 instead of a negative number.
        int32_t expect[6];
        const char *printed;
    } cases[] = {
        {"2018-08-09+10:33:01\n", {18, 8, 9, 18, 33, 1}, "18/08/09 18:33:01\r\n"},
        {"2018-12-31+20:00:00\n", {19, 1, 1, 4, 0, 0}, "19/01/01 04:00:00\r\n"},
        {"1970-01-01+00:00:05\n", {0, 1, 1, 8, 0, 5}, "00/01/01 08:00:05\r\n"},
    };
    for (const Case &c : cases) {
        std::string out = run_parser(parse_sys_date, c.out);
        EXPECT_EQ(out, std::string("\033[33m[SYS DT] \033[0m") + c.printed);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(SystemDateTime[i], c.expect[i]) << c.out << " field " << i;
    }
    for (const char *bad : {"2018-08-09 10:33:01\n", "2018-08-09+10:33\n", ""}) {
        EXPECT_EQ(run_parser(parse_sys_date, bad), "");
        // The last row of the table above left the hour at 8, so input that cannot be read must
        // not have touched it.
        EXPECT_EQ(SystemDateTime[3], 8) << bad; // the last good reading stays
    }
}

TEST_F(ShellTest, NslookupTakesTheAnswerNotTheServer)
{
    ResolvedServerAddress = 0;
    EXPECT_EQ(run_parser(parse_nslookup, fixture("nslookup.txt")), "nslookup : '1.2.3.4'\n");
    // The output names the queried server first, so the address has to come from the later answer.
    EXPECT_EQ(ResolvedServerAddress, inet_addr("1.2.3.4"));

    // An answer without a host name ends at its line end.
    run_parser(parse_nslookup,
               "Server: 8.8.8.8\nAddress 1: 8.8.8.8 dns\n\nName: x\nAddress 1: 5.6.7.8\n");
    EXPECT_EQ(ResolvedServerAddress, inet_addr("5.6.7.8"));

    for (const char *bad :
         {"Server: 8.8.8.8\nAddress 1: 8.8.8.8 dns\n\nnslookup: can't resolve 'x'\n",
          "Address 1: 8.8.8.8 dns\nAddress 1: 9.9.9.9", ""}) {
        EXPECT_EQ(run_parser(parse_nslookup, bad), "");
        // A failed lookup or an answer cut off before its line end leaves the address found
        // earlier.
        EXPECT_EQ(ResolvedServerAddress, inet_addr("5.6.7.8")) << bad;
    }
}

TEST_F(ShellTest, LogDirectoryLimitInSixtyFourBits)
{
    const std::string bad_format = "\033[31mdu command illegal format!!!\n\033[0m";
    struct Case {
        const char *out;
        // Chosen as the opposite of the expected result wherever the output is valid, so the
        // parser must really write the flag. Where it complains, the flag has to keep this value.
        uint8_t before;
        uint8_t after;
        bool complains;
    } cases[] = {
        {"163840\t/log/\n", 1, 0, false}, // exactly 160 MiB
        {"163841\t/log/\n", 0, 1, false},
        {"2097152\t/log/\n", 0, 1, false},             // 2 GiB: negative in 32 bits
        {"4194304\t/log/\n", 0, 1, false},             // 4 GiB: zero in 32 bits
        {"9223372036854775807\t/log/\n", 0, 1, false}, // bytes past 64 bits
        {"99999999999999999999999\t/log/\n", 0, 1, false},
        {"-5\t/log/\n", 1, 0, false},
        {"12\t/log/\n", 1, 0, false},
        {"200000\t/other/\n", 0, 0, true},
        {"200000\t/log/x\n", 0, 0, true},
        {"200000 /log/\n", 0, 0, true},
        {"200000\t/log/", 0, 0, true},
        {"", 1, 1, true},
    };
    for (const Case &c : cases) {
        LogDirOverLimit = c.before;
        EXPECT_EQ(run_parser(parse_log_du, c.out), c.complains ? bad_format : "") << c.out;
        EXPECT_EQ(LogDirOverLimit, c.after) << c.out;
    }
}

TEST_F(ShellTest, WorkModeStrings)
{
    struct Case {
        const char *file;
        int32_t mode;
        const char *model;
        const char *root;
    } cases[] = {
        {"TMR-QA310\n", 0, "QA310", "/web/QA310"},
        {"TMR-QAM310\n", 2, "QAM310", "/web/QAM310"},
        {"TMR-QAC310\n", 1, "QAC310", "/web/QAC310"},
        {"CUS-HALCOR\n", 100, "QAM310", "/web/hc_web"},
        {"TMR-QAM330\n", 3, "QAM330", "/web/QAM330"},
        {"CUS-HALCOR TMR-QA310\n", 0, "QA310", "/web/QA310"},
        {"model=TMR-QAM330", 3, "QAM330", "/web/QAM330"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_parser(parse_work_mode, c.file), std::string("[MODE] ") + c.file + "\n");
        EXPECT_EQ(read_work_mode_value(), c.mode) << c.file;
        EXPECT_STREQ(ModelName, c.model);
        EXPECT_STREQ(WebRoot, c.root);
    }
}

// A plain test: the child ends inside the parser, so it must not own a
// temporary directory that only the fixture's teardown would remove.
TEST(ShellDeathTest, UnknownWorkModeEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, GW_DEATH_TEST_STYLE);
    for (const char *file : {"", "TMR-QA311\n", "tmr-qa310\n"}) {
        auto parse = [file] {
            mutex_init_all();
            char buf[32];
            snprintf(buf, sizeof(buf), "%s", file);
            ShellResult r = {buf, true, 0, false};
            parse_work_mode(&r);
        };
        EXPECT_EXIT(parse(), ::testing::ExitedWithCode(255), "") << file;
    }
}

} // namespace

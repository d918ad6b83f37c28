// The AT data services between the handlers and their threads: hand-overs
// that end every way they can, a client channel against a loopback peer, and
// the FTP upload through stand-in ftpput programs put first on PATH. The
// settings, the staging file and the queues are the test's own.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wordexp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "at_port_fixture.h"
#include "atgw/at.h"
#include "atgw/at_data.h"
#include "atgw/at_shell.h"
#include "common/shell.h"
#include "core/runtime.h"
#include "core/util.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A listening loopback socket and its port.
int loopback_listener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(s, 4);
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

std::string recv_some(int s, size_t count)
{
    timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[2048];
    while (got.size() < count) {
        ssize_t n = recv(s, buf, std::min(sizeof(buf), count - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class AtDataTest : public ::testing::Test
{
  protected:
    HostPort at_port;
    TempDir tmp;
    std::string dir;
    std::string ini;
    std::string staging;
    std::string saved_path;
    std::string net_dev;
    key_t base = 0;

    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        at_port.open_pair();
        nATC_Fd = at_port.port;

        ASSERT_TRUE(tmp.make("gw_data_"));
        dir = tmp.path;
        ini = dir + "/tmr.ini";
        staging = dir + "/staging.bin";
        SettingsFilePath = ini.c_str();
        FtpStagingPath = staging.c_str();
        net_dev = dir + "/net_dev";
        set_tx_bytes(1000);
        NetDevPath = net_dev.c_str();
        saved_path = getenv("PATH");

        std::random_device rd;
        base = static_cast<key_t>(0x60000000 + (rd() % 0x0FFFFF00));
        capture_stdout([&] { ASSERT_EQ(msgq_create_and_drain_from(base), 0); });

        pthread_mutex_lock(&mx_EEPROM);
        DeviceSettings = Settings{};
        pthread_mutex_unlock(&mx_EEPROM);
        for (int32_t &s : ClientChannelState)
            atc_write(&s, CH_CLOSED);
        atc_write(&ServerChannelState, CH_CLOSED);
        ftp_state_write(FTP_STATE_DONE);
        FtpRemoteFileName[0] = '\0';
        FtpUploadTimeoutMs = FTP_UPLOAD_TIMEOUT_DEFAULT_MS;
    }

    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        at_port.close_pair();
        nATC_Fd = -1;
        for (int ch = 0; ch < MSGQ_CLIENT_CHANNELS; ch++) {
            msgctl(qid_TCP_CLIENT_TX[ch], IPC_RMID, nullptr);
            msgctl(qid_TCP_CLIENT_RX[ch], IPC_RMID, nullptr);
        }
        for (int q : {qid_TCP_SERVER_TX, qid_TCP_SERVER_RX, qid_RESERVED, qid_MODBUS_RX})
            msgctl(q, IPC_RMID, nullptr);
        SettingsFilePath = SETTINGS_FILE;
        FtpStagingPath = FTP_STAGING_FILE;
        NetDevPath = NET_DEV_FILE;
    }

    // The interface table as the kernel shows it, with eth0 at `tx` bytes sent.
    void set_tx_bytes(long long tx)
    {
        std::string tmp_path = net_dev + ".new";
        std::ofstream(tmp_path)
            << "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n"
               "    lo:    5120      40    0    0    0     0          0         0     5120      "
               "40    0    0    0     0       0          0\n"
               "  eth0: 7340032    9000    0    0    0     0          0        12 "
            << tx << "    4000    0    0    0     0       0          0\n";
        rename(tmp_path.c_str(), net_dev.c_str());
    }

    // The line as the interpreter hands it over, and what the host reads back.
    std::string command(const std::string &text, std::string *console = nullptr)
    {
        char line[AT_LINE_SIZE];
        snprintf(line, sizeof(line), "%s", text.c_str());
        at_upper_command(line);
        std::string out = capture_stdout([&] { at_dispatch(line); });
        if (console != nullptr)
            *console = out;
        return at_port.received();
    }

    // A stand-in ftpput first on PATH: a shell script with this body.
    void fake_ftpput(const std::string &body)
    {
        std::string path = dir + "/ftpput";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
    }

    void set_ftp_profile(const char *user, const char *password, const char *remote)
    {
        pthread_mutex_lock(&mx_EEPROM);
        snprintf(DeviceSettings.ftpUserName, FTP_USER_NAME_SIZE, "%s", user);
        snprintf(DeviceSettings.ftpPassword, FTP_PASSWORD_SIZE, "%s", password);
        DeviceSettings.ftpServerIp = inet_addr("10.1.2.3");
        DeviceSettings.ftpServerPort = 2121;
        pthread_mutex_unlock(&mx_EEPROM);
        snprintf(FtpRemoteFileName, sizeof(FtpRemoteFileName), "%s", remote);
    }

    // One transfer from the start request until the thread waits again;
    // returns the console.
    std::string run_transfer()
    {
        ftp_state_write(FTP_STATE_START);
        FtpThread f = {FTP_PHASE_WAITING};
        return capture_stdout([&] {
            bool left = false;
            for (int i = 0; i < 10 && !(left && f.phase == FTP_PHASE_WAITING); i++) {
                ftp_step(&f);
                left = left || f.phase != FTP_PHASE_WAITING;
            }
        });
    }
};

// Runs TCP thread passes on a thread of its own until the object goes.
class TcpThreadRunner
{
  public:
    TcpThread t;
    explicit TcpThreadRunner()
    {
        capture_stdout([&] { tcp_thread_start(&t); });
        worker = std::thread([this] {
            while (!stop)
                tcp_thread_pass(&t);
        });
    }
    void halt()
    {
        stop = true;
        tcp_thread_wake();
        if (worker.joinable())
            worker.join();
    }
    ~TcpThreadRunner()
    {
        halt();
        tcp_thread_stop(&t);
    }

  private:
    std::atomic<bool> stop{false};
    std::thread worker;
};

struct ReplyPair {
    const char *line;
    const char *reply;
};

struct HandOverCase {
    const char *name;
    const char *command;
    int32_t *state;
    std::function<int(uint8_t *)> take;
    int32_t thread_answer; // 0: the thread never answers
    const char *reply;
    int32_t final_state;
};

TEST_F(AtDataTest, HandOverEndsWithTheThreadsAnswerOrTheWait)
{
    auto client_take = [](uint8_t *out) { return msgq_client_tx_recv(1, out); };
    const HandOverCase cases[] = {
        {"client sent", "AT+SET_TCP_DATA=2,2,4142", &ClientChannelState[1], client_take, CH_SENT,
         AT_OK, CH_SENT},
        {"client broke", "AT+SET_TCP_DATA=2,2,4142", &ClientChannelState[1], client_take, CH_FAILED,
         AT_ERROR, CH_FAILED},
        {"client no answer", "AT+SET_TCP_DATA=2,2,4142", &ClientChannelState[1], client_take, 0,
         AT_ERROR, CH_FAILED},
        {"server sent", "AT+SET_TCP_SERVER_DATA=2,4142", &ServerChannelState, msgq_server_tx_recv,
         CH_SENT, AT_OK, CH_SENT},
        {"server peer left", "AT+SET_TCP_SERVER_DATA=2,4142", &ServerChannelState,
         msgq_server_tx_recv, CH_CLOSED, AT_ERROR, CH_CLOSED},
    };
    for (const HandOverCase &c : cases) {
        atc_write(c.state, CH_SENT); // connected, an earlier chunk sent
        std::string taken;
        std::thread fake([&] {
            uint8_t data[CHUNK_DATA_MAX];
            for (int i = 0; i < 300 && taken.empty(); i++) {
                int n = c.take(data);
                if (n > 0)
                    taken.assign(reinterpret_cast<char *>(data), static_cast<size_t>(n));
                else
                    usleep(1000);
            }
            if (c.thread_answer != 0)
                atc_write(c.state, c.thread_answer);
        });
        std::string reply = command(c.command);
        fake.join();
        EXPECT_EQ(reply, c.reply) << c.name;
        EXPECT_EQ(taken, "AB") << c.name;
        EXPECT_EQ(atc_read(c.state), c.final_state) << c.name;
    }
    // A channel that went down between the check and the hand-over takes no data.
    atc_write(&ClientChannelState[1], CH_FAILED);
    EXPECT_EQ(command("AT+SET_TCP_DATA=2,1,41"), "\r\nTCP DISCONNECTED\r\nERROR\r\n");
    uint8_t data[CHUNK_DATA_MAX];
    EXPECT_EQ(msgq_client_tx_recv(1, data), 0);
}

TEST_F(AtDataTest, ClientChannelAgainstALoopbackPeer)
{
    uint16_t port = 0;
    int listener = loopback_listener(&port);
    std::string console;
    ASSERT_EQ(command("AT+SET_TCP_PROFILE=1,localhost:" + std::to_string(port), &console), AT_OK);
    EXPECT_NE(console.find("RL : localhost\r\nip : 0100007F\r\n"), std::string::npos);
    // A chunk left from an earlier connection must not reach this one.
    const uint8_t stale[] = {'o', 'l', 'd'};
    ASSERT_EQ(msgq_client_tx_send(0, stale, sizeof(stale)), 0);

    TcpThreadRunner runner;
    ASSERT_EQ(command("AT+SET_TCP_CONNECT=1,1"), "\r\nCONNECETED\r\nOK\r\n");
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(command("AT+SET_TCP_DATA=1,2,4142"), AT_OK);
    EXPECT_EQ(recv_some(peer, 2), "AB");

    // A full receive queue leaves the bytes with the peer's connection; they
    // come once the host has read what waits.
    runner.halt();
    int queued = 0;
    const uint8_t one[] = {'q'};
    while (chunk_queue_has_room(qid_TCP_CLIENT_RX[0]) && queued < 1000) {
        ASSERT_EQ(msgq_client_rx_send(0, one, 1), 0);
        queued++;
    }
    ASSERT_EQ(send(peer, "later", 5, 0), 5);
    capture_stdout([&] {
        for (int i = 0; i < 20; i++)
            tcp_client_step(&runner.t, 0);
    });
    for (int i = 0; i < queued; i++)
        ASSERT_EQ(command("AT+GET_TCP_DATA=1"), "\r\nTCP READ:1,1,71\r\n");
    EXPECT_EQ(command("AT+GET_TCP_DATA=1"), "\r\nTCP READ:1,0\r\n");
    std::string got;
    capture_stdout([&] {
        for (int i = 0; i < 2000 && got.empty(); i++) {
            tcp_thread_pass(&runner.t);
            std::string r = command("AT+GET_TCP_DATA=1");
            if (r != "\r\nTCP READ:1,0\r\n")
                got = r;
        }
    });
    EXPECT_EQ(got, "\r\nTCP READ:1,5,6C61746572\r\n");
    close(peer);
    close(listener);
}

// Channel 1 keeps trying an address that never answers (a loopback listener
// whose accept queue is full drops every further handshake) while channel 2
// exchanges data with its peer: each of its data commands must end well
// within its own 2 s hand-over limit.
TEST_F(AtDataTest, OneChannelConnectingToASilentAddressHoldsUpNoOther)
{
    uint16_t silent_port = 0;
    int silent = loopback_listener(&silent_port);
    listen(silent, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(silent_port);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    uint16_t port = 0;
    int listener = loopback_listener(&port);
    ASSERT_EQ(command("AT+SET_TCP_PROFILE=1,127.0.0.1:" + std::to_string(silent_port)), AT_OK);
    ASSERT_EQ(command("AT+SET_TCP_PROFILE=2,127.0.0.1:" + std::to_string(port)), AT_OK);

    TcpThreadRunner runner;
    atc_write(&ClientChannelState[0], CH_REQUESTED); // as AT+SET_TCP_CONNECT=1,1 does
    ASSERT_EQ(command("AT+SET_TCP_CONNECT=2,1"), "\r\nCONNECETED\r\nOK\r\n");
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    uint64_t until = get_time_ms() + 1500;
    int rounds = 0;
    for (; get_time_ms() < until; rounds++) {
        ASSERT_EQ(command("AT+SET_TCP_DATA=2,2,4142"), AT_OK) << "round " << rounds;
        ASSERT_EQ(recv_some(peer, 2), "AB");
        ASSERT_EQ(send(peer, "xy", 2, 0), 2);
        std::string got;
        for (int i = 0; i < 2000 && got.empty(); i++) {
            std::string r = command("AT+GET_TCP_DATA=2");
            if (r != "\r\nTCP READ:2,0\r\n")
                got = r;
            else
                usleep(1000);
        }
        ASSERT_EQ(got, "\r\nTCP READ:2,2,7879\r\n") << "round " << rounds;
    }
    EXPECT_GT(rounds, 10);
    EXPECT_EQ(command("AT+GET_TCP_CONNECT=1"), "\r\nCONNECETING\r\nOK\r\n");
    runner.halt();
    close(peer);
    close(listener);
    close(filler);
    close(silent);
}

// The peer of channel 1 stops reading: once its socket takes no more, the
// chunk waits in the channel, and channel 2 goes on exchanging data.
TEST_F(AtDataTest, PeerThatStopsReadingHoldsUpOnlyItsChannel)
{
    uint16_t port1 = 0, port2 = 0;
    int listener1 = loopback_listener(&port1);
    int small = 4096;
    setsockopt(listener1, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    int listener2 = loopback_listener(&port2);
    ASSERT_EQ(command("AT+SET_TCP_PROFILE=1,127.0.0.1:" + std::to_string(port1)), AT_OK);
    ASSERT_EQ(command("AT+SET_TCP_PROFILE=2,127.0.0.1:" + std::to_string(port2)), AT_OK);
    TcpThreadRunner runner;
    ASSERT_EQ(command("AT+SET_TCP_CONNECT=1,1"), "\r\nCONNECETED\r\nOK\r\n");
    int stalled = accept(listener1, nullptr, nullptr);
    ASSERT_EQ(command("AT+SET_TCP_CONNECT=2,1"), "\r\nCONNECETED\r\nOK\r\n");
    int peer = accept(listener2, nullptr, nullptr);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(peer, 0);

    // Chunks for channel 1 as its handler hands them over, until one stays.
    const std::string chunk(TCP_TX_CHUNK_MAX, 'z');
    bool stuck = false;
    capture_stdout([&] {
        for (int i = 0; i < 20000 && !stuck; i++) {
            atc_write(&ClientChannelState[0], CH_READY);
            if (msgq_client_tx_send(0, reinterpret_cast<const uint8_t *>(chunk.data()),
                                    static_cast<int>(chunk.size())) != 0)
                break;
            tcp_thread_wake();
            stuck = true;
            for (int k = 0; k < 100 && stuck; k++) {
                if (atc_read(&ClientChannelState[0]) == CH_SENT)
                    stuck = false;
                else
                    usleep(1000);
            }
        }
    });
    ASSERT_TRUE(stuck) << "the peer's socket never filled";
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(command("AT+SET_TCP_DATA=2,2,4142"), AT_OK) << "round " << round;
        ASSERT_EQ(recv_some(peer, 2), "AB");
    }
    EXPECT_EQ(atc_read(&ClientChannelState[0]), CH_READY) << "the stalled chunk still waits";
    runner.halt();
    for (int s : {stalled, peer, listener1, listener2})
        close(s);
}

struct FtpProfileCase {
    std::string user;
    std::string password;
    std::string remote;
};

TEST_F(AtDataTest, FtpUploadArgumentsReachFtpputAsSeparateWords)
{
    const FtpProfileCase cases[] = {
        {"gw user", "s3cr'et $(touch pwned) \"pw\" -P 9", "-v 'x'; `id` y.bin"},
        // The longest values, every character one that quoting must escape.
        {std::string(FTP_USER_NAME_SIZE - 1, '\''), std::string(FTP_PASSWORD_SIZE - 1, '\''),
         std::string(FTP_REMOTE_NAME_SIZE - 1, '\'')},
    };
    std::string args_file = dir + "/argv";
    fake_ftpput("printf '%s\\n' \"$@\" > '" + args_file + "'");
    for (const FtpProfileCase &c : cases) {
        set_ftp_profile(c.user.c_str(), c.password.c_str(), c.remote.c_str());
        std::ofstream(staging) << "data";
        std::string console = run_transfer();
        EXPECT_EQ(slurp(args_file), "-u\n" + c.user + "\n-p\n" + c.password +
                                        "\n-P\n2121\n--\n10.1.2.3\n" + c.remote + "\n" + staging +
                                        "\n");
        EXPECT_EQ(ftp_state_read(), FTP_STATE_DONE);
        EXPECT_FALSE(exists(staging));
        EXPECT_NE(console.find("FTP Login > '" + c.user + "' : '" +
                               std::string(c.password.size(), '*') +
                               "'\r\nFTP Server > 10.1.2.3 : 2121\r\nFTP Mode > PASV\r\n"),
                  std::string::npos);
        EXPECT_NE(console.find("[FTP] Finish\r\n"), std::string::npos);
        bool password_stands_out = c.user.find(c.password) == std::string::npos &&
                                   c.remote.find(c.password) == std::string::npos;
        if (password_stands_out) {
            EXPECT_EQ(console.find(c.password), std::string::npos);
        }
    }
    EXPECT_FALSE(exists(dir + "/pwned"));
}

struct FtpOutcomeCase {
    const char *name;
    const char *ftpput_body;
    int32_t upload_timeout_ms;
    bool eth0_moving; // eth0's byte count grows all along
    int32_t state;
    const char *console_part;
};

// ftpput judged by its output, its exit status and by how it ended: a run
// the limit stopped has failed, silent as it may be; a slow one that keeps
// eth0 sending is not stopped.
TEST_F(AtDataTest, FtpputOutcomeFollowsItsOutputStatusAndProgress)
{
    const FtpOutcomeCase cases[] = {
        {"error on stderr", "echo 'ftpput: unexpected server response to PASS: 530' >&2; exit 1",
         10000, false, FTP_STATE_FAILED,
         "FTP ERR 'ftpput: unexpected server response to PASS: 530\n'\n"},
        {"silent failure", "exit 3", 10000, false, FTP_STATE_FAILED, "ftpput exit 3\n"},
        {"not installed", "", 10000, false, FTP_STATE_FAILED, "ftpput exit 127\n"},
        {"stalled, silent", "exec sleep 5", 300, false, FTP_STATE_FAILED,
         "ftpput: no progress within 300 ms, stopped"},
        {"stalled, with a child", "sleep 5 >/dev/null 2>&1 & wait", 300, false, FTP_STATE_FAILED,
         "ftpput: no progress within 300 ms, stopped"},
        {"slow but moving", "sleep 1.2", 300, true, FTP_STATE_DONE, "[FTP] Finish\r\n"},
    };
    for (const FtpOutcomeCase &c : cases) {
        set_ftp_profile("user", "pw", "remote.bin");
        unlink((dir + "/ftpput").c_str());
        if (c.ftpput_body[0] != '\0')
            fake_ftpput(c.ftpput_body);
        else
            setenv("PATH", dir.c_str(), 1);
        FtpUploadTimeoutMs = c.upload_timeout_ms;
        std::ofstream(staging) << "data";
        std::atomic<bool> done{false};
        std::thread eth0([&] {
            for (long long tx = 2000; !done; tx += 1460) {
                if (c.eth0_moving)
                    set_tx_bytes(tx);
                usleep(100 * 1000);
            }
        });

        uint64_t started = get_time_ms();
        std::string console = run_transfer();
        uint64_t took = get_time_ms() - started;
        done = true;
        eth0.join();
        setenv("PATH", saved_path.c_str(), 1);

        EXPECT_EQ(ftp_state_read(), c.state) << c.name << ": " << console;
        EXPECT_EQ(exists(staging), c.state == FTP_STATE_FAILED) << c.name;
        EXPECT_NE(console.find(c.console_part), std::string::npos) << c.name << ": " << console;
        EXPECT_NE(
            console.find(c.state == FTP_STATE_DONE ? "[FTP] Finish\r\n" : "[ATC Side ERROR!\r\n"),
            std::string::npos)
            << c.name;
        EXPECT_LT(took, 4000u) << c.name; // a stopped run ends at its limit, not after sleep 5
    }
}

// Process-list lines as the board's ps prints them (cut to 80 columns, or
// whole on a wide listing) for the shell and the ftpput of one upload.
std::string process_list(const std::string &args, size_t width)
{
    std::string shell_line = "sh -c ftpput " + args;
    // ftpput's own arguments are the shell's words before the redirection.
    std::string words_text = args.substr(0, args.find(" 2>&1"));
    wordexp_t w;
    EXPECT_EQ(wordexp(words_text.c_str(), &w, WRDE_NOCMD), 0) << words_text;
    std::string ftpput_line = "ftpput";
    for (size_t i = 0; i < w.we_wordc; i++)
        ftpput_line += std::string(" ") + w.we_wordv[i];
    wordfree(&w);
    std::string list = "  PID USER       VSZ STAT COMMAND\n";
    int pid = 101;
    for (const std::string &cmd : {shell_line, ftpput_line}) {
        char line[8192];
        snprintf(line, sizeof(line), "%5d %-8.8s %5s %-4s %s", pid++, "root", "1284", "S",
                 cmd.c_str());
        list += std::string(line).substr(0, width) + "\n";
    }
    return list;
}

TEST_F(AtDataTest, PsDumpHidesThePasswordOfTheRealCommandLine)
{
    // Passwords whose every four characters are their own; user names of
    // several lengths move the 80-column cut across the password.
    const char *passwords[] = {"Zq9'x$(kW)v\"Yj%", "Hx7 Jm2 Qp4 Lw8", "Kd3-pF6-uR1"};
    const char *users[] = {"u", "gw user", "operator.of.line.3", "a-much-longer-user-name-for-ftp"};
    for (const char *password : passwords) {
        for (const char *user : users) {
            set_ftp_profile(user, password, "report 2024.csv");
            char args[SHELL_CMDLINE_SIZE];
            ASSERT_GT(ftp_build_upload_args(args, sizeof(args)), 0);
            for (size_t width : {size_t{80}, std::string::npos}) {
                std::string list = process_list(args, width);
                std::vector<char> buf(list.begin(), list.end());
                buf.push_back('\0');
                ShellResult r = {buf.data(), true, 0, false};
                std::string dump = capture_stdout([&] { parse_ps(&r); });
                for (size_t i = 0; i + 4 <= strlen(password); i++)
                    EXPECT_EQ(dump.find(std::string(password + i, 4)), std::string::npos)
                        << user << " / " << password << " width " << width << "\n"
                        << dump;
                EXPECT_EQ(FtpProcessId, 102) << dump;
            }
        }
    }
}

TEST_F(AtDataTest, FtpStartRefusesWhileATransferIsUnderWay)
{
    for (int32_t working : {FTP_STATE_START, 3, FTP_STATE_WORKING_MAX}) {
        ftp_state_write(working);
        EXPECT_EQ(command("AT+FTP_START=1"), "\r\nFTP IN WORKING\r\nERROR\r\n") << working;
    }
    EXPECT_EQ(command("AT+FTP_START=0"), AT_OK);
    EXPECT_EQ(ftp_state_read(), FTP_STATE_DONE);
    EXPECT_EQ(command("AT+FTP_START=-4"), AT_OK);
}

TEST_F(AtDataTest, FtpDataAppendsTheWholeBytesGiven)
{
    ASSERT_EQ(command("AT+SET_FTP_UPLOAD_FILE_NAME=Data.bin"), AT_OK);
    const ReplyPair cases[] = {
        {"AT+SET_FTP_DATA=2,4142", AT_OK},     {"AT+SET_FTP_DATA=2,414", AT_OK},
        {"AT+SET_FTP_DATA=2,61626364", AT_OK}, {"AT+SET_FTP_DATA=0,", AT_OK},
        {"AT+SET_FTP_DATA=-1,41", AT_ERROR},   {"AT+SET_FTP_DATA=1199,7a", AT_OK},
    };
    for (const ReplyPair &c : cases)
        EXPECT_EQ(command(c.line), c.reply) << c.line;
    EXPECT_EQ(slurp(staging), "ABAabz");
}

} // namespace

namespace
{

TEST_F(AtDataTest, FtpStagingFileStopsAtItsLimit)
{
    ASSERT_EQ(command("AT+SET_FTP_UPLOAD_FILE_NAME=Data.bin"), AT_OK);
    // Two bytes short of the limit: the third byte of a three-byte chunk
    // would pass it, so the whole chunk is refused and the file keeps its size.
    std::ofstream(staging).close();
    std::filesystem::resize_file(staging, static_cast<uintmax_t>(FTP_STAGING_LIMIT - 2));
    const ReplyPair cases[] = {
        {"AT+SET_FTP_DATA=3,414243", AT_ERROR},
        {"AT+SET_FTP_DATA=2,4142", AT_OK},
        {"AT+SET_FTP_DATA=1,43", AT_ERROR},
        {"AT+SET_FTP_DATA=0,", AT_OK},
    };
    for (const ReplyPair &c : cases)
        EXPECT_EQ(command(c.line), c.reply) << c.line;
    std::string staged = slurp(staging);
    EXPECT_EQ(staged.size(), static_cast<size_t>(FTP_STAGING_LIMIT));
    EXPECT_EQ(staged.substr(staged.size() - 3), std::string("\0AB", 3));
}

TEST_F(AtDataTest, RefusedLoginProfileStoresNothing)
{
    set_ftp_profile("old user", "old password", "r");
    const std::string long80(80, 'x');
    std::string lines[] = {
        "AT+SET_FTP_LOGIN_PROFILE=newuser," + long80,
        "AT+SET_FTP_LOGIN_PROFILE=" + long80 + ",newpass",
        "AT+SET_FTP_LOGIN_PROFILE=newuser",
    };
    for (const std::string &line : lines) {
        EXPECT_EQ(command(line), AT_ERROR) << line;
        EXPECT_STREQ(DeviceSettings.ftpUserName, "old user") << line;
        EXPECT_STREQ(DeviceSettings.ftpPassword, "old password") << line;
        EXPECT_FALSE(exists(ini)) << line;
    }
    EXPECT_EQ(command("AT+SET_FTP_LOGIN_PROFILE=newuser,newpass"), AT_OK);
    EXPECT_STREQ(DeviceSettings.ftpUserName, "newuser");
    EXPECT_STREQ(DeviceSettings.ftpPassword, "newpass");
}

TEST_F(AtDataTest, BroadcastThatCannotLeaveIsAnError)
{
    // A thread of its own in a fresh network namespace: a loopback that is
    // down and nothing else, so the datagram has no route at all.
    std::string reply;
    bool isolated = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        isolated = true;
        reply = command("AT+BROADCAST=9000,3,414243");
    });
    t.join();
    if (!isolated)
        GTEST_SKIP() << "no network namespace for this test (needs root)";
    EXPECT_EQ(reply, AT_ERROR);
    EXPECT_EQ(command("AT+BROADCAST=9000,0,"), AT_OK); // nothing to send
}

} // namespace

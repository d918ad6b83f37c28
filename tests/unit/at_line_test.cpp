// Line discipline of the AT port: the test writes as the host, the
// interpreter reads.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at_port_fixture.h"
#include "atgw/at.h"

namespace
{

// Pushes raw bytes into one end of a socket pair and checks which command lines the reader
// assembles at the other, then checks upper-casing on plain strings. A partly typed line lives in
// `line` between reads and a finished one appears in `dest`; a read gives 0 when a line completed
// and -1 when none did. The fixture gives each test a new pair, an empty line and refilled guard
// bytes.
class AtLineTest : public ::testing::Test
{
  protected:
    HostPort line_ends;
    AtLine line = {};
    char dest[AT_LINE_SIZE + 16];

    void SetUp() override
    {
        line_ends.open_pair();
        memset(dest, 0x5A, sizeof(dest)); // guard bytes behind the line
    }
    void TearDown() override { line_ends.close_pair(); }

    void send_host(const std::string &bytes) { line_ends.send(bytes); }
    // One read by the interpreter.
    int read_once(uint8_t echo = 0) { return at_read_line_from(line_ends.port, &line, echo, dest); }
    // Reads until a line completes or nothing is left; the lines completed.
    std::vector<std::string> read_all()
    {
        std::vector<std::string> lines;
        // A result of -1 means either an unfinished line or nothing left, so the loop cannot stop
        // at the first one. The fixed count of reads bounds it instead.
        for (int i = 0; i < 64; i++) {
            int rc = read_once();
            if (rc == 0)
                lines.emplace_back(dest);
        }
        return lines;
    }
    std::string host_received() { return line_ends.received(); }
};

struct LineCase {
    const char *name;
    std::vector<std::string> writes; // one interpreter read after each
    std::vector<std::string> lines;  // lines completed, in order
};

TEST_F(AtLineTest, AssemblesLinesAsTheHostTypesThem)
{
    const LineCase cases[] = {
        {"cr", {"AT\r"}, {"AT"}},
        {"lf", {"AT\n"}, {"AT"}},
        {"pieces", {"AT+V", "E", "R\r"}, {"AT+VER"}},
        {"backspace", {"AT+VE\bER\r"}, {"AT+VER"}},
        {"backspace on empty line", {"\b\bAT\r"}, {"AT"}},
        {"backspace across reads", {"AT+VEX", "\bR\r"}, {"AT+VER"}},
        {"crlf split gives an empty line", {"AT\r", "\n"}, {"AT", ""}},
        {"second command in the same read is dropped", {"AT\rAT+VER\r"}, {"AT"}},
        {"other bytes ignored", {std::string("A\x01T\x7f\x1b\xff\0\r", 8)}, {"AT"}},
        {"empty line", {"\r"}, {""}},
        {"case kept", {"at+get_mac\r"}, {"at+get_mac"}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any partial line of the case before, since the cases share one fixture and one
        // socket pair.
        line = {};
        std::vector<std::string> got;
        for (const std::string &w : c.writes) {
            send_host(w);
            if (read_once() == 0)
                got.emplace_back(dest);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(read_once(), -1) << "bytes after a terminator must not survive";
    }
}

TEST_F(AtLineTest, LineLimitIs1199Characters)
{
    // The last character differs from the rest, so losing or replacing the final permitted one
    // would show.
    std::string full(AT_LINE_MAX_CHARS - 1, 'x');
    full += 'y';
    send_host(full + "\r");
    std::vector<std::string> got = read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], full);
    EXPECT_EQ(static_cast<unsigned char>(dest[AT_LINE_SIZE]), 0x5A) << "wrote past the line";

    // One character too many discards what was gathered, and the line starts again with the
    // character that did not fit: only "z" remains.
    std::string over(AT_LINE_MAX_CHARS, 'x');
    over += 'z';
    send_host(over + "\r");
    got = read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "z");
}

TEST_F(AtLineTest, EchoReturnsEveryByteBeforeTheLineIsUsed)
{
    // The length is given explicitly. Echo returns the ten bytes as typed, including the
    // backspace, the ignored 0x01 and the LF after the CR, although the line itself is just
    // "at+vR".
    std::string typed("at+ve\bR\x01\r\n", 10);
    send_host(typed);
    ASSERT_EQ(read_once(1), 0);
    EXPECT_STREQ(dest, "at+vR");
    EXPECT_EQ(host_received(), typed);

    send_host("AT\r");
    ASSERT_EQ(read_once(0), 0);
    EXPECT_EQ(host_received(), "");
}

TEST_F(AtLineTest, NothingToReadCompletesNothing)
{
    EXPECT_EQ(read_once(), -1);
    send_host("AT");
    EXPECT_EQ(read_once(), -1);
    // A read that finds nothing must leave the pending "AT" alone, so the later CR still completes
    // it.
    EXPECT_EQ(read_once(), -1);
    send_host("\r");
    ASSERT_EQ(read_once(), 0);
    EXPECT_STREQ(dest, "AT");
}

struct UpperCase {
    const char *in;
    const char *out;
};

TEST(AtUpperCommand, OnlyTheCommandPartIsUpperCased)
{
    // The first '=' ends the command part, except in "=lower", where it is the first character and
    // the rest is still raised.
    const UpperCase cases[] = {
        {"at+get_mac", "AT+GET_MAC"},
        {"at+set_ftp_upload_file_name=Data.bin", "AT+SET_FTP_UPLOAD_FILE_NAME=Data.bin"},
        {"at+set_tcp_profile=1,Host.Example:80=x", "AT+SET_TCP_PROFILE=1,Host.Example:80=x"},
        {"=lower", "=LOWER"},
        {"ate0", "ATE0"},
        {"", ""},
    };
    for (const UpperCase &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        at_upper_command(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

} // namespace

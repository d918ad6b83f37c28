// TFTP receiver over loopback: tables of wire packets (client, packet, the
// reply expected), then what reached the image file and the install.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "discovery/tftp.h"
#include "fw_image.h"
#include "stdout_capture.h"
#include "system/fw_update.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

// Plays a TFTP client against the receiver and checks each reply, the console text, the stored
// image and whether the install ran. Packet builders make the wire bytes, and tables of steps are
// sent one at a time: a client sends, the receiver is polled once, and the reply is read back. The
// fixture points the receiver's global image path at a temporary directory and its install hook at
// a recorder, which notes the state at that moment in file-level variables. Teardown resets the
// receiver before it restores those globals.
typedef std::vector<uint8_t> Bytes;

// High byte first, as on the wire: block 513 (0x0201) becomes 2, 1.
Bytes be16(uint16_t v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

// Takes `a` by value, so calls can be nested without changing the caller's bytes.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text0(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Opcode 2, then name and mode, each with its closing zero. Names of any length pass, which the
// tests for overlong ones need.
Bytes wrq(const std::string &name, const std::string &mode = "octet")
{
    return cat(cat(be16(2), text0(name)), text0(mode));
}
Bytes rrq(const std::string &name)
{
    return cat(cat(be16(1), text0(name)), text0("octet"));
}
// Opcode 3 and the block number make a four-byte header, so an empty block is a packet of exactly
// four bytes.
Bytes data(uint16_t block, const Bytes &bytes)
{
    return cat(cat(be16(3), be16(block)), bytes);
}
Bytes ack(uint16_t block)
{
    return cat(be16(4), be16(block));
}
Bytes error(uint16_t code, const std::string &message)
{
    return cat(cat(be16(5), be16(code)), text0(message));
}

// Block `n` (from 1) of `image`.
Bytes block_of(const Bytes &image, size_t n)
{
    // For 1000 bytes, block 1 covers 0 to 512 and block 2 covers 512 to 1000, 488 bytes. One block
    // past a multiple of 512 is empty; going further would start beyond the end.
    size_t at = (n - 1) * TFTP_BLOCK_SIZE;
    size_t end = std::min(image.size(), at + TFTP_BLOCK_SIZE);
    return Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(end));
}

// These two texts tell the cases apart: the first ends a running transfer, the second answers data
// when none is running.
const std::string BadBlock = "Unexpected Bad data block Number...";
const std::string NoTransfer = "Unexpected DATA or Bad data block Number...";

// File-level because the install hook is a plain function that takes no arguments. Setup clears
// the count and the image for each test.
int Installs;
std::string InstalledImage;
bool LastAckWaited; // the last block's ACK was not yet sent during the install
int ClientOfLastAck = -1;
int ImageFdsAtInstall;

// Counts this process's descriptors that refer to `path`, by reading the links in /proc/self/fd.
// The path must be absolute and free of symbolic links to match.
int open_fds_on(const std::string &path)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char link[PATH_MAX] = "";
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(p.c_str(), link, sizeof(link) - 1);
        // readlink adds no closing zero, so the string is built from the returned length. The "."
        // and ".." entries are not links, give -1 and are skipped.
        if (len > 0 && std::string(link, static_cast<size_t>(len)) == path)
            n++;
    }
    closedir(d);
    return n;
}

int InstallResult = 0; // what the stand-in install answers

int record_install()
{
    Installs++;
    InstalledImage = slurp(FirmwareTempPath);
    ImageFdsAtInstall = open_fds_on(FirmwareTempPath);
    uint8_t b[4];
    LastAckWaited = recv(ClientOfLastAck, b, sizeof(b), MSG_DONTWAIT) < 0;
    return InstallResult;
}

class TftpTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-tftp-"));
        dir = tmp.path;
        image_path = dir + "/firmware.tmp";
        FirmwareTempPath = image_path.c_str();
        TftpImageDone = record_install;
        InstallResult = 0;
        Installs = 0;
        InstalledImage.clear();
        server = open_udp();
        for (int &c : clients) {
            c = open_udp();
            sockaddr_in to = address_of(server);
            ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        }
        ClientOfLastAck = clients[0];
    }
    void TearDown() override
    {
        capture_stdout([] { tftp_reset(); });
        EXPECT_EQ(open_fds_on(image_path), 0) << "image file left open";
        TftpImageDone = do_fw_update;
        TftpIdleLimitMs = TFTP_IDLE_LIMIT_MS;
        FwStageLiveMs = FW_STAGE_LIVE_MS;
        EXPECT_TRUE(fw_stage_held(FW_STAGER_NONE)) << "staging image left claimed";
        FirmwareTempPath = FIRMWARE_TEMP_FILE;
        close(server);
        for (int c : clients)
            close(c);
    }

    static int open_udp() { return open_udp_at(htonl(INADDR_LOOPBACK)); }
    static int open_udp_at(uint32_t addr_net)
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr_net;
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        return s;
    }
    static sockaddr_in address_of(int s)
    {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }

    // Client `from` sends `pkt`, the receiver takes one step, and the reply
    // that came back to that client (empty: none) is returned.
    Bytes exchange(int from, const Bytes &pkt) { return exchange_on(clients[from], pkt); }
    Bytes exchange_on(int client, const Bytes &pkt)
    {
        send(client, pkt.data(), pkt.size(), 0);
        pollfd p = {server, POLLIN, 0};
        poll(&p, 1, 1000); // loopback delivers at once; this only bounds a failure
        console += capture_stdout([&] { tftp_poll(server); });
        uint8_t buf[1024];
        p = {client, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            return {};
        ssize_t n = recv(client, buf, sizeof(buf), 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }

    struct Step {
        int from;     // client index
        Bytes packet; // what it sends
        Bytes reply;  // what must come back; empty: nothing at all
    };
    // A mismatch is reported with its step number and the console so far, and the remaining steps
    // still run.
    void run(const std::vector<Step> &steps)
    {
        for (size_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(exchange(steps[i].from, steps[i].packet), steps[i].reply) << console;
        }
    }
    bool console_has(const std::string &text) const
    {
        return console.find(text) != std::string::npos;
    }

    TempDir tmp;
    std::string dir, image_path, console;
    int server = -1;
    int clients[2] = {-1, -1};
};

TEST_F(TftpTest, ThousandByteImage)
{
    // 1000 bytes make one full block and one of 488; the short one ends the transfer and starts
    // the install.
    Bytes img = test_payload(1000);
    run({{0, wrq("fw.bin"), ack(0)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {0, data(2, block_of(img, 2)), ack(2)}});
    EXPECT_EQ(Installs, 1);
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
    EXPECT_TRUE(LastAckWaited) << "the last ACK went out before the install";
    EXPECT_EQ(ImageFdsAtInstall, 0) << "the file was still open at the install";
    EXPECT_TRUE(console_has("TFTP File name: fw.bin, mode: octet\n"));
    EXPECT_TRUE(console_has("File recv. completely ,jump to do upgrade...\n"));
    EXPECT_FALSE(console_has("aborted"));
}

TEST_F(TftpTest, MultipleOf512EndsWithAnEmptyBlock)
{
    // 1024 is exactly two full blocks, so block 2 cannot mark the end. The install has to wait for
    // the empty block 3.
    Bytes img = test_payload(1024);
    run({{0, wrq("image.bin", "netascii"), ack(0)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {0, data(2, block_of(img, 2)), ack(2)}});
    EXPECT_EQ(Installs, 0);
    run({{0, data(3, {}), ack(3)}});
    EXPECT_EQ(Installs, 1);
    // Data is stored unchanged whatever the mode says.
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
}

TEST_F(TftpTest, RepeatedBlockIsAcknowledgedAgainAndStoredOnce)
{
    // 700 bytes are 512 and 188. Sending block 1 twice is what a client does when its ACK was
    // lost.
    Bytes img = test_payload(700);
    run({{0, wrq("a"), ack(0)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {0, data(2, block_of(img, 2)), ack(2)}});
    EXPECT_TRUE(console_has("Re-Send =[1] !\n"));
    // After the repeat the total is still 512, the next block due is 2 and the one received is 1.
    EXPECT_TRUE(console_has("Total sizes =512 ,current(2) != index(1) !!!\n"));
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
}

// Blocks out of sequence end the transfer with an error and are never
// acknowledged; the client has to start again.
TEST_F(TftpTest, BlocksOutOfSequence)
{
    Bytes full(512, 0x55);
    struct Case {
        const char *name;
        // Block 3 is due when the stray arrives. Block 2 is missing from the table because it
        // would count as a repeat and be acknowledged.
        uint16_t stray;
    } cases[] = {{"from behind", 1}, {"far behind", 0xFFF0}, {"one ahead", 4}, {"far ahead", 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the messages found below come from this case.
        console.clear();
        run({{0, wrq("a"), ack(0)},
             {0, data(1, full), ack(1)},
             {0, data(2, full), ack(2)},
             {0, data(c.stray, full), error(0, BadBlock)},
             {0, data(3, full), error(0, NoTransfer)}});
        EXPECT_TRUE(console_has(">> TFTP write file aborted\n"));
        EXPECT_TRUE(console_has(">> TFTP ERROR: " + BadBlock + "\n"));
    }
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, RequestsThatStartNothing)
{
    // 63 characters and the closing zero fill 64 bytes, the longest accepted; 64 characters no
    // longer fit.
    std::string n63(63, 'n'), n64(64, 'n');
    // A field that never ends gets the same error as one that is too long, although it has only 20
    // bytes.
    Bytes no_zero = cat(be16(2), Bytes(20, 'x'));
    Bytes no_mode_zero = cat(cat(be16(2), text0("a")), Bytes(5, 'o'));
    // The data packet halfway through shows that none of the bad requests opened a transfer. The
    // silent ones are a read request, a one-byte packet, an ACK, an error and an unknown opcode.
    // The last request then succeeds, so nothing before it left the receiver stuck.
    run({{0, data(1, Bytes(10, 1)), error(0, NoTransfer)},
         {0, rrq("fw.bin"), {}},
         {0, wrq(n64), error(0, "File name more then 64 bytes!")},
         {0, no_zero, error(0, "File name more then 64 bytes!")},
         {0, wrq("a", n64), error(0, "File mode more then 64 bytes!")},
         {0, no_mode_zero, error(0, "File mode more then 64 bytes!")},
         {0, data(1, Bytes(10, 1)), error(0, NoTransfer)},
         {0, Bytes{0}, {}},
         {0, ack(0), {}},
         {0, error(0, "client error"), {}},
         {0, be16(9), {}},
         {0, wrq(n63, n63), ack(0)}});
    EXPECT_TRUE(console_has("TFTP File name: " + n63 + ", mode: " + n63 + "\n"));
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, ShortAndOverlongDataPackets)
{
    // An overlong block differs from a short packet: it ends the transfer, so the correct block 2
    // sent after it finds none running.
    run({{0, wrq("a"), ack(0)},
         {0, Bytes{0, 3, 0}, {}}, // under 4 bytes: ignored, the transfer goes on
         {0, data(1, Bytes(512, 1)), ack(1)},
         {0, data(2, Bytes(600, 2)), error(4, "Data block over 512 bytes")},
         {0, data(2, Bytes(10, 2)), error(0, NoTransfer)}});
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, WriteRequestAbortsTheRunningTransfer)
{
    // The image is compared whole, so any 0xAA byte left from the first transfer would show.
    Bytes first(512, 0xAA), img = test_payload(600);
    run({{0, wrq("old"), ack(0)},
         {0, data(1, first), ack(1)},
         {0, wrq("new"), ack(0)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {0, data(2, block_of(img, 2)), ack(2)}});
    EXPECT_TRUE(console_has(">> TFTP write file aborted\n"));
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
}

// RFC 1350 transfer IDs: a packet from another port gets code 5 and the
// transfer of the WRQ's sender goes on undisturbed.
TEST_F(TftpTest, DataFromAnotherPortIsRefusedAndTheTransferCompletes)
{
    // 1100 bytes are 512, 512 and 76. The stranger sends the block that is due, a repeat and the
    // final number, so none of the block rules may be applied before the sender is checked.
    Bytes img = test_payload(1100), junk(512, 0xEE);
    run({{0, wrq("a"), ack(0)},
         {0, data(1, block_of(img, 1)), ack(1)},
         {1, data(2, junk), error(5, "Unknown transfer ID")},
         {1, data(1, junk), error(5, "Unknown transfer ID")},
         {0, data(2, block_of(img, 2)), ack(2)},
         {1, data(3, junk), error(5, "Unknown transfer ID")},
         {0, data(3, block_of(img, 3)), ack(3)}});
    EXPECT_EQ(Installs, 1);
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
    EXPECT_FALSE(console_has("aborted"));
}

TEST_F(TftpTest, AbandonedTransferEndsAfterItsTimeLimit)
{
    // With no transfer the time left is -1, which poll takes as waiting without limit.
    EXPECT_EQ(tftp_timeout_ms(), -1);
    TftpIdleLimitMs = 100;
    run({{0, wrq("a"), ack(0)}, {0, data(1, Bytes(512, 1)), ack(1)}});
    int left = tftp_timeout_ms();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 100);
    EXPECT_EQ(open_fds_on(image_path), 1);
    // Waits out the limit itself, as the maintenance loop's poll would.
    poll(nullptr, 0, left + 5);
    // Zero means the limit has passed, but the transfer ends only in the tftp_poll call below,
    // which needs no packet to do it.
    EXPECT_EQ(tftp_timeout_ms(), 0);
    console += capture_stdout([&] { tftp_poll(server); });
    EXPECT_TRUE(console_has(">> TFTP transfer timed out\n"));
    EXPECT_TRUE(console_has(">> TFTP write file aborted\n"));
    EXPECT_EQ(open_fds_on(image_path), 0);
    EXPECT_EQ(tftp_timeout_ms(), -1);
    run({{0, data(2, Bytes(5, 1)), error(0, NoTransfer)}});
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, PacketsOfTheClientKeepItsTransferAlive)
{
    TftpIdleLimitMs = 100;
    run({{0, wrq("a"), ack(0)}});
    for (uint16_t b = 1; b <= 4; b++) {
        // Four waits of 40 ms add up to 160 ms, over the limit of 100, while each gap stays under
        // it. The transfer survives only if each block restarts the time.
        poll(nullptr, 0, 40);
        run({{0, data(b, Bytes(512, 1)), ack(b)}});
    }
    EXPECT_FALSE(console_has("timed out"));
}

TEST_F(TftpTest, ImageOverTheLargestSizeIsRefusedBeforeItIsStored)
{
    Bytes full(512, 0x11);
    run({{0, wrq("big"), ack(0)}});
    // 4194304 / 512 = 8192 full blocks fill the limit exactly, so block 8193 is the first one too
    // many.
    size_t blocks = static_cast<size_t>(FW_IMAGE_MAX_BYTES) / TFTP_BLOCK_SIZE;
    for (size_t b = 1; b <= blocks; b++)
        ASSERT_EQ(exchange(0, data(static_cast<uint16_t>(b), full)), ack(static_cast<uint16_t>(b)));
    EXPECT_EQ(exchange(0, data(static_cast<uint16_t>(blocks + 1), full)),
              error(3, "Image over 4194304 bytes"));
    // The size is still the limit itself, so the refused block was not written.
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(image_path)), FW_IMAGE_MAX_BYTES);
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, ImageOfTheLargestSizeIsTaken)
{
    Bytes full(512, 0x11);
    run({{0, wrq("big"), ack(0)}});
    size_t blocks = static_cast<size_t>(FW_IMAGE_MAX_BYTES) / TFTP_BLOCK_SIZE;
    for (size_t b = 1; b <= blocks; b++)
        ASSERT_EQ(exchange(0, data(static_cast<uint16_t>(b), full)), ack(static_cast<uint16_t>(b)));
    // The closing empty block has the number that was refused in the test above, but it adds no
    // bytes and so stays within the limit.
    run({{0, data(static_cast<uint16_t>(blocks + 1), {}), ack(static_cast<uint16_t>(blocks + 1))}});
    EXPECT_EQ(Installs, 1);
    EXPECT_EQ(static_cast<long long>(InstalledImage.size()), FW_IMAGE_MAX_BYTES);
}

// Full blocks are written a hold at a time after their ACK has left; a write
// that then fails refuses the client's next packet, and a last block waits
// for the whole file, so a gap never reaches the install.
TEST_F(TftpTest, FailedStoreRefusesTheNextPacket)
{
    FirmwareTempPath = "/dev/full"; // every write: no space left
    const std::string disk_full = "Disk full or allocation exceeded";
    const uint16_t held = static_cast<uint16_t>(TFTP_HOLD_BYTES / TFTP_BLOCK_SIZE);
    run({{0, wrq("a"), ack(0)}});
    for (uint16_t b = 1; b <= held; b++)
        ASSERT_EQ(exchange(0, data(b, Bytes(512, 1))), ack(b));
    run({{0, data(static_cast<uint16_t>(held + 1), Bytes(512, 2)), error(3, disk_full)},
         {0, wrq("b"), ack(0)},
         {0, data(1, Bytes(512, 1)), ack(1)},
         {0, data(2, Bytes(100, 1)), error(3, disk_full)},
         {0, wrq("c"), ack(0)},
         {0, data(1, Bytes(100, 1)), error(3, disk_full)}});
    EXPECT_EQ(Installs, 0);
    FirmwareTempPath = image_path.c_str();
}

// The install's verdict comes before the client hears of the last block: an
// image it refuses gets an ERROR with the reason, never the final ACK.
TEST_F(TftpTest, RefusedImageGetsTheReasonInsteadOfTheLastAck)
{
    struct Case {
        int result;
        std::string reason;
    };
    const Case cases[] = {
        {FW_NO_IMAGE, "Image too short or too long"},
        {FW_BAD_LENGTH, "Payload length under 1024 bytes"},
        {FW_SHORT_PAYLOAD, "Image shorter than its header says"},
        {FW_BAD_CHECKSUM, "Image checksum wrong"},
        {FW_WRONG_MODEL, "Image for another model"},
        {FW_UNSIGNED, "Image not signed"},
        {FW_BAD_SIGNATURE, "Image signature not valid"},
        {FW_INSTALLED, ""},
    };
    Bytes img = test_payload(700);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        InstallResult = c.result;
        run({{0, wrq("a"), ack(0)},
             {0, data(1, block_of(img, 1)), ack(1)},
             {0, data(2, block_of(img, 2)),
              c.result == FW_INSTALLED ? ack(2) : error(0, c.reason)}});
        EXPECT_TRUE(LastAckWaited);
        EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
    }
    EXPECT_EQ(Installs, static_cast<int>(std::size(cases)));
    EXPECT_EQ(open_fds_on(image_path), 0);
}

// A running transfer belongs to its host while it is heard from: another
// host's WRQ is refused and the transfer completes; the same host may start
// again at once (a client restarting), anyone once the transfer went quiet.
TEST_F(TftpTest, WriteRequestOfAnotherHostWaitsUntilTheTransferIsQuiet)
{
    int other = open_udp_at(htonl(0x7F000002)); // 127.0.0.2
    sockaddr_in to = address_of(server);
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    const std::string busy = "Another image is being received";
    Bytes img = test_payload(1100);
    run({{0, wrq("a"), ack(0)}, {0, data(1, block_of(img, 1)), ack(1)}});
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(exchange_on(other, wrq("flood")), error(0, busy));
    run({{0, data(2, block_of(img, 2)), ack(2)}, {0, data(3, block_of(img, 3)), ack(3)}});
    EXPECT_EQ(Installs, 1);
    EXPECT_EQ(InstalledImage, std::string(img.begin(), img.end()));
    EXPECT_FALSE(console_has("aborted"));

    // Another port of the same host: a restarted client takes over.
    run({{0, wrq("b"), ack(0)}, {0, data(1, Bytes(512, 3)), ack(1)}, {1, wrq("b2"), ack(0)}});
    EXPECT_TRUE(console_has(">> TFTP write file aborted\n"));

    // A transfer that has stored nothing holds nothing: requests alone never
    // lock the receiver.
    run({{0, wrq("b3"), ack(0)}});
    EXPECT_EQ(exchange_on(other, wrq("d")), ack(0));
    run({{0, wrq("b4"), ack(0)}, {0, data(1, Bytes(512, 3)), ack(1)}});

    // Gone quiet: the other host's request starts a new transfer.
    FwStageLiveMs = 50;
    poll(nullptr, 0, 60);
    EXPECT_EQ(exchange_on(other, wrq("c")), ack(0));
    EXPECT_EQ(exchange_on(other, data(1, Bytes(10, 4))), ack(1));
    EXPECT_EQ(Installs, 2);
    close(other);
}

// The staging image is the web upload's while it stores and checks one; a
// transfer quiet for long enough loses it to the web and stores nothing more.
TEST_F(TftpTest, StagingImageIsSharedWithTheWebUpload)
{
    const std::string busy = "Another image is being received";
    ASSERT_TRUE(fw_stage_claim(FW_STAGER_WEB));
    fw_stage_touch(FW_STAGER_WEB); // storing its image
    run({{0, wrq("a"), error(0, busy)}});
    fw_stage_release(FW_STAGER_WEB);

    run({{0, wrq("a"), ack(0)}});
    EXPECT_TRUE(fw_stage_claim(FW_STAGER_WEB)); // nothing stored yet: the web takes it
    run({{0, data(1, Bytes(512, 5)), error(0, NoTransfer)}});
    fw_stage_release(FW_STAGER_WEB);

    run({{0, wrq("a"), ack(0)}, {0, data(1, Bytes(512, 5)), ack(1)}});
    EXPECT_FALSE(fw_stage_claim(FW_STAGER_WEB)); // live: the web is refused
    FwStageLiveMs = 50;
    poll(nullptr, 0, 60);
    ASSERT_TRUE(fw_stage_claim(FW_STAGER_WEB));
    spit(image_path, "the web's image");
    run({{0, data(2, Bytes(512, 6)), error(0, NoTransfer)}});
    EXPECT_EQ(slurp(image_path), "the web's image");
    fw_stage_release(FW_STAGER_WEB);
    EXPECT_EQ(Installs, 0);
}

TEST_F(TftpTest, UnwritableImageFileIsRefusedAtTheRequest)
{
    // A directory in the file's place makes the open fail whatever rights the test runs with.
    std::filesystem::create_directory(image_path); // open for writing fails
    run({{0, wrq("a"), error(3, "Cannot store the image")},
         {0, data(1, Bytes(10, 1)), error(0, NoTransfer)}});
    std::filesystem::remove(image_path);
}

} // namespace

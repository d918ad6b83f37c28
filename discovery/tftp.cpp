#include "discovery/tftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/util.h"
#include "system/fw_update.h"
#include "system/stats.h"

int (*TftpImageDone)() = do_fw_update;
uint32_t TftpIdleLimitMs = TFTP_IDLE_LIMIT_MS;

namespace
{

enum TftpOpcode : uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
};

// RFC 1350 error codes. The replies of this receiver carry 0 ("not
// defined") except where a client must be told something it can act on.
enum TftpErrorCode : uint16_t {
    TFTP_ERR_NOT_DEFINED = 0,
    TFTP_ERR_DISK_FULL = 3,
    TFTP_ERR_ILLEGAL = 4,
    TFTP_ERR_UNKNOWN_TID = 5,
};

enum TftpState : int32_t {
    TFTP_IDLE = 0,
    TFTP_RECEIVING = 2,
};

constexpr size_t TFTP_HEADER_SIZE = 4; // opcode and block number, or opcode and error code
constexpr size_t TFTP_FULL_DATA = TFTP_HEADER_SIZE + TFTP_BLOCK_SIZE;
constexpr size_t TFTP_TEXT_SIZE = 64; // name or mode, at most 63 characters
// An ERROR packet: header, a message of a line, its zero.
constexpr size_t TFTP_REPLY_MAX = TFTP_HEADER_SIZE + 96;

struct TftpTransfer {
    int32_t state;
    uint16_t next_block;            // expected next
    int32_t total;                  // data bytes taken in this transfer (stored or held)
    char file_name[TFTP_TEXT_SIZE]; // only logged
    char mode[TFTP_TEXT_SIZE];      // only logged; data is stored unchanged
    int fd;                         // FirmwareTempPath while a transfer is open, else -1
    sockaddr_in peer;               // the WRQ's sender: the transfer's only client
    uint64_t heard_ms;              // get_time_ms of the client's last packet
    // Full blocks are written a hold at a time, after the ACK has left
    // (write-behind), while the client is busy sending the next one; a
    // failed write is reported on the client's next packet and the last
    // block waits for the whole file, so a gap never reaches the install.
    uint8_t held[TFTP_HOLD_BYTES];
    size_t held_len;
    bool store_failed;
};

const char DiskFull[] = "Disk full or allocation exceeded";
const char NoTransfer[] = "Unexpected DATA or Bad data block Number...";

TftpTransfer Transfer = {TFTP_IDLE, 0, 0, "", "", -1, {}, 0, {}, 0, false};

struct TftpReply {
    uint8_t bytes[TFTP_REPLY_MAX];
    size_t len; // 0: nothing to send
};

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

void build_ack(TftpReply *r, uint16_t block)
{
    put_be16(r->bytes, TFTP_ACK);
    put_be16(r->bytes + 2, block);
    r->len = TFTP_HEADER_SIZE;
}

void build_error(TftpReply *r, uint16_t code, const char *message)
{
    put_be16(r->bytes, TFTP_ERROR);
    put_be16(r->bytes + 2, code);
    int n = snprintf(reinterpret_cast<char *>(r->bytes + TFTP_HEADER_SIZE),
                     sizeof(r->bytes) - TFTP_HEADER_SIZE, "%s", message);
    r->len = TFTP_HEADER_SIZE + static_cast<size_t>(n) + 1;
    stat_add(MaintCounters.tftp_refused);
    printf(">> TFTP ERROR: %s\n", message);
}

// Writes what is held; false when the write failed. Nothing is written once
// the staging image has gone to the web path (this transfer was quiet too
// long): its file is the web's image now.
bool store_held()
{
    bool ok = true;
    if (Transfer.held_len > 0 && fw_stage_held(FW_STAGER_TFTP))
        ok = write_full(Transfer.fd, Transfer.held, Transfer.held_len);
    if (!ok)
        Transfer.store_failed = true;
    Transfer.held_len = 0;
    return ok;
}

// After a reply: the hold is written once no further block fits.
void store_held_when_full()
{
    if (Transfer.fd >= 0 && Transfer.held_len + TFTP_BLOCK_SIZE > TFTP_HOLD_BYTES)
        store_held();
}

bool close_file()
{
    bool ok = true;
    if (Transfer.fd >= 0) {
        ok = store_held();
        ok = close(Transfer.fd) == 0 && ok;
    }
    Transfer.fd = -1;
    return ok;
}

// The file is closed with the transfer, so none stays open until a next WRQ;
// what was written stays in place.
void abort_transfer()
{
    if (Transfer.total > 0) {
        printf(">> TFTP write file aborted\n");
        Transfer.total = 0;
    }
    Transfer.state = TFTP_IDLE;
    close_file();
    fw_stage_release(FW_STAGER_TFTP);
}

// Each refusal of a DATA packet ends the transfer: the client starts again.
void refuse(TftpReply *r, uint16_t code, const char *message)
{
    abort_transfer();
    build_error(r, code, message);
}

// The client's packet moved the transfer on (a block stored, or one sent
// again): it holds the staging image and its host against other hosts.
void heard_from_client()
{
    Transfer.heard_ms = get_time_ms();
    fw_stage_touch(FW_STAGER_TFTP);
}

bool same_peer(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A transfer making progress belongs to its host: a WRQ from anyone else
// must not end it (a stranger's request, even a flood of them). Its own host
// may start again (a client that restarts after a lost first packet), and
// anyone may once it has gone quiet, or while it has stored nothing (a host
// that only sends requests must not lock the receiver).
bool transfer_held_against(const sockaddr_in &from)
{
    return Transfer.state == TFTP_RECEIVING && Transfer.total > 0 &&
           from.sin_addr.s_addr != Transfer.peer.sin_addr.s_addr &&
           get_time_ms() - Transfer.heard_ms < FwStageLiveMs;
}

// Copies the zero-terminated text at pkt[*at..len) into out (TFTP_TEXT_SIZE)
// and moves *at past its zero; false when it is longer than 63 characters or
// has no zero within the datagram.
bool take_text(const uint8_t *pkt, size_t len, size_t *at, char *out)
{
    const void *zero = memchr(pkt + *at, 0, len - *at);
    if (zero == nullptr)
        return false;
    size_t n = static_cast<size_t>(static_cast<const uint8_t *>(zero) - (pkt + *at));
    if (n >= TFTP_TEXT_SIZE)
        return false;
    memcpy(out, pkt + *at, n + 1);
    *at += n + 1;
    return true;
}

void handle_wrq(const uint8_t *pkt, size_t len, const sockaddr_in &from, TftpReply *r)
{
    if (transfer_held_against(from)) {
        build_error(r, TFTP_ERR_NOT_DEFINED, fw_result_text(FW_STAGE_BUSY));
        return;
    }
    abort_transfer();
    size_t at = 2;
    if (!take_text(pkt, len, &at, Transfer.file_name)) {
        build_error(r, TFTP_ERR_NOT_DEFINED, "File name more then 64 bytes!");
        return;
    }
    if (!take_text(pkt, len, &at, Transfer.mode)) {
        build_error(r, TFTP_ERR_NOT_DEFINED, "File mode more then 64 bytes!");
        return;
    }
    printf("TFTP File name: %s, mode: %s\n", Transfer.file_name, Transfer.mode);
    if (!fw_stage_claim(FW_STAGER_TFTP)) {
        build_error(r, TFTP_ERR_NOT_DEFINED, fw_result_text(FW_STAGE_BUSY));
        return;
    }
    Transfer.fd = open(FirmwareTempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Transfer.fd < 0) {
        fw_stage_release(FW_STAGER_TFTP);
        build_error(r, TFTP_ERR_DISK_FULL, "Cannot store the image");
        return;
    }
    Transfer.state = TFTP_RECEIVING;
    Transfer.total = 0;
    Transfer.store_failed = false;
    Transfer.held_len = 0;
    Transfer.peer = from;
    build_ack(r, 0);
    Transfer.next_block = 1;
    Transfer.heard_ms = get_time_ms(); // the idle limit counts from here
}

// The last block is in: the whole file is stored and checked before the
// client hears anything, so the final ACK means "installed" and a refused
// image gets an ERROR with the reason (the client reports a failure).
void finish_transfer(uint16_t block, TftpReply *r)
{
    Transfer.total = 0;
    Transfer.state = TFTP_IDLE;
    if (!close_file()) {
        fw_stage_release(FW_STAGER_TFTP);
        build_error(r, TFTP_ERR_DISK_FULL, DiskFull);
        return;
    }
    int rc = TftpImageDone();
    fw_stage_release(FW_STAGER_TFTP);
    printf("File recv. completely ,jump to do upgrade...\n");
    if (rc == FW_INSTALLED)
        build_ack(r, block);
    else
        build_error(r, TFTP_ERR_NOT_DEFINED, fw_result_text(rc));
}

// The expected block: stored and acknowledged; the last one (shorter than
// a full block) hands the closed file to the install before its ACK goes.
void take_block(const uint8_t *pkt, size_t len, uint16_t block, TftpReply *r)
{
    size_t data_len = len - TFTP_HEADER_SIZE;
    // Refused before it is written: /tmp never holds more than one image.
    if (static_cast<long long>(Transfer.total) + static_cast<long long>(data_len) >
        FW_IMAGE_MAX_BYTES) {
        char message[64];
        snprintf(message, sizeof(message), "Image over %lld bytes", FW_IMAGE_MAX_BYTES);
        refuse(r, TFTP_ERR_DISK_FULL, message);
        return;
    }
    // store_held_when_full left room for one block.
    memcpy(Transfer.held + Transfer.held_len, pkt + TFTP_HEADER_SIZE, data_len);
    Transfer.held_len += data_len;
    Transfer.total += static_cast<int32_t>(data_len);
    Transfer.next_block = static_cast<uint16_t>(Transfer.next_block + 1);
    heard_from_client();
    if (len == TFTP_FULL_DATA)
        build_ack(r, block);
    else
        finish_transfer(block, r);
}

void handle_data(const uint8_t *pkt, size_t len, const sockaddr_in &from, TftpReply *r)
{
    if (len < TFTP_HEADER_SIZE)
        return;
    // RFC 1350: a packet from a stranger gets code 5 and the transfer goes
    // on; anyone could otherwise write blocks into another client's image.
    if (Transfer.state == TFTP_RECEIVING && !same_peer(from, Transfer.peer)) {
        build_error(r, TFTP_ERR_UNKNOWN_TID, "Unknown transfer ID");
        return;
    }
    uint16_t block = be16(pkt + 2);
    if (block != Transfer.next_block)
        printf("Total sizes =%d ,current(%d) != index(%d) !!!\n", Transfer.total,
               Transfer.next_block, block);
    if (Transfer.state != TFTP_RECEIVING) {
        refuse(r, TFTP_ERR_NOT_DEFINED, NoTransfer);
        return;
    }
    if (len > TFTP_FULL_DATA) {
        refuse(r, TFTP_ERR_ILLEGAL, "Data block over 512 bytes");
        return;
    }
    if (Transfer.store_failed) {
        refuse(r, TFTP_ERR_DISK_FULL, DiskFull);
        return;
    }
    if (!fw_stage_held(FW_STAGER_TFTP)) {
        // A web upload took the staging image: this transfer had stored
        // nothing yet, or had gone quiet.
        refuse(r, TFTP_ERR_NOT_DEFINED, NoTransfer);
        return;
    }
    if (block == Transfer.next_block) {
        take_block(pkt, len, block, r);
    } else if (block == static_cast<uint16_t>(Transfer.next_block - 1)) {
        // Our ACK of that block was lost: say it again, write nothing.
        build_ack(r, block);
        printf("Re-Send =[%d] !\n", block);
        heard_from_client();
    } else {
        // Further behind, or ahead of anything acknowledged: acknowledging
        // it would claim bytes that were never stored.
        refuse(r, TFTP_ERR_NOT_DEFINED, "Unexpected Bad data block Number...");
    }
}

void expire_transfer()
{
    if (Transfer.state != TFTP_RECEIVING || get_time_ms() - Transfer.heard_ms < TftpIdleLimitMs)
        return;
    printf(">> TFTP transfer timed out\n");
    abort_transfer();
}

} // namespace

void tftp_poll(int sd)
{
    expire_transfer();
    uint8_t pkt[TFTP_DATAGRAM_MAX];
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(sd, pkt, sizeof(pkt), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 2 || from_len != sizeof(from) || from.sin_family != AF_INET)
        return;
    // A datagram cut to the buffer is still longer than any DATA packet, so
    // an over-long one is refused as such.
    size_t len = static_cast<size_t>(n);
    TftpReply reply;
    reply.len = 0;
    switch (be16(pkt)) {
    case TFTP_WRQ:
        stat_add(MaintCounters.tftp_requests);
        handle_wrq(pkt, len, from, &reply);
        break;
    case TFTP_DATA:
        handle_data(pkt, len, from, &reply);
        break;
    default: // RRQ, ACK, ERROR and anything else: no reply
        break;
    }
    if (reply.len == 0)
        return;
    if (sendto(sd, reply.bytes, reply.len, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&from),
               sizeof(from)) != static_cast<ssize_t>(reply.len))
        printf(">> TFTP send FAIL!!\n");
    store_held_when_full();
}

int tftp_timeout_ms()
{
    if (Transfer.state != TFTP_RECEIVING)
        return -1;
    uint64_t quiet = get_time_ms() - Transfer.heard_ms;
    return quiet >= TftpIdleLimitMs ? 0 : static_cast<int>(TftpIdleLimitMs - quiet);
}

void tftp_reset()
{
    abort_transfer();
    Transfer.total = 0;
    Transfer.next_block = 0;
}

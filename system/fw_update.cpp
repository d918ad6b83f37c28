#include "system/fw_update.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/restart.h"
#include "system/stats.h"
#include "system/workmode.h"

const char *FirmwareTempPath = FIRMWARE_TEMP_FILE;
const char *FirmwareInstallPath = FIRMWARE_FILE;
const char *FirmwareKeyPath = FIRMWARE_KEY_FILE;
uint32_t FwStageLiveMs = FW_STAGE_LIVE_MS;

namespace
{

struct ResultText {
    int result;
    const char *text;
};

// Short enough for a TFTP ERROR packet.
const ResultText ResultTexts[] = {
    {FW_INSTALLED, "Firmware installed"},
    {FW_NO_IMAGE, "Image too short or too long"},
    {FW_SHORT_HEADER, "Image header unreadable"},
    {FW_BAD_LENGTH, "Payload length under 1024 bytes"},
    {FW_SHORT_PAYLOAD, "Image shorter than its header says"},
    {FW_BAD_CHECKSUM, "Image checksum wrong"},
    {FW_WRONG_MODEL, "Image for another model"},
    {FW_INSTALL_FAILED, "Image could not be stored"},
    {FW_KEY_UNREADABLE, "Firmware key unreadable"},
    {FW_UNSIGNED, "Image not signed"},
    {FW_BAD_SIGNATURE, "Image signature not valid"},
    {FW_STAGE_BUSY, "Another image is being received"},
};

struct Stage {
    int32_t holder;    // FwStager
    bool progressing;  // the holder has stored some of its image
    uint64_t heard_ms; // get_time_ms of its last progress
};

Stage Staging = {FW_STAGER_NONE, false, 0};

// Every path out of the checks closes the image and frees the payload.
struct ImageFd {
    int fd;
    explicit ImageFd(const char *path) : fd(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~ImageFd()
    {
        if (fd >= 0)
            close(fd);
    }
    ImageFd(const ImageFd &) = delete;
    ImageFd &operator=(const ImageFd &) = delete;
};

struct HeapBlock {
    uint8_t *bytes;
    explicit HeapBlock(size_t size) : bytes(static_cast<uint8_t *>(my_malloc(size, "do fw update")))
    {
    }
    ~HeapBlock() { free(bytes); }
    HeapBlock(const HeapBlock &) = delete;
    HeapBlock &operator=(const HeapBlock &) = delete;
};

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// "fw len" and the size checks; the image size, or -1 when refused.
long long check_image_size(const char *image_path)
{
    long long size = file_size(image_path);
    print_yellow("fw len =%d\n", static_cast<int>(size));
    if (size <= static_cast<long long>(FW_HEADER_SIZE)) {
        print_red("Open firmware temp file error\n");
        return -1;
    }
    // A receiving path never stores more; a bigger file is not one of ours
    // and would cost as much memory as it claims.
    if (size > FW_IMAGE_MAX_BYTES) {
        print_red("Firmware image over %lld bytes\n", FW_IMAGE_MAX_BYTES);
        return -1;
    }
    return size;
}

// The payload checks after it is read: checksum, module name, then the
// version line (shown, never compared). FW_INSTALLED when it may go in.
int check_payload(const FirmwareImageHeader &h, const uint8_t *payload)
{
    uint32_t sum = fw_payload_sum(payload, static_cast<size_t>(h.payload_length));
    if (sum != h.checksum) {
        print_red("FW Update Failed %08X:%08X\n", sum, h.checksum);
        return FW_BAD_CHECKSUM;
    }
    print_yellow("Module Name >> %s\n", h.module_name);
    if (strcmp(h.module_name, ModelName) != 0) {
        print_red("ERROR Firmware Type '%s'\n", h.module_name);
        return FW_WRONG_MODEL;
    }
    char running[FW_VERSION_SIZE];
    firmware_version_text(running, sizeof(running));
    print_yellow("CurVersion >> %s ,CloudVersion >> %s\n", running, h.version);
    return FW_INSTALLED;
}

// The installed key: 1 with it in key[], 0 when there is none, -1 when the
// file is there but is not one key (then no image may install: whoever put
// it there wanted signatures).
int read_key(uint8_t key[FW_KEY_SIZE])
{
    int fd = open(FirmwareKeyPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    char text[2 * FW_KEY_SIZE + 64];
    ssize_t n = read_full(fd, text, sizeof(text));
    close(fd);
    if (n < 0 || static_cast<size_t>(n) == sizeof(text))
        return -1;
    size_t len = static_cast<size_t>(n);
    size_t got = 0;
    const char *end = nullptr;
    if (sodium_hex2bin(key, FW_KEY_SIZE, text, len, " \t\r\n", &got, &end) != 0 ||
        got != FW_KEY_SIZE)
        return -1;
    for (const char *p = end; p < text + len; p++)
        if (*p != '\n' && *p != '\r' && *p != ' ' && *p != '\t')
            return -1;
    return 1;
}

// With a key installed: the trailer after the payload must hold a signature
// by it over header and payload (signed[0..signed_len)). `trailer` holds
// trailer_len bytes, fewer than a trailer when the image ends early.
int check_signature(const uint8_t *signed_bytes, size_t signed_len, const uint8_t *trailer,
                    size_t trailer_len)
{
    uint8_t key[FW_KEY_SIZE];
    int k = read_key(key);
    if (k == 0)
        return FW_INSTALLED;
    if (k < 0) {
        print_red("Firmware key %s unreadable\n", FirmwareKeyPath);
        return FW_KEY_UNREADABLE;
    }
    if (trailer_len < FW_SIG_TRAILER_SIZE ||
        memcmp(trailer, FW_SIG_MAGIC, FW_SIG_MAGIC_SIZE) != 0) {
        print_red("Firmware not signed\n");
        return FW_UNSIGNED;
    }
    if (sodium_init() < 0 || crypto_sign_verify_detached(trailer + FW_SIG_MAGIC_SIZE, signed_bytes,
                                                         signed_len, key) != 0) {
        print_red("Firmware signature not valid\n");
        return FW_BAD_SIGNATURE;
    }
    print_yellow("Firmware signature OK\n");
    return FW_INSTALLED;
}

// What the status page shows of the image just checked.
void note_image(const char *image_path, int rc)
{
    uint8_t raw[FW_HEADER_SIZE];
    FirmwareImageHeader h;
    memset(&h, 0, sizeof(h));
    ImageFd image(image_path);
    if (image.fd >= 0 && read_full(image.fd, raw, sizeof(raw)) == sizeof(raw))
        fw_parse_header(raw, &h);
    long long size = file_size(image_path);
    stats_image(h.version, size > 0 ? static_cast<uint32_t>(size) : 0, rc);
}

} // namespace

const char *fw_result_text(int result)
{
    for (const ResultText &t : ResultTexts)
        if (t.result == result)
            return t.text;
    return "Image refused";
}

bool fw_stage_claim(int32_t who)
{
    uint64_t now = get_time_ms();
    if (Staging.holder != FW_STAGER_NONE && Staging.holder != who && Staging.progressing &&
        now - Staging.heard_ms < FwStageLiveMs)
        return false;
    Staging.holder = who;
    Staging.progressing = false;
    return true;
}

void fw_stage_touch(int32_t who)
{
    if (Staging.holder == who) {
        Staging.progressing = true;
        Staging.heard_ms = get_time_ms();
    }
}

bool fw_stage_held(int32_t who)
{
    return Staging.holder == who;
}

void fw_stage_release(int32_t who)
{
    if (Staging.holder == who)
        Staging.holder = FW_STAGER_NONE;
}

void fw_remove_leftovers()
{
    char tmp[PATH_MAX];
    int n = snprintf(tmp, sizeof(tmp), "%s.tmp", FirmwareInstallPath);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp))
        return;
    if (unlink(tmp) == 0)
        print_yellow("Removed %s of an interrupted install\n", tmp);
}

void fw_parse_header(const uint8_t *bytes, FirmwareImageHeader *out)
{
    memcpy(out->module_name, bytes, FW_MODULE_NAME_SIZE);
    out->module_name[FW_MODULE_NAME_SIZE - 1] = '\0';
    memcpy(out->version, bytes + FW_MODULE_NAME_SIZE, FW_VERSION_SIZE);
    out->version[FW_VERSION_SIZE - 1] = '\0';
    out->checksum = le32(bytes + FW_CHECKSUM_OFFSET);
    out->payload_length = static_cast<int32_t>(le32(bytes + FW_LENGTH_OFFSET));
}

// The sum is on the path of every install, before the last TFTP ACK: eight
// bytes a step, added in four 16-bit lanes of a 64-bit word (the even and
// the odd bytes apart), which hold 128 words (2 * 255 * 128 < 65536) before
// they are folded into the total. Words are copied out, so any alignment.
uint32_t fw_payload_sum(const uint8_t *bytes, size_t count)
{
    constexpr uint64_t EVEN_BYTES = 0x00FF00FF00FF00FFull;
    constexpr size_t WORDS_PER_FOLD = 128;
    uint32_t sum = 0;
    size_t i = 0;
    while (count - i >= sizeof(uint64_t)) {
        size_t words = (count - i) / sizeof(uint64_t);
        if (words > WORDS_PER_FOLD)
            words = WORDS_PER_FOLD;
        uint64_t lanes = 0;
        for (size_t w = 0; w < words; w++, i += sizeof(uint64_t)) {
            uint64_t v;
            memcpy(&v, bytes + i, sizeof(v));
            lanes += (v & EVEN_BYTES) + ((v >> 8) & EVEN_BYTES);
        }
        sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                     ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    }
    for (; i < count; i++)
        sum += bytes[i];
    return sum;
}

int fw_install_image(const char *image_path, const char *install_path)
{
    long long size = check_image_size(image_path);
    if (size < 0)
        return FW_NO_IMAGE;
    ImageFd image(image_path);
    uint8_t raw[FW_HEADER_SIZE];
    if (image.fd < 0 ||
        read_full(image.fd, raw, sizeof(raw)) != static_cast<ssize_t>(sizeof(raw))) {
        print_red("%s fread error1\n", "do_fw_update");
        return FW_SHORT_HEADER;
    }
    FirmwareImageHeader h;
    fw_parse_header(raw, &h);
    if (h.payload_length < FW_PAYLOAD_MIN) {
        printf("fwlen =%d\n", h.payload_length);
        return FW_BAD_LENGTH;
    }
    print_yellow("Firmare length =%d\n", h.payload_length);
    // The claimed length is outside input: it is held against what the file
    // really holds before it sizes an allocation or a read.
    size_t length = static_cast<size_t>(h.payload_length);
    if (static_cast<long long>(length) > size - static_cast<long long>(FW_HEADER_SIZE)) {
        print_red("%s fread error2\n", "do_fw_update");
        return FW_SHORT_PAYLOAD;
    }
    // Header, payload and whatever of a signature trailer follows, in one
    // block: a signature covers header and payload together.
    size_t after = static_cast<size_t>(size) - FW_HEADER_SIZE - length;
    size_t trailer_len = after < FW_SIG_TRAILER_SIZE ? after : FW_SIG_TRAILER_SIZE;
    HeapBlock image_bytes(FW_HEADER_SIZE + length + trailer_len);
    memcpy(image_bytes.bytes, raw, FW_HEADER_SIZE);
    uint8_t *payload = image_bytes.bytes + FW_HEADER_SIZE;
    ssize_t got = read_full(image.fd, payload, length + trailer_len);
    if (got < static_cast<ssize_t>(length)) {
        print_red("%s fread error2\n", "do_fw_update");
        return FW_SHORT_PAYLOAD;
    }
    trailer_len = static_cast<size_t>(got) - length;
    int rc = check_payload(h, payload);
    if (rc == FW_INSTALLED)
        rc = check_signature(image_bytes.bytes, FW_HEADER_SIZE + length, payload + length,
                             trailer_len);
    if (rc != FW_INSTALLED || install_path == nullptr)
        return rc;
    printf("Save %s , file size =%d\n", FIRMWARE_FILE, h.payload_length);
    // Never "rm" first: until the rename the board keeps a program to boot.
    if (replace_file(install_path, payload, length, 0744) != 0) {
        print_red("%s fwrite error\n", "do_fw_update");
        return FW_INSTALL_FAILED;
    }
    print_yellow("Firmware update success!!!\n");
    return FW_INSTALLED;
}

int do_fw_update()
{
    int rc = fw_install_image(FirmwareTempPath, FirmwareInstallPath);
    note_image(FirmwareTempPath, rc);
    if (rc != FW_INSTALLED)
        return rc;
    restart_record("firmware install");
    request_exit();
    // The offline queue belongs to the old program and is discarded.
    reboot_after_exit("rm /log/*");
    return rc;
}

#include "system/fw_update.h"

#include <fcntl.h>
#include <unistd.h>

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

namespace
{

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

// Bytes read into buf[0..len), fewer only at the end of the file or on error.
size_t read_full(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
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
    snprintf(running, sizeof(running), "V%d.%d.%d", FirmwareVersion[0], FirmwareVersion[1],
             FirmwareVersion[2]);
    print_yellow("CurVersion >> %s ,CloudVersion >> %s\n", running, h.version);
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

void fw_parse_header(const uint8_t *bytes, FirmwareImageHeader *out)
{
    memcpy(out->module_name, bytes, FW_MODULE_NAME_SIZE);
    out->module_name[FW_MODULE_NAME_SIZE - 1] = '\0';
    memcpy(out->version, bytes + FW_MODULE_NAME_SIZE, FW_VERSION_SIZE);
    out->version[FW_VERSION_SIZE - 1] = '\0';
    out->checksum = le32(bytes + FW_CHECKSUM_OFFSET);
    out->payload_length = static_cast<int32_t>(le32(bytes + FW_LENGTH_OFFSET));
}

uint32_t fw_payload_sum(const uint8_t *bytes, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++)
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
    if (image.fd < 0 || read_full(image.fd, raw, sizeof(raw)) != sizeof(raw)) {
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
    HeapBlock payload(length);
    if (read_full(image.fd, payload.bytes, length) != length) {
        print_red("%s fread error2\n", "do_fw_update");
        return FW_SHORT_PAYLOAD;
    }
    int rc = check_payload(h, payload.bytes);
    if (rc != FW_INSTALLED)
        return rc;
    printf("Save %s , file size =%d\n", FIRMWARE_FILE, h.payload_length);
    // Never "rm" first: until the rename the board keeps a program to boot.
    if (replace_file(install_path, payload.bytes, length, 0744) != 0) {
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

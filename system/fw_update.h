// Firmware install: both firmware paths (TFTP, web upload) end here with the
// image in "/tmp/firmware.tmp". An image is a 256-byte header (numbers
// little-endian) followed by the program file, its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#define FIRMWARE_TEMP_FILE "/tmp/firmware.tmp"
#define FIRMWARE_FILE "/fw.bin"
// Where the receiving paths store an image and where it is installed; the
// files above unless the process points them elsewhere.
extern const char *FirmwareTempPath;
extern const char *FirmwareInstallPath;

constexpr size_t FW_HEADER_SIZE = 256;
constexpr size_t FW_MODULE_NAME_SIZE = 64; // zero-terminated, must equal ModelName
constexpr size_t FW_VERSION_SIZE = 20;     // zero-terminated "V%d.%d.%d", shown only
constexpr size_t FW_CHECKSUM_OFFSET = 84;
constexpr size_t FW_LENGTH_OFFSET = 88;
constexpr int32_t FW_PAYLOAD_MIN = 1024;
// Largest image a receiving path stores, header included. The board's /tmp
// is RAM and the payload is held in memory whole for its checks, so one
// image never takes more than this of either; the programs are well under
// 2 MiB.
constexpr long long FW_IMAGE_MAX_BYTES = 4LL * 1024 * 1024;

struct FirmwareImageHeader {
    char module_name[FW_MODULE_NAME_SIZE]; // always terminated here
    char version[FW_VERSION_SIZE];         // always terminated here
    uint32_t checksum;                     // sum of the payload bytes, mod 2^32
    int32_t payload_length;                // bytes after the header
};

// Results of fw_install_image; each refusal leaves the installed file as it was.
enum FwInstallResult : int {
    FW_INSTALLED = 0,
    FW_NO_IMAGE = -1,       // missing, 256 bytes or less, or over FW_IMAGE_MAX_BYTES
    FW_SHORT_HEADER = -2,   // header unreadable
    FW_BAD_LENGTH = -3,     // payload length below FW_PAYLOAD_MIN
    FW_SHORT_PAYLOAD = -4,  // the header claims more than the image holds
    FW_BAD_CHECKSUM = -5,   // payload sum differs from the header's
    FW_WRONG_MODEL = -6,    // module name differs from ModelName
    FW_INSTALL_FAILED = -7, // the new file could not be stored
};

// Header fields from the first FW_HEADER_SIZE bytes of `bytes`.
void fw_parse_header(const uint8_t *bytes, FirmwareImageHeader *out);
// Sum of the bytes, each unsigned, modulo 2^32.
uint32_t fw_payload_sum(const uint8_t *bytes, size_t count);

// Checks the image file and installs its payload at `install_path` (mode
// 744), printing every step and refusal; never reboots. The payload is
// stored beside the target, flushed and renamed over it, so the target is
// always the old file or the new one, whole. One of FwInstallResult.
int fw_install_image(const char *image_path, const char *install_path);

// fw_install_image of FirmwareTempPath at FirmwareInstallPath; once
// installed: ExitRequest set, one second for the threads, "rm /log/*" and
// "reboot". Returns its result after the reboot
// command, or after the refusal it printed.
int do_fw_update();

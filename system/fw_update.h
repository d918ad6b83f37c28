// Firmware install: both firmware paths (TFTP, web upload) end here with the
// image in "/tmp/firmware.tmp". An image is a 256-byte header (numbers
// little-endian) followed by the program file, its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#define FIRMWARE_TEMP_FILE "/tmp/firmware.tmp"
#define FIRMWARE_FILE "/fw.bin"
// The public key that makes signatures compulsory: 64 hex digits (an
// Ed25519 public key), as "gwfwpack keygen" writes it. Without the file an
// image is checked as it always was.
#define FIRMWARE_KEY_FILE "/fw-key.pub"
// Where the receiving paths store an image, where it is installed and where
// the key is read; the files above unless the process points them elsewhere.
extern const char *FirmwareTempPath;
extern const char *FirmwareInstallPath;
extern const char *FirmwareKeyPath;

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

// A signed image carries this trailer right after its payload, where a
// board without a key ignores it: the magic, then the Ed25519 signature
// (libsodium's detached form) of the header and payload together.
constexpr size_t FW_SIG_MAGIC_SIZE = 8;
constexpr uint8_t FW_SIG_MAGIC[FW_SIG_MAGIC_SIZE] = {'F', 'W', 'S', 'I', 'G', 'v', '1', 0};
constexpr size_t FW_SIG_SIZE = 64;
constexpr size_t FW_SIG_TRAILER_SIZE = FW_SIG_MAGIC_SIZE + FW_SIG_SIZE;
constexpr size_t FW_KEY_SIZE = 32;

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
    FW_KEY_UNREADABLE = -8, // a key file that is not one key: nothing installs
    FW_UNSIGNED = -9,       // a key is installed and the image has no signature
    FW_BAD_SIGNATURE = -10, // signed, but not by the installed key or altered since
    FW_STAGE_BUSY = -11,    // the other path is receiving an image
};

// One line saying why an image was refused (for a TFTP ERROR packet).
const char *fw_result_text(int result);

// The staging image is shared by both receiving paths; one image is in
// flight at a time. All of it runs on the maintenance thread, which holds
// no lock for it.
enum FwStager : int32_t {
    FW_STAGER_NONE = 0,
    FW_STAGER_TFTP = 1,
    FW_STAGER_WEB = 2,
};
// A holder without progress for this long may be replaced by the other path:
// longer than a TFTP client's retransmission interval (tftp-hpa 5 s), so a
// client waiting out one lost packet keeps its image.
constexpr uint32_t FW_STAGE_LIVE_MS = 6000;
// The limit in force; FW_STAGE_LIVE_MS unless a test shortens it.
extern uint32_t FwStageLiveMs;
// Takes the staging image for `who`: true when it is now held by `who`,
// false while the other path holds it and made progress within
// FwStageLiveMs. A holder that has stored nothing yet holds nothing, so
// requests alone (a flood of them) never lock the other path out.
bool fw_stage_claim(int32_t who);
// The holder made progress (stored a block of its image, or heard again
// from a client whose acknowledgement was lost).
void fw_stage_touch(int32_t who);
bool fw_stage_held(int32_t who);
// Gives the image up if `who` holds it.
void fw_stage_release(int32_t who);

// Header fields from the first FW_HEADER_SIZE bytes of `bytes`.
void fw_parse_header(const uint8_t *bytes, FirmwareImageHeader *out);
// Sum of the bytes, each unsigned, modulo 2^32.
uint32_t fw_payload_sum(const uint8_t *bytes, size_t count);

// Removes what an install cut short left beside FirmwareInstallPath (a
// power cut before its rename); run once at start.
void fw_remove_leftovers();

// Checks the image file and installs its payload at `install_path` (mode
// 744), printing every step and refusal; never reboots. The payload is
// stored beside the target, flushed and renamed over it, so the target is
// always the old file or the new one, whole. With a key at FirmwareKeyPath
// the image must carry a valid signature by it. A null install_path checks
// only. One of FwInstallResult.
int fw_install_image(const char *image_path, const char *install_path);

// fw_install_image of FirmwareTempPath at FirmwareInstallPath; once
// installed: ExitRequest set, one second for the threads, "rm /log/*" and
// "reboot". Returns its result after the reboot
// command, or after the refusal it printed.
int do_fw_update();

// A firmware image as a receiving path stores it: the header check, the
// length against the file, the checksum and the model name, and the install
// beside the target. The first byte chooses what the harness mends so the
// fuzzer gets past the checks: bit 0 the payload length, bit 1 the checksum,
// bit 2 the model name. Image and target live in the scratch directory.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "system/fw_update.h"
#include "system/workmode.h"

namespace
{

std::string ImagePath, InstallPath;

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    ImagePath = fuzz_scratch_dir() + "/firmware.tmp";
    InstallPath = fuzz_scratch_dir() + "/fw.bin";
    snprintf(ModelName, sizeof(ModelName), "%s", "QAM330");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    std::vector<uint8_t> image(data + 1, data + size);
    if (image.size() > FW_HEADER_SIZE) {
        uint8_t *h = image.data();
        size_t payload = image.size() - FW_HEADER_SIZE;
        if ((data[0] & 1) != 0)
            put_le32(h + FW_LENGTH_OFFSET, static_cast<uint32_t>(payload));
        if ((data[0] & 2) != 0)
            put_le32(h + FW_CHECKSUM_OFFSET, fw_payload_sum(h + FW_HEADER_SIZE, payload));
        if ((data[0] & 4) != 0) {
            memset(h, 0, FW_MODULE_NAME_SIZE);
            memcpy(h, ModelName, strlen(ModelName));
        }
    }
    FILE *f = fopen(ImagePath.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    int rc = fw_install_image(ImagePath.c_str(), InstallPath.c_str());
    if (rc > FW_INSTALLED || rc < FW_INSTALL_FAILED)
        __builtin_trap();
    if (rc == FW_INSTALLED) {
        // What went in is the payload the header claims, whole.
        FirmwareImageHeader h;
        fw_parse_header(image.data(), &h);
        struct stat st;
        if (stat(InstallPath.c_str(), &st) != 0 || st.st_size != h.payload_length)
            __builtin_trap();
    }
    return 0;
}

// Firmware images for tests, built field by field as the packer tool does.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "system/fw_update.h"

inline void set_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// `count` bytes that are not all alike, so a lost or doubled block shows.
inline std::vector<uint8_t> test_payload(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xFF);
    return bytes;
}

// Header (module name, version, checksum, length) followed by the payload.
inline std::vector<uint8_t> fw_image(const std::vector<uint8_t> &payload, const char *model,
                                     const char *version)
{
    std::vector<uint8_t> image(FW_HEADER_SIZE, 0);
    memcpy(image.data(), model, strlen(model));
    memcpy(image.data() + FW_MODULE_NAME_SIZE, version, strlen(version));
    set_le32(image.data() + FW_CHECKSUM_OFFSET, fw_payload_sum(payload.data(), payload.size()));
    set_le32(image.data() + FW_LENGTH_OFFSET, static_cast<uint32_t>(payload.size()));
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

// The image with the signature trailer of `secret` (crypto_sign's 64-byte
// secret key) over all of its bytes, header and payload.
inline std::vector<uint8_t> fw_signed(std::vector<uint8_t> image, const uint8_t *secret)
{
    uint8_t sig[FW_SIG_SIZE];
    crypto_sign_detached(sig, nullptr, image.data(), image.size(), secret);
    image.insert(image.end(), FW_SIG_MAGIC, FW_SIG_MAGIC + FW_SIG_MAGIC_SIZE);
    image.insert(image.end(), sig, sig + FW_SIG_SIZE);
    return image;
}

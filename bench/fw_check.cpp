// The firmware check of a signed 4 MiB image (size, header, checksum, model,
// Ed25519 signature) beside the same check without a key (the checks a
// board without /fw-key.pub makes), in paired rounds whose order turns each
// round. Prints one line of figures per measure on stderr for
// bench/fw_check.py; the check's own console lines go to /dev/null.
//
//   fw_check_bench [ROUNDS]
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/fw_update.h"
#include "system/workmode.h"

namespace
{

constexpr size_t IMAGE_BYTES = 4 * 1024 * 1024;

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

double check_ms(const std::string &image, const char *key_path)
{
    FirmwareKeyPath = key_path;
    auto start = std::chrono::steady_clock::now();
    int rc = fw_install_image(image.c_str(), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    if (rc != FW_INSTALLED) {
        fprintf(stderr, "check refused the image: %d\n", rc);
        exit(1);
    }
    return std::chrono::duration<double, std::milli>(took).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char *name, const std::vector<double> &v)
{
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    fprintf(stderr, "%s median=%.3f q1=%.3f q3=%.3f min=%.3f max=%.3f n=%zu\n", name, median(v),
            s[s.size() / 4], s[(3 * s.size()) / 4], s.front(), s.back(), s.size());
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 21;
    if (rounds < 1 || sodium_init() < 0)
        return 2;
    char dir_template[] = "/tmp/gw-fw-check-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr)
        return 2;
    std::string image = std::string(dir) + "/image.bin", key = std::string(dir) + "/fw-key.pub",
                no_key = std::string(dir) + "/none";
    snprintf(ModelName, sizeof(ModelName), "%s", "QA310");

    size_t length = IMAGE_BYTES - FW_HEADER_SIZE - FW_SIG_TRAILER_SIZE;
    std::vector<uint8_t> bytes(FW_HEADER_SIZE + length);
    randombytes_buf(bytes.data() + FW_HEADER_SIZE, length);
    snprintf(reinterpret_cast<char *>(bytes.data()), FW_MODULE_NAME_SIZE, "%s", "QA310");
    snprintf(reinterpret_cast<char *>(bytes.data()) + FW_MODULE_NAME_SIZE, FW_VERSION_SIZE, "%s",
             "V1.0.14");
    put_le32(bytes.data() + FW_CHECKSUM_OFFSET,
             fw_payload_sum(bytes.data() + FW_HEADER_SIZE, length));
    put_le32(bytes.data() + FW_LENGTH_OFFSET, static_cast<uint32_t>(length));
    uint8_t pub[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pub, secret);
    uint8_t sig[FW_SIG_SIZE];
    crypto_sign_detached(sig, nullptr, bytes.data(), bytes.size(), secret);
    bytes.insert(bytes.end(), FW_SIG_MAGIC, FW_SIG_MAGIC + FW_SIG_MAGIC_SIZE);
    bytes.insert(bytes.end(), sig, sig + FW_SIG_SIZE);
    char hex[2 * sizeof(pub) + 2];
    sodium_bin2hex(hex, sizeof(hex), pub, sizeof(pub));
    std::string key_text = std::string(hex) + "\n";
    if (!write_file(image, bytes.data(), bytes.size()) ||
        !write_file(key, key_text.data(), key_text.size()))
        return 2;

    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 2;
    std::vector<double> plain, signed_, ratio;
    for (int i = 0; i <= rounds; i++) {
        double p, s;
        if (i % 2 == 0) {
            p = check_ms(image, no_key.c_str());
            s = check_ms(image, key.c_str());
        } else {
            s = check_ms(image, key.c_str());
            p = check_ms(image, no_key.c_str());
        }
        if (i == 0)
            continue; // warm-up: the file into the page cache
        plain.push_back(p);
        signed_.push_back(s);
        ratio.push_back(s / p);
    }
    report("signed_ms", signed_);
    report("plain_ms", plain);
    report("ratio", ratio);
    unlink(image.c_str());
    unlink(key.c_str());
    rmdir(dir);
    return 0;
}

// Firmware install: the image checks in their order, each refusal with its
// message and the installed file untouched; the install itself replaces the
// file whole, mode 744, and never leaves a half-written program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/shell.h"
#include "core/runtime.h"
#include "fw_image.h"
#include "stdout_capture.h"
#include "system/fw_update.h"
#include "system/workmode.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

const std::string OldProgram = "old program, whole\n";

struct RefusalCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int rc;
    const char *message;
};

class FwUpdateTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-fw-"));
        dir = tmp.path;
        image = dir + "/firmware.tmp";
        target = dir + "/fw.bin";
        key_path = dir + "/fw-key.pub";
        FirmwareKeyPath = key_path.c_str();
        FirmwareInstallPath = target.c_str();
        snprintf(ModelName, sizeof(ModelName), "%s", "QA310");
        write_bytes(target, std::vector<uint8_t>(OldProgram.begin(), OldProgram.end()));
        chmod(target.c_str(), 0755);
    }
    static void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
    {
        spit(path, std::string(bytes.begin(), bytes.end()));
    }
    static unsigned mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Installs `bytes` as the image; the console text, the result in *rc.
    std::string install(const std::vector<uint8_t> &bytes, int *rc)
    {
        write_bytes(image, bytes);
        return capture_stdout([&] { *rc = fw_install_image(image.c_str(), target.c_str()); });
    }

    void TearDown() override
    {
        FirmwareKeyPath = FIRMWARE_KEY_FILE;
        FirmwareInstallPath = FIRMWARE_FILE;
    }

    // Each image refused with its result and message, nothing installed.
    void expect_refusals(const std::vector<RefusalCase> &cases)
    {
        for (const RefusalCase &c : cases) {
            SCOPED_TRACE(c.name);
            int rc = 1;
            std::string out = install(c.bytes, &rc);
            EXPECT_EQ(rc, c.rc);
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_EQ(out.find("Save "), std::string::npos) << out;
            expect_old_program_whole();
        }
    }

    void expect_old_program_whole()
    {
        EXPECT_EQ(slurp(target), OldProgram);
        EXPECT_EQ(mode_of(target), 0755u);
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    }

    TempDir tmp;
    std::string dir, image, target, key_path;
};

// A key pair and the board's key file of its public half.
struct KeyPair {
    uint8_t pub[crypto_sign_PUBLICKEYBYTES];
    uint8_t secret[crypto_sign_SECRETKEYBYTES];
    KeyPair() { crypto_sign_keypair(pub, secret); }
    std::string hex() const
    {
        char text[2 * sizeof(pub) + 1];
        sodium_bin2hex(text, sizeof(text), pub, sizeof(pub));
        return text;
    }
};

TEST_F(FwUpdateTest, GoodImageIsInstalledWholeWithMode744)
{
    std::vector<uint8_t> payload = test_payload(3000);
    int rc = 1;
    std::string out = install(fw_image(payload, "QA310", "V0.9.1"), &rc);
    EXPECT_EQ(rc, FW_INSTALLED);
    EXPECT_EQ(slurp(target), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(mode_of(target), 0744u);
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    // The steps in their order; an older version goes in like a newer one.
    const char *steps[] = {"fw len =3256\n",
                           "Firmare length =3000\n",
                           "Module Name >> QA310\n",
                           "CurVersion >> V1.0.13 ,CloudVersion >> V0.9.1\n",
                           "Save /fw.bin , file size =3000\n",
                           "Firmware update success!!!\n"};
    size_t at = 0;
    for (const char *step : steps) {
        size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " in " << out;
        at = found;
    }
}

TEST_F(FwUpdateTest, BytesAfterThePayloadAreIgnored)
{
    std::vector<uint8_t> payload = test_payload(FW_PAYLOAD_MIN);
    std::vector<uint8_t> bytes = fw_image(payload, "QA310", "V1.0.14");
    const char delimiter[] = "\r\n------WebKitFormBoundary--\r\n";
    bytes.insert(bytes.end(), delimiter, delimiter + sizeof(delimiter) - 1);
    int rc = 1;
    install(bytes, &rc);
    EXPECT_EQ(rc, FW_INSTALLED);
    EXPECT_EQ(slurp(target), std::string(payload.begin(), payload.end()));
}

// Every refusal, in the order the checks run: its result and its message.
TEST_F(FwUpdateTest, RefusalsLeaveTheOldProgramWhole)
{
    std::vector<uint8_t> good = fw_image(test_payload(2000), "QA310", "V1.0.14");
    std::vector<uint8_t> bad_sum = good;
    bad_sum[FW_HEADER_SIZE + 10] ^= 0x01; // one payload byte: sum one off
    char sum_message[64];
    uint32_t real = fw_payload_sum(bad_sum.data() + FW_HEADER_SIZE, 2000);
    uint32_t header = fw_payload_sum(good.data() + FW_HEADER_SIZE, 2000);
    snprintf(sum_message, sizeof(sum_message), "FW Update Failed %08X:%08X\n", real, header);
    std::vector<uint8_t> cut = good;
    cut.resize(FW_HEADER_SIZE + 1999); // one byte short of its own length
    std::vector<uint8_t> huge_claim = good;
    set_le32(huge_claim.data() + FW_LENGTH_OFFSET, 0x7FFFFFFF);
    std::vector<uint8_t> negative = good;
    set_le32(negative.data() + FW_LENGTH_OFFSET, 0x80000000u);
    std::vector<uint8_t> short_len = fw_image(test_payload(FW_PAYLOAD_MIN - 1), "QA310", "V1");
    std::vector<uint8_t> unterminated = good;
    memset(unterminated.data(), 'Q', FW_MODULE_NAME_SIZE);

    const std::vector<RefusalCase> cases = {
        {"exactly the header", std::vector<uint8_t>(good.begin(), good.begin() + FW_HEADER_SIZE),
         FW_NO_IMAGE, "Open firmware temp file error\n"},
        {"empty file", {}, FW_NO_IMAGE, "Open firmware temp file error\n"},
        {"over the largest image", fw_image(test_payload(FW_IMAGE_MAX_BYTES), "QA310", "V1"),
         FW_NO_IMAGE, "Firmware image over 4194304 bytes\n"},
        {"length 1023", short_len, FW_BAD_LENGTH, "fwlen =1023\n"},
        {"negative length", negative, FW_BAD_LENGTH, "fwlen =-2147483648\n"},
        {"one byte short", cut, FW_SHORT_PAYLOAD, "do_fw_update fread error2\n"},
        {"claims 2 GiB", huge_claim, FW_SHORT_PAYLOAD, "do_fw_update fread error2\n"},
        {"checksum", bad_sum, FW_BAD_CHECKSUM, sum_message},
        {"other model", fw_image(test_payload(2000), "QAM330", "V1.0.14"), FW_WRONG_MODEL,
         "ERROR Firmware Type 'QAM330'\n"},
        {"model prefix", fw_image(test_payload(2000), "QA3", "V1.0.14"), FW_WRONG_MODEL,
         "ERROR Firmware Type 'QA3'\n"},
        {"unterminated model", unterminated, FW_WRONG_MODEL, "ERROR Firmware Type 'QQQQ"},
    };
    expect_refusals(cases);
}

TEST_F(FwUpdateTest, MissingImageIsRefused)
{
    int rc = 1;
    std::string out = capture_stdout([&] { rc = fw_install_image(image.c_str(), target.c_str()); });
    EXPECT_EQ(rc, FW_NO_IMAGE);
    EXPECT_NE(out.find("fw len =-1\n"), std::string::npos);
    EXPECT_NE(out.find("Open firmware temp file error\n"), std::string::npos);
    expect_old_program_whole();
}

TEST_F(FwUpdateTest, FailedStoreKeepsTheOldProgram)
{
    // The file beside the target cannot be made: the store fails after every
    // check has passed, which is where a remove-then-write would have lost it.
    std::filesystem::create_directory(target + ".tmp");
    int rc = 1;
    std::string out = install(fw_image(test_payload(2000), "QA310", "V1.0.14"), &rc);
    EXPECT_EQ(rc, FW_INSTALL_FAILED);
    EXPECT_NE(out.find("do_fw_update fwrite error\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Firmware update success"), std::string::npos);
    EXPECT_EQ(slurp(target), OldProgram);
}

TEST_F(FwUpdateTest, LeftoverOfAnInterruptedInstallIsReplaced)
{
    write_bytes(target + ".tmp", {'h', 'a', 'l', 'f'});
    chmod((target + ".tmp").c_str(), 0666);
    std::vector<uint8_t> payload = test_payload(1500);
    int rc = 1;
    install(fw_image(payload, "QA310", "V1.0.14"), &rc);
    EXPECT_EQ(rc, FW_INSTALLED);
    EXPECT_EQ(slurp(target), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(mode_of(target), 0744u);
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

// With a key installed only an image signed by it goes in; every altered or
// foreign image is refused with its reason and the old program stays whole.
TEST_F(FwUpdateTest, WithAKeyOnlyImagesSignedByItInstall)
{
    ASSERT_GE(sodium_init(), 0);
    KeyPair board, other;
    spit(key_path, board.hex() + "\n");
    std::vector<uint8_t> payload = test_payload(3000);
    std::vector<uint8_t> plain = fw_image(payload, "QA310", "V1.0.14");
    std::vector<uint8_t> good = fw_signed(plain, board.secret);
    size_t sig_at = plain.size() + FW_SIG_MAGIC_SIZE;

    std::vector<uint8_t> sig_bit = good, header_bit = good, payload_bit = good, magic = good;
    sig_bit[sig_at + 17] ^= 0x04;
    header_bit[200] ^= 0x01; // a reserved byte: only the signature covers it
    // A payload bit with the checksum made good again, as a forger would.
    payload_bit[FW_HEADER_SIZE + 100] ^= 0x80;
    set_le32(payload_bit.data() + FW_CHECKSUM_OFFSET,
             fw_payload_sum(payload_bit.data() + FW_HEADER_SIZE, payload.size()));
    magic[plain.size()] ^= 0x01;
    std::vector<uint8_t> cut_sig(good.begin(), good.end() - 1);
    std::vector<uint8_t> damaged = good; // a bit of the payload: the checksum tells
    damaged[FW_HEADER_SIZE + 5] ^= 0x10;

    const std::vector<RefusalCase> cases = {
        {"unsigned", plain, FW_UNSIGNED, "Firmware not signed\n"},
        {"trailer cut short", cut_sig, FW_UNSIGNED, "Firmware not signed\n"},
        {"magic altered", magic, FW_UNSIGNED, "Firmware not signed\n"},
        {"signature bit", sig_bit, FW_BAD_SIGNATURE, "Firmware signature not valid\n"},
        {"header bit", header_bit, FW_BAD_SIGNATURE, "Firmware signature not valid\n"},
        {"payload bit", payload_bit, FW_BAD_SIGNATURE, "Firmware signature not valid\n"},
        {"another key", fw_signed(plain, other.secret), FW_BAD_SIGNATURE,
         "Firmware signature not valid\n"},
        {"damaged payload", damaged, FW_BAD_CHECKSUM, "FW Update Failed"},
    };
    expect_refusals(cases);
    // The good one, also with a multipart delimiter after its trailer.
    const char delimiter[] = "\r\n--b--\r\n";
    good.insert(good.end(), delimiter, delimiter + sizeof(delimiter) - 1);
    int rc = 1;
    std::string out = install(good, &rc);
    EXPECT_EQ(rc, FW_INSTALLED) << out;
    EXPECT_NE(out.find("Firmware signature OK\n"), std::string::npos) << out;
    EXPECT_EQ(slurp(target), std::string(payload.begin(), payload.end()));
}

// Without a key a signed image is a plain one (its trailer is ignored, a
// damaged one too); a key file that is not one key lets nothing in.
TEST_F(FwUpdateTest, KeyFileDecidesWhetherSignaturesCount)
{
    ASSERT_GE(sodium_init(), 0);
    KeyPair k;
    std::vector<uint8_t> payload = test_payload(2000);
    std::vector<uint8_t> plain = fw_image(payload, "QA310", "V1.0.14");
    std::vector<uint8_t> forged = fw_signed(plain, k.secret);
    forged.back() ^= 0x01;
    int rc = 1;
    std::string out = install(forged, &rc);
    EXPECT_EQ(rc, FW_INSTALLED) << out;
    EXPECT_EQ(out.find("signature"), std::string::npos) << out;

    const std::string bad_keys[] = {"",
                                    "not hex",
                                    k.hex().substr(2),
                                    k.hex() + "00",
                                    k.hex() + " junk",
                                    std::string(4096, 'a')};
    for (const std::string &text : bad_keys) {
        SCOPED_TRACE(text.substr(0, 80));
        write_bytes(target, std::vector<uint8_t>(OldProgram.begin(), OldProgram.end()));
        chmod(target.c_str(), 0755);
        spit(key_path, text);
        out = install(fw_signed(plain, k.secret), &rc);
        EXPECT_EQ(rc, FW_KEY_UNREADABLE);
        EXPECT_NE(out.find("Firmware key " + key_path + " unreadable\n"), std::string::npos) << out;
        expect_old_program_whole();
    }
    spit(key_path, "  " + k.hex() + "\r\n"); // surrounding blanks are fine
    out = install(fw_signed(plain, k.secret), &rc);
    EXPECT_EQ(rc, FW_INSTALLED) << out;
}

TEST_F(FwUpdateTest, LeftoverOfAPowerCutIsRemovedAtStart)
{
    write_bytes(target + ".tmp", {'h', 'a', 'l', 'f'});
    std::string out = capture_stdout([] { fw_remove_leftovers(); });
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    EXPECT_NE(out.find("Removed " + target + ".tmp of an interrupted install\n"),
              std::string::npos);
    EXPECT_EQ(slurp(target), OldProgram);
    EXPECT_EQ(capture_stdout([] { fw_remove_leftovers(); }), ""); // nothing to say
}

TEST(FwResult, EveryRefusalHasItsLine)
{
    for (int rc = FW_NO_IMAGE; rc >= FW_STAGE_BUSY; rc--) {
        const char *text = fw_result_text(rc);
        EXPECT_STRNE(text, "Image refused") << rc;
        EXPECT_LT(strlen(text), 64u) << rc; // fits a TFTP ERROR packet
    }
}

TEST(FwHeader, FieldsAreLittleEndianAndTextsAlwaysTerminated)
{
    uint8_t raw[FW_HEADER_SIZE];
    memset(raw, 'x', sizeof(raw));
    const uint8_t sum[4] = {0x78, 0x56, 0x34, 0x12};
    const uint8_t len[4] = {0x00, 0x04, 0x00, 0x00};
    memcpy(raw + FW_CHECKSUM_OFFSET, sum, 4);
    memcpy(raw + FW_LENGTH_OFFSET, len, 4);
    FirmwareImageHeader h;
    fw_parse_header(raw, &h);
    EXPECT_EQ(h.checksum, 0x12345678u);
    EXPECT_EQ(h.payload_length, 1024);
    EXPECT_EQ(strlen(h.module_name), FW_MODULE_NAME_SIZE - 1);
    EXPECT_EQ(strlen(h.version), FW_VERSION_SIZE - 1);
}

TEST(FwHeader, PayloadSumTakesBytesUnsignedAndWraps)
{
    const uint8_t bytes[] = {0xFF, 0x80, 0x01};
    EXPECT_EQ(fw_payload_sum(bytes, 3), 0x180u);
    std::vector<uint8_t> many(16843010 + 1, 0xFF); // 0xFF * n passes 2^32
    uint64_t exact = 0xFFull * many.size();
    EXPECT_EQ(fw_payload_sum(many.data(), many.size()), static_cast<uint32_t>(exact));
    // Every start and length around the 8-byte steps and the folds of 128
    // of them, against the sum byte by byte.
    std::vector<uint8_t> varied = test_payload(3000);
    for (size_t start = 0; start < 9; start++)
        for (size_t count : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2048, 2900}) {
            uint32_t slow = 0;
            for (size_t i = 0; i < count; i++)
                slow += varied[start + i];
            EXPECT_EQ(fw_payload_sum(varied.data() + start, count), slow) << start << " " << count;
        }
}

} // namespace

// The device password, sessions, back-off and the discovery tag on real
// libsodium, with the key file in a directory of the test's own.
#include "system/auth.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace
{

const uint8_t Mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};

class AuthTest : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string path;
    const char *saved = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(dir.make("auth_test"));
        path = dir.path + "/tmr-admin.key";
        saved = AuthKeyPath;
        AuthKeyPath = path.c_str();
        ASSERT_EQ(auth_reload(), 0);
    }
    void TearDown() override
    {
        AuthKeyPath = saved;
        auth_reload();
    }
    std::string file_text()
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void set(const char *pw) { ASSERT_EQ(auth_set_password(pw, strlen(pw), Mac), 0); }
    void tag_of(const std::string &msg, const uint8_t key[32], uint8_t tag[32])
    {
        crypto_generichash(tag, 32, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), key,
                           32);
    }
    void key_of(const char *pw, uint8_t key[32])
    {
        uint8_t salt[AUTH_DISCOVERY_SALT_BYTES];
        auth_discovery_salt(Mac, salt);
        ASSERT_EQ(crypto_pwhash(key, 32, pw, strlen(pw), salt, AUTH_PWHASH_OPSLIMIT,
                                AUTH_PWHASH_MEMLIMIT, crypto_pwhash_ALG_ARGON2ID13),
                  0);
    }
};

TEST_F(AuthTest, NoPasswordRefusesNothingAndChecksNothing)
{
    EXPECT_FALSE(auth_enabled());
    EXPECT_EQ(auth_check_password("", 0), 0);
    uint8_t tag[32] = {0};
    EXPECT_EQ(auth_discovery_verify(reinterpret_cast<const uint8_t *>("x"), 1, tag, 1), -1);
}

TEST_F(AuthTest, PasswordIsKeptOnlyAsItsHashInAnOwnerOnlyFileThatSurvivesARestart)
{
    set("s3cret pass");
    EXPECT_TRUE(auth_enabled());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = file_text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("Admin-Password-Hash=$argon2id$v=19$m=4096,t=3,p=1$"), std::string::npos);
    ASSERT_EQ(auth_reload(), 0);
    EXPECT_EQ(auth_check_password("s3cret pass", 11), 1);
    EXPECT_EQ(auth_check_password("s3cret pasS", 11), 0);
    EXPECT_EQ(auth_check_password("s3cret pas", 10), 0);
    ASSERT_EQ(auth_set_password("", 0, Mac), 0);
    EXPECT_FALSE(auth_enabled());
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(AuthTest, OverlongPasswordIsRefusedAndTheResetButtonEndsIt)
{
    std::string longer(AUTH_PASSWORD_MAX + 1, 'a');
    EXPECT_EQ(auth_set_password(longer.data(), longer.size(), Mac), -1);
    EXPECT_FALSE(auth_enabled());
    set("pw");
    auth_factory_reset();
    EXPECT_FALSE(auth_enabled());
    ASSERT_EQ(auth_reload(), 0);
    EXPECT_FALSE(auth_enabled());
}

TEST_F(AuthTest, SessionsEndByLogoutIdleTimeAndAPasswordChange)
{
    set("pw");
    char token[AUTH_TOKEN_HEX + 1], csrf[AUTH_TOKEN_HEX + 1], other_csrf[AUTH_TOKEN_HEX + 1];
    int s = auth_session_open(0x0100000A, 1000, token, csrf);
    ASSERT_GE(s, 0);
    EXPECT_EQ(strlen(token), AUTH_TOKEN_HEX);
    EXPECT_EQ(auth_session_find(token, AUTH_TOKEN_HEX, 2000), s);
    EXPECT_EQ(auth_session_csrf_ok(s, csrf, AUTH_TOKEN_HEX), 1);
    char token2[AUTH_TOKEN_HEX + 1];
    int s2 = auth_session_open(0x0200000A, 2000, token2, other_csrf);
    EXPECT_NE(s2, s);
    EXPECT_EQ(auth_session_csrf_ok(s, other_csrf, AUTH_TOKEN_HEX), 0); // another session's
    EXPECT_EQ(auth_session_csrf_ok(s, csrf, AUTH_TOKEN_HEX - 1), 0);
    // Idle: the last use at 2000 counts, not the opening.
    EXPECT_EQ(auth_session_find(token, AUTH_TOKEN_HEX, 2000 + AUTH_SESSION_IDLE_MS - 1), s);
    EXPECT_EQ(auth_session_find(token, AUTH_TOKEN_HEX, 2000 + 2 * AUTH_SESSION_IDLE_MS), -1);
    auth_session_close(s2);
    EXPECT_EQ(auth_session_find(token2, AUTH_TOKEN_HEX, 3000), -1);
    s = auth_session_open(1, 5000, token, csrf);
    set("pw2");
    EXPECT_EQ(auth_session_find(token, AUTH_TOKEN_HEX, 5001), -1);
}

TEST_F(AuthTest, BackoffDoublesFromOneSecondToSixtyPerAddress)
{
    const uint32_t a = 0x0500000A, b = 0x0600000A;
    uint64_t now = 100000;
    const uint64_t expect[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (uint64_t wait : expect) {
        ASSERT_EQ(auth_login_wait_ms(a, now), 0u);
        auth_login_result(a, false, now);
        EXPECT_EQ(auth_login_wait_ms(a, now), wait);
        EXPECT_EQ(auth_login_wait_ms(b, now), 0u); // other addresses go on
        now += wait;
    }
    auth_login_result(a, true, now);
    auth_login_result(a, false, now);
    EXPECT_EQ(auth_login_wait_ms(a, now), 1000u);
    auth_login_result(a, true, now + 1000);
}

TEST_F(AuthTest, AFullTableMakesNewAddressesWaitToo)
{
    uint64_t now = 50000000;
    for (uint32_t i = 0; i < AUTH_BACKOFF_SLOTS; i++)
        auth_login_result(0x0A000000 + i, false, now);
    EXPECT_GT(auth_login_wait_ms(0x0B000000, now), 0u);
    EXPECT_EQ(auth_login_wait_ms(0x0B000000, now + AUTH_BACKOFF_FIRST_MS), 0u);
    for (uint32_t i = 0; i < AUTH_BACKOFF_SLOTS; i++)
        auth_login_result(0x0A000000 + i, true, now);
}

TEST_F(AuthTest, DiscoveryTagAndCounterRefuseForgeryAndReplayAcrossARestart)
{
    set("pw");
    uint8_t key[32], wrong_key[32], tag[32];
    key_of("pw", key);
    key_of("pW", wrong_key);
    std::string msg = "[AAA515] Set\r\n[MAC] 02-12-34-56-78-9A\r\n[Auth Counter] 5\r\n";
    const uint8_t *m = reinterpret_cast<const uint8_t *>(msg.data());
    tag_of(msg, wrong_key, tag);
    EXPECT_EQ(auth_discovery_verify(m, msg.size(), tag, 5), -2);
    tag_of(msg, key, tag);
    EXPECT_EQ(auth_discovery_verify(m, msg.size() - 1, tag, 5), -2);
    EXPECT_EQ(auth_discovery_verify(m, msg.size(), tag, 5), 0);
    EXPECT_EQ(auth_discovery_verify(m, msg.size(), tag, 5), -3);
    ASSERT_EQ(auth_reload(), 0);
    EXPECT_EQ(auth_discovery_counter(), 5u);
    EXPECT_EQ(auth_discovery_verify(m, msg.size(), tag, 5), -3);
    EXPECT_EQ(auth_discovery_verify(m, msg.size(), tag, 4), -3);
    // A new password keeps the counter: old captures stay refused.
    set("pw");
    EXPECT_EQ(auth_discovery_counter(), 5u);
}

} // namespace

#include "system/auth.h"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/util.h"
#include "system/settings.h"

const char *AuthKeyPath = AUTH_KEY_FILE;

namespace
{

const char HashKey[] = "Admin-Password-Hash=";
const char DiscoveryKeyKey[] = "Discovery-Key=";
const char CounterKey[] = "Discovery-Counter=";
const char SaltContext[] = "TMR-discovery-key";
// The key file: three lines, the hash string the longest.
constexpr size_t KEY_FILE_MAX = 512;
constexpr size_t KEY_HEX = AUTH_DISCOVERY_KEY_BYTES * 2;

struct Session {
    bool open;
    uint8_t token[AUTH_TOKEN_BYTES];
    uint8_t csrf[AUTH_TOKEN_BYTES];
    uint64_t last_ms;
    uint32_t peer;
};

struct Backoff {
    uint32_t peer;
    unsigned fails;    // failures in a row; 0: slot free
    uint64_t until_ms; // no try is taken before this
};

// Everything below is guarded by mx_Auth, held only to copy or store.
pthread_mutex_t mx_Auth = PTHREAD_MUTEX_INITIALIZER;
bool Loaded = false;
bool SodiumOk = false;
bool Enabled = false;
char Hash[crypto_pwhash_STRBYTES];
uint8_t DiscoveryKey[AUTH_DISCOVERY_KEY_BYTES];
uint64_t DiscoveryCounter = 0;
Session Sessions[AUTH_SESSION_MAX];
Backoff Backoffs[AUTH_BACKOFF_SLOTS];

void clear_sessions_locked()
{
    sodium_memzero(Sessions, sizeof(Sessions));
}

void forget_locked()
{
    Enabled = false;
    sodium_memzero(Hash, sizeof(Hash));
    sodium_memzero(DiscoveryKey, sizeof(DiscoveryKey));
    DiscoveryCounter = 0;
    clear_sessions_locked();
}

// The key file's text for the state given; its length, or -1.
int format_key_file(char *out, size_t size, const char *hash, const uint8_t *key, uint64_t counter)
{
    char key_hex[KEY_HEX + 1];
    sodium_bin2hex(key_hex, sizeof(key_hex), key, AUTH_DISCOVERY_KEY_BYTES);
    int n = snprintf(out, size, "%s%s\r\n%s%s\r\n%s%" PRIu64 "\r\n", HashKey, hash, DiscoveryKeyKey,
                     key_hex, CounterKey, counter);
    sodium_memzero(key_hex, sizeof(key_hex));
    return n > 0 && static_cast<size_t>(n) < size ? n : -1;
}

// Replaces the key file with `text` through a temporary file, so a power
// cut leaves the old file or the new one. Owner read and write only.
int write_key_file(const char *text, size_t len)
{
    if (replace_file(AuthKeyPath, text, len, 0600) != 0) {
        print_red("%s cannot write %s\n", "auth", AuthKeyPath);
        return -1;
    }
    return 0;
}

// The state of the file's text; false when it holds no usable password.
bool parse_key_file(const char *text, char *hash, uint8_t *key, uint64_t *counter)
{
    char value[256];
    if (get_setting_value(text, HashKey, value) != 0 || value[0] == '\0' ||
        strlen(value) >= crypto_pwhash_STRBYTES)
        return false;
    snprintf(hash, crypto_pwhash_STRBYTES, "%s", value);
    size_t bin_len = 0;
    if (get_setting_value(text, DiscoveryKeyKey, value) != 0 ||
        sodium_hex2bin(key, AUTH_DISCOVERY_KEY_BYTES, value, strlen(value), nullptr, &bin_len,
                       nullptr) != 0 ||
        bin_len != AUTH_DISCOVERY_KEY_BYTES)
        return false;
    *counter = 0;
    if (get_setting_value(text, CounterKey, value) == 0)
        *counter = strtoull(value, nullptr, 10);
    sodium_memzero(value, sizeof(value));
    return true;
}

void load_locked()
{
    Loaded = true;
    SodiumOk = sodium_init() >= 0;
    forget_locked();
    FILE *f = fopen(AuthKeyPath, "rb");
    if (f == nullptr)
        return;
    char text[KEY_FILE_MAX + 1];
    size_t got = fread(text, 1, KEY_FILE_MAX, f);
    fclose(f);
    text[got] = '\0';
    if (parse_key_file(text, Hash, DiscoveryKey, &DiscoveryCounter))
        Enabled = true;
    else
        print_red("%s %s unusable: no password\n", "auth", AuthKeyPath);
    sodium_memzero(text, sizeof(text));
}

void lock_loaded()
{
    pthread_mutex_lock(&mx_Auth);
    if (!Loaded)
        load_locked();
}

bool token_from_hex(const char *hex, size_t len, uint8_t out[AUTH_TOKEN_BYTES])
{
    size_t bin_len = 0;
    return len == AUTH_TOKEN_HEX &&
           sodium_hex2bin(out, AUTH_TOKEN_BYTES, hex, len, nullptr, &bin_len, nullptr) == 0 &&
           bin_len == AUTH_TOKEN_BYTES;
}

bool session_live(const Session &s, uint64_t now)
{
    return s.open && now - s.last_ms < AUTH_SESSION_IDLE_MS;
}

uint64_t backoff_delay_ms(unsigned fails)
{
    uint64_t d = AUTH_BACKOFF_FIRST_MS;
    for (unsigned i = 1; i < fails && d < AUTH_BACKOFF_MAX_MS; i++)
        d *= 2;
    return d < AUTH_BACKOFF_MAX_MS ? d : AUTH_BACKOFF_MAX_MS;
}

Backoff *backoff_of_locked(uint32_t peer)
{
    for (Backoff &b : Backoffs)
        if (b.fails > 0 && b.peer == peer)
            return &b;
    return nullptr;
}

// A slot for an address not in the table: a free one, else the one whose
// wait ended the longest ago; null when every slot still makes its address
// wait (a new address then waits too, so a flood of addresses gains nothing).
Backoff *backoff_slot_locked(uint64_t now)
{
    Backoff *best = nullptr;
    for (Backoff &b : Backoffs) {
        if (b.fails == 0)
            return &b;
        if (b.until_ms <= now && (best == nullptr || b.until_ms < best->until_ms))
            best = &b;
    }
    return best;
}

uint64_t nearest_wait_locked(uint64_t now)
{
    uint64_t best = AUTH_BACKOFF_MAX_MS;
    for (const Backoff &b : Backoffs)
        if (b.until_ms > now && b.until_ms - now < best)
            best = b.until_ms - now;
    return best;
}

} // namespace

int auth_init()
{
    lock_loaded();
    bool ok = SodiumOk;
    pthread_mutex_unlock(&mx_Auth);
    return ok ? 0 : -1;
}

int auth_reload()
{
    pthread_mutex_lock(&mx_Auth);
    load_locked();
    bool ok = SodiumOk;
    pthread_mutex_unlock(&mx_Auth);
    return ok ? 0 : -1;
}

bool auth_enabled()
{
    lock_loaded();
    bool on = Enabled;
    pthread_mutex_unlock(&mx_Auth);
    return on;
}

void auth_discovery_salt(const uint8_t mac[6], uint8_t salt[AUTH_DISCOVERY_SALT_BYTES])
{
    uint8_t in[sizeof(SaltContext) - 1 + 6];
    memcpy(in, SaltContext, sizeof(SaltContext) - 1);
    memcpy(in + sizeof(SaltContext) - 1, mac, 6);
    crypto_generichash(salt, AUTH_DISCOVERY_SALT_BYTES, in, sizeof(in), nullptr, 0);
}

int auth_set_password(const char *password, size_t len, const uint8_t mac[6])
{
    if (auth_init() != 0 || len > AUTH_PASSWORD_MAX)
        return -1;
    if (len == 0) {
        pthread_mutex_lock(&mx_Auth);
        int r = unlink(AuthKeyPath) == 0 || errno == ENOENT ? 0 : -1;
        if (r == 0)
            forget_locked();
        pthread_mutex_unlock(&mx_Auth);
        if (r != 0)
            print_red("%s cannot remove %s\n", "auth", AuthKeyPath);
        return r;
    }
    // Both derivations run unlocked: they take the better part of a second.
    char hash[crypto_pwhash_STRBYTES];
    uint8_t key[AUTH_DISCOVERY_KEY_BYTES], salt[AUTH_DISCOVERY_SALT_BYTES];
    auth_discovery_salt(mac, salt);
    if (crypto_pwhash_str(hash, password, len, AUTH_PWHASH_OPSLIMIT, AUTH_PWHASH_MEMLIMIT) != 0 ||
        crypto_pwhash(key, sizeof(key), password, len, salt, AUTH_PWHASH_OPSLIMIT,
                      AUTH_PWHASH_MEMLIMIT, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        print_red("%s password hash failed (memory)\n", "auth");
        return -1;
    }
    char text[KEY_FILE_MAX];
    // The counter carries on: requests captured under the old password
    // stay refused whatever the new one is.
    pthread_mutex_lock(&mx_Auth);
    int n = format_key_file(text, sizeof(text), hash, key, DiscoveryCounter);
    int r = n > 0 ? write_key_file(text, static_cast<size_t>(n)) : -1;
    if (r == 0) {
        memcpy(Hash, hash, sizeof(Hash));
        memcpy(DiscoveryKey, key, sizeof(DiscoveryKey));
        Enabled = true;
        clear_sessions_locked();
    }
    pthread_mutex_unlock(&mx_Auth);
    sodium_memzero(text, sizeof(text));
    sodium_memzero(key, sizeof(key));
    return r;
}

int auth_check_password(const char *password, size_t len)
{
    char hash[crypto_pwhash_STRBYTES];
    lock_loaded();
    bool on = Enabled && SodiumOk;
    memcpy(hash, Hash, sizeof(hash));
    pthread_mutex_unlock(&mx_Auth);
    if (!on || len > AUTH_PASSWORD_MAX)
        return 0;
    return crypto_pwhash_str_verify(hash, password, len) == 0 ? 1 : 0;
}

void auth_factory_reset()
{
    pthread_mutex_lock(&mx_Auth);
    unlink(AuthKeyPath);
    forget_locked();
    Loaded = true;
    pthread_mutex_unlock(&mx_Auth);
}

int auth_session_open(uint32_t peer_net, uint64_t now, char *token_hex, char *csrf_hex)
{
    lock_loaded();
    int pick = 0;
    for (int i = 0; i < AUTH_SESSION_MAX; i++) {
        if (!session_live(Sessions[i], now)) {
            pick = i;
            break;
        }
        if (Sessions[i].last_ms < Sessions[pick].last_ms)
            pick = i;
    }
    Session &s = Sessions[pick];
    randombytes_buf(s.token, sizeof(s.token));
    randombytes_buf(s.csrf, sizeof(s.csrf));
    s.open = true;
    s.last_ms = now;
    s.peer = peer_net;
    sodium_bin2hex(token_hex, AUTH_TOKEN_HEX + 1, s.token, sizeof(s.token));
    sodium_bin2hex(csrf_hex, AUTH_TOKEN_HEX + 1, s.csrf, sizeof(s.csrf));
    pthread_mutex_unlock(&mx_Auth);
    return pick;
}

int auth_session_find(const char *token_hex, size_t len, uint64_t now)
{
    uint8_t token[AUTH_TOKEN_BYTES];
    if (!token_from_hex(token_hex, len, token))
        return -1;
    lock_loaded();
    int found = -1;
    for (int i = 0; i < AUTH_SESSION_MAX; i++) {
        Session &s = Sessions[i];
        // Every slot is compared, so the time does not tell which matched.
        bool match = sodium_memcmp(s.token, token, sizeof(token)) == 0;
        if (match && session_live(s, now) && found < 0)
            found = i;
    }
    if (found >= 0)
        Sessions[found].last_ms = now;
    pthread_mutex_unlock(&mx_Auth);
    return found;
}

int auth_session_csrf_ok(int s, const char *csrf_hex, size_t len)
{
    uint8_t csrf[AUTH_TOKEN_BYTES];
    if (s < 0 || s >= AUTH_SESSION_MAX || !token_from_hex(csrf_hex, len, csrf))
        return 0;
    lock_loaded();
    int ok = Sessions[s].open && sodium_memcmp(Sessions[s].csrf, csrf, sizeof(csrf)) == 0;
    pthread_mutex_unlock(&mx_Auth);
    return ok;
}

int auth_session_info(int s, char *csrf_hex, uint32_t *peer_net)
{
    if (s < 0 || s >= AUTH_SESSION_MAX)
        return -1;
    lock_loaded();
    int r = -1;
    if (Sessions[s].open) {
        sodium_bin2hex(csrf_hex, AUTH_TOKEN_HEX + 1, Sessions[s].csrf, AUTH_TOKEN_BYTES);
        *peer_net = Sessions[s].peer;
        r = 0;
    }
    pthread_mutex_unlock(&mx_Auth);
    return r;
}

void auth_session_close(int s)
{
    if (s < 0 || s >= AUTH_SESSION_MAX)
        return;
    lock_loaded();
    sodium_memzero(&Sessions[s], sizeof(Sessions[s]));
    pthread_mutex_unlock(&mx_Auth);
}

uint64_t auth_login_wait_ms(uint32_t peer_net, uint64_t now)
{
    lock_loaded();
    uint64_t wait = 0;
    const Backoff *b = backoff_of_locked(peer_net);
    if (b != nullptr)
        wait = b->until_ms > now ? b->until_ms - now : 0;
    else if (backoff_slot_locked(now) == nullptr)
        wait = nearest_wait_locked(now);
    pthread_mutex_unlock(&mx_Auth);
    return wait;
}

unsigned auth_login_result(uint32_t peer_net, bool ok, uint64_t now)
{
    lock_loaded();
    Backoff *b = backoff_of_locked(peer_net);
    unsigned fails = 0;
    if (ok) {
        if (b != nullptr)
            *b = Backoff{};
    } else {
        if (b == nullptr)
            b = backoff_slot_locked(now);
        if (b != nullptr) {
            if (b->peer != peer_net)
                *b = Backoff{peer_net, 0, 0};
            b->fails++;
            b->until_ms = now + backoff_delay_ms(b->fails);
            fails = b->fails;
        }
    }
    pthread_mutex_unlock(&mx_Auth);
    return fails;
}

uint64_t auth_discovery_counter()
{
    lock_loaded();
    uint64_t c = DiscoveryCounter;
    pthread_mutex_unlock(&mx_Auth);
    return c;
}

int auth_discovery_verify(const uint8_t *msg, size_t len,
                          const uint8_t tag[AUTH_DISCOVERY_TAG_BYTES], uint64_t counter)
{
    lock_loaded();
    if (!Enabled || !SodiumOk) {
        pthread_mutex_unlock(&mx_Auth);
        return -1;
    }
    uint8_t key[AUTH_DISCOVERY_KEY_BYTES];
    memcpy(key, DiscoveryKey, sizeof(key));
    pthread_mutex_unlock(&mx_Auth);

    uint8_t expect[AUTH_DISCOVERY_TAG_BYTES];
    crypto_generichash(expect, sizeof(expect), msg, len, key, sizeof(key));
    sodium_memzero(key, sizeof(key));
    if (sodium_memcmp(expect, tag, sizeof(expect)) != 0)
        return -2;

    // Checked and stored under one hold, so two requests with one counter
    // cannot both pass.
    char text[KEY_FILE_MAX];
    pthread_mutex_lock(&mx_Auth);
    int r = -3;
    if (counter > DiscoveryCounter) {
        int n = format_key_file(text, sizeof(text), Hash, DiscoveryKey, counter);
        r = n > 0 && write_key_file(text, static_cast<size_t>(n)) == 0 ? 0 : -4;
        if (r == 0)
            DiscoveryCounter = counter;
    }
    pthread_mutex_unlock(&mx_Auth);
    sodium_memzero(text, sizeof(text));
    return r;
}

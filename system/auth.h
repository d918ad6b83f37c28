// The device password and what it guards: web sessions with their CSRF
// tokens, the login back-off per source address, and the keyed check of a
// discovery set request. Without a password nothing here refuses anything.
//
// The password itself is never kept: the key file holds its salted Argon2id
// string (libsodium's crypto_pwhash_str) and a discovery key derived from it
// with the board's MAC address as salt, so the configuration tool can derive
// the same key from the password alone. Every operation may be called from
// any thread; a password check or derivation runs outside the module's lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Key file, read and written by its owner (root) only. Not a settings file:
// defaults asked for over the network keep it (a remote "restore defaults"
// must not open the board); the reset button and the serial command end it.
#define AUTH_KEY_FILE "/tmr-admin.key"
extern const char *AuthKeyPath;

// Argon2id cost of a password check and of the discovery key. A board with
// 64 MiB or less: 4 MiB of memory, 3 passes (bench/auth.py measures it).
constexpr unsigned long long AUTH_PWHASH_OPSLIMIT = 3;
constexpr size_t AUTH_PWHASH_MEMLIMIT = 4u * 1024 * 1024;
// Longest password taken, in bytes; an empty one clears the password.
constexpr size_t AUTH_PASSWORD_MAX = 128;

// Web sessions: a 128-bit token in a cookie, a 128-bit CSRF token for every
// request that changes something, both shown as 32 hexadecimal digits.
constexpr int AUTH_SESSION_MAX = 4;
constexpr size_t AUTH_TOKEN_BYTES = 16;
constexpr size_t AUTH_TOKEN_HEX = AUTH_TOKEN_BYTES * 2;
constexpr uint64_t AUTH_SESSION_IDLE_MS = 15ull * 60 * 1000;

// Login back-off: after n failures in a row from one address the next try
// is taken 2^(n-1) s later, at most 60 s; a fixed table of addresses.
constexpr int AUTH_BACKOFF_SLOTS = 16;
constexpr uint64_t AUTH_BACKOFF_FIRST_MS = 1000;
constexpr uint64_t AUTH_BACKOFF_MAX_MS = 60000;

// Discovery: a keyed BLAKE2b-256 tag (crypto_generichash) over the request.
constexpr size_t AUTH_DISCOVERY_KEY_BYTES = 32;
constexpr size_t AUTH_DISCOVERY_TAG_BYTES = 32;
constexpr size_t AUTH_DISCOVERY_SALT_BYTES = 16;

// Reads the key file once (later calls do nothing); 0, -1 when libsodium
// could not start (every check then refuses).
int auth_init();
// Reads the key file again (a test that moved AuthKeyPath). 0 or -1 as above.
int auth_reload();
// True when a password is set.
bool auth_enabled();
// Sets the password (`len` bytes) for the board with MAC `mac`, or clears it
// when len is 0; every web session ends. 0, -1 when too long or not stored.
int auth_set_password(const char *password, size_t len, const uint8_t mac[6]);
// 1 when `password` is the device password, 0 otherwise (also without one).
int auth_check_password(const char *password, size_t len);
// The reset button: the password and its keys are gone (file and memory).
void auth_factory_reset();

// Sessions. `now` is get_time_ms. A new session replaces the one idle the
// longest when the table is full; its tokens as text into the two buffers
// (AUTH_TOKEN_HEX + 1 bytes). Index, or -1.
int auth_session_open(uint32_t peer_net, uint64_t now, char *token_hex, char *csrf_hex);
// The session whose token is `token_hex` (compared in constant time), its
// idle time restarted; -1 when none (unknown, ended or idle too long).
int auth_session_find(const char *token_hex, size_t len, uint64_t now);
// 1 when `csrf_hex` is session s's CSRF token (constant time), 0 otherwise.
int auth_session_csrf_ok(int s, const char *csrf_hex, size_t len);
// Session s's CSRF token and source address; 0, -1 when s is not open.
int auth_session_info(int s, char *csrf_hex, uint32_t *peer_net);
void auth_session_close(int s);

// Milliseconds the address must still wait before a login is tried; 0 when
// it may try now.
uint64_t auth_login_wait_ms(uint32_t peer_net, uint64_t now);
// Records a tried login; returns the failures in a row (0 after success).
unsigned auth_login_result(uint32_t peer_net, bool ok, uint64_t now);

// The discovery key's salt for a board: BLAKE2b-128 of "TMR-discovery-key"
// and the six MAC bytes.
void auth_discovery_salt(const uint8_t mac[6], uint8_t salt[AUTH_DISCOVERY_SALT_BYTES]);
// The last counter a set request was accepted with (0 before the first).
uint64_t auth_discovery_counter();
// Checks a set request's tag over its `len` bytes `msg` and its counter,
// which must be above every counter accepted before; the counter is stored
// before the request may take effect. 0 accepted; -1 no password or key;
// -2 wrong tag; -3 counter not new (replay); -4 counter not stored.
int auth_discovery_verify(const uint8_t *msg, size_t len,
                          const uint8_t tag[AUTH_DISCOVERY_TAG_BYTES], uint64_t counter);

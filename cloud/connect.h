// The connect-cloud thread of work mode 100: the cloud server's address, the
// gateway configuration and the device table, fetched at start and once
// per CLOUD_FETCH_PERIOD_S.
#pragma once

#include <cstdint>

// Pause after a failed round of the connect-cloud thread, and the fetch
// period after a good one, ms.
constexpr uint32_t CLOUD_RETRY_MS = 3000;
constexpr uint32_t CLOUD_FETCH_PERIOD_S = 1800;

// Configuration values of one reply body.
struct CloudConfig {
    bool has_baud;
    int32_t baud_rate; // baud, as received
    bool has_duration;
    int32_t duration; // seconds, as received
};
// Parses the configuration body (prints as the fetch does); the last
// baud_rate and duration of all objects win. 0, or -1 (no JSON, no object).
int cloud_parse_config(const char *body, CloudConfig *out);
// Stores what was received: UART-BaudRate (code of the rate; an unknown rate
// gives code 2 after red "UnKnow BaudRate '%d' ") and Halcor-Duration under
// mx_EEPROM, then saves the settings (duration raised to 5 there).
void cloud_apply_config(const CloudConfig *config);

// The configuration fetch: 0 a reply was received and processed; -1 no usable
// address; -2 no connection; -3 send failed; -4 closed before replying;
// -5 no complete reply within CLOUD_CONFIG_REPLY_MS.
int cgi_make_gw_baudrtae_packet_send(uint32_t addr_net, const char *mac_text);

// Thread body of work mode 100: resolve, configuration, device table, sleep
// CLOUD_FETCH_PERIOD_S (CLOUD_RETRY_MS after any failure). Never returns.
void *my_halcort_connect_cloud_task(void *);

// A complete reply of the device-table query: when its body gives entries,
// they replace DeviceTable (mx_DeviceTable taken inside) and the body
// replaces the file; otherwise both stay as they were. The entries taken.
int device_table_take_reply(const char *reply);
// The device-table fetch: query, reply (read until complete), body, file,
// table. 0 (also when the reply had no usable table: file and table are
// then kept), -1 no address, -2 no connection, -3 send failed.
int cgi_make_gw_command_packet_send(uint32_t addr_net, const char *mac_text);

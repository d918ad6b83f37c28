// What the cloud server answers to the configuration query and to an
// upload: the reply's completeness as the exchange reads it, the JSON body
// cut out, the baud rate and duration parsed and stored (the settings file
// in the scratch directory), and the upload acknowledgement.
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/cloud_http.h"
#include "cloud/connect.h"
#include "core/runtime.h"
#include "fuzz/fuzz_common.h"
#include "system/settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    fuzz_initial_settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= CLOUD_CONFIG_BUF_SIZE)
        return 0;
    std::string reply(reinterpret_cast<const char *>(data), size);
    const char *text = reply.c_str();
    size_t text_len = strlen(text);
    if (cloud_http_complete_length(text, text_len) > text_len)
        __builtin_trap();
    cloud_check_ack(text);

    static char body[CLOUD_CONFIG_BUF_SIZE];
    if (http_parser_json_body(text, body, sizeof(body)) != 0)
        return 0;
    if (strnlen(body, sizeof(body)) == sizeof(body))
        __builtin_trap();
    CloudConfig config;
    memset(&config, 0, sizeof(config));
    if (cloud_parse_config(body, &config) != 0)
        return 0;
    fuzz_restore_settings();
    cloud_apply_config(&config);
    pthread_mutex_lock(&mx_EEPROM);
    bool sane = DeviceSettings.uartBaudRate < 8 && DeviceSettings.duration >= 5;
    pthread_mutex_unlock(&mx_EEPROM);
    if (!sane)
        __builtin_trap();
    return 0;
}

// A settings form as the set page keeps it in the save-restart file and the
// set-ok page applies it: the field readers and the network, UART and
// defaults codes, then the save. Settings and files stay in the scratch
// directory; a restart or defaults request only sets its flag here.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/runtime.h"
#include "fuzz/fuzz_common.h"
#include "system/settings.h"
#include "web/pages.h"

namespace
{

const char *const Keys[] = {
    "code=", "IPConfig=", "IPAddr=",        "Netmask=",         "Gateway=",
    "DNS1=", "DNS2=",     "UART-BaudRate=", "UART-DataLength=", "UART-Parity="};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    static std::string save_restart = fuzz_scratch_dir() + "/save-restart.tmp";
    SaveRestartPath = save_restart.c_str();
    fuzz_initial_settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str();
    for (const char *key : Keys) {
        char value[FORM_VALUE_MAX + 1];
        if (web_form_value(t, key, value) == 0 && strlen(value) > FORM_VALUE_MAX)
            __builtin_trap();
        int code = -1;
        if (web_form_code(t, key, 255, &code) == 0 && (code < 0 || code > 255))
            __builtin_trap();
        uint32_t addr;
        web_form_addr(t, key, &addr);
    }
    fuzz_restore_settings();
    if (save_restart_file(t) != 0)
        return 0;
    int r = parse_save_temp_file();
    if (r > 2)
        __builtin_trap();
    fuzz_check_record();
    if (r == 0) {
        // What was saved reads back as it is held.
        pthread_mutex_lock(&mx_EEPROM);
        Settings held = DeviceSettings;
        pthread_mutex_unlock(&mx_EEPROM);
        load_eeprom();
        pthread_mutex_lock(&mx_EEPROM);
        bool same = held.ip == DeviceSettings.ip && held.netmask == DeviceSettings.netmask &&
                    held.gateway == DeviceSettings.gateway && held.dhcp == DeviceSettings.dhcp &&
                    held.uartBaudRate == DeviceSettings.uartBaudRate &&
                    held.uartParity == DeviceSettings.uartParity;
        pthread_mutex_unlock(&mx_EEPROM);
        if (!same)
            __builtin_trap();
    }
    return 0;
}

// The settings file as the board finds it on flash: any bytes, any length.
#include <cstdint>
#include <cstdio>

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
    FILE *f = fopen(SettingsFilePath, "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    // From the defaults: a key the file lacks keeps the field as it was, and
    // only what the file holds is to be checked.
    fuzz_restore_settings();
    load_eeprom();
    fuzz_check_record();
    return 0;
}

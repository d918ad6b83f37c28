// A settings backup as the site's restore page receives it: any body, raw
// text or a multipart part. Each value goes through the one check; the
// record never holds one outside its field.
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "system/settings.h"
#include "web/pages.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    fuzz_initial_settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_restore_settings();
    web_restore_settings(reinterpret_cast<const char *>(data), size);
    fuzz_check_record();
    return 0;
}

#include "system/workmode.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

char ModelName[MODEL_NAME_SIZE] = "";
char WebRoot[WEB_ROOT_SIZE] = "";

namespace
{

struct WorkModeRow {
    const char *mode_string;
    int32_t mode;
    const char *model;
    const char *web_root;
};

// Tested in this order as substrings; the first that occurs decides, so a
// file holding both "CUS-HALCOR" and "TMR-QA310" selects work mode 0.
const WorkModeRow WorkModeTable[] = {
    {"TMR-QA310", WORK_MODE_AT, "QA310", "/web/QA310"},
    {"TMR-QAM310", WORK_MODE_NONE, "QAM310", "/web/QAM310"},
    {"TMR-QAC310", WORK_MODE_VCOM, "QAC310", "/web/QAC310"},
    {"CUS-HALCOR", WORK_MODE_CLOUD, "QAM310", "/web/hc_web"},
    {"TMR-QAM330", WORK_MODE_MODBUS, "QAM330", "/web/QAM330"},
};

void store_i32(pthread_mutex_t *lock, int32_t *dst, int32_t v)
{
    pthread_mutex_lock(lock);
    *dst = v;
    pthread_mutex_unlock(lock);
}

} // namespace

void parse_work_mode(const ShellResult *r)
{
    char *out = r->output;
    printf("[MODE] %s\n", out);
    for (const WorkModeRow &row : WorkModeTable) {
        if (strstr(out, row.mode_string) == nullptr)
            continue;
        store_i32(&mx_Runtime, &WorkMode, row.mode);
        copy_cut(ModelName, sizeof(ModelName), row.model, strlen(row.model));
        copy_cut(WebRoot, sizeof(WebRoot), row.web_root, strlen(row.web_root));
        return;
    }
    print_red("Unknow work mode!\n");
    fflush(stdout);
    exit(-1);
}

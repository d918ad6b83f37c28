// A value in the file's syntax through the settings table's one check, by key.
#pragma once

#include "system/settings.h"

// 0 or -1 as setting_check; -1 for a key the table does not hold.
inline int setting_text_check(const char *key, const char *value)
{
    int id = setting_find(key);
    if (id < 0)
        return -1;
    SettingId sid = static_cast<SettingId>(id);
    return setting_check(sid, setting_parse(sid, value));
}

// What every fuzz target shares: a quiet console and a private scratch
// directory, so a run writes nothing outside it and prints nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime.h"
#include "system/settings.h"

// Console output is part of the behaviour but noise for the fuzzer.
inline void fuzz_quiet_console()
{
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

// A directory of this run's own, in memory where the machine has /dev/shm
// (the settings target rewrites its file at every run); left in place, never
// removed by the target (a crash leaves it for the post-mortem).
inline const std::string &fuzz_scratch_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/dev/shm/gw-fuzz-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            return std::string(tmpl);
        memcpy(tmpl, "/tmp/gw-fuzz-XXXXXX", sizeof("/tmp/gw-fuzz-XXXXXX"));
        if (mkdtemp(tmpl) == nullptr)
            abort();
        return std::string(tmpl);
    }();
    return dir;
}

// The console quiet and the settings files in the scratch directory: what a
// target that stores settings needs before its first run.
inline void fuzz_settings_in_scratch()
{
    fuzz_quiet_console();
    static std::string settings = fuzz_scratch_dir() + "/tmr.ini";
    static std::string modbus = fuzz_scratch_dir() + "/tmr-modbus.ini";
    SettingsFilePath = settings.c_str();
    ModbusFilePath = modbus.c_str();
}

// The defaults loaded (and saved in the scratch directory) once; each run
// starts from them again, so one input's stores never shape the next.
inline Settings &fuzz_initial_settings()
{
    static Settings initial = [] {
        load_default_settings();
        pthread_mutex_lock(&mx_EEPROM);
        Settings s = DeviceSettings;
        pthread_mutex_unlock(&mx_EEPROM);
        return s;
    }();
    return initial;
}

inline void fuzz_restore_settings()
{
    pthread_mutex_lock(&mx_EEPROM);
    DeviceSettings = fuzz_initial_settings();
    pthread_mutex_unlock(&mx_EEPROM);
}

// Every field of the record lies inside its description: what no front end
// and no file may change.
inline void fuzz_check_record()
{
    for (int i = 0; i < SETTING_COUNT; i++) {
        SettingId id = static_cast<SettingId>(i);
        char value[SETTING_VALUE_SIZE];
        setting_format(id, value, sizeof(value));
        if (setting_check(id, setting_parse(id, value)) != 0)
            __builtin_trap();
    }
}

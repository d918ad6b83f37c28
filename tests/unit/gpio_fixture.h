// A GPIO directory of the test's own in place of /sys/class/gpio, with the
// LED and button lines, for tests of the GPIO layer and of what drives it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/hw.h"
#include "core/runtime.h"

class Gpio : public ::testing::Test
{
  protected:
    std::string dir;
    const char *saved = GpioSysfsDir;

    void SetUp() override
    {
        mutex_init_all();
        char tmpl[] = "/tmp/gpio-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char *line : {"/gpio10", "/gpio202"})
            ASSERT_EQ(mkdir((dir + line).c_str(), 0755), 0);
        GpioSysfsDir = dir.c_str();
    }
    void TearDown() override
    {
        GpioSysfsDir = saved;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const std::string &rel)
    {
        FILE *fp = fopen((dir + rel).c_str(), "r");
        if (fp == nullptr)
            return "<missing>";
        char buf[64] = "";
        size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
        fclose(fp);
        return std::string(buf, n);
    }
    void put(const std::string &rel, const std::string &text)
    {
        FILE *fp = fopen((dir + rel).c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
    }
};

// Parts of the network configuration that need no interface: the route
// listing, the resolver file and the LED pattern the link watch selects.
// Everything that touches eth0 runs on the simulated board only.
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hw.h"
#include "core/runtime.h"
#include "system/led.h"
#include "system/net.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

struct RouteCase {
    const char *line;
    int rc;
    const char *gateway; // expected *out when rc is 0
};

TEST(DefaultRoute, ThirdWordOfTheDefaultLine)
{
    const RouteCase cases[] = {
        {"default via 192.168.127.254 dev eth0 \n", 0, "192.168.127.254"},
        {"  \tdefault via 10.0.0.1 dev eth0 metric 5\n", 0, "10.0.0.1"},
        {"default dev eth0 scope link\n", 0, "0.0.0.0"},
        {"default\n", 0, "0.0.0.0"},
        {"192.168.127.0/24 dev eth0 scope link  src 192.168.127.253\n", -1, nullptr},
        {"defaultx via 1.2.3.4\n", -1, nullptr},
        {"", -1, nullptr},
        {"   \n", -1, nullptr},
    };
    for (const RouteCase &c : cases) {
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(parse_default_route_line(c.line, &out), c.rc) << c.line;
        if (c.rc == 0)
            EXPECT_EQ(out, inet_addr(c.gateway)) << c.line;
        else
            EXPECT_EQ(out, 0xDEADBEEFu) << c.line;
    }
}

TEST(DefaultRoute, OverlongLineIsNotMisread)
{
    std::string line = "default via " + std::string(ROUTE_LINE_SIZE * 2, '1') + "\n";
    uint32_t out = 1;
    EXPECT_EQ(parse_default_route_line(line.c_str(), &out), 0);
    EXPECT_EQ(out, 0u);
}

class ResolvConfTest : public ::testing::Test
{
  protected:
    TempDir tmp;
    std::string dir;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw_resolv_"));
        dir = tmp.path;
    }
};

TEST_F(ResolvConfTest, TwoNameserverLinesReplaceTheOldFile)
{
    std::string path = dir + "/resolv.conf";
    {
        std::ofstream old(path);
        old << "nameserver 1.1.1.1\nnameserver 1.0.0.1\nsearch stale.example\n";
    }
    ASSERT_EQ(write_resolv_conf(path.c_str(), inet_addr("8.8.8.8"), inet_addr("192.168.127.1")), 0);
    EXPECT_EQ(slurp(path), "nameserver 8.8.8.8\nnameserver 192.168.127.1\n");
}

TEST_F(ResolvConfTest, UncreatableFileFails)
{
    std::string path = dir + "/missing/resolv.conf";
    EXPECT_EQ(write_resolv_conf(path.c_str(), inet_addr("8.8.8.8"), inet_addr("8.8.4.4")), -1);
}

struct PatternCase {
    const char *name;
    uint32_t flags;
    bool after_set;
    std::vector<std::pair<int, int>> steps; // duration ms, level
};

TEST(LedPattern, FirstConditionInOrderDecides)
{
    const std::vector<std::pair<int, int>> link_ok = {{100, 0}, {1800, 1}};
    const std::vector<std::pair<int, int>> no_link = {{100, 0}, {100, 1}, {100, 0}, {1800, 1}};
    const std::vector<std::pair<int, int>> fast = {{50, 0}, {50, 1}};
    const std::vector<std::pair<int, int>> medium = {{100, 0}, {100, 1}};
    const PatternCase cases[] = {
        {"link up after clear", 0, false, link_ok},
        {"cloud mode only", LED_FLAG_CLOUD_MODE, true, link_ok},
        {"cable out", LED_FLAG_ETH_DOWN, true, no_link},
        {"cable out after clear", LED_FLAG_ETH_DOWN | LED_FLAG_CLOUD_MODE, false, no_link},
        {"uploading wins", LED_FLAG_UPLOADING | LED_FLAG_ETH_DOWN, true, fast},
        {"offline send after set", LED_FLAG_OFFLINE_SEND, true, medium},
        {"offline send after clear", LED_FLAG_OFFLINE_SEND, false, fast},
        {"offline send over cable out", LED_FLAG_OFFLINE_SEND | LED_FLAG_ETH_DOWN, true, medium},
    };
    for (const PatternCase &c : cases) {
        LedPatternList p = {};
        led_choose_pattern(c.flags, c.after_set, &p);
        std::vector<std::pair<int, int>> got;
        for (size_t i = 0; i < p.count; i++)
            got.emplace_back(p.steps[i].duration_ms, p.steps[i].level);
        EXPECT_EQ(got, c.steps) << c.name;
    }
}

// The link watch raises and drops the cable-out bit; the LED line lives in a
// GPIO directory of the test's own.
TEST(LedFlags, CableBitSelectsThePatternAndSetsTheLineUpOnce)
{
    TempDir tmp;
    ASSERT_TRUE(tmp.make("gw_gpio_"));
    std::string dir = tmp.path;
    ASSERT_EQ(mkdir((dir + "/gpio10").c_str(), 0755), 0);
    const char *saved_dir = GpioSysfsDir;
    GpioSysfsDir = dir.c_str();

    // Flags and the process-wide first-call marks may come from another test
    // of this run: the flags start cleared here, and the line is checked only
    // when this test's first set is the process's first one.
    led_clear_flags(~0u);
    unlink((dir + "/gpio10/direction").c_str());
    unlink((dir + "/gpio10/value").c_str());
    led_set_flags(LED_FLAG_ETH_DOWN);
    EXPECT_EQ(led_read_flags(), LED_FLAG_ETH_DOWN);
    if (access((dir + "/gpio10/direction").c_str(), F_OK) == 0) {
        EXPECT_EQ(slurp(dir + "/gpio10/direction"), "out");
        EXPECT_EQ(slurp(dir + "/gpio10/value"), "1");
    }
    pthread_mutex_lock(&mx_Runtime);
    EXPECT_EQ(LedPattern.count, 4u);
    pthread_mutex_unlock(&mx_Runtime);

    unlink((dir + "/gpio10/value").c_str());
    led_set_flags(LED_FLAG_ETH_DOWN);
    EXPECT_NE(access((dir + "/gpio10/value").c_str(), F_OK), 0) << "configured twice";

    led_clear_flags(LED_FLAG_ETH_DOWN | LED_FLAG_UPLOADING);
    EXPECT_EQ(led_read_flags(), 0u);
    pthread_mutex_lock(&mx_Runtime);
    ASSERT_EQ(LedPattern.count, 2u);
    EXPECT_EQ(LedPattern.steps[1].duration_ms, 1800);
    pthread_mutex_unlock(&mx_Runtime);
    led_pattern_clear();

    GpioSysfsDir = saved_dir;
}

} // namespace

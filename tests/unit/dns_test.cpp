// Lookups that this machine answers from its own hosts file or from the text
// itself; names that need a name server are looked up on the simulated board.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell.h"
#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/dns.h"
#include "system/net.h"
#include "system/settings.h"

namespace
{

bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class DnsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
};

TEST_F(DnsTest, SingleAddressPrintsNothing)
{
    uint32_t addr = 0;
    std::string out = capture_stdout([&] { addr = dns_resolve("127.0.0.1"); });
    EXPECT_EQ(addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(out, "");
    EXPECT_EQ(dns_resolve("localhost"), inet_addr("127.0.0.1"));
}

TEST_F(DnsTest, ConcurrentLookupsDoNotMixAnswers)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const char *names[] = {"127.0.0.1", "10.1.2.3", "localhost", "192.168.127.9"};
    const char *expect[] = {"127.0.0.1", "10.1.2.3", "127.0.0.1", "192.168.127.9"};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++)
                if (dns_resolve(names[t % 4]) != inet_addr(expect[t % 4]))
                    wrong++;
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// With the link down a lookup never falls back to the shell, so this runs
// nothing on this machine.
TEST_F(DnsTest, TaskPicksUpARequestAndAnswersInTheNextPass)
{
    pthread_mutex_lock(&mx_EEPROM);
    strcpy(DeviceSettings.cloudName, "localhost");
    pthread_mutex_unlock(&mx_EEPROM);
    pthread_mutex_lock(&Mutex_Eth_Link);
    EthLinkUp = 0;
    pthread_mutex_unlock(&Mutex_Eth_Link);
    pthread_mutex_lock(&mx_Runtime);
    ResolvedServerAddress = 0;
    pthread_mutex_unlock(&mx_Runtime);

    DnsTaskState task = {};
    EXPECT_TRUE(dns_task_step(&task));
    EXPECT_EQ(task.state, 0) << "no request, no lookup";

    dns_request_lookup();
    EXPECT_TRUE(dns_task_step(&task));
    EXPECT_EQ(task.state, 1);
    EXPECT_STREQ(task.host, "localhost");
    EXPECT_EQ(dns_lookup_pending(), 1);

    event_clear(dns_done_event_fd());
    EXPECT_FALSE(readable(dns_done_event_fd())) << "no lookup has ended";
    std::string out = capture_stdout([&] { EXPECT_TRUE(dns_task_step(&task)); });
    EXPECT_NE(out.find("[DNS IP] 127.0.0.1\n"), std::string::npos) << out;
    EXPECT_EQ(task.state, 0);
    EXPECT_EQ(dns_lookup_pending(), 0);
    // The requester waiting for the answer is woken by the lookup's end.
    EXPECT_TRUE(readable(dns_done_event_fd()));
    event_clear(dns_done_event_fd());
    pthread_mutex_lock(&mx_Runtime);
    EXPECT_EQ(ResolvedServerAddress, inet_addr("127.0.0.1"));
    pthread_mutex_unlock(&mx_Runtime);
}

TEST_F(DnsTest, OverlongServerNameIsCut)
{
    pthread_mutex_lock(&mx_EEPROM);
    memset(DeviceSettings.cloudName, 'a', sizeof(DeviceSettings.cloudName) - 1);
    DeviceSettings.cloudName[sizeof(DeviceSettings.cloudName) - 1] = '\0';
    pthread_mutex_unlock(&mx_EEPROM);
    DnsTaskState task = {};
    memset(task.host, 0x5A, sizeof(task.host));
    dns_request_lookup();
    dns_task_step(&task);
    EXPECT_EQ(strlen(task.host), DNS_HOST_SIZE - 1);
    task.state = 0; // not resolved here: the name would go to a name server
    pthread_mutex_lock(&mx_Runtime);
    DnsLookupRequest = 0;
    pthread_mutex_unlock(&mx_Runtime);
}

} // namespace

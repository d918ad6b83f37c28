// The AT port in unit tests: a socket pair standing in for the serial line,
// one end for the host, one for the interpreter, both non-blocking.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "system/settings.h"

struct HostPort {
    int host = -1;
    int port = -1;

    void open_pair()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        host = sv[0];
        port = sv[1];
        fcntl(host, F_SETFL, O_NONBLOCK);
        fcntl(port, F_SETFL, O_NONBLOCK);
    }
    void close_pair()
    {
        close(host);
        close(port);
        host = port = -1;
    }
    // What the host writes, as one write.
    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything waiting for the host.
    std::string received()
    {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(host, buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// The settings of the AT tests' board: the factory network settings (DHCP on,
// 192.168.127.253/24, gateway .254, DNS 8.8.8.8 and 8.8.4.4) and `mac`.
inline void set_at_test_settings(const uint8_t mac[6])
{
    pthread_mutex_lock(&mx_EEPROM);
    DeviceSettings = Settings{};
    DeviceSettings.dhcp = 1;
    DeviceSettings.dns1 = inet_addr("8.8.8.8");
    DeviceSettings.dns2 = inet_addr("8.8.4.4");
    DeviceSettings.ip = inet_addr("192.168.127.253");
    DeviceSettings.netmask = inet_addr("255.255.255.0");
    DeviceSettings.gateway = inet_addr("192.168.127.254");
    memcpy(DeviceSettings.mac, mac, sizeof(DeviceSettings.mac));
    DeviceSettings.duration = 30;
    pthread_mutex_unlock(&mx_EEPROM);
}

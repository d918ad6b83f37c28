// The AT port in unit tests: a socket pair standing in for the serial line,
// one end for the host, one for the interpreter, both non-blocking.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

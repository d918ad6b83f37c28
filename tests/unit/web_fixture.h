// Web server over loopback: a listener, the connection queue the accept step
// fills, a web root in a temporary directory, and peers that are plain
// sockets. The loop is driven as the maintenance thread drives it: one poll
// over the connections' descriptors, then web_loop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/equeue.h"
#include "common/sock.h"
#include "core/runtime.h"
#include "core/util.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/web.h"

namespace webtest
{

using ::slurp;
using ::spit;

// What the fake installer saw.
struct InstallLog {
    int calls = 0;
    std::string image; // the temporary file when it was called
};
inline InstallLog Installs;
inline std::string InstallImagePath;
inline int fake_install()
{
    Installs.calls++;
    Installs.image = slurp(InstallImagePath);
    return -1;
}

// A connection element that never saw a socket, for the parser and the pages.
struct LooseElement {
    ConnectionElement *e;
    LooseElement()
    {
        e = static_cast<ConnectionElement *>(calloc(1, sizeof(ConnectionElement)));
        e->socket = -1;
    }
    ~LooseElement()
    {
        web_output_free(e);
        free(web_conn(e)->body);
        free(e);
    }
    // The header as received, complete.
    void set_header(const std::string &h)
    {
        WebConnection *w = web_conn(e);
        ASSERT_LT(h.size(), static_cast<size_t>(WEB_HEADER_SIZE));
        memcpy(w->header, h.data(), h.size());
        w->header[h.size()] = '\0';
        w->header_len = static_cast<int32_t>(h.size());
        size_t end = h.find("\r\n\r\n");
        w->header_end = static_cast<int32_t>(end == std::string::npos ? h.size() : end + 4);
    }
    // The response as it would go out (memory part only, then the file part).
    std::string output() const
    {
        const WebOutput *out = web_conn(e)->out;
        if (out == nullptr)
            return "";
        std::string s(out->data, out->len);
        if (out->file_fd >= 0) {
            std::string file(static_cast<size_t>(out->file_end), '\0');
            if (pread(out->file_fd, file.data(), file.size(), 0) == out->file_end)
                s += file;
        }
        return s;
    }
};

class WebFixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("webtest-"));
        dir = tmp.path;
        root = dir + "/root";
        std::filesystem::create_directory(root);
        WebRootDir = root.c_str();
        save_restart = dir + "/save-restart.tmp";
        SaveRestartPath = save_restart.c_str();
        firmware = dir + "/firmware.tmp";
        FirmwareTempPath = firmware.c_str();
        InstallImagePath = firmware;
        Installs = InstallLog();
        WebFirmwareInstall = fake_install;
        settings = dir + "/tmr.ini";
        SettingsFilePath = settings.c_str();
        queue_init(&queue);
        listener = my_tcp_net_create_server(0, 1, 16);
        ASSERT_GE(listener, 0);
        sockaddr_in a;
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }

    void TearDown() override
    {
        capture_stdout([&] {
            while (queue.count > 0) {
                ConnectionElement *e = queue.oldest;
                web_output_free(e);
                free(web_conn(e)->body);
                web_conn(e)->body = nullptr;
                queue_close_remove(&queue, e);
            }
        });
        close(listener);
    }

    void put(const std::string &name, const std::string &text) { spit(root + "/" + name, text); }

    // A peer connected and admitted by the accept step.
    int connect_peer()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        int r = 0;
        console += capture_stdout([&] {
            for (int i = 0; i < 100 && r == 0; i++) {
                pollfd p = {listener, POLLIN, 0};
                poll(&p, 1, 20);
                r = my_tcp_server_accept(listener, &queue, RECV_HEADER, WEB_MAX_CONNECTIONS);
            }
        });
        last_accept = r;
        return s;
    }

    // One maintenance pass: wait as the thread waits, then web_loop.
    void pass(int max_wait_ms = 50)
    {
        pollfd fds[WEB_MAX_CONNECTIONS];
        int n = web_poll_fill(&queue, fds, WEB_MAX_CONNECTIONS);
        int t = web_timeout_ms(&queue);
        if (t < 0 || t > max_wait_ms)
            t = max_wait_ms;
        if (poll(fds, static_cast<nfds_t>(n), t) >= 0)
            web_poll_result(&queue, fds, n);
        console += capture_stdout([&] { web_loop(-1, &queue); });
    }

    // Passes until `done` holds or about `ms` have gone by.
    bool pump_until(const std::function<bool()> &done, int ms = 2000)
    {
        uint64_t end = get_time_ms() + static_cast<uint64_t>(ms);
        while (!done()) {
            if (get_time_ms() > end)
                return false;
            pass(20);
        }
        return true;
    }

    // Everything the peer receives until the server closes (passes run meanwhile).
    std::string response(int s, int ms = 2000)
    {
        std::string got;
        uint64_t end = get_time_ms() + static_cast<uint64_t>(ms);
        while (get_time_ms() < end) {
            pass(5);
            char buf[65536];
            ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                return got;
        }
        return got + "<still open>";
    }

    // Shifts every connection's activity time back, as if `ms` had passed.
    void age(uint32_t ms)
    {
        for (ConnectionElement *e = queue.oldest; e != nullptr; e = e->newer) {
            e->activity_ms -= ms;
            web_conn(e)->phase_ms -= ms; // the accept or the body's start
        }
    }

    TempDir tmp;
    std::string dir, root, save_restart, firmware, settings, console;
    ElementQueue queue;
    int listener = -1;
    uint16_t port = 0;
    int last_accept = 0;
};

inline void send_text(int s, const std::string &text)
{
    ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A table case's name as a test name: letters and digits, the rest '_'.
inline std::string case_name(const char *name)
{
    std::string n;
    for (const char *p = name; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// Body of a response (after its blank line).
inline std::string body_of(const std::string &response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

} // namespace webtest

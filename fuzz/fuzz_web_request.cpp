// What a browser or anything else on the LAN sends to port 80, through the
// web server's own loop: header assembly, the request parser, the pages
// (templates of the repository's web root, read only), POST bodies with an
// uploaded image and the firmware checks behind them. The first byte splits
// the rest into two sends. The connection is one end of a socket pair; the
// settings, the save-restart file and the images stay in the scratch
// directory, and the installer is the check and install into the scratch
// directory (the real one reboots).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/equeue.h"
#include "core/runtime.h"
#include "core/util.h"
#include "fuzz/fuzz_common.h"
#include "system/fw_update.h"
#include "system/settings.h"
#include "system/workmode.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/web.h"

namespace
{

// The web root of the repository (fuzz/ and webroot/ are siblings), reached
// through a link of a path as short as the board's "/web/QAM330": a file
// path of more than 39 characters is a missing page, and the checkout's
// own path would leave every page missing.
std::string source_web_root()
{
    std::string here = __FILE__;
    std::string source = here.substr(0, here.rfind("/fuzz/")) + "/webroot/QAM330";
    char dir[] = "/tmp/gwXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return source;
    std::string link = std::string(dir) + "/r";
    return symlink(source.c_str(), link.c_str()) == 0 ? link : source;
}

std::string InstallPath;
ElementQueue Queue;

int scratch_install()
{
    return fw_install_image(FirmwareTempPath, InstallPath.c_str());
}

void drain(int s)
{
    char buf[65536];
    while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    static std::string root = source_web_root();
    WebRootDir = root.c_str();
    static std::string save_restart = fuzz_scratch_dir() + "/save-restart.tmp";
    SaveRestartPath = save_restart.c_str();
    static std::string image = fuzz_scratch_dir() + "/firmware.tmp";
    FirmwareTempPath = image.c_str();
    InstallPath = fuzz_scratch_dir() + "/fw.bin";
    WebFirmwareInstall = scratch_install;
    snprintf(ModelName, sizeof(ModelName), "%s", "QAM330");
    mutex_init_all();
    fuzz_initial_settings();
    queue_init(&Queue);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16 * 1024)
        return 0;
    fuzz_restore_settings();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    ConnectionElement *e = queue_new_elem(&Queue);
    if (e == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    e->socket = sv[0];
    e->state = RECV_HEADER;
    elem_set_activity(e, get_time_ms(), 0);

    const uint8_t *rest = data + 1;
    size_t len = size - 1;
    size_t split = len * data[0] / 255;
    const uint8_t *parts[2] = {rest, rest + split};
    size_t lens[2] = {split, len - split};
    for (int i = 0; i < 2; i++) {
        if (lens[i] > 0 && send(sv[1], parts[i], lens[i], MSG_NOSIGNAL) < 0)
            break;
        for (int pass = 0; pass < 4 && Queue.count > 0; pass++) {
            web_loop(-1, &Queue);
            drain(sv[1]);
        }
    }
    // The peer leaves: whatever state the connection is in, it must end.
    shutdown(sv[1], SHUT_WR);
    for (int pass = 0; pass < 8 && Queue.count > 0; pass++) {
        web_loop(-1, &Queue);
        drain(sv[1]);
    }
    close(sv[1]);
    while (Queue.count > 0) {
        ConnectionElement *left = Queue.oldest;
        web_output_free(left);
        free(web_conn(left)->body);
        web_conn(left)->body = nullptr;
        queue_close_remove(&Queue, left);
    }
    return 0;
}

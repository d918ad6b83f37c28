#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/misc.h"
#include "app/parsers.h"
#include "atgw/at.h"
#include "atgw/at_data.h"
#include "bridge/modbus_gw.h"
#include "bridge/vcom.h"
#include "cloud/connect.h"
#include "cloud/device_table.h"
#include "cloud/polling.h"
#include "cloud/upload.h"
#include "common/msgq.h"
#include "common/shell.h"
#include "core/console.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/fw_update.h"
#include "system/led.h"
#include "system/maint.h"
#include "system/net.h"
#include "system/restart.h"
#include "system/rtc.h"
#include "system/settings.h"

namespace
{

#define WORK_MODE_FILE "/tmr-work-mode.ini"

constexpr int SERIAL_SHOWN_BYTES = 6; // year .. second; the last two are not shown

struct ThreadEntry {
    void *(*start)(void *);
    const char *create_failure; // the console names a thread by this message
};

// Creates the mode's threads in table order; at the first failure prints its
// message and creates nothing further. Returns false after a failure.
bool create_threads(const ThreadEntry *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        pthread_t tid;
        if (pthread_create(&tid, nullptr, table[i].start, nullptr) != 0) {
            puts(table[i].create_failure);
            return false;
        }
        pthread_detach(tid);
    }
    return true;
}

[[noreturn]] void thread_start_failed();

// Starts a mode's thread table, or ends the process when one cannot start.
template <size_t N> void start_threads(const ThreadEntry (&table)[N])
{
    if (!create_threads(table, N))
        thread_start_failed();
}

// How long the main thread of modes 3 and 100 may sleep: until the end of
// the LED step, the watchdog's deadline or the latest time of the next
// button sample, whichever comes first. Every pass samples the button and
// may feed the watchdog a little early, so most of their times fall on the
// LED's passes and on each other's; the link watch's own samples and the
// clock upkeep (once a minute) ride on these passes, which are never more
// than a sample period apart, so they cost no wake-ups of their own; a link
// change the kernel reports ends the sleep at once.
int housekeeping_due_ms(bool feed_watchdog)
{
    int due = nearest_wait_ms(reset_button_due_ms(), led_step_due_ms());
    if (feed_watchdog)
        due = nearest_wait_ms(due, watchdog_due_ms());
    return due;
}

// One housekeeping pass of the mode-3 and mode-100 main threads, then the
// sleep until the next one; returns the restart request so the caller runs
// its own kind of restart. A request or a link change ends the sleep early.
// The wait before the first pass is the kernel's: whatever it queued since
// the socket opened is read then.
bool LinkNotified = true;

bool housekeeping_pass(bool feed_watchdog)
{
    reset_button_poll();
    if (feed_watchdog)
        watchdog_feed();
    led_step();
    clock_upkeep();
    uint8_t restart, defaults;
    read_restart_defaults(&restart, &defaults);
    eth_link_poll(LinkNotified);
    if (defaults)
        remove_settings_files();
    if (restart)
        return true;
    LinkNotified = wait_for_request_or(eth_link_event_fd(), housekeeping_due_ms(feed_watchdog));
    return false;
}

// A launcher that could not start its service set ends the process with an
// error status, so the board's start-up scripts see the failure instead of a
// gateway that answers nothing.
[[noreturn]] void thread_start_failed()
{
    exit(1);
}

// --- SIGINT -----------------------------------------------------------------
// The handler only writes one byte to a pipe; a waiter thread runs the
// interrupt sequence, which takes locks and sleeps, in ordinary context.

int InterruptPipe[2] = {-1, -1};

extern "C" void on_sigint(int)
{
    int saved = errno;
    char b = 1;
    ssize_t r = write(InterruptPipe[1], &b, 1);
    (void)r;
    errno = saved;
}

// A handler rather than SIG_IGN: handlers fall back to the default at exec,
// so the board commands we start keep the usual broken-pipe behaviour while
// this process survives any peer that goes away.
extern "C" void on_sigpipe(int) {}

void interrupt_sequence()
{
    request_exit();
    printf("\n\nbye.\n\n");
    sleep(1);
    // The mutexes stay: a thread that has not yet seen the request may still
    // take one, and a destroyed mutex is no mutex at all. The process's end
    // releases them.
    exit(0);
}

void *interrupt_waiter(void *)
{
    pthread_setname_np(pthread_self(), "sigint");
    char b;
    for (;;) {
        ssize_t n = read(InterruptPipe[0], &b, 1);
        if (n == 1)
            interrupt_sequence();
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
    }
}

bool install_sigint()
{
    if (pipe(InterruptPipe) != 0)
        return false;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, interrupt_waiter, nullptr) != 0)
        return false;
    pthread_detach(tid);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0;
}

void install_sigpipe()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

// --- start-up steps -------------------------------------------------------------

void read_identity()
{
    pthread_mutex_lock(&mx_EEPROM);
    int fd = eeprom_open();
    if (fd >= 0) {
        a24cxx_eeprom_read(fd, EEPROM_MAC_WORD, DeviceSettings.mac, sizeof(DeviceSettings.mac));
        close(fd);
    }
    print_hex_bytes("MAC ", DeviceSettings.mac, sizeof(DeviceSettings.mac));
    set_hwaddr(DeviceSettings.mac);
    fd = eeprom_open();
    if (fd >= 0) {
        a24cxx_eeprom_read(fd, EEPROM_SERIAL_WORD, DeviceSettings.serial,
                           sizeof(DeviceSettings.serial));
        close(fd);
    }
    print_hex_bytes("SN ", DeviceSettings.serial, SERIAL_SHOWN_BYTES);
    pthread_mutex_unlock(&mx_EEPROM);
}

// Waits for the restart request of the modes whose main thread does nothing
// else; the reboot repeats about once a second until the system stops us.
[[noreturn]] void restart_loop()
{
    for (;;) {
        uint8_t restart, defaults;
        read_restart_defaults(&restart, &defaults);
        if (restart)
            restart_sequence();
        else
            wait_for_request(-1); // a restart request wakes the wait
    }
}

} // namespace

void print_version_block()
{
    char version[16];
    snprintf(version, sizeof(version), "v%d.%d.%d\n", FirmwareVersion[0], FirmwareVersion[1],
             FirmwareVersion[2]);
    char block[96];
    snprintf(block, sizeof(block), "%s[FW Version] %s\n[FW BuildDate] %s\n", version, version,
             FirmwareBuildDate);
    puts(block);
}

int read_work_mode()
{
    if (access(WORK_MODE_FILE, F_OK) != 0) {
        print_red("Unknow Work Mode!!!\n");
        exit(255);
    }
    shell_run("cat " WORK_MODE_FILE, "");
    return read_work_mode_value();
}

void launch_mode_at()
{
    static const ThreadEntry threads[] = {
        {at_command_thread, "create at_command_thread err"},
        {my_telnet_thread, "create my_telnet_thread err"},
        {my_misc_thread, "create my_misc_thread err"},
        {my_tcp_thread, "create my_tcp_thread err"},
        {my_ftp_thread, "create my_ftp_thread err"},
    };
    start_threads(threads);
    restart_loop();
}

void launch_mode_vcom()
{
    static const ThreadEntry threads[] = {
        {my_vcom_thread, "create my_vcom_thread err"},
    };
    start_threads(threads);
    puts("TMR Virtaul COM Port Start .......");
    vcom_send_announcement();
    restart_loop();
}

void launch_mode_modbus()
{
    static const ThreadEntry threads[] = {
        {modbus_thread, "create modbus_thread err"},
        {my_misc_thread, "create my_misc_thread err"},
    };
    start_threads(threads);
    while (!housekeeping_pass(false)) {
        // each pass sleeps until it has work
    }
    restart_sequence();
}

void launch_mode_cloud()
{
    puts("create main");
    pthread_mutex_lock(&mx_DeviceTable);
    device_queue_init(&DeviceTable);
    pthread_mutex_unlock(&mx_DeviceTable);
    // The empty device table comes first, then the tasks in this order.
    static const ThreadEntry threads[] = {
        {my_dns_task, "create my_dns_task err"},
        {my_halcort_connect_cloud_task, "create my_halcort_connect_cloud_task err"},
        {my_halcort_modbus_rtu_polling_task, "create my_halcort_modbus_rtu_polling_task err"},
        {my_halcort_upload_task, "create my_halcort_upload_task err"},
        {my_halcort_upload_file_task, "create my_halcort_upload_file_task err"},
        {my_misc_thread, "create my_misc_thread err"},
    };
    start_threads(threads);
    led_set_flags(LED_FLAG_CLOUD_MODE);
    while (!housekeeping_pass(true)) {
        // each pass sleeps until it has work
    }
    restart_sequence();
    for (;;)
        pause(); // the board is going down; nothing is left to do
}

void print_usage()
{
    fputs("gateway: the resident application of the serial-to-Ethernet gateway board.\n"
          "It belongs on the board, started once by the board's start-up scripts; it\n"
          "sets addresses on eth0, runs DHCP, routes, the clock and reboots the board,\n"
          "so it must not run on a development machine (use the simulated board).\n"
          "\n"
          "Usage: gateway [option]\n"
          "  (none)      normal start: the work mode of /tmr-work-mode.ini\n"
          "  -v          print the firmware version and build date, then exit\n"
          "  -setrtc     set the system clock and the RTC from the network, then exit\n"
          "  -h, --help  print this text and exit\n"
          "Any other first argument starts the gateway as with none.\n",
          stdout);
}

int gateway_main(int argc, char **argv)
{
    // Before anything else: asking for help touches nothing.
    std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "-h" || first == "--help") {
        print_usage();
        return 0;
    }

    // The console is a serial line that others read live: nothing may wait in
    // a buffer, and lines of different threads must not mix.
    setvbuf(stdout, nullptr, _IONBF, 0);
    console_capture_start(); // and every line into the event log

    mutex_init_all();
    shell_use_parsers(GatewayParsers);
    if (!install_sigint())
        puts("can't catch signal");
    install_sigpipe();

    std::string_view arg = argc > 1 ? argv[1] : "";
    if (arg == "-v") {
        print_version_block();
        return 0;
    }
    if (arg == "-setrtc") {
        rtc_setrtc_run();
        return 0;
    }

    restart_reason_load();
    print_yellow("[TALMERION] System up...\n");
    fw_remove_leftovers();
    msgq_create_and_drain();
    read_identity();
    rtc_boot_sync();
    led_pattern_clear();
    load_eeprom();
    apply_static_network();

    switch (read_work_mode()) {
    case WORK_MODE_AT:
        launch_mode_at();
        break;
    case WORK_MODE_VCOM:
        launch_mode_vcom();
        break;
    case WORK_MODE_MODBUS:
        launch_mode_modbus();
        break;
    case WORK_MODE_CLOUD:
        launch_mode_cloud();
        break;
    default:
        break;
    }
    print_red("Unkown Work Mode!!!\n");
    return 0;
}

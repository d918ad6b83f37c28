// Counters of the running services and the one exporter that turns them
// into text. Each counter is written by the code that counts it with a
// relaxed atomic add (no lock, no wake-up) and read by the exporter on the
// misc thread; a reader may see one figure a step ahead of another, never a
// torn value. Everything is zero at start and counts from the process start.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef std::atomic<uint64_t> StatCount;
inline void stat_add(StatCount &c, uint64_t n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t stat_get(const StatCount &c)
{
    return c.load(std::memory_order_relaxed);
}

// The three serial lines, in the order /dev/ttyS5, /dev/ttyS6, /dev/ttyS10.
constexpr int STATS_LINE_COUNT = 3;
struct LineStats {
    StatCount rx_bytes; // bytes read from the line
    StatCount tx_bytes; // bytes written to the line
    StatCount frames;   // whole frames taken (Modbus replies, polling replies)
    StatCount crc_errors;
    StatCount timeouts;      // requests on the line that got no reply in time
    std::atomic<int> fd{-1}; // the open line, for the kernel's error counts; -1 none
};
extern LineStats SerialStats[STATS_LINE_COUNT];
extern const char *const SerialStatsPath[STATS_LINE_COUNT];
// Index of a line's device path, -1 for another path.
int stats_line_of_path(const char *path);

// One open peer of a TCP service. in_use is claimed by the accepting thread
// and given back when the connection closes.
struct PeerStats {
    std::atomic<uint32_t> in_use;
    std::atomic<uint32_t> addr;     // network order
    std::atomic<uint32_t> port;     // host order
    std::atomic<uint64_t> since_ms; // get_time_ms() of the accept
    StatCount rx_bytes;             // from the peer
    StatCount tx_bytes;             // to the peer
};
constexpr int STATS_PEER_MAX = 10;
struct ServiceStats {
    StatCount accepted;
    StatCount refused; // connections closed at once for want of a slot
    std::atomic<int32_t> open;
    PeerStats peer[STATS_PEER_MAX];
};
enum StatsService {
    SVC_WEB,
    SVC_MODBUS,
    SVC_VCOM1,
    SVC_VCOM2,
    SVC_VCOM3,
    SVC_TTYS6,
    SVC_AT_SERVER,
    SVC_COUNT
};
extern ServiceStats TcpStats[SVC_COUNT];
// Name and port of a service as the exporter shows it.
extern const char *const TcpStatsName[SVC_COUNT];
extern const uint16_t TcpStatsPort[SVC_COUNT];

// An accepted peer: counts it and claims a peer slot (-1 when all are taken:
// the peer is counted but not listed).
int stats_peer_open(StatsService svc, const sockaddr_in *peer, uint64_t now_ms);
// The peer of `slot` (from stats_peer_open, -1 allowed) has gone.
void stats_peer_close(StatsService svc, int slot);
inline void stats_peer_rx(StatsService svc, int slot, uint64_t n)
{
    if (slot >= 0)
        stat_add(TcpStats[svc].peer[slot].rx_bytes, n);
}
inline void stats_peer_tx(StatsService svc, int slot, uint64_t n)
{
    if (slot >= 0)
        stat_add(TcpStats[svc].peer[slot].tx_bytes, n);
}
inline void stats_refused(StatsService svc)
{
    stat_add(TcpStats[svc].refused);
}

// The Modbus gateway, per unit identifier.
struct UnitStats {
    StatCount requests;   // frames written to the line
    StatCount replies;    // whole replies with a good CRC (exceptions included)
    StatCount exceptions; // replies with the exception bit
    StatCount timeouts;
    StatCount crc_errors;
    std::atomic<uint32_t> last_rtt_us; // request written to reply whole
};
extern UnitStats ModbusUnitStats[256];

// Work mode 100: the cloud fetches, the readings and the offline queue.
struct CloudStats {
    std::atomic<int64_t> config_time; // board time (s since 1970, local) of the last fetch, 0 none
    std::atomic<int32_t> config_result; // 0 good, else the fetch's error
    std::atomic<int64_t> table_time;
    std::atomic<int32_t> table_result;
    StatCount readings; // replies decoded into a reading
    StatCount uploaded; // readings the server took (live or from the queue)
    StatCount stored;   // readings saved to the offline queue
    StatCount refused;  // meter replies that were no good reply
};
extern CloudStats CloudCounters;

// Discovery and TFTP.
struct MaintStats {
    StatCount discovery_requests;
    StatCount discovery_refused; // datagrams that were no request for this board
    StatCount tftp_requests;
    StatCount tftp_refused;
    // The last image a transfer brought: its header's version, its size, the
    // install result (0 installed, else the check's error) and board time.
    std::atomic<uint64_t> image_version; // up to 8 characters, zero-padded
    std::atomic<uint32_t> image_size;
    std::atomic<int32_t> image_result;
    std::atomic<int64_t> image_time;
};
extern MaintStats MaintCounters;
// Records the image just checked (version text as the header has it).
void stats_image(const char *version, uint32_t size, int result);

// Kernel error counts of a serial line (TIOCGICOUNT); false where the line
// does not report them.
struct LineErrors {
    uint32_t frame, overrun, parity, brk, buf_overrun;
};
bool stats_line_errors(int fd, LineErrors *out);

// Where the exporter looks for what the firmware install left behind and
// for the offline queue; tests point them elsewhere.
extern const char *StatsLogDir;
// The record of the last installed image: "version size time", kept across
// the reboot the install ends in.
#define STATS_INSTALLED_FILE "/tmr-fw-installed"
extern const char *StatsInstalledPath;

// The documents: the status as JSON (for /status.json) and the same figures
// in the Prometheus text exposition format 0.0.4 (for /metrics). The text
// goes to a new heap block (*out, caller frees); its length.
size_t stats_write_json(char **out);
size_t stats_write_metrics(char **out);
// The event log's lines after seq `after` as JSON: {"lines":[{"seq","time","text"}]}.
size_t stats_write_events(char **out, uint32_t after);

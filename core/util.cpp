#include "core/util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/console.h"

uint64_t get_time_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before the multiplication, so a 32-bit time_t cannot overflow.
    // Nanoseconds are cut, not rounded: 2 s and 345678901 ns give 2345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void *my_malloc(size_t size, const char *label)
{
    // Ask for at least one byte: malloc(0) may return null, which the check below takes for
    // exhausted memory.
    void *p = malloc(size);
    if (p == nullptr) {
        print_red("-- malloc failure allocating %s\n", label);
        exit(1);
    }
    return p;
}

const char *ip_to_str(uint32_t addr_net)
{
    static thread_local char text[16];
    // Network order puts the first part at the lowest address, so reading bytes in memory order
    // works on either endianness.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr_net);
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace
{

// A non-hex character counts as 0, as the AT commands have always taken it.
int hex_digit_or_zero(char c)
{
    int d = hex_digit(c);
    return d < 0 ? 0 : d;
}

} // namespace

int hex_to_bytes(const char *text, uint8_t *out, int length)
{
    int pairs = length / 2;
    for (int i = 0; i < pairs; i++)
        out[i] = static_cast<uint8_t>(hex_digit_or_zero(text[2 * i]) << 4 |
                                      hex_digit_or_zero(text[2 * i + 1]));
    return pairs > 0 ? pairs : 0;
}

int form_unescape(const char *in, size_t len, char *out, size_t out_size)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int c = static_cast<unsigned char>(in[i]);
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            int hi = i + 2 < len ? hex_digit(in[i + 1]) : -1;
            int lo = hi >= 0 ? hex_digit(in[i + 2]) : -1;
            if (lo < 0)
                return -1;
            c = hi * 16 + lo;
            i += 2;
        }
        if (n + 1 >= out_size)
            return -1;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int bytes_to_hex(const uint8_t *bytes, char *out, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return count > 0 ? 2 * count : 0;
}

void to_upper_copy(const char *in, char *out, int count)
{
    // Exactly `count` bytes are copied: a zero byte does not stop the loop and no terminator is
    // added.
    for (int i = 0; i < count; i++) {
        char c = in[i];
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
}

void format_mac(const uint8_t *b, char *out)
{
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

long long file_size(const char *path)
{
    struct stat st;
    // Any stat failure gives -1, such as a directory that may not be searched, not just a missing
    // file.
    if (stat(path, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

namespace
{

// The directory entry of the rename must reach the disk too, or a power cut
// can bring back the old file, or none.
int fsync_parent_dir(const char *path)
{
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    // "name" gives ".", "/name" gives "/", and "/log/a" gives "/log".
    if (slash == nullptr)
        snprintf(dir, sizeof(dir), ".");
    else if (slash == path)
        snprintf(dir, sizeof(dir), "/");
    else
        snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - path), path);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

} // namespace

bool write_full(int fd, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        // A signal that arrives before any byte is written is no error; the same range is tried
        // again. A partial write moves on by `n` instead.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t read_full(int fd, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes read before the error are not reported, so the caller must treat the buffer as
        // incomplete.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int replace_file(const char *path, const void *data, size_t len, unsigned mode)
{
    char tmp[PATH_MAX];
    int n = snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    // A cut name could belong to another file, so it is refused before anything is unlinked or
    // created.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp))
        return -1;
    // A leftover of an interrupted replace may carry another mode; the new
    // file is created here, owner-only until its mode is set on the
    // descriptor, so that no other mode is ever visible under either name.
    unlink(tmp);
    // The temporary's name is fixed, so callers replacing the same path must take turns.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // fchmod sets the exact mode, which the umask would trim if it were passed to open. The fsync
    // must come before the rename, or a power cut could leave the new name on missing data.
    bool ok =
        write_full(fd, data, len) && fchmod(fd, static_cast<mode_t>(mode)) == 0 && fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed; swapped, the && would
    // skip it and leak the descriptor.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return fsync_parent_dir(path);
}

namespace
{

// CRC-16/MODBUS of each byte value, indexed by (crc_low ^ byte): one lookup
// per byte.
struct CrcTable256 {
    uint16_t crc[256];
};

// Each entry is the result of eight shift steps on its index, for example 0xC0C1 for index 1.
constexpr CrcTable256 make_crc_table()
{
    CrcTable256 t{};
    for (int i = 0; i < 256; i++) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        t.crc[i] = crc;
    }
    return t;
}

constexpr CrcTable256 CrcTable = make_crc_table();

} // namespace

uint16_t crc16_modbus_update(uint16_t crc, uint8_t byte)
{
    // From 0xFFFF, byte 0x01 selects entry 0xFE, which is 0x8081; 0xFF ^ 0x8081 gives 0x807E.
    return static_cast<uint16_t>((crc >> 8) ^ CrcTable.crc[(crc ^ byte) & 0xFF]);
}

void crc16_modbus(const uint8_t *bytes, size_t count, uint8_t *high, uint8_t *low)
{
    uint16_t crc = CRC16_MODBUS_INIT;
    for (size_t i = 0; i < count; i++)
        crc = crc16_modbus_update(crc, bytes[i]);
    *high = static_cast<uint8_t>(crc >> 8);
    *low = static_cast<uint8_t>(crc & 0xFF);
}

// The position is the code, so the order must stay: 9600 is 2 and 115200 is 6.
const int BaudRateTable[BAUD_CODE_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

int baud_to_index(int baud)
{
    for (int i = 0; i < BAUD_CODE_COUNT; i++)
        if (BaudRateTable[i] == baud)
            return i;
    print_red("UnKnow BaudRate '%d' \n", baud);
    return -1;
}

namespace
{

// 86400 seconds need 17 bits. The 15 bits left hold 32768 day numbers, enough for 88 full years of
// 372 days, 0 to 87.
constexpr uint32_t DT_DAY_SHIFT = 17;
constexpr uint32_t DT_SOD_MASK = (1u << DT_DAY_SHIFT) - 1;
constexpr uint32_t DT_DAYS_PER_YEAR = 372;
constexpr uint32_t DT_DAYS_PER_MONTH = 31;

uint32_t dt_day_number(PackedDateTime v)
{
    return v >> DT_DAY_SHIFT;
}
uint32_t dt_second_of_day(PackedDateTime v)
{
    return v & DT_SOD_MASK;
}

} // namespace

PackedDateTime dt_pack(int year, int month, int day, int hour, int minute, int second)
{
    // `year` counts from 2000, while month and day start at 1. 24/03/15 gives 24 * 372 + 2 * 31 +
    // 14 = 9004.
    uint32_t days = static_cast<uint32_t>(year) * DT_DAYS_PER_YEAR +
                    static_cast<uint32_t>(month - 1) * DT_DAYS_PER_MONTH +
                    static_cast<uint32_t>(day - 1);
    // Unsigned arithmetic: a field far out of range (a garbled clock reading)
    // gives a wrong stamp, never an overflow.
    uint32_t sod = (static_cast<uint32_t>(hour) * 3600u + static_cast<uint32_t>(minute) * 60u +
                    static_cast<uint32_t>(second)) &
                   DT_SOD_MASK;
    return days << DT_DAY_SHIFT | sod;
}

int dt_year(PackedDateTime v)
{
    // Dividing by a whole year of stamps drops month, day and time in one step: day number 9004
    // gives year 24.
    return static_cast<int>(v / (DT_DAYS_PER_YEAR << DT_DAY_SHIFT));
}
int dt_month(PackedDateTime v)
{
    // 9004 % 372 leaves 76, and 76 / 31 + 1 is month 3; dt_day takes 76 % 31 + 1 = 15.
    return static_cast<int>(dt_day_number(v) % DT_DAYS_PER_YEAR / DT_DAYS_PER_MONTH + 1);
}
int dt_day(PackedDateTime v)
{
    return static_cast<int>(dt_day_number(v) % DT_DAYS_PER_YEAR % DT_DAYS_PER_MONTH + 1);
}
int dt_hour(PackedDateTime v)
{
    return static_cast<int>(dt_second_of_day(v) / 3600);
}
int dt_minute(PackedDateTime v)
{
    return static_cast<int>(dt_second_of_day(v) / 60 % 60);
}
int dt_second(PackedDateTime v)
{
    return static_cast<int>(dt_second_of_day(v) % 60);
}

PackedDateTime dt_add_seconds(PackedDateTime v, int64_t seconds)
{
    uint64_t d = dt_day_number(v);
    uint64_t s = dt_second_of_day(v);
    if (seconds >= 0) {
        uint64_t add = static_cast<uint64_t>(seconds);
        d += add / DT_SECONDS_PER_DAY;
        s += add % DT_SECONDS_PER_DAY;
        // 23:59:59 plus 2 seconds makes 86401, which becomes second 1 of the next day number.
        // After day 30 of a 30-day month that is day 31, not the next month.
        if (s > DT_SECONDS_PER_DAY - 1) {
            d += s / DT_SECONDS_PER_DAY;
            s %= DT_SECONDS_PER_DAY;
        }
    } else {
        // Going back uses one signed total, so borrowing a day needs no special case: day 1 at
        // 00:00:10 less 20 seconds is 86390, or day 0 at 23:59:50.
        int64_t t = static_cast<int64_t>(d * DT_SECONDS_PER_DAY + s) + seconds;
        // Before the start of 2000 there is no valid stamp; stay at its origin
        // rather than wrapping to a date decades ahead.
        if (t < 0)
            t = 0;
        d = static_cast<uint64_t>(t) / DT_SECONDS_PER_DAY;
        s = static_cast<uint64_t>(t) % DT_SECONDS_PER_DAY;
    }
    return static_cast<PackedDateTime>(d << DT_DAY_SHIFT | s);
}

void dt_print(PackedDateTime v)
{
    // The year appears as its offset from 2000, so 2024 prints as 24.
    printf("%02d/%02d/%02d %02d:%02d:%02d\r\n", dt_year(v), dt_month(v), dt_day(v), dt_hour(v),
           dt_minute(v), dt_second(v));
}

int nearest_wait_ms(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

void copy_cut(char *dst, size_t dst_size, const char *src, size_t len)
{
    if (len > dst_size - 1)
        len = dst_size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

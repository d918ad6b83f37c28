#include "core/hw.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/devlink.h"
#include "core/util.h"

const char *GpioSysfsDir = "/sys/class/gpio";
const char *I2cBusPath = "/dev/i2c-0";

namespace
{

// "<dir>/gpio<n>/<leaf>" with room for any directory a caller sets.
constexpr size_t GPIO_PATH_MAX = 256;

void gpio_path(char *out, int gpio, const char *leaf)
{
    snprintf(out, GPIO_PATH_MAX, "%s/gpio%d/%s", GpioSysfsDir, gpio, leaf);
}

// The open file, or nullptr after the red message naming `caller` and `path`.
FILE *gpio_fopen(const char *path, const char *mode, const char *caller)
{
    FILE *fp = fopen(path, mode);
    if (fp == nullptr)
        print_red("%s fopen %s fp null\n", caller, path);
    return fp;
}

// A line's value file, kept open for the life of the process: sysfs
// answers each read from offset 0 with the line's level as it is now and
// takes each write as a new level, so one descriptor serves every access,
// where opening the file anew each time would be most of what a button
// sample or an LED step costs the board.
struct GpioValueFile {
    int gpio;                 // -1: slot unused
    char path[GPIO_PATH_MAX]; // the file the descriptors are of
    int read_fd, write_fd;    // -1 until first needed
    bool write_is_stream;     // no offsets (a FIFO): plain writes
};
// The board drives two lines; a few more slots cost nothing.
constexpr int GPIO_VALUE_FILES = 4;
GpioValueFile GpioValueFiles[GPIO_VALUE_FILES] = {{-1, "", -1, -1, false},
                                                  {-1, "", -1, -1, false},
                                                  {-1, "", -1, -1, false},
                                                  {-1, "", -1, -1, false}};
// The LED line is written from the launcher loop and from any thread that
// changes the LED flags.
pthread_mutex_t GpioLock = PTHREAD_MUTEX_INITIALIZER;

void gpio_value_close(GpioValueFile *f)
{
    if (f->read_fd >= 0)
        close(f->read_fd);
    if (f->write_fd >= 0)
        close(f->write_fd);
    f->read_fd = -1;
    f->write_fd = -1;
    f->write_is_stream = false;
}

// The slot of `gpio`, its descriptors dropped when they are of another
// file (the GPIO directory moved). Under GpioLock.
GpioValueFile *gpio_value_file(int gpio, const char *path)
{
    GpioValueFile *f = nullptr;
    for (GpioValueFile &s : GpioValueFiles)
        if (s.gpio == gpio || (f == nullptr && s.gpio < 0))
            f = &s;
    if (f == nullptr)
        f = &GpioValueFiles[static_cast<unsigned>(gpio) % GPIO_VALUE_FILES];
    if (f->gpio != gpio || strcmp(f->path, path) != 0) {
        gpio_value_close(f);
        f->gpio = gpio;
        snprintf(f->path, sizeof(f->path), "%s", path);
    }
    return f;
}

// The first character of the value file, 0 for an empty one; -1 when the
// file cannot be opened, -2 when a held descriptor fails (open it anew).
int gpio_read_once(GpioValueFile *f)
{
    bool fresh = f->read_fd < 0;
    if (fresh)
        f->read_fd = open(f->path, O_RDONLY | O_CLOEXEC);
    if (f->read_fd < 0)
        return -1;
    unsigned char c = 0;
    ssize_t n = pread(f->read_fd, &c, 1, 0);
    if (n < 0 && !fresh)
        return -2;
    return n == 1 ? c : 0; // a fresh file that yields nothing reads as released
}

// Writes `c` as the level: 0, -1 when the file cannot be opened, -2 when a
// held descriptor fails (open it anew).
int gpio_write_once(GpioValueFile *f, char c)
{
    bool fresh = f->write_fd < 0;
    if (fresh)
        f->write_fd = devlink_open(f->path, O_WRONLY | O_CREAT, 0666);
    if (f->write_fd < 0)
        return -1;
    ssize_t n = -1;
    if (!f->write_is_stream) {
        n = pwrite(f->write_fd, &c, 1, 0);
        f->write_is_stream = n < 0 && errno == ESPIPE;
    }
    if (f->write_is_stream)
        n = write(f->write_fd, &c, 1);
    if (n == 1 || fresh)
        return 0; // a fresh file that refuses the level: as a stdio write, ignored
    return -2;
}

// termios speed of each baud code.
const speed_t BaudSpeeds[BAUD_CODE_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                             B38400, B57600, B115200, B230400};

} // namespace

int my_gpio_mode_set(int gpio, int input)
{
    // An export makes the line's value file anew: what was held open before
    // may be of a file that is gone.
    pthread_mutex_lock(&GpioLock);
    for (GpioValueFile &f : GpioValueFiles)
        if (f.gpio == gpio)
            gpio_value_close(&f);
    pthread_mutex_unlock(&GpioLock);
    char path[GPIO_PATH_MAX];
    snprintf(path, sizeof(path), "%s/export", GpioSysfsDir);
    FILE *fp = gpio_fopen(path, "w", "my_gpio_mode_set");
    if (fp == nullptr)
        return -1;
    // An exported line refuses a second export; its direction is still set.
    fprintf(fp, "%d", gpio);
    fclose(fp);

    gpio_path(path, gpio, "direction");
    fp = gpio_fopen(path, "w", "my_gpio_mode_set");
    if (fp == nullptr)
        return -1;
    fputs(input ? "in" : "out", fp);
    fclose(fp);
    return 0;
}

int my_gpio_set_level(int gpio, int level)
{
    char path[GPIO_PATH_MAX];
    gpio_path(path, gpio, "value");
    const char c = level ? '1' : '0';
    pthread_mutex_lock(&GpioLock);
    GpioValueFile *f = gpio_value_file(gpio, path);
    int rc = gpio_write_once(f, c);
    if (rc == -2) {
        // A value file that went away (the line unexported and exported
        // again) is opened anew once.
        gpio_value_close(f);
        rc = gpio_write_once(f, c);
    }
    pthread_mutex_unlock(&GpioLock);
    if (rc < 0) {
        print_red("%s fopen %s fp null\n", "my_gpio_set_level", path);
        return -1;
    }
    return 0;
}

int my_gpio_get_level(int gpio)
{
    char path[GPIO_PATH_MAX];
    gpio_path(path, gpio, "value");
    pthread_mutex_lock(&GpioLock);
    GpioValueFile *f = gpio_value_file(gpio, path);
    int c = gpio_read_once(f);
    if (c == -2) {
        gpio_value_close(f);
        c = gpio_read_once(f);
    }
    pthread_mutex_unlock(&GpioLock);
    if (c == -1) {
        print_red("%s fopen %s fp null\n", "my_gpio_get_level", path);
        return -1;
    }
    return c == '0' ? 0 : 1;
}

int i2c_bus_open(uint8_t addr)
{
    int fd = devlink_open(I2cBusPath, O_RDWR);
    if (fd < 0) {
        print_red("Open i2c-0 Failed!\n");
        return -1;
    }
    if (devlink_ioctl(fd, I2C_SLAVE, addr) < 0) {
        printf("Changed SLAVE ADDR Failed!\n");
        devlink_close(fd);
        return -1;
    }
    if (devlink_ioctl(fd, I2C_TENBIT, 0) < 0) {
        printf("set tenbit Failed!\n");
        devlink_close(fd);
        return -1;
    }
    return fd;
}

int eeprom_open()
{
    return i2c_bus_open(EEPROM_I2C_ADDR);
}

void a24cxx_eeprom_read(int fd, uint8_t word_addr, uint8_t *buf, int len)
{
    if (fd < 0)
        return;
    if (devlink_write(fd, &word_addr, 1) != 1) {
        print_red("%s failed(1)\n", "a24cxx_eeprom_read");
        exit(255);
    }
    if (len < 0 || devlink_read(fd, buf, static_cast<size_t>(len)) != len) {
        print_red("%s failed(2)\n", "a24cxx_eeprom_read");
        exit(255);
    }
}

int uart_termios(int baud_code, int data_len_code, int parity_code, struct termios *tio)
{
    if (baud_code < 0 || baud_code >= BAUD_CODE_COUNT)
        return -1;
    *tio = termios{};
    tio->c_cflag = CREAD | CLOCAL | (data_len_code == 0 ? CS7 : CS8);
    if (parity_code == 1)
        tio->c_cflag |= PARENB | PARODD;
    else if (parity_code != 0)
        tio->c_cflag |= PARENB;
    cfsetispeed(tio, BaudSpeeds[baud_code]);
    cfsetospeed(tio, BaudSpeeds[baud_code]);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    return 0;
}

namespace
{

// Opens the line and sets it to `tio`; a line that refuses its settings
// would talk at the wrong speed: a failure.
int open_with(const char *path, const struct termios *tio)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios current;
    tcgetattr(fd, &current); // read first but never restored: our settings stay after close
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, tio) != 0) {
        print_red("%s tcsetattr %s failed\n", "uart_open", path);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int uart_open(const char *path, int baud_code, int data_len_code, int parity_code)
{
    struct termios tio;
    // Outside the table there is no speed to set; refuse before touching the line.
    if (uart_termios(baud_code, data_len_code, parity_code, &tio) != 0) {
        print_red("%s baud code %d out of range\n", "uart_open", baud_code);
        return -1;
    }
    return open_with(path, &tio);
}

namespace
{

struct LineSpeed {
    uint32_t baud;
    speed_t speed;
};

// Every rate the board's termios can name; an RFC 2217 client may ask for
// any of them, the file settings only for the eight codes.
const LineSpeed LineSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
};

const LineSpeed *find_speed(uint32_t baud)
{
    for (const LineSpeed &s : LineSpeeds) {
        if (s.baud == baud)
            return &s;
    }
    return nullptr;
}

const char ParityLetters[] = "NOEMS"; // in UartParity order
const char FlowLetters[] = "NXH";     // in UartFlow order

// Index of the letter c in letters (upper or lower case), or -1.
int letter_index(const char *letters, char c)
{
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const char *p = upper != '\0' ? strchr(letters, upper) : nullptr;
    return p != nullptr ? static_cast<int>(p - letters) : -1;
}

// Decimal digits up to the next comma or the end; -1 when none or too long.
long read_field_number(const char **p)
{
    long value = 0;
    int digits = 0;
    while (**p >= '0' && **p <= '9') {
        if (++digits > 8)
            return -1;
        value = value * 10 + (**p - '0');
        (*p)++;
    }
    return digits == 0 ? -1 : value;
}

bool read_comma(const char **p)
{
    if (**p != ',')
        return false;
    (*p)++;
    return true;
}

} // namespace

bool uart_baud_supported(uint32_t baud)
{
    return find_speed(baud) != nullptr;
}

int uart_line_parse(const char *text, UartLine *out)
{
    if (text[0] == '\0') {
        *out = UART_LINE_DEFAULT;
        return 0;
    }
    const char *p = text;
    UartLine line = UART_LINE_DEFAULT;
    long baud = read_field_number(&p);
    if (baud < 0 || !uart_baud_supported(static_cast<uint32_t>(baud)) || !read_comma(&p))
        return -1;
    line.baud = static_cast<uint32_t>(baud);
    long bits = read_field_number(&p);
    if (bits < 5 || bits > 8 || !read_comma(&p))
        return -1;
    line.data_bits = static_cast<uint8_t>(bits);
    int parity = letter_index(ParityLetters, *p);
    if (parity < 0)
        return -1;
    p++;
    line.parity = static_cast<uint8_t>(parity);
    if (!read_comma(&p))
        return -1;
    long stop = read_field_number(&p);
    if (stop != 1 && stop != 2)
        return -1;
    line.stop_bits = static_cast<uint8_t>(stop);
    if (read_comma(&p)) {
        int flow = letter_index(FlowLetters, *p);
        if (flow < 0)
            return -1;
        p++;
        line.flow = static_cast<uint8_t>(flow);
    }
    if (*p != '\0')
        return -1;
    *out = line;
    return 0;
}

void uart_line_format(const UartLine *line, char out[UART_LINE_TEXT_SIZE])
{
    char parity = line->parity < sizeof(ParityLetters) - 1 ? ParityLetters[line->parity] : '?';
    int n = snprintf(out, UART_LINE_TEXT_SIZE, "%u,%u,%c,%u", static_cast<unsigned>(line->baud),
                     static_cast<unsigned>(line->data_bits), parity,
                     static_cast<unsigned>(line->stop_bits));
    if (line->flow != UART_FLOW_NONE && line->flow < sizeof(FlowLetters) - 1 && n > 0)
        snprintf(out + n, UART_LINE_TEXT_SIZE - static_cast<size_t>(n), ",%c",
                 FlowLetters[line->flow]);
}

int uart_line_termios(const UartLine *line, struct termios *tio)
{
    static const tcflag_t Sizes[] = {CS5, CS6, CS7, CS8};
    const LineSpeed *speed = find_speed(line->baud);
    if (speed == nullptr || line->data_bits < 5 || line->data_bits > 8 ||
        line->parity > UART_PARITY_SPACE || (line->stop_bits != 1 && line->stop_bits != 2) ||
        line->flow > UART_FLOW_RTSCTS)
        return -1;
    *tio = termios{};
    tio->c_cflag = CREAD | CLOCAL | Sizes[line->data_bits - 5];
    if (line->parity != UART_PARITY_NONE)
        tio->c_cflag |= PARENB;
    if (line->parity == UART_PARITY_ODD || line->parity == UART_PARITY_MARK)
        tio->c_cflag |= PARODD;
    if (line->parity == UART_PARITY_MARK || line->parity == UART_PARITY_SPACE)
        tio->c_cflag |= CMSPAR;
    if (line->stop_bits == 2)
        tio->c_cflag |= CSTOPB;
    if (line->flow == UART_FLOW_RTSCTS)
        tio->c_cflag |= CRTSCTS;
    if (line->flow == UART_FLOW_XONXOFF)
        tio->c_iflag |= IXON | IXOFF;
    cfsetispeed(tio, speed->speed);
    cfsetospeed(tio, speed->speed);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    tio->c_cc[VSTART] = 0x11;
    tio->c_cc[VSTOP] = 0x13;
    return 0;
}

int uart_line_apply(int fd, const UartLine *line)
{
    struct termios tio;
    if (uart_line_termios(line, &tio) != 0)
        return -1;
    return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : -1;
}

int uart_line_read(int fd, UartLine *out)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    speed_t speed = cfgetospeed(&tio);
    const LineSpeed *found = nullptr;
    for (const LineSpeed &s : LineSpeeds) {
        if (s.speed == speed)
            found = &s;
    }
    if (found == nullptr)
        return -1;
    UartLine l;
    l.baud = found->baud;
    tcflag_t size = tio.c_cflag & CSIZE;
    l.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    bool odd = (tio.c_cflag & PARODD) != 0;
    if ((tio.c_cflag & PARENB) == 0)
        l.parity = UART_PARITY_NONE;
    else if (tio.c_cflag & CMSPAR)
        l.parity = odd ? UART_PARITY_MARK : UART_PARITY_SPACE;
    else
        l.parity = odd ? UART_PARITY_ODD : UART_PARITY_EVEN;
    l.stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    if (tio.c_cflag & CRTSCTS)
        l.flow = UART_FLOW_RTSCTS;
    else if (tio.c_iflag & IXON)
        l.flow = UART_FLOW_XONXOFF;
    else
        l.flow = UART_FLOW_NONE;
    *out = l;
    return 0;
}

int uart_open_line(const char *path, const UartLine *line)
{
    struct termios tio;
    if (uart_line_termios(line, &tio) != 0)
        return -1;
    return open_with(path, &tio);
}

int uart_modem_out(int fd, int bit, bool on)
{
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : -1;
}

int uart_break(int fd, bool on)
{
    return ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : -1;
}

int uart_modem_in(int fd)
{
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0)
        return -1;
    return bits;
}

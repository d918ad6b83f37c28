#include "core/hw.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <pthread.h>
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
        f->write_fd = open(f->path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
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

int uart_open(const char *path, int baud_code, int data_len_code, int parity_code)
{
    struct termios tio;
    // Outside the table there is no speed to set; refuse before touching the line.
    if (uart_termios(baud_code, data_len_code, parity_code, &tio) != 0) {
        print_red("%s baud code %d out of range\n", "uart_open", baud_code);
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios current;
    tcgetattr(fd, &current); // read first but never restored: our settings stay after close
    tcflush(fd, TCIFLUSH);
    // A line that refuses its settings would talk at the wrong speed: a failure.
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        print_red("%s tcsetattr %s failed\n", "uart_open", path);
        close(fd);
        return -1;
    }
    return fd;
}

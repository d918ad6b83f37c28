#include "core/hw.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

// termios speed of each baud code.
const speed_t BaudSpeeds[BAUD_CODE_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                             B38400, B57600, B115200, B230400};

} // namespace

int my_gpio_mode_set(int gpio, int input)
{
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
    FILE *fp = gpio_fopen(path, "w", "my_gpio_set_level");
    if (fp == nullptr)
        return -1;
    fputc(level ? '1' : '0', fp);
    fclose(fp);
    return 0;
}

int my_gpio_get_level(int gpio)
{
    char path[GPIO_PATH_MAX];
    gpio_path(path, gpio, "value");
    FILE *fp = gpio_fopen(path, "r", "my_gpio_get_level");
    if (fp == nullptr)
        return -1;
    int c = fgetc(fp);
    fclose(fp);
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

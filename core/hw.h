// Hardware access of the board: sysfs GPIO lines, the identity EEPROM on the
// I2C bus, and the serial lines.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

// GPIO lines in use.
constexpr int GPIO_LED = 10;     // status LED, output
constexpr int GPIO_BUTTON = 202; // reset button, input, reads 0 while pressed

// The sysfs GPIO directory ("/sys/class/gpio"); a variable so that tests can
// point it at a directory of their own.
extern const char *GpioSysfsDir;
// The I2C bus device ("/dev/i2c-0") shared by the EEPROM and the RTC.
extern const char *I2cBusPath;

// Exports `gpio` (an already exported line is accepted) and sets its direction
// to "in" (input non-zero) or "out". Returns 0 or -1 after a red message.
int my_gpio_mode_set(int gpio, int input);
// The value file of a line is opened at its first access and kept open (one
// descriptor for reading, one for writing, close-on-exec), read again from
// offset 0 and written at offset 0 (a FIFO or a socket node: written on); a
// descriptor that fails is opened anew once, and my_gpio_mode_set lets go of
// the line's descriptors (an export makes its files anew). Callable from any
// thread.
// Writes '1' (level non-zero) or '0' to the value file. Returns 0 or -1.
int my_gpio_set_level(int gpio, int level);
// 0 when the value file reads '0', 1 for anything else (also an empty file),
// -1 after a red message when it cannot be opened.
int my_gpio_get_level(int gpio);

// EEPROM identity layout (word addresses and lengths).
constexpr uint8_t EEPROM_I2C_ADDR = 0x50;
constexpr uint8_t EEPROM_SERIAL_WORD = 0;
constexpr int EEPROM_SERIAL_LEN = 8;
constexpr uint8_t EEPROM_MAC_WORD = 250;
constexpr int EEPROM_MAC_LEN = 6;

// Opens the I2C bus with the device `addr` selected and 7-bit addressing.
// Returns the descriptor (close it with devlink_close) or -1 after
// "Open i2c-0 Failed!", "Changed SLAVE ADDR Failed!" or "set tenbit Failed!".
int i2c_bus_open(uint8_t addr);
// Opens the bus and selects the EEPROM with 7-bit addressing. Returns the
// descriptor (close it with devlink_close) or -1 after its message.
int eeprom_open();
// Reads `len` bytes from `word_addr` into `buf` (caller's, >= len bytes).
// Does nothing for fd < 0. A failed transfer ends the process with status 255.
void a24cxx_eeprom_read(int fd, uint8_t word_addr, uint8_t *buf, int len);

// Opens a serial line raw and non-blocking (no controlling terminal, read
// returns at once) with the baud code 0..7 (2400..230400), data-length code
// (0: 7 bits, else 8) and parity code (0 none, 1 odd, else even), one stop
// bit, no flow control. Returns the descriptor, or -1 when the line cannot
// be opened or configured or the baud code is outside 0..7.
int uart_open(const char *path, int baud_code, int data_len_code, int parity_code);
// The settings uart_open applies for the codes, into the caller's `tio`.
// Returns 0, or -1 for a baud code outside 0..7.
int uart_termios(int baud_code, int data_len_code, int parity_code, struct termios *tio);

// A serial line's framing as an integrator writes it: "9600,7,E,1" (baud,
// data bits 5..8, parity N/E/O/M/S, stop bits 1 or 2), optionally a fifth
// field for flow control: N none, X XON/XOFF, H RTS/CTS.
enum UartParity : uint8_t {
    UART_PARITY_NONE,
    UART_PARITY_ODD,
    UART_PARITY_EVEN,
    UART_PARITY_MARK,
    UART_PARITY_SPACE
};
enum UartFlow : uint8_t { UART_FLOW_NONE, UART_FLOW_XONXOFF, UART_FLOW_RTSCTS };
struct UartLine {
    uint32_t baud;
    uint8_t data_bits;
    uint8_t parity; // UartParity
    uint8_t stop_bits;
    uint8_t flow; // UartFlow
};
// The virtual COM ports' line until a setting says otherwise: 115200 8N1.
constexpr UartLine UART_LINE_DEFAULT = {115200, 8, UART_PARITY_NONE, 1, UART_FLOW_NONE};
// Longest line text uart_line_format writes, terminator included.
constexpr size_t UART_LINE_TEXT_SIZE = 24;

// Parses a line text; an empty text is UART_LINE_DEFAULT. Returns 0, or -1
// (out untouched) for a text that is no line the driver can set.
int uart_line_parse(const char *text, UartLine *out);
// "115200,8,N,1" (the flow field only when there is flow control).
void uart_line_format(const UartLine *line, char out[UART_LINE_TEXT_SIZE]);
// True for a baud rate the termios speed table holds.
bool uart_baud_supported(uint32_t baud);
// Raw termios of a line (as uart_termios); -1 for a value it cannot hold.
int uart_line_termios(const UartLine *line, struct termios *tio);
// Opens a serial line raw and non-blocking with `line`; -1 as uart_open.
int uart_open_line(const char *path, const UartLine *line);
// Sets an open line to `line` at once; 0 or -1 (nothing of it taken).
int uart_line_apply(int fd, const UartLine *line);
// What the driver holds now, which may be less than it was told (a
// pseudo-terminal keeps 8 data bits and no parity). 0, or -1 with out
// untouched when the line cannot be read or its rate is none of the table.
int uart_line_read(int fd, UartLine *out);
// Modem control output (TIOCM_DTR or TIOCM_RTS) on or off; 0 or -1 where
// the driver has no such line.
int uart_modem_out(int fd, int bit, bool on);
// Break condition on or off; 0 or -1.
int uart_break(int fd, bool on);
// TIOCM_* bits of the modem inputs, or -1 where the driver has none.
int uart_modem_in(int fd);

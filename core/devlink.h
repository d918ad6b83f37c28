// The gateway's small device layer for the I2C bus, the watchdog and the
// GPIO value files. On the board these are character devices and sysfs
// files, and every call is the plain system call.
// Where the node is a Unix socket instead (the simulated board serves its
// device emulators that way), the same calls become one message exchange
// each over a SOCK_SEQPACKET connection; the messages are described in
// sim/devproto.md. The caller cannot tell the two apart.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Longest single bus transfer a message carries: an EEPROM page plus its word
// address fits with room to spare; every transfer of the gateway is <= 8 bytes.
constexpr size_t DEVLINK_XFER_MAX = 512;
// A simulator that stops answering must not hang the caller.
constexpr int DEVLINK_REPLY_TIMEOUT_MS = 2000;

// Opens the device at `path` with `flags` (O_RDWR ...; `mode` for O_CREAT);
// the descriptor is always close-on-exec, since no shell command may inherit
// a device. On a socket node, plain write() calls are one message each that
// nothing answers (a GPIO value file). Returns the descriptor or -1.
int devlink_open(const char *path, int flags, mode_t mode = 0);
// One bus read / write of `len` bytes (the caller owns `buf`). Returns the
// byte count or -1, as read(2) / write(2) on the device do.
ssize_t devlink_read(int fd, void *buf, size_t len);
ssize_t devlink_write(int fd, const void *buf, size_t len);
// Device requests taking a plain value: I2C_SLAVE (7-bit address), I2C_TENBIT
// (0 or 1), I2C_RETRIES (count), WDIOC_KEEPALIVE (value ignored).
// Returns 0 or -1.
int devlink_ioctl(int fd, unsigned long request, int value);
// Device requests through an int the caller owns: WDIOC_SETTIMEOUT (seconds
// in, seconds granted out), WDIOC_GETTIMEOUT (seconds out). Returns 0 or -1.
int devlink_ioctl(int fd, unsigned long request, int *value);
// Closes either kind of descriptor.
void devlink_close(int fd);

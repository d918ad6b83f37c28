// Start-up of the resident process and the launchers of the work modes.
#pragma once

// The whole life of the process: command line, start-up steps, then the
// launcher of the work mode, which keeps the main thread. Returns the exit
// status for the paths that end the process normally.
int gateway_main(int argc, char **argv);

// The "-v" block: version, "[FW Version]", "[FW BuildDate]" and blank lines.
void print_version_block();

// The "-h" / "--help" text: what the program is, its options, where it runs.
void print_usage();

// Work mode from "/tmr-work-mode.ini" through the shell runner; a missing file
// prints "Unknow Work Mode!!!" and ends the process with status 255.
int read_work_mode();

// Main-thread loops of the work modes; only the mode-3 one returns (after the
// reboot command), the others keep the main thread for the life of the process.
void launch_mode_at();
void launch_mode_vcom();
void launch_mode_modbus();
void launch_mode_cloud();

// Firmware install: both firmware paths (TFTP, web upload) end here with the
// image in "/tmp/firmware.tmp".
#pragma once

// Checks and installs "/tmp/firmware.tmp" as "/fw.bin". On success the
// reboot command has been issued and ExitRequest set when it returns; on a
// refusal it prints why and returns a negative code, "/fw.bin" untouched.
int do_fw_update();

// Modbus RTU polling of the cloud gateway: once per polling period, from the
// 59th second of a minute on, every device-table request goes out on
// /dev/ttyS5; the replies are scaled into readings for the upload thread and
// the entries' trigger rules may queue further frames on the same line.
#pragma once

// Thread body of the work-mode-100 launcher (after the connect-cloud thread);
// it never returns. A line that cannot be opened ends the process (255).
void *my_halcort_modbus_rtu_polling_task(void *);

#include "cloud/polling.h"

#include <unistd.h>

void *my_halcort_modbus_rtu_polling_task(void *)
{
    for (;;)
        pause();
    return nullptr;
}

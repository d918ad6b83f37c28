#include "cloud/upload.h"

#include <unistd.h>

void *my_halcort_upload_task(void *)
{
    for (;;)
        pause();
    return nullptr;
}

void *my_halcort_upload_file_task(void *)
{
    for (;;)
        pause();
    return nullptr;
}

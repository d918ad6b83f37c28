// Reading upload and the offline file queue of the cloud gateway: every
// reading leaves as one HTTP request of its own; readings that cannot be
// uploaded are kept in files under /log and sent later, file by file.
#pragma once

// Thread bodies of the work-mode-100 launcher (after the polling thread);
// they never return.
void *my_halcort_upload_task(void *);
void *my_halcort_upload_file_task(void *);

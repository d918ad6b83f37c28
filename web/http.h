// HTTP responses of the configuration web server: what a page path means
// (template page, plain file, silent endpoint, missing page), the fixed
// response header, and the per-connection output a response waits in until
// the peer's socket takes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"

// Method words (0..3), reason texts (4..17), header names (18..36).
constexpr int HTTP_STRING_COUNT = 37;
extern const char *const HttpStrings[HTTP_STRING_COUNT];
constexpr int HTTP_REASON_FIRST = 4;
constexpr int HTTP_HEADER_NAME_FIRST = 18;

constexpr int HTTP_STATUS_COUNT = 14;
extern const int32_t HttpStatusCodes[HTTP_STATUS_COUNT];
constexpr int HTTP_STATUS_OK = 0; // every response of an open site
// With a device password: to the login page, and a request refused.
constexpr int HTTP_STATUS_REDIRECT = 5;
constexpr int HTTP_STATUS_FORBIDDEN = 9;

struct MimeType {
    const char *content_type;
    const char *extension;
};
// Ends with a pair of empty texts.
extern const MimeType MimeTable[];
constexpr int MIME_TEXT_HTML = 0;

// The response header always fits this; a response buffer is the body's
// size plus this.
constexpr size_t HTTP_HEAD_RESERVE = 1024;
// Web root plus a page path: at most 39 characters and the terminator. A
// longer file path names a page that does not exist.
constexpr size_t WEB_FILE_PATH_SIZE = 40;

// Directory the pages come from: WebRoot unless a test points it elsewhere.
extern const char *WebRootDir;

// A response on its way out: `len` bytes of data (header, then the body when
// it is in memory), then, for a plain file, file_end - file_off bytes of an
// open file. Freed with the connection.
struct WebOutput {
    char *data;      // capacity bytes, owned
    size_t capacity; //
    size_t len;      // bytes of data to send
    size_t sent;     // bytes of data already taken by the socket
    int file_fd;     // -1: no file part
    off_t file_off;  // next file byte to send
    off_t file_end;  // file size when the header was written
};

// MIME index of a page path: the first MimeTable extension that occurs
// anywhere in it after its leading "/"; MIME_TEXT_HTML when none does.
int http_mime_index(const char *page_path);
// 1 when the page path may name a file under the web root: it starts with
// "/" and holds no parent-directory segment.
int http_path_safe(const char *page_path);
// Header of the status and MIME index for a body of content_length bytes,
// written at buf (at least HTTP_HEAD_RESERVE bytes); its length.
int http_build_head(char *buf, int status_index, int mime_index, long long content_length);
// The same with `extra`, whole header lines each ended by CRLF, before the
// blank line (a redirect's Location, a Set-Cookie); the extra text must fit
// the reserve beside the fixed lines.
int http_build_head_extra(char *buf, int status_index, int mime_index, long long content_length,
                          const char *extra);
// The same with a content type of the caller's (pages made in memory whose
// type the file table has no row for).
int http_build_head_type(char *buf, int status_index, const char *content_type,
                         long long content_length);

// New output of `capacity` data bytes for `e` (replacing none: the
// connection has none yet); returns the data buffer. Exhausted memory ends
// the process after `label`.
char *web_output_alloc(ConnectionElement *e, size_t capacity, const char *label);
// Sends what the socket takes now. 1 everything sent, 0 more to send,
// -1 the peer is gone or the file ended early. *progress set when bytes left.
int web_output_write(ConnectionElement *e, int *progress);
// Releases the output of `e` (and its file), if any.
void web_output_free(ConnectionElement *e);

// Header plus the whole file as the output of `e`. 0, or -1 when the file
// could not be opened.
int http_raw_file_send(ConnectionElement *e, const char *file_path, int mime_index);

// Opens a page file for http_raw_file_send_fd: 0 with *fd and *size set;
// HTTP_FILE_MISSING when there is no regular file at the path (nothing
// printed); HTTP_FILE_UNREADABLE when it is there but cannot be opened
// (the fopen message printed).
constexpr int HTTP_FILE_MISSING = -1;
constexpr int HTTP_FILE_UNREADABLE = -2;
int http_raw_file_open(const char *file_path, int *fd, off_t *size);
// http_raw_file_send with the file already open; the output owns fd.
void http_raw_file_send_fd(ConnectionElement *e, int fd, off_t size, int mime_index);

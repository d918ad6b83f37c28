#include "web/http.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/util.h"
#include "system/stats.h"
#include "system/workmode.h"
#include "web/conn.h"

const char *const HttpStrings[HTTP_STRING_COUNT] = {
    "GET", "HEAD", "POST", "",
    // reason texts, in HttpStatusCodes order
    "Ok", "Created", "Accepted", "No content", "Moved perm.", "Redirect", "Not modified",
    "Bad request", "Unauthorized", "Forbidden", "Not found", "Internal error", "Not implemented",
    "Unavailable",
    // header names
    "Allow: ", "Authorization: ", "Content-Encoding: ", "Content-Length: ", "Content-Type: ",
    "Date: ", "Expires: ", "From: ", "Host: ", "If-modified-since: ", "Last-modified: ",
    "Location: ", "MIME-Version: ", "Pragma: ", "Referer: ", "Refresh: ", "Server: ",
    "User-Agent: ", "WWW-authenticate: "};

const int32_t HttpStatusCodes[HTTP_STATUS_COUNT] = {200, 201, 202, 204, 301, 302, 304,
                                                    400, 401, 403, 404, 500, 501, 503};

const MimeType MimeTable[] = {
    {"text/html", ".htm"},
    {"text/html", ".html"},
    {"application/java", ".class"},
    {"application/java", ".jar"},
    {"text/html", ".asp"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"text/css", ".css"},
    {"text/plain", ".txt"},
    {"application/x-javascript", ".js"},
    {"", ""},
};

const char *WebRootDir = WebRoot;

namespace
{

// Positions of the header names the header builder uses.
constexpr int HDR_CONTENT_LENGTH = HTTP_HEADER_NAME_FIRST + 3;
constexpr int HDR_CONTENT_TYPE = HTTP_HEADER_NAME_FIRST + 4;
constexpr int HDR_DATE = HTTP_HEADER_NAME_FIRST + 5;
constexpr int HDR_SERVER = HTTP_HEADER_NAME_FIRST + 16;

#define HTTP_FIXED_DATE "Fri, 20 Oct 2017 13:48:00 GMT"
#define HTTP_SERVER_NAME "Pelorix/2.5.0"

} // namespace

int http_mime_index(const char *page_path)
{
    const char *name = page_path[0] == '/' ? page_path + 1 : page_path;
    for (int i = 0; MimeTable[i].extension[0] != '\0'; i++)
        if (strstr(name, MimeTable[i].extension) != nullptr)
            return i;
    return MIME_TEXT_HTML;
}

int http_path_safe(const char *page_path)
{
    if (page_path[0] != '/')
        return 0;
    for (const char *p = page_path; (p = strstr(p, "/..")) != nullptr; p += 3)
        if (p[3] == '/' || p[3] == '\0')
            return 0;
    return 1;
}

namespace
{

// Every header of this server: the fixed lines, the type and length, then
// `extra` (whole lines, each ended by CRLF) before the blank line.
int build_head(char *buf, int status_index, const char *content_type, long long content_length,
               const char *extra)
{
    int n = snprintf(buf, HTTP_HEAD_RESERVE,
                     "HTTP/1.1 %d %s\r\n"
                     "%s" HTTP_FIXED_DATE "\r\n"
                     "%s" HTTP_SERVER_NAME "\r\n"
                     "Pragma: no-cache\r\n"
                     "Cache-Control: no-cache\r\n"
                     // HTTP/1.1 clients assume the connection stays open
                     // unless told: every connection here ends after its answer.
                     "Connection: close\r\n"
                     "%s%s\r\n"
                     "%s%lld\r\n"
                     "%s"
                     "\r\n",
                     HttpStatusCodes[status_index], HttpStrings[HTTP_REASON_FIRST + status_index],
                     HttpStrings[HDR_DATE], HttpStrings[HDR_SERVER], HttpStrings[HDR_CONTENT_TYPE],
                     content_type, HttpStrings[HDR_CONTENT_LENGTH], content_length, extra);
    return n;
}

} // namespace

int http_build_head(char *buf, int status_index, int mime_index, long long content_length)
{
    return build_head(buf, status_index, MimeTable[mime_index].content_type, content_length, "");
}

int http_build_head_extra(char *buf, int status_index, int mime_index, long long content_length,
                          const char *extra)
{
    return build_head(buf, status_index, MimeTable[mime_index].content_type, content_length, extra);
}

int http_build_head_type(char *buf, int status_index, const char *content_type,
                         long long content_length)
{
    return build_head(buf, status_index, content_type, content_length, "");
}

char *web_output_alloc(ConnectionElement *e, size_t capacity, const char *label)
{
    WebConnection *w = web_conn(e);
    web_output_free(e);
    WebOutput *out = static_cast<WebOutput *>(my_malloc(sizeof(WebOutput), label));
    out->data = static_cast<char *>(my_malloc(capacity, label));
    out->capacity = capacity;
    out->len = 0;
    out->sent = 0;
    out->file_fd = -1;
    out->file_off = 0;
    out->file_end = 0;
    w->out = out;
    return out->data;
}

void web_output_free(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (w->out == nullptr)
        return;
    if (w->out->file_fd >= 0)
        close(w->out->file_fd);
    free(w->out->data);
    free(w->out);
    w->out = nullptr;
}

int web_output_write(ConnectionElement *e, int *progress)
{
    WebOutput *out = web_conn(e)->out;
    *progress = 0;
    if (out == nullptr)
        return 1;
    bool file_part = out->file_fd >= 0 && out->file_off < out->file_end;
    while (out->sent < out->len) {
        // The header of a file goes out with the file's first bytes.
        int more = file_part ? MSG_MORE : 0;
        ssize_t n = send(e->socket, out->data + out->sent, out->len - out->sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        out->sent += static_cast<size_t>(n);
        stats_peer_tx(SVC_WEB, web_peer_slot(e), static_cast<uint64_t>(n));
        *progress = 1;
    }
    while (out->file_fd >= 0 && out->file_off < out->file_end) {
        ssize_t n = sendfile(e->socket, out->file_fd, &out->file_off,
                             static_cast<size_t>(out->file_end - out->file_off));
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        if (n == 0)
            return -1; // the file shrank under us: the promised length cannot be kept
        stats_peer_tx(SVC_WEB, web_peer_slot(e), static_cast<uint64_t>(n));
        *progress = 1;
    }
    return 1;
}

int http_raw_file_open(const char *file_path, int *fd, off_t *size)
{
    int f = open(file_path, O_RDONLY | O_CLOEXEC);
    int err = errno;
    struct stat st;
    if (f >= 0 && fstat(f, &st) == 0 && S_ISREG(st.st_mode)) {
        *fd = f;
        *size = st.st_size;
        return 0;
    }
    if (f >= 0) {
        close(f);
        return HTTP_FILE_MISSING; // a directory or the like: not a page
    }
    if (err == ENOENT || err == ENOTDIR)
        return HTTP_FILE_MISSING;
    print_red("%s fopen failed '%s'!\n", "http_raw_file_send", file_path);
    return HTTP_FILE_UNREADABLE;
}

void http_raw_file_send_fd(ConnectionElement *e, int fd, off_t size, int mime_index)
{
    char *buf = web_output_alloc(e, HTTP_HEAD_RESERVE, "HTTP raw file send");
    WebOutput *out = web_conn(e)->out;
    out->len = static_cast<size_t>(http_build_head(buf, HTTP_STATUS_OK, mime_index, size));
    out->file_fd = fd;
    out->file_off = 0;
    out->file_end = size;
}

int http_raw_file_send(ConnectionElement *e, const char *file_path, int mime_index)
{
    int fd = -1;
    off_t size = 0;
    int r = http_raw_file_open(file_path, &fd, &size);
    if (r == HTTP_FILE_MISSING)
        print_red("%s fopen failed '%s'!\n", "http_raw_file_send", file_path);
    if (r != 0)
        return -1;
    http_raw_file_send_fd(e, fd, size, mime_index);
    return 0;
}

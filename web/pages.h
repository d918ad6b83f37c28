// Page templates and the settings form of the configuration web site: the
// page table, the tag substitution, the four template pages, and the set and
// set-ok pages that carry a form through the save-restart file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"

// handler(connection, file path, MIME index): 0 after the page is the
// connection's output, -1 when the template could not be read.
typedef int (*PageHandler)(ConnectionElement *e, const char *file_path, int mime_index);
struct WebPage {
    const char *path; // page path, compared whole
    PageHandler handler;
};
// Ends with an entry whose handler is null.
extern const WebPage WebPageTable[];
// The entry for `page_path`, or null.
const WebPage *web_find_page(const char *page_path);

int pfn_overview_page(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_general_page(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_ethernet_page(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_uart_page(ConnectionElement *e, const char *file_path, int mime_index);
// The serial bridges' settings (virtual COM ports, Modbus gateway); its
// form is code=14 with the settings' own keys as field names.
int pfn_bridges_page(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_set_page(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_set_ok_page(ConnectionElement *e, const char *file_path, int mime_index);
// Beside them: "<TMR_SetState>" (none, saved, refused, restart, defaults)
// and "<TMR_SetResult>" (one line "Key=value: why" per refused or missing
// field) of the last form the set-ok page applied.
int pfn_set_result_page(ConnectionElement *e, const char *file_path, int mime_index);
// The settings in the file's text, the FTP password only with the query
// "password=1" and a device password set (the gate then holds a session).
int pfn_backup_page(ConnectionElement *e, const char *file_path, int mime_index);
// The restore form; after a POST "<TMR_RestoreState>" (restored, refused,
// empty), "<TMR_RestoreStored>" and "<TMR_RestoreResult>" (the refused lines).
int pfn_restore_page(ConnectionElement *e, const char *file_path, int mime_index);
// Page path whose POST body is a settings backup to restore.
#define RESTORE_PAGE_PATH "/tmr-restore.html"
// A POST body to the restore page (the text of a backup, raw or as one
// multipart part) through the one check of the settings store, field by
// field; what was taken is saved. The number refused, or -1 when the body
// holds no settings text.
int web_restore_settings(const char *body, size_t len);
// The live figures (system/stats.h) as JSON and as Prometheus text, and the
// event log as JSON ("?after=N": only lines after seq N). Their files under
// the web root only say that the site has them; the body is made here.
int pfn_status_json(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_metrics(ConnectionElement *e, const char *file_path, int mime_index);
int pfn_events_json(ConnectionElement *e, const char *file_path, int mime_index);

// A template being filled: len bytes of text and a zero at data[len], in a
// heap block of cap bytes that grows as substitutions need.
struct WebText {
    char *data;
    size_t len;
    size_t cap;
};
// Reads the whole file into a new text (file size + 1024 bytes, `label`).
// 0, or -1 when it could not be read whole (nothing is left allocated).
int web_text_load(WebText *t, const char *path, const char *label);
void web_text_free(WebText *t);
// Replaces the first occurrence of `tag` with `value`, HTML-escaped, so a
// value from outside shows as text and cannot leave an attribute. A text
// without the tag is left alone; the value is never searched again. 0.
int web_parse_tag(WebText *t, const char *tag, const char *value);
// `in` with & < > " ' as character references into out (out_size bytes,
// cut at a whole character); its length.
size_t html_escape(const char *in, char *out, size_t out_size);

// The save-restart file: the set page's query, kept for the set-ok page.
#define SAVE_RESTART_FILE "/tmp/save-restart.tmp"
extern const char *SaveRestartPath;
// Largest save-restart text the set-ok page reads.
constexpr size_t SAVE_RESTART_READ_MAX = 1024;
// Longest value of one form field.
constexpr size_t FORM_VALUE_MAX = 255;

// Replaces the save-restart file with `query`. 0, or -1 when not written whole.
int save_restart_file(const char *query);
// Applies the save-restart file to the settings and saves them. 2 restart
// requested (code 98); 1 defaults and restart requested (99); 0 applied and
// saved (10 network, 11 UART, 12 alias, others nothing); -1 no text or no
// code; -2 and below the first missing or invalid field of the code.
int parse_save_temp_file();

// Form fields of `text` ("key=value&..."): value of `key` (with its "=") up
// to the next "&" into out (FORM_VALUE_MAX + 1 bytes). 0, or -1 when the key
// is absent, the "&" is missing or the value is too long.
int web_form_value(const char *text, const char *key, char *out);
// A field that is a plain decimal number in 0..max (no sign, no other
// characters); 0 or -1.
int web_form_code(const char *text, const char *key, int max, int *out);
// A field that is a dotted-decimal IPv4 address (four numbers 0..255, no
// other characters), into *out in network order; 0 or -1.
int web_form_addr(const char *text, const char *key, uint32_t *out);

// Decides and produces the response of a READY connection. Negative: nothing
// is due and the connection is to be closed now; 0: done (output, if any,
// waits in the connection).
int http_response_entry(ConnectionElement *e);
// Called when a page handler fails: prints the failure; nothing is sent. 0.
int http_response_build_document(ConnectionElement *e);

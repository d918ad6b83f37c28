// Responses: MIME selection, the fixed header, path safety, the page table.
#include <string>

#include "web_fixture.h"

using namespace webtest;

namespace
{

struct MimeCase {
    const char *path;
    const char *type;
};

// The rows separate a substring search in table order from a real extension match: a hit in the
// middle of a name counts, and when several entries occur the earlier table row wins.
const MimeCase MimeCases[] = {
    {"/index.html", "text/html"},
    {"/a.htm", "text/html"},
    {"/style.css", "text/css"},
    {"/app.json", "application/x-javascript"}, // ".js" occurs in the name
    {"/a.js.gif", "image/gif"},                // ".gif" comes before ".js" in the table
    {"/A.HTM", "text/html"},                   // no upper-case match: the default
    {"/logo.png", "image/png"},
    {"/p.jpg", "image/jpeg"},
    {"/notes.txt", "text/plain"},
    {"/site.js", "application/x-javascript"},
    {"/x.class", "application/java"},
    {"/noext", "text/html"},
    {"/.gif", "image/gif"},
};

TEST(WebMime, FirstExtensionOfTheTableThatOccursInThePath)
{
    for (const MimeCase &c : MimeCases)
        EXPECT_STREQ(MimeTable[http_mime_index(c.path)].content_type, c.type) << c.path;
}

TEST(WebMime, TableEndsWithEmptyPair)
{
    // The empty extension is the end mark this walk relies on. Adding a MIME type means raising
    // the count below as well.
    int n = 0;
    while (MimeTable[n].extension[0] != '\0')
        n++;
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(MimeTable[n].content_type, "");
}

TEST(WebHead, FixedHeaderForAFiveByteText)
{
    char buf[HTTP_HEAD_RESERVE];
    // The result is the header's length without a terminator, and 5 is the body length to
    // announce. The date is constant text rather than the clock, which is why the whole header can
    // be compared.
    int n = http_build_head(buf, HTTP_STATUS_OK, http_mime_index("/a.txt"), 5);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 200 Ok\r\n"
                                                        "Date: Fri, 20 Oct 2017 13:48:00 GMT\r\n"
                                                        "Server: Pelorix/2.5.0\r\n"
                                                        "Pragma: no-cache\r\n"
                                                        "Cache-Control: no-cache\r\n"
                                                        "Connection: close\r\n"
                                                        "Content-Type: text/plain\r\n"
                                                        "Content-Length: 5\r\n"
                                                        "\r\n");
}

TEST(WebHead, StatusTableAndStrings)
{
    // Status codes and reason texts are parallel: index 10 is 404 in one table and "Not found" at
    // HTTP_REASON_FIRST + 10 in the other. A status inserted in one needs the same place in the
    // other.
    EXPECT_EQ(HttpStatusCodes[10], 404);
    EXPECT_STREQ(HttpStrings[HTTP_REASON_FIRST + 10], "Not found");
    EXPECT_STREQ(HttpStrings[HTTP_REASON_FIRST + 13], "Unavailable");
    EXPECT_STREQ(HttpStrings[HTTP_HEADER_NAME_FIRST], "Allow: ");
    EXPECT_STREQ(HttpStrings[HTTP_STRING_COUNT - 1], "WWW-authenticate: ");
    EXPECT_STREQ(HttpStrings[3], "");
}

struct PathCase {
    const char *path;
    int safe;
};

// A segment that is exactly ".." makes a path unsafe, even in "/a/..", which would stay inside the
// root. Dots that are part of a longer name, as in "/a..b" or "/a/...", are accepted. An empty
// path fails like any other without a leading slash.
const PathCase PathCases[] = {
    {"/index.html", 1}, {"/a/b.css", 1},      {"/..", 0},    {"/../etc/passwd", 0},
    {"/a/../../x", 0},  {"/a/..", 0},         {"/..a/b", 1}, {"/a..b", 1},
    {"/a/...", 1},      {"relative.html", 0}, {"", 0},       {"//x", 1},
};

TEST(WebPath, ParentDirectorySegmentsAndRelativePathsAreUnsafe)
{
    for (const PathCase &c : PathCases)
        EXPECT_EQ(http_path_safe(c.path), c.safe) << c.path;
}

TEST(WebPages, TableHoldsTheSixPagesAndEndsWithoutHandler)
{
    const char *const pages[] = {"/tmr-overview.html", "/tmr-genset.html", "/tmr-ethernet.html",
                                 "/tmr-set.html",      "/tmr-set-ok.html", "/tmr-uart.html"};
    for (const char *p : pages) {
        const WebPage *page = web_find_page(p);
        ASSERT_NE(page, nullptr) << p;
        EXPECT_STREQ(page->path, p);
    }
    // A path without a page handler gives null, and so does the empty path, so a caller needs just
    // the null check.
    EXPECT_EQ(web_find_page("/index.html"), nullptr);
    EXPECT_EQ(web_find_page(""), nullptr);
}

class WebResponseTest : public WebFixture
{
};

TEST_F(WebResponseTest, RootIsIndexAndEveryResponseCarriesTheSameDate)
{
    put("index.html", "<h1>i</h1>");
    for (int i = 0; i < 2; i++) {
        int s = connect_peer();
        send_text(s, "GET / HTTP/1.1\r\n\r\n");
        // This returns when the server closes the connection, so each round needs a new peer.
        std::string r = response(s);
        EXPECT_NE(r.find("\r\nDate: Fri, 20 Oct 2017 13:48:00 GMT\r\n"), std::string::npos);
        EXPECT_EQ(body_of(r), "<h1>i</h1>");
        close(s);
    }
}

TEST_F(WebResponseTest, TemplateThatCannotBeReadLeavesNoOutput)
{
    const PageHandler handlers[] = {pfn_overview_page, pfn_general_page, pfn_ethernet_page,
                                    pfn_uart_page};
    // Runs parallel to handlers: the name at the same index is the prefix expected in that
    // handler's error line.
    const char *const names[] = {"pfn_overview_page", "pfn_general_page", "pfn_ethernet_page",
                                 "pfn_uart_page"};
    for (int i = 0; i < 4; i++) {
        // A new element for each handler, so a null output shows that this handler left nothing
        // behind, not an earlier one.
        LooseElement el;
        int r = 0;
        std::string out =
            capture_stdout([&] { r = handlers[i](el.e, (root + "/none").c_str(), 0); });
        EXPECT_EQ(r, -1);
        EXPECT_NE(out.find(std::string(names[i]) + " fread error\n"), std::string::npos) << out;
        EXPECT_EQ(web_conn(el.e)->out, nullptr);
    }
    // This element had no request parsed, so its zeroed page path matches no document. Unlike the
    // handlers' -1, the builder returns 0 here and the miss shows in the printed line.
    LooseElement el;
    std::string out = capture_stdout([&] { EXPECT_EQ(http_response_build_document(el.e), 0); });
    EXPECT_NE(out.find("http_response_build_document ## Web Page No Found!\n"), std::string::npos);
}

TEST_F(WebResponseTest, MissingTemplatePageIsReportedWithItsPath)
{
    int s = connect_peer();
    // The path is in the page table but the web root holds no such template. The lookup therefore
    // succeeds, as the first console line shows, and the read behind it fails, so the peer gets a
    // close without a single byte.
    send_text(s, "GET /tmr-uart.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response(s), "");
    EXPECT_NE(console.find("Get CGI Entry: " + root + "/tmr-uart.html"), std::string::npos);
    EXPECT_NE(console.find("http_response_entry Web Page No Found '" + root + "/tmr-uart.html'!"),
              std::string::npos)
        << console;
    close(s);
}

} // namespace

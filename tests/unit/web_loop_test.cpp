// The HTTP connection loop and the request parser, over loopback peers.
#include <string>
#include <vector>

#include "web_fixture.h"

using namespace webtest;

namespace
{

// ------------------------------------------------------------ request parsing

struct ParseCase {
    const char *name;
    const char *header;
    // Return value of http_request. For -1 the test stops after checking it, so the remaining
    // fields of such a row are placeholders.
    int result;
    int method;
    const char *page;    // expected page path
    const char *query;   // nullptr: none
    const char *cookies; // nullptr: none
    // Zero stands for a missing Content-Length as well as for an explicit 0.
    int content_length;
};

// Some rows fix less obvious rules. For a method other than GET, HEAD and POST the first word
// itself becomes the page path, hence "OPTIONS". An empty Cookie value is an empty string, not an
// absent one. A length of 4198400 equals WEB_POST_MAX_BYTES and passes, while one byte more is
// refused.
const ParseCase ParseCases[] = {
    {"root", "GET / HTTP/1.1\r\nHost: b\r\n\r\n", 0, METHOD_GET, "/", nullptr, nullptr, 0},
    {"query with trailing ampersand",
     "GET /tmr-set.html?code=10&IPConfig=1& HTTP/1.1\r\nHost: b\r\n\r\n", 0, METHOD_GET,
     "/tmr-set.html", "code=10&IPConfig=1&", nullptr, 0},
    {"cookies", "GET /a.html HTTP/1.1\r\nHost: b\r\nCookie: sid=42; lang=en\r\nAccept: */*\r\n\r\n",
     0, METHOD_GET, "/a.html", nullptr, "sid=42; lang=en", 0},
    {"cookie name without colon", "GET /a.html HTTP/1.1\r\nX-Cookie\r\n\r\n", 0, METHOD_GET,
     "/a.html", nullptr, nullptr, 0},
    {"cookie value at the very end", "GET /a HTTP/1.1\r\nCookie:\r\n\r\n", 0, METHOD_GET, "/a",
     nullptr, "", 0},
    {"request line ends early", "GET /x\r\nHost: b\r\n\r\n", 0, METHOD_GET, "/x", nullptr, nullptr,
     0},
    {"query ends with the line", "GET /x?a=1&\r\n\r\n", 0, METHOD_GET, "/x", "a=1&", nullptr, 0},
    {"spaces after the method", "GET    /y HTTP/1.0\r\n\r\n", 0, METHOD_GET, "/y", nullptr, nullptr,
     0},
    {"head", "HEAD / HTTP/1.1\r\n\r\n", 0, METHOD_HEAD, "/", nullptr, nullptr, 0},
    {"options is another method", "OPTIONS / HTTP/1.1\r\n\r\n", 0, METHOD_OTHER, "OPTIONS", nullptr,
     nullptr, 0},
    {"post with length and boundary",
     "POST /up.html HTTP/1.1\r\nContent-Length: 12\r\nContent-Type: multipart/form-data; "
     "boundary=----abc\r\n\r\n",
     0, METHOD_POST, "/up.html", nullptr, nullptr, 12},
    {"post without length", "POST /up.html HTTP/1.1\r\nHost: b\r\n\r\n", 0, METHOD_POST, "/up.html",
     nullptr, nullptr, 0},
    {"post length zero", "POST /up.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, METHOD_POST,
     "/up.html", nullptr, nullptr, 0},
    {"post length at the limit", "POST /u HTTP/1.1\r\nContent-Length: 4198400\r\n\r\n", 0,
     METHOD_POST, "/u", nullptr, nullptr, WEB_POST_MAX_BYTES},
    {"post length above the limit", "POST /u HTTP/1.1\r\nContent-Length: 4198401\r\n\r\n", -1,
     METHOD_POST, "", nullptr, nullptr, 0},
    {"post length negative", "POST /u HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -1, METHOD_POST, "",
     nullptr, nullptr, 0},
    {"post length not a number", "POST /u HTTP/1.1\r\nContent-Length: abc\r\n\r\n", -1, METHOD_POST,
     "", nullptr, nullptr, 0},
    {"post length with trailing junk", "POST /u HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", -1,
     METHOD_POST, "", nullptr, nullptr, 0},
    {"post length that overflows 32 bits",
     "POST /u HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, METHOD_POST, "",
     nullptr, nullptr, 0},
    {"post length empty", "POST /u HTTP/1.1\r\nContent-Length: \r\n\r\n", -1, METHOD_POST, "",
     nullptr, nullptr, 0},
};

class ParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseTest, FieldsOfTheHeader)
{
    const ParseCase &c = GetParam();
    LooseElement el;
    el.set_header(c.header);
    int r = 0;
    std::string out = capture_stdout([&] { r = http_request(el.e); });
    // Fatal, because the fields below mean nothing when the parser decided differently from the
    // table.
    ASSERT_EQ(r, c.result) << out;
    if (r != 0)
        return;
    WebConnection *w = web_conn(el.e);
    EXPECT_EQ(w->method, c.method);
    EXPECT_STREQ(w->page_path, c.page);
    const char *q = web_header_at(w, w->query);
    const char *k = web_header_at(w, w->cookies);
    // Presence is compared before content: an absent field and an empty one are different results,
    // and the text comparison runs just when both sides exist.
    EXPECT_EQ(q == nullptr, c.query == nullptr);
    if (q != nullptr && c.query != nullptr) {
        EXPECT_STREQ(q, c.query);
    }
    EXPECT_EQ(k == nullptr, c.cookies == nullptr);
    if (k != nullptr && c.cookies != nullptr) {
        EXPECT_STREQ(k, c.cookies);
    }
    EXPECT_EQ(w->content_length, c.content_length);
    EXPECT_NE(out.find(std::string("*** Web Page='") + c.page + "'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("*** Web Content Length='" + std::to_string(c.content_length) + "'\n"),
              std::string::npos);
    // The parameter and cookie lines must appear exactly when the field is present, so a request
    // without a query must not print an empty one.
    EXPECT_EQ(out.find("*** Web Params=") != std::string::npos, c.query != nullptr);
    EXPECT_EQ(out.find("*** Web Cookies=") != std::string::npos, c.cookies != nullptr);
}

// Test names may hold just letters, digits and underscores, so case_name replaces the rest. Two
// case names that differ in punctuation alone would collide.
INSTANTIATE_TEST_SUITE_P(Requests, ParseTest, ::testing::ValuesIn(ParseCases),
                         [](const auto &info) { return case_name(info.param.name); });

TEST(WebParse, PostPrintsItsLengthAndBoundary)
{
    LooseElement el;
    // The header has four dashes before the boundary text, but the console line expected below
    // shows it without them.
    el.set_header("POST /u HTTP/1.1\r\nContent-Length: 12\r\nContent-Type: multipart/form-data; "
                  "boundary=----WebKitXyz\r\n\r\n");
    std::string out = capture_stdout([&] { http_request(el.e); });
    EXPECT_NE(out.find("web post>>\n"), std::string::npos);
    EXPECT_NE(out.find("WEB content-length=12\r\n"), std::string::npos);
    EXPECT_NE(out.find("WEB content boundary=WebKitXyz\r\n"), std::string::npos) << out;
}

TEST(WebParse, PagePathOf39FitsAnd40DoesNot)
{
    // The slash and 38 letters make 39 characters, so the longest accepted path takes 40 bytes
    // with its terminator. One letter more sets path_too_long, which leads to the unanswered close
    // tested further down.
    std::string p39 = "/" + std::string(38, 'a');
    std::string p40 = "/" + std::string(39, 'a');
    LooseElement fits, too_long;
    fits.set_header("GET " + p39 + " HTTP/1.1\r\n\r\n");
    too_long.set_header("GET " + p40 + " HTTP/1.1\r\n\r\n");
    capture_stdout([&] {
        http_request(fits.e);
        http_request(too_long.e);
    });
    EXPECT_STREQ(web_conn(fits.e)->page_path, p39.c_str());
    EXPECT_EQ(web_conn(fits.e)->path_too_long, 0);
    EXPECT_EQ(web_conn(too_long.e)->path_too_long, 1);
}

// ------------------------------------------------------------ the loop

class WebLoopTest : public WebFixture
{
  protected:
    // The next pass closes the one connection for its time, nothing installed.
    void expect_closed_for_time()
    {
        pass(5);
        EXPECT_EQ(queue.count, 0);
        EXPECT_NE(console.find("Timeout!!!"), std::string::npos);
        EXPECT_EQ(Installs.calls, 0);
    }
};

TEST_F(WebLoopTest, HeaderInPiecesIsParsedOnceTheBlankLineCame)
{
    put("index.html", "<p>hi</p>");
    int s = connect_peer();
    send_text(s, "GET / HT");
    pass(5);
    // This piece ends with the line break of the Host line, and the next send brings just the
    // second one. The blank line is thus split over two receives, and the search for it has to
    // cover bytes that arrived earlier.
    send_text(s, "TP/1.1\r\nHost: b\r\n");
    pass(5);
    EXPECT_EQ(console.find("*** Web Page="), std::string::npos);
    ASSERT_EQ(queue.oldest->state, RECV_HEADER);
    send_text(s, "\r\n");
    std::string r = response(s);
    // rfind with position 0 looks at the start alone, so this checks that the response begins with
    // the status line.
    EXPECT_EQ(r.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>hi</p>"),
              std::string::npos)
        << r;
    EXPECT_NE(console.find("*** Web Page='/'"), std::string::npos);
    close(s);
}

TEST_F(WebLoopTest, PageIsAnsweredInThePassThatCompletesTheRequest)
{
    put("style.css", "body{color:red}");
    int s = connect_peer();
    send_text(s, "GET /style.css HTTP/1.1\r\n\r\n");
    pollfd p = {s, POLLIN, 0};
    // Stops at the first pass that takes the connection out of RECV_HEADER. No pass runs between
    // that and the poll below, so anything readable there was sent in that same pass.
    for (int i = 0; i < 50 && queue.oldest->state == RECV_HEADER; i++)
        pass(5);
    // After that one pass the answer is already on its way.
    ASSERT_EQ(poll(&p, 1, 200), 1);
    std::string r = response(s);
    EXPECT_NE(r.find("Content-Type: text/css\r\nContent-Length: 15\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), "body{color:red}");
    close(s);
}

struct SilentCase {
    const char *name;
    const char *request;
    const char *console; // a line the console shows
};

// Requests that get no answer at all: the connection is closed unanswered.
const SilentCase SilentCases[] = {
    {"missing file", "GET /nothere.html HTTP/1.1\r\n\r\n", "Web Page No Found"},
    {"parent directory", "GET /../secret.txt HTTP/1.1\r\n\r\n", "Web Page No Found"},
    {"parent directory at the end", "GET /sub/.. HTTP/1.1\r\n\r\n", "Web Page No Found"},
    {"over-long path", "GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.txt HTTP/1.1\r\n\r\n",
     "Web Page No Found"},
    {"not starting with a slash", "GET secret.txt HTTP/1.1\r\n\r\n", "Web Page No Found"},
    {"json-rpc endpoint", "GET /json-rpc HTTP/1.1\r\n\r\n", "*** Web Page='/json-rpc'"},
    {"form endpoint", "GET /goform/singleupdate HTTP/1.1\r\n\r\n", "*** Web Page='/goform/"},
    {"directory", "GET /sub HTTP/1.1\r\n\r\n", "Web Page No Found"},
};

// WebFixture is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SilentTest : public WebFixture, public ::testing::WithParamInterface<SilentCase>
{
};

TEST_P(SilentTest, ClosedWithoutAnswer)
{
    put("secret.txt", "no");
    // This is where "/../secret.txt" leads from the web root. If the path check let it through,
    // the peer would receive this text instead of nothing.
    spit(dir + "/secret.txt", "outside");
    spit(root + "secret.txt", "beside the root"); // what a path without "/" would reach
    std::filesystem::create_directory(root + "/sub");
    int s = connect_peer();
    send_text(s, GetParam().request);
    // An empty string also proves that the server closed: had the connection stayed open, response
    // would have added its "<still open>" mark.
    EXPECT_EQ(response(s), "");
    EXPECT_NE(console.find(GetParam().console), std::string::npos) << console;
    // At once, or after the linger for the silent endpoints.
    EXPECT_TRUE(pump_until([&] { return queue.count == 0; }, 200));
    close(s);
}

INSTANTIATE_TEST_SUITE_P(Requests, SilentTest, ::testing::ValuesIn(SilentCases),
                         [](const auto &info) { return case_name(info.param.name); });

TEST_F(WebLoopTest, HeadAndOptionsAreNeverAnsweredAndCloseAtTheIdleLimit)
{
    put("index.html", "x");
    int head = connect_peer();
    int options = connect_peer();
    send_text(head, "HEAD / HTTP/1.1\r\n\r\n");
    send_text(options, "OPTIONS / HTTP/1.1\r\n\r\n");
    // For OPTIONS the method word is printed as the page path, so this text shows that the request
    // was parsed and not just received.
    ASSERT_TRUE(pump_until([&] { return console.find("'OPTIONS'") != std::string::npos; }));
    // More input does not keep an ignored request alive.
    send_text(head, "more");
    pass(5);
    // Moves both connections to about 100 ms before the idle limit, where they must survive a
    // pass. The 200 ms added next put them past it without any real waiting.
    age(WEB_IDLE_MS - 100);
    pass(5);
    EXPECT_EQ(queue.count, 2);
    age(200);
    EXPECT_EQ(response(head), "");
    EXPECT_EQ(response(options), "");
    EXPECT_EQ(queue.count, 0);
    EXPECT_NE(console.find("Timeout!!!"), std::string::npos);
    close(head);
    close(options);
}

TEST_F(WebLoopTest, SilentClientClosedElevenSecondsAfterAccept)
{
    int s = connect_peer();
    // The timeout is the time left until the nearest deadline. Right after the accept it is close
    // to 11000 ms, and the lower bound allows 100 ms for a slow machine.
    int t = web_timeout_ms(&queue);
    EXPECT_GT(t, 10900);
    EXPECT_LE(t, 11000);
    age(10900);
    pass(5);
    EXPECT_EQ(queue.count, 1);
    // Together with the 10900 above this makes 11100 ms, just past the limit of 11000.
    age(200);
    pass(5);
    EXPECT_EQ(queue.count, 0);
    EXPECT_NE(console.find("> > Web Queue len =0, Close connection: [127.0.0.1:"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("] Timeout!!!\n"), std::string::npos);
    close(s);
}

TEST_F(WebLoopTest, HalfHeaderClosedFiveSecondsAfterItsLastBytes)
{
    int s = connect_peer();
    send_text(s, "GET / HTTP/1.1\r\n");
    // The bytes must have been read before the clock is checked; until then the 11-second limit
    // for a silent client still applies.
    ASSERT_TRUE(pump_until([&] { return web_conn(queue.oldest)->header_len > 0; }));
    int t = web_timeout_ms(&queue);
    EXPECT_GT(t, 4900);
    EXPECT_LE(t, 5000);
    // With 4900 ms gone the connection has to stay. The next 200 make 5100 and must close it.
    age(4900);
    pass(5);
    EXPECT_EQ(queue.count, 1);
    age(200);
    pass(5);
    EXPECT_EQ(queue.count, 0);
    close(s);
}

TEST_F(WebLoopTest, PeerThatClosesIsADisconnect)
{
    int s = connect_peer();
    send_text(s, "GET / HT");
    close(s);
    // The wait is far shorter than the 5-second limit for a half header, so the close has to come
    // from noticing the peer's end, not from a timeout.
    ASSERT_TRUE(pump_until([&] { return queue.count == 0; }));
    EXPECT_NE(console.find("client disconnect!!!\n"), std::string::npos);
}

TEST_F(WebLoopTest, FullHeaderBufferIsADisconnect)
{
    int s = connect_peer();
    // With "GET /" in front this is 5 bytes more than WEB_HEADER_SIZE and holds no blank line, so
    // the header can never be completed in the buffer. The loop must drop the connection at once
    // instead of waiting for the idle limit.
    send_text(s, "GET /" + std::string(WEB_HEADER_SIZE, 'a'));
    EXPECT_EQ(response(s), "");
    EXPECT_NE(console.find("client disconnect!!!\n"), std::string::npos);
    close(s);
}

TEST_F(WebLoopTest, ElevenClientsTheEleventhRefusedTheOthersServedInOrder)
{
    put("index.html", "x");
    std::vector<int> peers;
    for (int i = 0; i < WEB_MAX_CONNECTIONS; i++) {
        peers.push_back(connect_peer());
        EXPECT_EQ(last_accept, 1);
    }
    // The connect itself still succeeds, because the kernel completes it for the listening socket.
    // The refusal comes from the accept step, which returns -1 and closes the new socket.
    int eleventh = connect_peer();
    EXPECT_EQ(last_accept, -1);
    EXPECT_NE(console.find("Over max connection"), std::string::npos);
    char c;
    EXPECT_EQ(recv(eleventh, &c, 1, 0), 0); // closed by the accept step
    EXPECT_EQ(queue.count, WEB_MAX_CONNECTIONS);
    // The number in the query has no effect on the page served; it lets the console lines of the
    // peers be told apart.
    for (size_t i = 0; i < peers.size(); i++)
        send_text(peers[i], "GET /?n=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    // Each response call runs passes over the whole queue, so answers for later peers may already
    // be waiting in their sockets when their turn comes.
    for (int p : peers)
        EXPECT_EQ(body_of(response(p)), "x");
    size_t at = 0;
    for (size_t i = 0; i < peers.size(); i++) {
        // Searching from the previous match makes this a check of order: a request handled before
        // its predecessor would not be found.
        size_t next = console.find("*** Web Params='n=" + std::to_string(i) + "'", at);
        ASSERT_NE(next, std::string::npos) << i;
        at = next;
    }
    for (int p : peers)
        close(p);
    close(eleventh);
}

// Garbage of every kind ends its own connection at most; the next client
// is served as usual.
TEST_F(WebLoopTest, GarbageNeverStopsTheServer)
{
    put("index.html", "ok");
    // The explicit lengths keep zero bytes inside the strings, which would otherwise end at the
    // first one. The last entry is carriage returns alone, one byte less than WEB_HEADER_SIZE, so
    // it never forms a blank line.
    const std::string garbage[] = {
        "\r\n\r\n",
        std::string("GET /\0x HTTP/1.1\r\n\r\n", 21),
        std::string("\0\0\0\0\r\n\r\n", 8),
        "GET",
        "GET ?\r\n\r\n",
        "GET /?\r\n\r\n",
        "POST\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nboundary\r\n\r\nabc",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nboundary=\r\n\r\nabc",
        "GET / HTTP/1.1\r\nCookie: " + std::string(1300, 'c') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nCookie",
        std::string(WEB_HEADER_SIZE - 1, '\r'),
    };
    for (const std::string &g : garbage) {
        int s = connect_peer();
        send_text(s, g);
        // Two passes before the close let the server take in the garbage while the peer is still
        // there, rather than meeting data and disconnect together.
        pass(5);
        pass(5);
        close(s);
        // One second is shorter than the five seconds an unfinished header is kept, so entries
        // such as "GET" must end through the disconnect.
        ASSERT_TRUE(pump_until([&] { return queue.count == 0; }, 1000)) << g.substr(0, 40);
    }
    int s = connect_peer();
    send_text(s, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(response(s)), "ok");
    close(s);
}

TEST_F(WebLoopTest, UnknownStateIsResetToHeader)
{
    int s = connect_peer();
    // Written straight into the element, since no request is meant to lead to a state web_loop
    // does not know. The connection must be kept and start over with its header, not be closed.
    queue.oldest->state = 42;
    pass(5);
    EXPECT_EQ(queue.oldest->state, RECV_HEADER);
    EXPECT_NE(console.find("web_loop UnKnow curconn->state!\n"), std::string::npos);
    close(s);
}

// A peer that does not read costs only itself: the loop goes on serving
// others, and the stalled one is closed by the idle limit.
TEST_F(WebLoopTest, StalledReaderNeitherBlocksOthersNorKeepsItsSlot)
{
    put("big.txt", std::string(8 * 1024 * 1024, 'b'));
    put("small.txt", "small");
    int slow = connect_peer();
    int small_rcv = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small_rcv, sizeof(small_rcv));
    send_text(slow, "GET /big.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == SENDING; }));
    uint64_t start = get_time_ms();
    pass(5);
    // A pass that waited for the stalled reader would take the send limit;
    // the bound only has to tell the two apart on a loaded machine.
    EXPECT_LT(get_time_ms() - start, 1000u);
    int quick = connect_peer();
    send_text(quick, "GET /small.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(response(quick)), "small");
    EXPECT_EQ(queue.count, 1);
    EXPECT_EQ(queue.oldest->state, SENDING);
    age(WEB_IDLE_MS + 1);
    pass(5);
    EXPECT_EQ(queue.count, 0);
    close(slow);
    close(quick);
}

TEST_F(WebLoopTest, LargeFileArrivesWhole)
{
    // The extra 7 bytes give 3145735, so the last piece is not a full block. The pattern repeats
    // after 26 bytes, which divides no power of two, so a lost or doubled block of such a size
    // would show as a mismatch.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    put("big.txt", big);
    int s = connect_peer();
    send_text(s, "GET /big.txt HTTP/1.1\r\n\r\n");
    std::string r = response(s, 10000);
    EXPECT_NE(r.find("Content-Type: text/plain\r\nContent-Length: 3145735\r\n"), std::string::npos);
    // Compared as a plain truth value, so a failure does not print two strings of 3 MB.
    EXPECT_TRUE(body_of(r) == big);
    close(s);
}

// ------------------------------------------------------------ POST bodies

std::string multipart(const std::string &image)
{
    // A delimiter line is the declared boundary with two more dashes in front: "----B" in the
    // header becomes "------B" here, and the closing one has two dashes at the end as well.
    return "------B\r\nContent-Disposition: form-data; name=\"fw\"; filename=\"fw.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           image + "\r\n------B--\r\n";
}

std::string post_header(size_t length)
{
    // The length is whatever the caller claims and is not tied to the bytes sent after it, which
    // lets tests announce 1000 bytes and then stop after 4.
    return "POST /up.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=----B\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

TEST_F(WebLoopTest, UploadInSeveralPiecesReachesTheInstallerOnce)
{
    // The text is simply the content of the page sent after the upload. That the installer ran has
    // to be checked through Installs.
    put("up.html", "refused");
    std::string image;
    // Steps of 7 run through all 256 byte values, zero bytes and line breaks included, so code
    // that treated the image as text would cut it short.
    for (int i = 0; i < 5000; i++)
        image += static_cast<char>(i * 7);
    std::string body = multipart(image);
    int s = connect_peer();
    // Body bytes that come with the header start the body.
    send_text(s, post_header(body.size()) + body.substr(0, 100));
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    EXPECT_EQ(web_conn(queue.oldest)->body_received, 100);
    // Continues behind the 100 bytes sent with the header. A pass after each piece makes the
    // server collect the body over several receives; substr shortens the last piece by itself.
    for (size_t at = 100; at < body.size(); at += 1500) {
        send_text(s, body.substr(at, 1500));
        pass(5);
    }
    std::string r = response(s);
    EXPECT_EQ(body_of(r), "refused");
    EXPECT_EQ(Installs.calls, 1);
    // The image written out runs from the part's blank line to the end of the body, so the closing
    // delimiter belongs to it. That tail is 2 + 9 + 2 = 13 bytes, hence the reported length of
    // 5013 for 5000 image bytes.
    EXPECT_TRUE(Installs.image == image + "\r\n------B--\r\n");
    std::string line = "Web Post recv. bytes (" + std::to_string(body.size()) + ")";
    size_t first = console.find(line);
    ASSERT_NE(first, std::string::npos) << console;
    // A second hit would mean the completed body was processed twice.
    EXPECT_EQ(console.find(line, first + 1), std::string::npos);
    EXPECT_NE(console.find("Real Fw dlen=" + std::to_string(image.size() + 13)), std::string::npos);
    close(s);
}

TEST_F(WebLoopTest, BodyCompleteWithTheHeaderGoesStraightToTheInstaller)
{
    put("up.html", "refused");
    std::string body = multipart(std::string(600, 'z'));
    int s = connect_peer();
    // Header and body go out in one send and nothing follows, so a loop that waited for more input
    // after the header would stall here.
    send_text(s, post_header(body.size()) + body);
    EXPECT_EQ(body_of(response(s)), "refused");
    EXPECT_EQ(Installs.calls, 1);
    close(s);
}

TEST_F(WebLoopTest, LengthZeroNeverWaits)
{
    put("up.html", "refused");
    int s = connect_peer();
    // No body can follow, so the request must skip the body state. It is reported as a bad upload,
    // yet the page is still sent.
    send_text(s, post_header(0));
    EXPECT_EQ(body_of(response(s)), "refused");
    EXPECT_NE(console.find("Iellgal POST head!"), std::string::npos);
    EXPECT_EQ(Installs.calls, 0);
    close(s);
}

TEST_F(WebLoopTest, BodyWithoutBlankLineIsRefusedAndNothingWritten)
{
    put("up.html", "refused");
    int s = connect_peer();
    // The ten bytes satisfy the announced length but hold no blank line, so there is no place
    // where the image could start. The upload must be turned down before the firmware file is
    // created.
    send_text(s, post_header(10) + "0123456789");
    EXPECT_EQ(body_of(response(s)), "refused");
    EXPECT_NE(console.find("Iellgal POST head!"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(firmware));
    EXPECT_EQ(Installs.calls, 0);
    close(s);
}

TEST_F(WebLoopTest, OversizedLengthClosesBeforeAnythingIsAllocated)
{
    int s = connect_peer();
    // This still fits a 32-bit signed integer, so it is the upload limit that has to refuse it and
    // not the number parsing.
    send_text(s, "POST /up.html HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n");
    EXPECT_EQ(response(s), "");
    EXPECT_NE(console.find("Content-Length refused"), std::string::npos);
    EXPECT_EQ(queue.count, 0);
    close(s);
}

TEST_F(WebLoopTest, BodyThatStopsIsClosedByTheIdleLimit)
{
    int s = connect_peer();
    send_text(s, post_header(1000) + "part");
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    int t = web_timeout_ms(&queue);
    EXPECT_GT(t, 4900);
    age(WEB_IDLE_MS - 100);
    pass(5);
    EXPECT_EQ(queue.count, 1);
    age(200);
    expect_closed_for_time();
    close(s);
}

TEST_F(WebLoopTest, BodyWhosePeerClosesIsADisconnect)
{
    int s = connect_peer();
    send_text(s, post_header(1000) + "part");
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    // 996 announced bytes are still missing. The partial body has to be dropped without reaching
    // the installer, and the console must report a disconnect rather than a timeout.
    close(s);
    ASSERT_TRUE(pump_until([&] { return queue.count == 0; }));
    EXPECT_NE(console.find("client disconnect!!!\n"), std::string::npos);
    EXPECT_EQ(Installs.calls, 0);
}

// The file path is the web root followed by the page path, 39 characters
// at most: one more and the page does not exist, though the file is there.
TEST_F(WebLoopTest, FilePathOf39IsServedAnd40IsMissing)
{
    size_t room = WEB_FILE_PATH_SIZE - 1 - root.size() - 1; // name length for 39
    ASSERT_GE(room, 6u) << root;
    std::string fits = std::string(room - 4, 'p') + ".txt", too_long = "q" + fits;
    put(fits, "fits");
    put(too_long, "too long");
    for (const std::string *name : {&fits, &too_long}) {
        int s = connect_peer();
        send_text(s, "GET /" + *name + " HTTP/1.1\r\n\r\n");
        std::string body = body_of(response(s));
        EXPECT_EQ(body, name == &fits ? "fits" : "") << *name;
        close(s);
    }
    EXPECT_EQ((root + "/" + fits).size(), WEB_FILE_PATH_SIZE - 1);
    EXPECT_NE(console.find("Web Page No Found"), std::string::npos);
}

// A header that trickles in, each byte within the idle limit, still has to
// be complete 11 s after the accept.
TEST_F(WebLoopTest, TricklingHeaderIsClosedAtItsLimitFromTheAccept)
{
    int s = connect_peer();
    const char *bytes = "GET / HTTP/1.1\r\nX-Slow: ";
    uint32_t waited = 0;
    for (int i = 0; waited + 4000 < WEB_HEADER_LIMIT_MS; i++, waited += 4000) {
        send_text(s, std::string(1, bytes[i]));
        pass(5);
        ASSERT_EQ(queue.count, 1) << waited;
        age(4000);
    }
    send_text(s, "x");
    pass(5);
    EXPECT_EQ(queue.count, 1);
    age(WEB_HEADER_LIMIT_MS - waited);
    EXPECT_EQ(web_timeout_ms(&queue), 0);
    expect_closed_for_time();
    close(s);
}

// A body that never stops long enough for the idle limit but falls behind
// the minimum pace is closed once it does.
TEST_F(WebLoopTest, BodyBelowTheMinimumPaceIsClosed)
{
    int s = connect_peer();
    send_text(s, post_header(1 << 20) + std::string(100, 'y'));
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    uint32_t elapsed = 0;
    for (; elapsed < WEB_BODY_PACE_GRACE_MS; elapsed += 1000) {
        age(1000);
        send_text(s, std::string(100, 'y'));
        pass(5);
        ASSERT_EQ(queue.count, 1) << elapsed;
    }
    // The grace is over: 600 bytes are far less than a second's minimum.
    age(1000);
    expect_closed_for_time();
    close(s);
}

TEST_F(WebLoopTest, SecondUploadIsAnsweredAtOnceWithoutItsBody)
{
    put("up.html", "refused");
    std::string body = multipart(std::string(3000, 'z'));
    int first = connect_peer();
    send_text(first, post_header(body.size()) + body.substr(0, 500));
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    int second = connect_peer();
    send_text(second, post_header(body.size()) + body.substr(0, 500));
    EXPECT_EQ(body_of(response(second)), "refused");
    EXPECT_NE(console.find("upload refused"), std::string::npos);
    EXPECT_EQ(Installs.calls, 0);
    // Its rest is read and dropped until the peer closes.
    EXPECT_EQ(queue.count, 2);
    close(second);
    ASSERT_TRUE(pump_until([&] { return queue.count == 1; }));
    // The first one goes on as if alone.
    EXPECT_EQ(queue.oldest->state, RECV_BODY);
    send_text(first, body.substr(500));
    EXPECT_EQ(body_of(response(first)), "refused");
    EXPECT_EQ(Installs.calls, 1);
    close(first);
}

// With every slot taken, a client that waits gets the slot of the peer that
// has waited longest for its header, once it has waited past the grace; an
// upload on its way keeps its slot.
TEST_F(WebLoopTest, CrowdedServerTakesTheSlotOfTheLongestWaitingHeader)
{
    std::vector<int> peers;
    peers.push_back(connect_peer());
    send_text(peers[0], post_header(100000) + "part");
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == RECV_BODY; }));
    for (int i = 1; i < WEB_MAX_CONNECTIONS; i++)
        peers.push_back(connect_peer());
    pass(5);
    int left = web_crowded_ms(&queue);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, static_cast<int>(WEB_CROWDED_GRACE_MS));
    capture_stdout([&] { EXPECT_EQ(web_make_room(&queue), 0); });
    age(WEB_CROWDED_GRACE_MS);
    web_conn(queue.oldest->newer->newer)->phase_ms -= 100; // the third waited longest
    EXPECT_EQ(web_crowded_ms(&queue), 0);
    console += capture_stdout([&] { EXPECT_EQ(web_make_room(&queue), 1); });
    EXPECT_EQ(queue.count, WEB_MAX_CONNECTIONS - 1);
    EXPECT_NE(console.find("Timeout!!!"), std::string::npos);
    char c;
    EXPECT_EQ(recv(peers[2], &c, 1, 0), 0);
    EXPECT_EQ(queue.oldest->state, RECV_BODY);
    for (int p : peers)
        close(p);
}

TEST_F(WebLoopTest, PollAsksForInputThenForOutput)
{
    put("big.txt", std::string(4 * 1024 * 1024, 'b'));
    int s = connect_peer();
    pollfd fds[WEB_MAX_CONNECTIONS];
    ASSERT_EQ(web_poll_fill(&queue, fds, WEB_MAX_CONNECTIONS), 1);
    // Compared for equality, because asking for POLLOUT here too would make poll return at once on
    // a socket with nothing to send, and the loop would spin.
    EXPECT_EQ(fds[0].events, POLLIN);
    send_text(s, "GET /big.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return queue.oldest->state == SENDING; }));
    // The peer has read nothing of the 4 MB, so the connection is still sending and its entry now
    // waits for room in the socket instead of input.
    ASSERT_EQ(web_poll_fill(&queue, fds, WEB_MAX_CONNECTIONS), 1);
    EXPECT_EQ(fds[0].events, POLLOUT);
    // With no room in the array nothing may be filled in, although a connection is queued.
    EXPECT_EQ(web_poll_fill(&queue, fds, 0), 0);
    close(s);
}

} // namespace

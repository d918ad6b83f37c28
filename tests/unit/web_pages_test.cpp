// Template substitution, the four template pages, the form codes of the
// set and set-ok pages, and the board's own templates.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "common/shell.h"
#include "system/auth.h"
#include "system/net.h"
#include "system/workmode.h"
#include "temp_dir.h"
#include "web_fixture.h"

using namespace webtest;

namespace
{

// Runs one web_parse_tag call on a heap copy of the text and returns the result, so a table row
// can state its input and output as plain strings.
std::string substituted(const std::string &text, const char *tag, const char *value)
{
    WebText t;
    // The capacity is the text plus its terminator with nothing to spare, so a value longer than
    // its tag has to make the buffer grow. "<T>" gives 4 bytes here, while the longest value in
    // the table needs 26 and a terminator.
    t.cap = text.size() + 1;
    t.data = static_cast<char *>(malloc(t.cap));
    memcpy(t.data, text.c_str(), text.size() + 1);
    t.len = text.size();
    web_parse_tag(&t, tag, value);
    std::string out(t.data, t.len);
    // The result is copied by length, so a terminator left in the wrong place would not show in
    // it. This check ties the two together and has to come before the buffer is freed.
    EXPECT_EQ(strlen(t.data), t.len);
    web_text_free(&t);
    return out;
}

struct TagCase {
    const char *name;
    const char *text;
    const char *tag;
    const char *value;
    const char *expected;
};

// The expected texts show two rules together: one call replaces only the first match, and the
// value is HTML-escaped on its way in. A tag given without its ">" leaves that bracket in the
// text, which is how a selection word lands inside an option element.
const TagCase TagCases[] = {
    {"first occurrence only", "<T>-<T>", "<T>", "v", "v-<T>"},
    {"missing tag", "no tags here", "<T>", "v", "no tags here"},
    {"empty value", "a<T>b", "<T>", "", "ab"},
    {"value grows the text past its capacity", "<T>", "<T>", "a long value of many bytes",
     "a long value of many bytes"},
    {"value is not searched again", "<T>", "<T>", "<T>x", "&lt;T&gt;x"},
    {"tag without closing bracket keeps what follows", "<option <TMR-DHCP>DHCP", "<TMR-DHCP",
     "SELECTED", "<option SELECTED>DHCP"},
    {"script shows as text", "<b><TMR_AliasName></b>", "<TMR_AliasName>", "<script>x</script>",
     "<b>&lt;script&gt;x&lt;/script&gt;</b>"},
    {"value cannot leave an attribute", "<input value=\"<A>\">", "<A>", "\" onfocus='x' &",
     "<input value=\"&quot; onfocus=&#39;x&#39; &amp;\">"},
};

TEST(WebTags, Substitutions)
{
    for (const TagCase &c : TagCases)
        EXPECT_EQ(substituted(c.text, c.tag, c.value), c.expected) << c.name;
}

TEST(WebTags, EscapeCutsAtAWholeReference)
{
    // Eight bytes hold seven characters and the terminator. "ab<cd" escapes to "ab&lt;cd", eight
    // characters, so the "d" is dropped and 7 is returned. In "abcdef<" one place is left after
    // the "f", too little for the four characters of "&lt;", so the whole reference is left out
    // instead of being split.
    char out[8];
    EXPECT_EQ(html_escape("ab<cd", out, sizeof(out)), 7u);
    EXPECT_STREQ(out, "ab&lt;c");
    EXPECT_EQ(html_escape("abcdef<", out, sizeof(out)), 6u);
    EXPECT_STREQ(out, "abcdef");
}

// ------------------------------------------------------------ template pages

class WebPageTest : public WebFixture
{
  protected:
    // The settings are global, so they are copied before being zeroed and put back in TearDown. A
    // test therefore starts from zero in every field it does not set itself.
    void SetUp() override
    {
        WebFixture::SetUp();
        saved = DeviceSettings;
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
        snprintf(ModelName, sizeof(ModelName), "%s", "QA310");
    }
    void TearDown() override
    {
        DeviceSettings = saved;
        WebFixture::TearDown();
    }

    // Body the handler produced for the template text.
    std::string page(PageHandler handler, const std::string &tmpl, const std::string &query = "")
    {
        // The template becomes a real file under the web root because the handler is given a path,
        // not text. The request line is built to match it, with the query added only when there is
        // one.
        put("page.html", tmpl);
        LooseElement el;
        if (!query.empty())
            el.set_header("GET /page.html?" + query + " HTTP/1.1\r\n\r\n");
        else
            el.set_header("GET /page.html HTTP/1.1\r\n\r\n");
        // The request goes through http_request before the handler runs, so a handler that works
        // on the query finds it in the element. Printed output of both calls collects in console,
        // where the tests look for log lines.
        console += capture_stdout([&] { http_request(el.e); });
        // Starts at a value other than the expected 0, so the check below cannot pass unless the
        // handler's result was assigned.
        int r = -2;
        console += capture_stdout([&] { r = handler(el.e, (root + "/page.html").c_str(), 0); });
        EXPECT_EQ(r, 0);
        std::string out = el.output();
        size_t cl = out.find("Content-Length: ");
        std::string body = body_of(out);
        EXPECT_NE(cl, std::string::npos);
        // The check above does not stop the function, since gtest's fatal assertions need a void
        // return. Without this guard a missing header would make the substr offset meaningless.
        // The 16 is the length of "Content-Length: ", and stoul stops at the line end after the
        // digits.
        if (cl != std::string::npos) {
            EXPECT_EQ(std::stoul(out.substr(cl + 16)), body.size());
        }
        return body;
    }

    Settings saved;
};

TEST_F(WebPageTest, OverviewShowsIdentityVersionAndAddressesInUse)
{
    const uint8_t serial[] = {18, 8, 9, 10, 33, 1, 0, 0};
    memcpy(DeviceSettings.serial, serial, sizeof(serial));
    const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    memcpy(DeviceSettings.mac, mac, sizeof(mac));
    snprintf(DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "%s", "Line <3>");
    // The addresses in use are process-wide: an earlier test may have set them.
    pthread_mutex_lock(&mx_Runtime);
    CurrentIp = 0;
    pthread_mutex_unlock(&mx_Runtime);
    std::string body = page(pfn_overview_page,
                            "<TMR_ModelName1>|<TMR_ModelName2>|<TMR_SerialNumber>|<TMR_AliasName>|"
                            "<TMR_FwVersion>|<TMR_BuildDate>|<TMR_MAC>|<TMR_CurIP>");
    EXPECT_EQ(body, "QA310|QA310|180809103301|Line &lt;3&gt;|V1.0.13|20180809103301|"
                    "00:1A:2B:3C:4D:5E|0.0.0.0");
    EXPECT_NE(console.find("WEB raw buffer len ="), std::string::npos);
    EXPECT_NE(console.find("WEB replace len ="), std::string::npos);
}

TEST_F(WebPageTest, GeneralPageShowsTheAlias)
{
    // Unescaped, this alias would close the value attribute and open a script element. The
    // expected text keeps it inside the quotes.
    snprintf(DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "%s", "\"><script>");
    EXPECT_EQ(page(pfn_general_page, "<input value=\"<TMR_AliasName>\">"),
              "<input value=\"&quot;&gt;&lt;script&gt;\">");
}

TEST_F(WebPageTest, EthernetPageMarksTheModeAndShowsTheStoredAddresses)
{
    // The ">" after TMR-STATIC and TMR-DHCP belongs to the option element and survives the
    // substitution. The mode in use becomes "<o SELECTED>" and the other one "<o >", so both tags
    // are replaced whichever mode is set.
    const std::string tmpl = "<o <TMR-STATIC>S</o><o <TMR-DHCP>D</o>|<TMR_IP>|<TMR_NETMASK>|"
                             "<TMR_GATEWAY>|<TMR_DNS1>|<TMR_DNS2>";
    DeviceSettings.dhcp = 1;
    DeviceSettings.ip = inet_addr("192.168.1.20");
    DeviceSettings.netmask = inet_addr("255.255.255.0");
    DeviceSettings.gateway = inet_addr("192.168.1.1");
    DeviceSettings.dns1 = inet_addr("8.8.8.8");
    DeviceSettings.dns2 = inet_addr("8.8.4.4");
    EXPECT_EQ(page(pfn_ethernet_page, tmpl),
              "<o >S</o><o SELECTED>D</o>|192.168.1.20|255.255.255.0|192.168.1.1|8.8.8.8|8.8.4.4");
    DeviceSettings.dhcp = 0;
    // The first 26 characters are exactly the two option elements, 17 for the selected one and 9
    // for the other. The addresses after them were compared above.
    EXPECT_EQ(page(pfn_ethernet_page, tmpl).substr(0, 26), "<o SELECTED>S</o><o >D</o>");
}

// Builds a template with one marker per code, each labelled with its letter and number, so the
// output shows which one was selected. For code 3, "b3<TMR-BAURDRATE-03>" turns into
// "b3selected>", while the other baud markers shrink to forms like "b0>".
std::string uart_template()
{
    std::string t;
    for (int n = 0; n < 8; n++)
        t += "b" + std::to_string(n) + "<TMR-BAURDRATE-0" + std::to_string(n) + ">";
    t += "|d0<TMR-DATALENGTH-00>d1<TMR-DATALENGTH-01>";
    t += "|p0<TMR-PARITY-00>p1<TMR-PARITY-01>p2<TMR-PARITY-02>";
    return t;
}

TEST_F(WebPageTest, UartPageSelectsTheStoredCodes)
{
    DeviceSettings.uartBaudRate = 3;
    DeviceSettings.uartDataLen = 1;
    DeviceSettings.uartParity = 2;
    EXPECT_EQ(page(pfn_uart_page, uart_template()),
              "b0>b1>b2>b3selected>b4>b5>b6>b7>|d0>d1selected>|p0>p1>p2selected>");
    // Code 9 has no marker, so no baud option is selected, yet all eight tags must still be
    // removed. The 24 characters are eight groups of three, such as "b0>".
    DeviceSettings.uartBaudRate = 9;
    EXPECT_EQ(page(pfn_uart_page, uart_template()).substr(0, 24), "b0>b1>b2>b3>b4>b5>b6>b7>");
}

// The set page only writes the raw query to the save-restart file. Applying it is left to
// parse_save_temp_file, so the text must arrive complete, including the final "&".
TEST_F(WebPageTest, SetPageStoresTheQueryAndSendsItsFileUnchanged)
{
    std::string q = "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10.0.0.1&";
    EXPECT_EQ(page(pfn_set_page, "<p>saving</p>", q), "<p>saving</p>");
    EXPECT_EQ(slurp(save_restart), q);
    EXPECT_NE(console.find("GET > " + q), std::string::npos);
}

// With no save-restart file the read fails and is logged, but the handler still returns 0 and
// sends its page. No settings file may appear as a side effect.
TEST_F(WebPageTest, SetOkWithoutEarlierSetPageChangesNothingAndStillSends)
{
    EXPECT_EQ(page(pfn_set_ok_page, "<p>ok</p>"), "<p>ok</p>");
    EXPECT_NE(console.find("parse_save_temp_file fread error"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(settings));
}

// ------------------------------------------------------------ form codes

struct FormCase {
    const char *name;
    // A null text stands for a form that the test builds at run time, because its address value is
    // 300 characters long.
    const char *text; // the save-restart file
    // Zero means applied, and -1 means no code was found. Other negatives count through the fields
    // in reading order: for code 10, -2 is IPConfig, -3 IPAddr, -4 Netmask, -5 Gateway and -6
    // DNS1; for code 11, -2 is the baud rate, -3 the data length and -4 the parity.
    int result;
    // Settings afterwards (the test starts from dhcp 1, addresses 1.1.1.x,
    // UART codes 7/1/0).
    int dhcp;
    const char *ip, *mask, *gw;
    int baud, data_len, parity;
    // Whether the settings file exists afterwards. In the table this goes with result 0 only.
    bool saved;
};

const FormCase FormCases[] = {
    {"static network", "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10.0.0.1&", 0,
     0, "10.0.0.5", "255.0.0.0", "10.0.0.1", 7, 1, 0, true},
    {"dhcp keeps the addresses", "code=10&IPConfig=1&IPAddr=10.0.0.5&", 0, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, true},
    {"gateway without its ampersand",
     "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10.0.0.1", -5, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"no ipconfig", "code=10&IPAddr=10.0.0.5&", -2, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7,
     1, 0, false},
    {"address not dotted decimal",
     "code=10&IPConfig=0&IPAddr=10.0.0&Netmask=255.0.0.0&Gateway=10.0.0.1&", -3, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"address with a part above 255",
     "code=10&IPConfig=0&IPAddr=10.0.0.256&Netmask=255.0.0.0&Gateway=10.0.0.1&", -3, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"address all ones",
     "code=10&IPConfig=0&IPAddr=255.255.255.255&Netmask=255.0.0.0&Gateway=10.0.0.1&", -3, 1,
     "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"address with junk", "code=10&IPConfig=0&IPAddr=10.0.0.5x&Netmask=255.0.0.0&Gateway=1.0.0.1&",
     -3, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"mask with a hole", "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.255.0&Gateway=1.0.0.1&",
     -4, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"gateway url-encoded",
     "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10%2E0.0.1&", -5, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"dns given",
     "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10.0.0.1&DNS1=1.2.3.4&", 0, 0,
     "10.0.0.5", "255.0.0.0", "10.0.0.1", 7, 1, 0, true},
    {"dns invalid",
     "code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.0.0&Gateway=10.0.0.1&DNS1=1.2&", -6, 1,
     "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"uart", "code=11&UART-BaudRate=3&UART-DataLength=0&UART-Parity=1&", 0, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 3, 0, 1, true},
    {"uart data length missing: baud stays changed, unsaved",
     "code=11&UART-BaudRate=5&UART-Parity=2&", -3, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 5, 1,
     0, false},
    {"uart stops at parity", "code=11&UART-BaudRate=2&UART-DataLength=0&", -4, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 2, 0, 0, false},
    {"baud code 8 is outside the table", "code=11&UART-BaudRate=8&UART-DataLength=0&UART-Parity=1&",
     -2, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"data length 2 is outside the table",
     "code=11&UART-BaudRate=1&UART-DataLength=2&UART-Parity=1&", -3, 1, "1.1.1.1", "255.255.255.0",
     "1.1.1.254", 1, 1, 0, false},
    {"parity 3 is outside the table", "code=11&UART-BaudRate=1&UART-DataLength=0&UART-Parity=3&",
     -4, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 1, 0, 0, false},
    {"baud code 300 is not cut to 8 bits",
     "code=11&UART-BaudRate=300&UART-DataLength=0&UART-Parity=1&", -2, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"negative code", "code=11&UART-BaudRate=-1&UART-DataLength=0&UART-Parity=1&", -2, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"other code changes nothing but saves", "code=13&IPConfig=0&", 0, 1, "1.1.1.1",
     "255.255.255.0", "1.1.1.254", 7, 1, 0, true},
    {"no code", "IPConfig=0&", -1, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0, false},
    {"value longer than 255", nullptr, -3, 1, "1.1.1.1", "255.255.255.0", "1.1.1.254", 7, 1, 0,
     false},
};

class FormTest : public WebPageTest, public ::testing::WithParamInterface<FormCase>
{
};

// Each row starts from the same non-zero settings, with values that differ from those in the
// forms, so an untouched field can be told from a stored one.
TEST_P(FormTest, SetOkAppliesTheStoredForm)
{
    const FormCase &c = GetParam();
    DeviceSettings.dhcp = 1;
    DeviceSettings.ip = inet_addr("1.1.1.1");
    DeviceSettings.netmask = inet_addr("255.255.255.0");
    DeviceSettings.gateway = inet_addr("1.1.1.254");
    DeviceSettings.uartBaudRate = 7;
    DeviceSettings.uartDataLen = 1;
    DeviceSettings.uartParity = 0;
    std::string text =
        c.text != nullptr ? c.text : "code=10&IPConfig=0&IPAddr=" + std::string(300, '1') + "&";
    spit(save_restart, text);
    int r = 0;
    console += capture_stdout([&] { r = parse_save_temp_file(); });
    EXPECT_EQ(r, c.result) << console;
    EXPECT_EQ(DeviceSettings.dhcp, c.dhcp);
    EXPECT_STREQ(ip_to_str(DeviceSettings.ip), c.ip);
    EXPECT_STREQ(ip_to_str(DeviceSettings.netmask), c.mask);
    EXPECT_STREQ(ip_to_str(DeviceSettings.gateway), c.gw);
    EXPECT_EQ(DeviceSettings.uartBaudRate, c.baud);
    EXPECT_EQ(DeviceSettings.uartDataLen, c.data_len);
    EXPECT_EQ(DeviceSettings.uartParity, c.parity);
    EXPECT_EQ(std::filesystem::exists(settings), c.saved);
    if (c.saved) {
        // The leading line break anchors the match to a whole line, so a longer key that merely
        // ends in "IP=" cannot satisfy it.
        EXPECT_NE(slurp(settings).find("\r\nIP=" + std::string(c.ip) + "\r\n"), std::string::npos);
    }
}

// gtest accepts only letters, digits and underscores in parameter names and needs them to be
// unique, so the readable row names go through case_name.
INSTANTIATE_TEST_SUITE_P(Codes, FormTest, ::testing::ValuesIn(FormCases),
                         [](const auto &info) { return case_name(info.param.name); });

// Code 99 is the one form here that returns 1 instead of 0. It raises the restart and defaults
// flags and writes no settings file, and both flags are read into variables that start at 0.
TEST_F(WebPageTest, DefaultsCodeRequestsDefaultsAndRestartAndSavesNothing)
{
    spit(save_restart, "code=99&");
    int r = 0;
    console += capture_stdout([&] { r = parse_save_temp_file(); });
    EXPECT_EQ(r, 1);
    EXPECT_NE(console.find("User reset to defalut!!!!\n"), std::string::npos);
    uint8_t restart = 0, defaults = 0;
    read_restart_defaults(&restart, &defaults);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(defaults, 1);
    EXPECT_FALSE(std::filesystem::exists(settings));
}

TEST_F(WebPageTest, SaveRestartTextWithAZeroByteIsRefused)
{
    // The length is given because construction from a plain literal would stop at the zero byte
    // and leave only "code=11&". The 25 bytes are 8 before it, the zero itself and 16 after it. A
    // form without a code also returns -1, so the log text is checked to show that the read was
    // refused.
    spit(save_restart, std::string("code=11&\0UART-BaudRate=1&", 25));
    std::string out = capture_stdout([&] { EXPECT_EQ(parse_save_temp_file(), -1); });
    EXPECT_NE(out.find("parse_save_temp_file fread error"), std::string::npos);
}

// A value counts only when an "&" closes it, so the last field of a form needs one too. An empty
// value is accepted as text but refused as a code.
TEST(WebForm, FieldValues)
{
    char v[FORM_VALUE_MAX + 1];
    EXPECT_EQ(web_form_value("a=1&b=22&", "b=", v), 0);
    EXPECT_STREQ(v, "22");
    EXPECT_EQ(web_form_value("a=1&b=22", "b=", v), -1);
    EXPECT_EQ(web_form_value("a=1&", "c=", v), -1);
    EXPECT_EQ(web_form_value("a=&", "a=", v), 0);
    EXPECT_STREQ(v, "");
    int code = -1;
    EXPECT_EQ(web_form_code("a=&", "a=", 7, &code), -1);
    // The third argument is the highest code allowed, and leading zeros do not matter: "07" reads
    // as 7.
    EXPECT_EQ(web_form_code("a=07&", "a=", 7, &code), 0);
    EXPECT_EQ(code, 7);
    uint32_t addr = 0;
    // All zeros is a valid address at this level. The refused ones have a fifth part, an empty
    // part, a leading space and a part of four digits.
    EXPECT_EQ(web_form_addr("a=0.0.0.0&", "a=", &addr), 0);
    EXPECT_EQ(web_form_addr("a=1.2.3.4.5&", "a=", &addr), -1);
    EXPECT_EQ(web_form_addr("a=1..3.4&", "a=", &addr), -1);
    EXPECT_EQ(web_form_addr("a= 1.2.3.4&", "a=", &addr), -1);
    EXPECT_EQ(web_form_addr("a=0001.2.3.4&", "a=", &addr), -1);
}

// ------------------------------------------------------------ the board's site

// Every web root a work mode serves from, with the tags its pages must carry.
struct SiteTags {
    const char *file;
    // An empty list still leaves the page to be checked for being present, non-empty and without
    // ">>".
    std::vector<std::string> tags;
};

std::vector<SiteTags> site_tags()
{
    std::vector<std::string> uart;
    for (int n = 0; n < 8; n++)
        uart.push_back("<TMR-BAURDRATE-0" + std::to_string(n) + ">");
    for (int n = 0; n < 2; n++)
        uart.push_back("<TMR-DATALENGTH-0" + std::to_string(n) + ">");
    for (int n = 0; n < 3; n++)
        uart.push_back("<TMR-PARITY-0" + std::to_string(n) + ">");
    std::vector<std::string> bridges = {"<TMR_Modbus-Exceptions-00>", "<TMR_Modbus-Exceptions-01>"};
    for (int n = 1; n <= 3; n++) {
        std::string k = std::to_string(n);
        for (const char *t : {"<TMR_VCOM-Protocol-%-00>", "<TMR_VCOM-Protocol-%-01>",
                              "<TMR_VCOM-Line-%>", "<TMR_Modbus-Timeout-%>"}) {
            std::string tag = t;
            bridges.push_back(tag.replace(tag.find('%'), 1, k));
        }
    }
    return {
        {"tmr-overview.html",
         {"<TMR_ModelName1>", "<TMR_ModelName2>", "<TMR_SerialNumber>", "<TMR_AliasName>",
          "<TMR_FwVersion>", "<TMR_BuildDate>", "<TMR_CurIP>"}},
        {"tmr-genset.html", {"<TMR_AliasName>"}},
        {"tmr-ethernet.html",
         {"<TMR-STATIC>", "<TMR-DHCP>", "<TMR_IP>", "<TMR_NETMASK>", "<TMR_GATEWAY>"}},
        {"tmr-uart.html", uart},
        {"tmr-bridges.html", bridges},
        {"tmr-set.html", {}},
        {"tmr-set-ok.html", {}},
        {"index.html", {}},
    };
}

TEST(WebSite, EveryWebRootCarriesThePagesWithTheirTagsOnce)
{
    for (const char *dir : {"QA310", "QAM330", "hc_web"}) {
        // The pages are read from the source tree, so this checks the files as they are kept there
        // and needs no fixture or settings.
        std::string base = std::string(GW_SOURCE_DIR) + "/webroot/" + dir + "/";
        for (const SiteTags &page : site_tags()) {
            std::string text = slurp(base + page.file);
            // An empty text ends the whole test, so the pages after it are not looked at in that
            // run.
            ASSERT_FALSE(text.empty()) << base << page.file;
            // A selection tag has no closing bracket of its own: the option's
            // bracket follows it, and a second one would show as text.
            EXPECT_EQ(text.find(">>"), std::string::npos) << dir << "/" << page.file;
            for (const std::string &tag : page.tags) {
                size_t at = text.find(tag);
                EXPECT_NE(at, std::string::npos) << dir << "/" << page.file << " " << tag;
                // A tag may appear once because a substitution replaces only the first match, and
                // a second copy would be sent to the browser as it stands. If the tag is missing,
                // at + 1 wraps to 0 and the search again finds nothing, so only the check above
                // reports it.
                EXPECT_EQ(text.find(tag, at + 1), std::string::npos)
                    << dir << "/" << page.file << " " << tag << " twice";
            }
        }
    }
}

} // namespace

namespace
{

TEST_F(WebPageTest, ResultPageNamesEachRefusedValueAndWhatItsFieldTakes)
{
    const struct {
        const char *form;
        int result;
        const char *state_and_lines;
    } cases[] = {
        {"code=11&UART-BaudRate=9&UART-DataLength=1&UART-Parity=0&", -2,
         "refused|UART-BaudRate=9: takes 0..7\n"},
        {"code=11&UART-BaudRate=3&UART-DataLength=1&UART-Parity=7&", -4,
         "refused|UART-Parity=7: takes 0..2\n"},
        {"code=11&UART-BaudRate=3&UART-Parity=0&", -3, "refused|UART-DataLength=: missing\n"},
        {"code=10&IPConfig=0&IPAddr=10.0.0.5&Netmask=255.0.255.0&Gateway=10.0.0.1&", -4,
         "refused|Netmask=255.0.255.0: takes a netmask\n"},
        {"code=10&IPConfig=0&IPAddr=10.0.0.300&Netmask=255.0.0.0&Gateway=10.0.0.1&", -3,
         "refused|IPAddr=10.0.0.300: takes a dotted address\n"},
        {"code=11&UART-BaudRate=3&UART-DataLength=1&UART-Parity=0&", 0, "saved|"},
        {"code=12&AliasName=Pump%20house+2%21&", 0, "saved|"},
        {"code=12&AliasName=a%0Db&", -2,
         "refused|AliasName=a%0Db: takes at most 99 printable characters\n"},
        {"code=98&", 2, "restart|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        spit(save_restart, c.form);
        int r = 0;
        console += capture_stdout([&] { r = parse_save_temp_file(); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(page(pfn_set_result_page, "<TMR_SetState>|<TMR_SetResult>"), c.state_and_lines);
    }
    EXPECT_STREQ(DeviceSettings.aliasName, "Pump house 2!");
    uint8_t restart = 0, defaults = 0;
    read_restart_defaults(&restart, &defaults);
    EXPECT_EQ(restart, 1);
}

TEST_F(WebPageTest, BackupLeavesThePasswordOutUnlessAskedFor)
{
    capture_stdout([] { load_default_settings(); });
    snprintf(DeviceSettings.ftpPassword, sizeof(DeviceSettings.ftpPassword), "s3cr3t");
    snprintf(DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "Hall <1>");
    std::string plain = page(pfn_backup_page, "ignored");
    EXPECT_EQ(plain.find("FTP-Server-Password"), std::string::npos);
    EXPECT_NE(plain.find("\r\nAliasName=Hall <1>\r\n"), std::string::npos) << "sent as it is";
    EXPECT_EQ(plain.rfind("Echo=0\r\n", 0), 0u);
    std::string open_site = page(pfn_backup_page, "ignored", "password=1");
    EXPECT_EQ(open_site.find("FTP-Server-Password"), std::string::npos) << "no device password";

    TempDir keys;
    ASSERT_TRUE(keys.make("backup_keys"));
    std::string key_path = keys.path + "/tmr-admin.key";
    const char *saved = AuthKeyPath;
    AuthKeyPath = key_path.c_str();
    ASSERT_EQ(auth_reload(), 0);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    ASSERT_EQ(auth_set_password("pw", 2, mac), 0);
    std::string with = page(pfn_backup_page, "ignored", "password=1");
    EXPECT_NE(with.find("\r\nFTP-Server-Password=s3cr3t\r\n"), std::string::npos);
    AuthKeyPath = saved;
    auth_reload();
}

TEST_F(WebPageTest, RestoreTakesEachFieldThroughTheCheckAndListsTheRefused)
{
    capture_stdout([] { load_default_settings(); });
    snprintf(DeviceSettings.ftpPassword, sizeof(DeviceSettings.ftpPassword), "keep");
    const std::string text =
        "Echo=1\r\nUART-BaudRate=9\r\nAliasName=Restored\r\nNetMask=255.0.255.0\r\n";
    const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"settings\"; "
                                  "filename=\"s.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
                                  text + "\r\n--XyZ--\r\n";
    for (const std::string &body : {text, multipart}) {
        DeviceSettings.echo = 0;
        int r = 0;
        console += capture_stdout([&] { r = web_restore_settings(body.data(), body.size()); });
        EXPECT_EQ(r, 2);
        EXPECT_EQ(DeviceSettings.echo, 1);
        EXPECT_STREQ(DeviceSettings.aliasName, "Restored");
        EXPECT_EQ(DeviceSettings.uartBaudRate, DEFAULT_UART_BAUD_CODE);
        EXPECT_EQ(DeviceSettings.netmask, inet_addr("255.255.255.0"));
        EXPECT_STREQ(DeviceSettings.ftpPassword, "keep"); // a backup without it keeps it
        std::string saved_text = slurp(settings);
        EXPECT_NE(saved_text.find("\r\nAliasName=Restored\r\n"), std::string::npos);
        EXPECT_NE(saved_text.find("\r\nUART-BaudRate=7\r\n"), std::string::npos);
    }
    // The page that answers the POST.
    std::string body = "UART-Parity=3\r\n";
    console += capture_stdout([&] { web_restore_settings(body.data(), body.size()); });
    LooseElement el;
    put("page.html", "<TMR_RestoreState>|<TMR_RestoreStored>|<TMR_RestoreResult>");
    el.set_header("POST /tmr-restore.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    console += capture_stdout([&] { http_request(el.e); });
    console += capture_stdout([&] { pfn_restore_page(el.e, (root + "/page.html").c_str(), 0); });
    EXPECT_EQ(body_of(el.output()), "refused|0|UART-Parity=3: takes 0..2\n");
}

// ------------------------------------------------------------ serial bridges

// A choice's tag leaves the option's own ">" after it.
const char BridgesTemplate[] = "<TMR_VCOM-Protocol-1-00>|<TMR_VCOM-Protocol-1-01>|"
                               "<TMR_VCOM-Protocol-3-01>|<TMR_VCOM-Line-2>|"
                               "<TMR_Modbus-Exceptions-00>|<TMR_Modbus-Exceptions-01>|"
                               "<TMR_Modbus-Timeout-3>";

// The page's form as site.js sends it: the line texts percent-encoded.
std::string bridges_form(const std::string &protocol_1, const std::string &line_2,
                         const std::string &timeout_3, const std::string &exceptions)
{
    return "code=14&VCOM-Protocol-1=" + protocol_1 +
           "&VCOM-Line-1=115200%2C8%2CN%2C1&VCOM-Protocol-2=raw&VCOM-Line-2=" + line_2 +
           "&VCOM-Protocol-3=rfc2217&VCOM-Line-3=19200%2C8%2CO%2C2&Modbus-Exceptions=" +
           exceptions +
           "&Modbus-Timeout-1=6000&Modbus-Timeout-2=250&Modbus-Timeout-3=" + timeout_3 + "&";
}

TEST_F(WebPageTest, BridgesPageShowsAndSavesTheSettingsThroughTheOneCheck)
{
    capture_stdout([] { load_default_settings(); });
    EXPECT_EQ(page(pfn_bridges_page, BridgesTemplate),
              "selected>|>|>|115200,8,N,1|selected>|>|6000");

    spit(save_restart, bridges_form("rfc2217", "9600%2C7%2CE%2C1%2CH", "60000", "1"));
    int r = -9;
    console += capture_stdout([&] { r = parse_save_temp_file(); });
    EXPECT_EQ(r, 0) << console;
    EXPECT_EQ(page(pfn_set_result_page, "<TMR_SetState>|<TMR_SetResult>"), "saved|");
    EXPECT_EQ(DeviceSettings.vcomProtocol[0], VCOM_PROTOCOL_RFC2217);
    EXPECT_EQ(DeviceSettings.vcomProtocol[2], VCOM_PROTOCOL_RFC2217);
    EXPECT_STREQ(DeviceSettings.vcomLine[1], "9600,7,E,1,H");
    EXPECT_STREQ(DeviceSettings.vcomLine[2], "19200,8,O,2");
    EXPECT_EQ(DeviceSettings.modbusExceptions, 1);
    EXPECT_EQ(DeviceSettings.modbusTimeout[1], 250);
    EXPECT_EQ(DeviceSettings.modbusTimeout[2], 60000);
    std::string saved_text = slurp(settings);
    EXPECT_NE(saved_text.find("\r\nVCOM-Line-2=9600,7,E,1,H\r\n"), std::string::npos);
    EXPECT_NE(saved_text.find("\r\nModbus-Timeout-3=60000\r\n"), std::string::npos);
    EXPECT_EQ(page(pfn_bridges_page, BridgesTemplate),
              ">|selected>|selected>|9600,7,E,1,H|>|selected>|60000");
}

TEST_F(WebPageTest, BridgesFormListsEveryRefusalAndChangesNothing)
{
    capture_stdout([] { load_default_settings(); });
    std::filesystem::remove(settings);
    const struct {
        std::string form;
        const char *lines;
    } cases[] = {
        {bridges_form("telnet", "9600%2C9%2CN%2C1", "49", "2"),
         "VCOM-Protocol-1=telnet: takes raw|rfc2217\n"
         "VCOM-Line-2=9600%2C9%2CN%2C1: takes at most 23 printable characters of its form\n"
         "Modbus-Exceptions=2: takes 0..1\n"
         "Modbus-Timeout-3=49: takes 50..60000\n"},
        {bridges_form("raw", "9600%2C8%2CN%2C1%0D", "6000x", "1"),
         "VCOM-Line-2=9600%2C8%2CN%2C1%0D: takes at most 23 printable characters of its form\n"
         "Modbus-Timeout-3=6000x: takes 50..60000\n"},
        {bridges_form("raw", "9600%2", "4294967346", "1"),
         "VCOM-Line-2=9600%2: takes at most 23 printable characters of its form\n"
         "Modbus-Timeout-3=4294967346: takes 50..60000\n"},
        {"code=14&VCOM-Protocol-1=raw&", "VCOM-Line-1=: missing\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        spit(save_restart, c.form);
        int r = 0;
        console += capture_stdout([&] { r = parse_save_temp_file(); });
        EXPECT_EQ(r, -2);
        std::string result = page(pfn_set_result_page, "<TMR_SetState>|<TMR_SetResult>");
        EXPECT_EQ(result.substr(0, 8), "refused|");
        if (c.form.size() > 40)
            EXPECT_EQ(result, std::string("refused|") + c.lines);
        else
            EXPECT_NE(result.find(c.lines), std::string::npos) << result;
        for (int n = 0; n < BRIDGE_LINES; n++) {
            EXPECT_EQ(DeviceSettings.vcomProtocol[n], VCOM_PROTOCOL_RAW);
            EXPECT_STREQ(DeviceSettings.vcomLine[n], "115200,8,N,1");
            EXPECT_EQ(DeviceSettings.modbusTimeout[n], 6000);
        }
        EXPECT_EQ(DeviceSettings.modbusExceptions, 0);
        EXPECT_FALSE(std::filesystem::exists(settings));
    }
}

TEST_F(WebPageTest, BackupCarriesTheBridgesAndTheirRestoreIsChecked)
{
    capture_stdout([] { load_default_settings(); });
    DeviceSettings.vcomProtocol[1] = VCOM_PROTOCOL_RFC2217;
    snprintf(DeviceSettings.vcomLine[0], sizeof(DeviceSettings.vcomLine[0]), "1200,7,M,2,X");
    DeviceSettings.modbusExceptions = 1;
    DeviceSettings.modbusTimeout[2] = 250;
    std::string backup = page(pfn_backup_page, "ignored");
    for (const char *line :
         {"\r\nVCOM-Protocol-1=raw\r\nVCOM-Protocol-2=rfc2217\r\nVCOM-Protocol-3=raw\r\n",
          "\r\nVCOM-Line-1=1200,7,M,2,X\r\nVCOM-Line-2=115200,8,N,1\r\n",
          "\r\nModbus-Exceptions=1\r\nModbus-Timeout-1=6000\r\nModbus-Timeout-2=6000\r\n"
          "Modbus-Timeout-3=250\r\n"})
        EXPECT_NE(backup.find(line), std::string::npos) << line << backup;

    // The backup restored onto a board at its defaults gives the same record.
    capture_stdout([] { load_default_settings(); });
    int r = -1;
    console += capture_stdout([&] { r = web_restore_settings(backup.data(), backup.size()); });
    EXPECT_EQ(r, 0) << console;
    EXPECT_EQ(DeviceSettings.vcomProtocol[1], VCOM_PROTOCOL_RFC2217);
    EXPECT_STREQ(DeviceSettings.vcomLine[0], "1200,7,M,2,X");
    EXPECT_EQ(DeviceSettings.modbusExceptions, 1);
    EXPECT_EQ(DeviceSettings.modbusTimeout[2], 250);
    EXPECT_EQ(page(pfn_backup_page, "ignored"), backup);

    // Values outside their rows are refused one by one; the rest is taken.
    const std::string bad = "VCOM-Protocol-2=telnet\r\nVCOM-Line-1=9600,8,N,1,Q\r\n"
                            "Modbus-Exceptions=0\r\nModbus-Timeout-3=70000\r\n";
    console += capture_stdout([&] { r = web_restore_settings(bad.data(), bad.size()); });
    EXPECT_EQ(r, 3);
    EXPECT_EQ(DeviceSettings.vcomProtocol[1], VCOM_PROTOCOL_RFC2217);
    EXPECT_STREQ(DeviceSettings.vcomLine[0], "1200,7,M,2,X");
    EXPECT_EQ(DeviceSettings.modbusExceptions, 0);
    EXPECT_EQ(DeviceSettings.modbusTimeout[2], 250);
    EXPECT_NE(console.find("VCOM-Protocol-2=telnet: takes raw|rfc2217\n"
                           "VCOM-Line-1=9600,8,N,1,Q: takes at most 23 printable characters of "
                           "its form\nModbus-Timeout-3=70000: takes 50..60000\n"),
              std::string::npos)
        << console;
}

} // namespace

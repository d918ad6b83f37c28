// The reference documents under docs/ against the code they describe: the
// AT command reference against the interpreter's table and replies, the
// Modbus unit map and figures against the gateway, the bridge settings
// against the settings store's check.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at_port_fixture.h"
#include "atgw/at.h"
#include "atgw/at_data.h"
#include "bridge/modbus_gw.h"
#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/setting_text_check.h"
#include "tests/unit/temp_dir.h"

namespace
{

std::string doc(const char *name)
{
    return slurp(std::string(GW_SOURCE_DIR) + "/docs/" + name);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "\r\n" and "\\" spelt out in a reference line, as bytes.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Example {
    std::string line, reply;
};

// The `> line` / `< reply` pairs of every block fenced with `lang`.
std::vector<Example> examples(const std::string &text, const std::string &lang)
{
    std::vector<Example> out;
    bool in = false;
    for (const std::string &l : lines_of(text)) {
        if (l.rfind("```", 0) == 0) {
            in = !in && l == "```" + lang;
            continue;
        }
        if (!in)
            continue;
        if (l.rfind("> ", 0) == 0)
            out.push_back({l.substr(2), ""});
        else if (l.rfind("< ", 0) == 0 && !out.empty())
            out.back().reply = unescape(l.substr(2));
        else if (!l.empty())
            ADD_FAILURE() << "stray line in an example block: " << l;
    }
    return out;
}

const uint8_t DocMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

class AtReferenceTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw_atdoc_"));
        ini = tmp.path + "/tmr.ini";
        SettingsFilePath = ini.c_str();
        for (int32_t &s : ClientChannelState)
            saved_states.push_back(s);
        saved_server = ServerChannelState;
    }
    void TearDown() override
    {
        SettingsFilePath = SETTINGS_FILE;
        for (size_t i = 0; i < saved_states.size(); i++)
            ClientChannelState[i] = saved_states[i];
        ServerChannelState = saved_server;
    }
    // The board of the examples: factory network settings, every channel down.
    void fresh_board()
    {
        set_at_test_settings(DocMac);
        for (int32_t &s : ClientChannelState)
            s = CH_CLOSED;
        ServerChannelState = CH_CLOSED;
    }
    std::string run(const std::string &text)
    {
        HostPort ends;
        ends.open_pair();
        nATC_Fd = ends.port;
        char line[AT_LINE_SIZE];
        snprintf(line, sizeof(line), "%s", text.c_str());
        at_upper_command(line);
        capture_stdout([&] { at_dispatch(line); });
        std::string got = ends.received();
        nATC_Fd = -1;
        ends.close_pair();
        return got;
    }
    TempDir tmp;
    std::string ini;
    std::vector<int32_t> saved_states;
    int32_t saved_server = 0;
};

TEST_F(AtReferenceTest, HeadingsAreTheTableInItsOrder)
{
    std::vector<std::string> documented;
    for (const std::string &l : lines_of(doc("at-commands.md"))) {
        if (l.rfind("### `", 0) == 0 && l.size() > 6 && l.back() == '`')
            documented.push_back(l.substr(5, l.size() - 6));
    }
    std::vector<std::string> table;
    for (int i = 0; i < AT_TABLE_MAX && AtCommandTable[i].text != nullptr; i++)
        table.push_back(AtCommandTable[i].text);
    EXPECT_EQ(documented, table);
}

TEST_F(AtReferenceTest, EveryExampleGetsItsReplyByteForByte)
{
    std::vector<Example> all = examples(doc("at-commands.md"), "at");
    ASSERT_GT(all.size(), 40u);
    for (const Example &e : all) {
        fresh_board();
        EXPECT_EQ(run(e.line), e.reply) << e.line;
    }
    // The board-only examples at least name commands of the table.
    for (const Example &e : examples(doc("at-commands.md"), "at-board")) {
        bool known = false;
        for (int i = 0; i < AT_TABLE_MAX && AtCommandTable[i].text != nullptr; i++)
            known = known || e.line.rfind(AtCommandTable[i].text, 0) == 0;
        EXPECT_TRUE(known) << e.line;
        EXPECT_FALSE(e.reply.empty()) << e.line;
    }
}

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(ModbusReference, UnitMapAndFiguresAreTheGatewaysOwn)
{
    std::string text = doc("modbus-gateway.md");
    int next_unit = 0;
    for (const std::string &l : lines_of(text)) {
        int first = 0, last = 0, line = 0;
        if (sscanf(l.c_str(), "| %d-%d | %d |", &first, &last, &line) != 3)
            continue;
        EXPECT_EQ(first, next_unit) << l;
        for (int u = first; u <= last; u++)
            EXPECT_EQ(modbus_line_of_unit(static_cast<uint8_t>(u)), line) << "unit " << u;
        next_unit = last + 1;
    }
    EXPECT_EQ(next_unit, 256) << "every unit is in the map";
    char figure[64];
    snprintf(figure, sizeof(figure), "| %u ms |", static_cast<unsigned>(MODBUS_STEP_MS));
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "%u..%u ms per line",
             static_cast<unsigned>(MODBUS_TIMEOUT_MIN_MS),
             static_cast<unsigned>(MODBUS_TIMEOUT_MAX_MS));
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "missed %d replies in a row", MODBUS_DEAD_AFTER);
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "at once, for %u ms",
             static_cast<unsigned>(MODBUS_DEAD_BACKOFF_MS));
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "the %u ms turnaround",
             static_cast<unsigned>(MODBUS_TURNAROUND_MS));
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "exception 0x%02X (gateway target", MODBUS_EX_TARGET_FAILED);
    EXPECT_TRUE(contains(text, figure)) << figure;
    snprintf(figure, sizeof(figure), "exception 0x%02X (gateway path", MODBUS_EX_PATH_UNAVAILABLE);
    EXPECT_TRUE(contains(text, figure)) << figure;
}

// The text between the n-th pair of backticks of a table cell.
std::string ticked(const std::string &cell)
{
    size_t a = cell.find('`');
    size_t b = a == std::string::npos ? a : cell.find('`', a + 1);
    return b == std::string::npos ? "" : cell.substr(a + 1, b - a - 1);
}

std::vector<std::string> cells(const std::string &row)
{
    std::vector<std::string> out;
    std::istringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');
    while (std::getline(in, cell, '|'))
        out.push_back(cell);
    return out;
}

TEST(BridgeSettingsReference, TableRowsPassAndFailTheOneCheck)
{
    int rows = 0;
    for (const std::string &l : lines_of(doc("bridge-settings.md"))) {
        std::vector<std::string> c = cells(l);
        if (c.size() < 5 || ticked(c[0]).empty() || !contains(c[0], "`"))
            continue;
        std::string key = ticked(c[0]);
        bool per_line = contains(c[0], "`-3`");
        std::string def = ticked(c[2]), example = ticked(c[3]), refused = ticked(c[4]);
        rows++;
        for (int n = 1; n <= (per_line ? 3 : 1); n++) {
            std::string k = key;
            if (per_line)
                k = key.substr(0, key.size() - 1) + std::to_string(n);
            k += "=";
            EXPECT_EQ(setting_text_check(k.c_str(), def.c_str()), 0) << k << def;
            EXPECT_EQ(setting_text_check(k.c_str(), example.c_str()), 0) << k << example;
            EXPECT_EQ(setting_text_check(k.c_str(), refused.c_str()), -1) << k << refused;
        }
        // The documented default is the table's, the one a file without the key gives.
        int id = setting_find((per_line ? key.substr(0, key.size() - 1) + "1" : key).c_str());
        ASSERT_GE(id, 0) << key;
        EXPECT_EQ(def, SettingFields[id].def) << key;
    }
    EXPECT_EQ(rows, 4);
}

} // namespace

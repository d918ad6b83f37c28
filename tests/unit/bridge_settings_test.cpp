#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/setting_text_check.h"
#include "tests/unit/temp_dir.h"

namespace
{

class BridgeSettingsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-bridge-settings-"));
        path = tmp.path + "/tmr.ini";
        SettingsFilePath = path.c_str();
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
    }
    void TearDown() override { SettingsFilePath = SETTINGS_FILE; }
    std::string load()
    {
        return capture_stdout([] { load_eeprom(); });
    }
    void save()
    {
        capture_stdout([] { save_eeprom(); });
    }
    TempDir tmp;
    std::string path;
};

// What the ports open with: the stored line through the ports' own parser.
UartLine line_of(int n)
{
    UartLine l = {0, 0, 0, 0, 0};
    EXPECT_EQ(uart_line_parse(DeviceSettings.vcomLine[n], &l), 0) << DeviceSettings.vcomLine[n];
    return l;
}

TEST_F(BridgeSettingsTest, AFileWithoutThemLoadsTheDefaultsAndIsWrittenWithThem)
{
    spit(path, "Echo=1\r\nHalcor-Duration=30\r\n");
    // What an earlier file left in memory does not outlive a load without the keys.
    DeviceSettings.modbusExceptions = 1;
    DeviceSettings.vcomProtocol[1] = VCOM_PROTOCOL_RFC2217;
    load();
    for (int i = 0; i < BRIDGE_LINES; i++) {
        EXPECT_EQ(DeviceSettings.vcomProtocol[i], VCOM_PROTOCOL_RAW);
        UartLine l = line_of(i);
        EXPECT_EQ(l.baud, 115200u);
        EXPECT_EQ(l.data_bits, 8);
        EXPECT_EQ(l.parity, UART_PARITY_NONE);
        EXPECT_EQ(l.flow, UART_FLOW_NONE);
        EXPECT_EQ(DeviceSettings.modbusTimeout[i], 6000);
    }
    EXPECT_EQ(DeviceSettings.modbusExceptions, 0);
    save();
    // Every key is written, the bridges' at their defaults after the old lines.
    std::string text = slurp(path);
    EXPECT_NE(text.find("Halcor-Duration=30\r\nVCOM-Protocol-1=raw\r\nVCOM-Protocol-2=raw\r\n"
                        "VCOM-Protocol-3=raw\r\nVCOM-Line-1=115200,8,N,1\r\n"
                        "VCOM-Line-2=115200,8,N,1\r\nVCOM-Line-3=115200,8,N,1\r\n"
                        "Modbus-Exceptions=0\r\nModbus-Timeout-1=6000\r\nModbus-Timeout-2=6000\r\n"
                        "Modbus-Timeout-3=6000\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 23), "Modbus-Timeout-3=6000\r\n");
}

TEST_F(BridgeSettingsTest, SetValuesLoadAndAreWrittenBackAfterTheOldLines)
{
    spit(path, "VCOM-Protocol-2=rfc2217\r\nVCOM-Line-1=9600,7,E,1,H\r\nModbus-Exceptions=1\r\n"
               "Modbus-Timeout-3=250\r\nModbus-Timeout-1=6000\r\nVCOM-Line-2=1200,8,M,2\r\n");
    load();
    EXPECT_EQ(DeviceSettings.vcomProtocol[0], VCOM_PROTOCOL_RAW);
    EXPECT_EQ(DeviceSettings.vcomProtocol[1], VCOM_PROTOCOL_RFC2217);
    UartLine l = line_of(0);
    EXPECT_EQ(l.baud, 9600u);
    EXPECT_EQ(l.data_bits, 7);
    EXPECT_EQ(l.parity, UART_PARITY_EVEN);
    EXPECT_EQ(l.flow, UART_FLOW_RTSCTS);
    EXPECT_EQ(line_of(1).parity, UART_PARITY_MARK);
    EXPECT_EQ(line_of(1).stop_bits, 2);
    EXPECT_EQ(DeviceSettings.modbusExceptions, 1);
    EXPECT_EQ(DeviceSettings.modbusTimeout[2], 250);
    EXPECT_EQ(DeviceSettings.modbusTimeout[0], 6000);
    save();
    std::string text = slurp(path);
    size_t old_end = text.find("Halcor-Duration=");
    ASSERT_NE(old_end, std::string::npos);
    EXPECT_NE(text.find("\r\nVCOM-Protocol-1=raw\r\nVCOM-Protocol-2=rfc2217\r\nVCOM-Protocol-3=raw"
                        "\r\nVCOM-Line-1=9600,7,E,1,H\r\nVCOM-Line-2=1200,8,M,2\r\n"
                        "VCOM-Line-3=115200,8,N,1\r\nModbus-Exceptions=1\r\nModbus-Timeout-1=6000"
                        "\r\nModbus-Timeout-2=6000\r\nModbus-Timeout-3=250\r\n",
                        old_end),
              std::string::npos)
        << text;
}

TEST_F(BridgeSettingsTest, TheOneCheck)
{
    struct Case {
        const char *key, *value;
        int rc;
    };
    // Numbers are read as every number of the file is (leading digits).
    const Case cases[] = {
        {"VCOM-Protocol-1=", "raw", 0},
        {"VCOM-Protocol-3=", "rfc2217", 0},
        {"VCOM-Protocol-1=", "RFC2217", -1},
        {"VCOM-Protocol-1=", "", -1},
        {"VCOM-Line-2=", "9600,7,E,1", 0},
        {"VCOM-Line-2=", "9600,5,S,2,X", 0},
        {"VCOM-Line-2=", "9600,7,E", -1},
        {"VCOM-Line-2=", "9600,8,N,1,Q", -1},
        {"VCOM-Line-2=", "", -1},
        {"Modbus-Exceptions=", "1", 0},
        {"Modbus-Exceptions=", "2", -1},
        {"Modbus-Exceptions=", "0", 0},
        {"Modbus-Timeout-2=", "50", 0},
        {"Modbus-Timeout-2=", "60000", 0},
        {"Modbus-Timeout-2=", "49", -1},
        {"Modbus-Timeout-2=", "60001", -1},
        {"Modbus-Timeout-2=", "4294967346", -1},
        {"Modbus-Timeout-2=", "-1", -1},
        {"Modbus-Timeout-4=", "6000", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(setting_text_check(c.key, c.value), c.rc) << c.key << c.value;
}

TEST_F(BridgeSettingsTest, RefusedValuesLeaveTheDefault)
{
    spit(path, "VCOM-Line-1=12345,8,N,1\r\nModbus-Timeout-1=1\r\nVCOM-Protocol-1=telnet\r\n");
    std::string out = load();
    EXPECT_EQ(line_of(0).baud, 115200u);
    EXPECT_EQ(DeviceSettings.modbusTimeout[0], 6000);
    EXPECT_EQ(DeviceSettings.vcomProtocol[0], VCOM_PROTOCOL_RAW);
    EXPECT_NE(out.find("VCOM-Line-1=12345,8,N,1 refused (takes at most 23 printable characters of "
                       "its form), using 115200,8,N,1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Modbus-Timeout-1=1 refused (takes 50..60000), using 6000"),
              std::string::npos)
        << out;
}

TEST_F(BridgeSettingsTest, TheLongestRecordFitsTheFile)
{
    // Every text at its longest, the bridges' lines too, every address and
    // number at its widest.
    for (int i = 0; i < SETTING_COUNT; i++) {
        const SettingField &f = SettingFields[i];
        char *p = reinterpret_cast<char *>(&DeviceSettings) + f.offset;
        if (f.kind == KIND_TEXT)
            memset(p, 'w', f.size - 1);
        else if (f.kind == KIND_IPV4)
            memset(p, 0xFE, f.size);
        else if (f.kind != KIND_WORD)
            memset(p, 0x7F, f.size);
    }
    for (int n = 0; n < BRIDGE_LINES; n++)
        snprintf(DeviceSettings.vcomLine[n], sizeof(DeviceSettings.vcomLine[n]), "%s",
                 "2000000,8,N,2,X");
    char text[SETTINGS_TEXT_SIZE];
    int len = settings_export(text, sizeof(text), true);
    EXPECT_GT(len, 0);
    capture_stdout([] { EXPECT_GT(save_eeprom(), 0); });
}

} // namespace

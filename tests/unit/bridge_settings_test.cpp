#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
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

TEST_F(BridgeSettingsTest, AFileWithoutThemLoadsTheDefaultsAndIsWrittenAsBefore)
{
    spit(path, "Echo=1\r\nHalcor-Duration=30\r\n");
    // What an earlier file left in memory does not outlive a load without the keys.
    DeviceSettings.modbusExceptions = 1;
    DeviceSettings.vcomProtocol[1] = VCOM_PROTOCOL_RFC2217;
    load();
    for (int i = 0; i < BRIDGE_LINES; i++) {
        EXPECT_EQ(vcom_protocol_of(i), VCOM_PROTOCOL_RAW);
        UartLine l = vcom_line_of(i);
        EXPECT_EQ(l.baud, 115200u);
        EXPECT_EQ(l.data_bits, 8);
        EXPECT_EQ(modbus_timeout_of(i), 6000u);
    }
    EXPECT_EQ(DeviceSettings.modbusExceptions, 0);
    save();
    std::string text = slurp(path);
    EXPECT_EQ(text.find("VCOM-"), std::string::npos) << text;
    EXPECT_EQ(text.find("Modbus-"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 20), "Halcor-Duration=30\r\n");
}

TEST_F(BridgeSettingsTest, SetValuesLoadAndAreWrittenBackAfterTheOldLines)
{
    spit(path, "VCOM-Protocol-2=rfc2217\r\nVCOM-Line-1=9600,7,E,1\r\nModbus-Exceptions=1\r\n"
               "Modbus-Timeout-3=250\r\nModbus-Timeout-1=6000\r\n");
    load();
    EXPECT_EQ(vcom_protocol_of(0), VCOM_PROTOCOL_RAW);
    EXPECT_EQ(vcom_protocol_of(1), VCOM_PROTOCOL_RFC2217);
    UartLine l = vcom_line_of(0);
    EXPECT_EQ(l.baud, 9600u);
    EXPECT_EQ(l.data_bits, 7);
    EXPECT_EQ(l.parity, UART_PARITY_EVEN);
    EXPECT_EQ(DeviceSettings.modbusExceptions, 1);
    EXPECT_EQ(modbus_timeout_of(2), 250u);
    EXPECT_EQ(modbus_timeout_of(0), 6000u);
    save();
    std::string text = slurp(path);
    size_t old_end = text.find("Halcor-Duration=");
    ASSERT_NE(old_end, std::string::npos);
    EXPECT_NE(text.find("\r\nVCOM-Protocol-2=rfc2217\r\nVCOM-Line-1=9600,7,E,1\r\n"
                        "Modbus-Exceptions=1\r\nModbus-Timeout-3=250\r\n",
                        old_end),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Modbus-Timeout-1="), std::string::npos) << "at its default";
}

TEST_F(BridgeSettingsTest, TheOneCheck)
{
    struct Case {
        const char *key, *value;
        int rc;
    };
    const Case cases[] = {
        {"VCOM-Protocol-1=", "raw", 0},
        {"VCOM-Protocol-3=", "rfc2217", 0},
        {"VCOM-Protocol-1=", "RFC2217", -1},
        {"VCOM-Protocol-1=", "", -1},
        {"VCOM-Line-2=", "9600,7,E,1", 0},
        {"VCOM-Line-2=", "9600,7,E", -1},
        {"VCOM-Line-2=", "", -1},
        {"Modbus-Exceptions=", "1", 0},
        {"Modbus-Exceptions=", "2", -1},
        {"Modbus-Exceptions=", "01", -1},
        {"Modbus-Timeout-2=", "50", 0},
        {"Modbus-Timeout-2=", "60000", 0},
        {"Modbus-Timeout-2=", "49", -1},
        {"Modbus-Timeout-2=", "60001", -1},
        {"Modbus-Timeout-2=", "6000ms", -1},
        {"Modbus-Timeout-2=", "-1", -1},
        {"Modbus-Timeout-4=", "6000", -1},
        {"IP=", "1.2.3.4", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bridge_setting_check(c.key, c.value), c.rc) << c.key << c.value;
}

TEST_F(BridgeSettingsTest, RefusedValuesLeaveTheDefault)
{
    spit(path, "VCOM-Line-1=12345,8,N,1\r\nModbus-Timeout-1=1\r\nVCOM-Protocol-1=telnet\r\n");
    std::string out = load();
    EXPECT_EQ(vcom_line_of(0).baud, 115200u);
    EXPECT_EQ(modbus_timeout_of(0), 6000u);
    EXPECT_EQ(vcom_protocol_of(0), VCOM_PROTOCOL_RAW);
    EXPECT_NE(out.find("VCOM-Line-1=12345,8,N,1 refused, default kept"), std::string::npos) << out;
}

} // namespace

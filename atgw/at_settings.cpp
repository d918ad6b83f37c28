// AT commands for the network settings, name lookup, ping, echo, identity and
// the two ways of rebooting the board.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at.h"
#include "atgw/at_handlers.h"
#include "atgw/at_shell.h"
#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"
#include "system/dns.h"
#include "system/settings.h"

namespace
{

// Contact text of the AT+AUTH reply.
const char AuthContact[] = "TALMERION Technical Support, support@talmerion.com";
// Fourth number of the AT+VER reply: revision of this firmware build.
constexpr int FirmwareRevision = 0;
// The host reads the OK before the board goes down; these pauses let it.
constexpr useconds_t RESET_DELAY_US = 500 * 1000;
constexpr unsigned DEFAULT_DELAY_S = 1;
// One quoted word of a host name (253 characters at most) with room for its
// quoting; longer text is no host name and is refused.
constexpr size_t PING_ARGS_SIZE = 600;

uint32_t read_address(uint32_t Settings::*field)
{
    pthread_mutex_lock(&mx_EEPROM);
    uint32_t v = DeviceSettings.*field;
    pthread_mutex_unlock(&mx_EEPROM);
    return v;
}

int get_address(uint32_t Settings::*field)
{
    at_reply("\r\n%s\r\nOK\r\n", ip_to_str(read_address(field)));
    return 1;
}

// 0.0.0.0 and all ones (an invalid text reads so too) are never stored, nor
// anything the settings store refuses for the field (a netmask that is no
// mask).
int set_address(const char *args, SettingId id)
{
    if (args[0] == '\0') {
        at_reply(AT_ERROR);
        return 0;
    }
    SettingValue v = setting_address(inet_addr(args));
    if (v.addr == 0 || v.addr == INADDR_NONE || setting_check(id, v) != 0) {
        at_reply(AT_ERROR);
        return 0;
    }
    at_reply(AT_OK);
    if (setting_store(id, v) == SETTING_CHANGED)
        save_eeprom();
    return 1;
}

} // namespace

int at_get_dns1(char *)
{
    return get_address(&Settings::dns1);
}
int at_set_dns1(char *args)
{
    return set_address(args, SET_DNS1);
}
int at_get_dns2(char *)
{
    return get_address(&Settings::dns2);
}
int at_set_dns2(char *args)
{
    return set_address(args, SET_DNS2);
}
int at_get_ip_addr(char *)
{
    return get_address(&Settings::ip);
}
int at_set_ip_addr(char *args)
{
    return set_address(args, SET_IP);
}
int at_get_netmask(char *)
{
    return get_address(&Settings::netmask);
}
int at_set_netmask(char *args)
{
    return set_address(args, SET_NETMASK);
}
int at_get_gateway(char *)
{
    return get_address(&Settings::gateway);
}
int at_set_gateway(char *args)
{
    return set_address(args, SET_GATEWAY);
}

int at_get_ip_mode(char *)
{
    pthread_mutex_lock(&mx_EEPROM);
    uint8_t dhcp = DeviceSettings.dhcp;
    pthread_mutex_unlock(&mx_EEPROM);
    at_reply("\r\n%s\r\nOK\r\n", dhcp != 0 ? "DHCP" : "Static IP");
    return 1;
}

int at_set_ip_mode(char *args)
{
    int mode = atoi(args);
    int r = setting_store(SET_DHCP, setting_number(mode));
    if (r == SETTING_REFUSED) {
        at_reply("\r\nParametr (%d)\r\nERROR\r\n", mode);
        return 0;
    }
    if (r == SETTING_CHANGED)
        save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_get_mac(char *)
{
    uint8_t mac[6];
    pthread_mutex_lock(&mx_EEPROM);
    memcpy(mac, DeviceSettings.mac, sizeof(mac));
    pthread_mutex_unlock(&mx_EEPROM);
    at_reply("\r\n%02X-%02X-%02X-%02X-%02X-%02X\r\nOK\r\n", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 1;
}

int at_get_dns_ip(char *args)
{
    at_reply("\r\n%s\r\nOK\r\n", ip_to_str(dns_resolve(args)));
    return 1;
}

// The host name goes to ping as one quoted word: it comes from the host and
// must never be read as shell syntax. A word starting with '-' is no host
// name and would be taken for an option, so it is refused before ping runs.
int at_ping(char *args)
{
    pthread_mutex_lock(&mx_Ping);
    PingAlive = 0;
    pthread_mutex_unlock(&mx_Ping);

    char word[PING_ARGS_SIZE];
    char ping_args[PING_ARGS_SIZE + 16];
    if (args[0] == '-' || shell_quote(args, word, sizeof(word)) < 0) {
        at_reply(AT_ERROR);
        return 0;
    }
    // ping's own wait for the answer bounds the command (and the shell lock).
    snprintf(ping_args, sizeof(ping_args), "-c 1 -W %d %s", PING_WAIT_S, word);
    shell_run("ping", ping_args);

    // The parser has stored the result before the runner returned; a ping
    // that could not be started at all leaves 0, which is a failure too.
    pthread_mutex_lock(&mx_Ping);
    int32_t alive = PingAlive;
    pthread_mutex_unlock(&mx_Ping);
    if (alive == 1) {
        at_reply("\r\nAlive\r\nOK\r\n");
        return 1;
    }
    at_reply(AT_ERROR);
    return 0;
}

int at_auth(char *)
{
    at_reply("\r\nAuth: %s\r\n", AuthContact);
    return 1;
}

int at_echo(char *args)
{
    if (args[0] == '\0') {
        at_reply(AT_ERROR);
        return 0;
    }
    // An unchanged value is OK whatever it is; the store refuses the rest.
    int r = setting_store(SET_ECHO, setting_number(atoi(args)));
    if (r == SETTING_REFUSED) {
        at_reply(AT_ERROR);
        return 0;
    }
    if (r == SETTING_CHANGED)
        save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_default(char *)
{
    at_reply(AT_OK);
    shell_run("rm -rf /tmr.ini", ""); // the next start writes the defaults
    sleep(DEFAULT_DELAY_S);
    shell_run("reboot", "");
    return 1;
}

int at_ver(char *)
{
    at_reply("FW V%d.%dB%03d.%d\r\n%s\r\n", FirmwareVersion[0], FirmwareVersion[1],
             FirmwareVersion[2], FirmwareRevision, FirmwareBuildDate);
    return 1;
}

int at_reset(char *args)
{
    if (args[0] != '\0') {
        at_reply(AT_ILLEGAL);
        return 0;
    }
    at_reply(AT_OK);
    usleep(RESET_DELAY_US);
    shell_run("reboot", "");
    return 1;
}

// The serial line is physical access: the password is set or cleared here
// without knowing the old one, as with the reset button.
int at_set_admin_password(char *args)
{
    size_t len = strlen(args);
    pthread_mutex_lock(&mx_EEPROM);
    uint8_t mac[6];
    memcpy(mac, DeviceSettings.mac, sizeof(mac));
    pthread_mutex_unlock(&mx_EEPROM);
    int r = auth_set_password(args, len, mac);
    memset(args, 0, len);
    if (r != 0) {
        at_reply(AT_ERROR);
        return 0;
    }
    print_yellow("Admin password %s\n", len > 0 ? "set" : "cleared");
    at_reply(AT_OK);
    return 1;
}

int at_attention(char *args)
{
    if (args[0] != '\0') {
        at_reply(AT_ILLEGAL);
        return 0;
    }
    at_reply(AT_OK);
    return 1;
}

// Handlers of AtCommandTable, by command group. Each takes the argument text
// (the rest of the line after the command text, modifiable in place), replies
// on the AT port and returns 1 on success, 0 or -1 on failure.
#pragma once

// Network settings, names, reachability, identity, echo, reset (at_settings.cpp).
int at_get_dns1(char *args);
int at_set_dns1(char *args);
int at_get_dns2(char *args);
int at_set_dns2(char *args);
int at_get_ip_mode(char *args);
int at_set_ip_mode(char *args);
int at_get_ip_addr(char *args);
int at_set_ip_addr(char *args);
int at_get_netmask(char *args);
int at_set_netmask(char *args);
int at_get_gateway(char *args);
int at_set_gateway(char *args);
int at_get_mac(char *args);
int at_get_dns_ip(char *args);
int at_ping(char *args);
int at_auth(char *args);
int at_echo(char *args);
int at_default(char *args);
int at_ver(char *args);
int at_reset(char *args);
// The device password (system/auth.h): the argument, empty to clear.
int at_set_admin_password(char *args);
// "AT" alone.
int at_attention(char *args);

// TCP client channels.
int at_get_tcp_profile(char *args);
int at_set_tcp_profile(char *args);
int at_get_tcp_connect(char *args);
int at_set_tcp_connect(char *args);
int at_get_tcp_data(char *args);
int at_set_tcp_data(char *args);

// TCP server channel.
int at_get_server_port(char *args);
int at_set_server_port(char *args);
int at_get_server_status(char *args);
int at_set_server_enable(char *args);
int at_get_tcp_server_data(char *args);
int at_set_tcp_server_data(char *args);

// UDP broadcast.
int at_broadcast(char *args);

// FTP upload.
int at_set_ftp_login_profile(char *args);
int at_set_ftp_connect_profile(char *args);
int at_set_ftp_upload_file_name(char *args);
int at_set_ftp_mode(char *args);
int at_set_ftp_data(char *args);
int at_ftp_start(char *args);
int at_set_ftp_timeout(char *args);

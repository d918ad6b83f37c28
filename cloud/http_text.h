// What may stand unescaped in a request line or header of the cloud
// requests: the device table's commands and the cloud name go there as
// they are.
#pragma once

// 1 when every character of text can stand in a request line or header:
// printable ASCII without blank; for a query value also without '&' and '#',
// which would add or cut parameters.
bool cloud_header_safe(const char *text);
bool cloud_query_value_safe(const char *text);

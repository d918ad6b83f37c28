#include "cloud/http_text.h"

#include <cstring>

bool cloud_header_safe(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p <= ' ' || *p >= 0x7F)
            return false;
    }
    return true;
}

bool cloud_query_value_safe(const char *text)
{
    return cloud_header_safe(text) && strpbrk(text, "&#") == nullptr;
}

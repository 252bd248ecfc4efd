// Line wrapping of any text: lines never exceed the width or the line count,
// and no visible character is lost unless truncation was asked for.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t max_lines = data[0] % 8;
    size_t width = data[1] % 48;
    unsigned flags = data[2] & 1;
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    text = text.c_str(); // up to the first NUL, as a C caller passes it
    K_list_str_t *lines = K_str_explode_lines(text.c_str(), max_lines, width, flags);
    if (!lines)
        abort();
    size_t count = K_list_str_count(lines);
    if (count > max_lines)
        abort();
    std::string visible, got;
    for (char c : text)
        if (!std::strchr(" \t\r\n", c))
            visible += c;
    for (size_t i = 0; i < count; i++) {
        const char *l = K_list_str_get(lines, i);
        if (std::strlen(l) > width || std::strchr(l, '\n'))
            abort();
        for (const char *c = l; *c; c++)
            if (!std::strchr(" \t\r", *c))
                got += *c;
    }
    if (count && !flags && got != visible)
        abort();
    if (count && flags && visible.compare(0, got.size(), got) != 0)
        abort();
    K_list_str_destroy(lines);
    return 0;
}

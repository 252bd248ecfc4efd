// What an ID TECH reader shows while it prompts the cardholder: its LCD
// output messages name a display mode and carry display lines, each either
// a one-byte display code (a row of the display text table, shown in the
// device's language) or free text.
//
// Invariant: a display body is read within the length its field declares;
// a line that runs past it, or a length that the lines do not use up
// exactly, fails the whole message with DEVICE_ERROR.
#include "idtech.h"
#include "idtech_tables.h"

int idtech_display_code_map(int code)
{
    if (code >= 1 && code <= 39)
        return code;
    if (code == 64)
        return 40;
    if (code == 65)
        return 41;
    return 0;
}

const char *idtech_display_text(int row, int language)
{
    size_t count = 0;
    const idtech_display_row *rows = idtech_display_rows(&count);
    if (row < 0 || static_cast<size_t>(row) >= count)
        row = 0;
    const idtech_display_row &r = rows[row];
    switch (language) {
    case KD_LANG_FR:
        return r.fr;
    case KD_LANG_ES:
        return r.es;
    default:
        return r.en;
    }
}

int idtech_lcd_command_log(KD_t *dev, uint8_t mode)
{
    switch (mode) {
    case 0x01:
        dev_log(dev, KD_LOG_INFO, "[LCD command]: display menu, then get line entry selected by user");
        return IDTECH_LCD_MENU;
    case 0x02:
        dev_log(dev, KD_LOG_INFO, "[LCD command]: display prompt, then get user function key press");
        return IDTECH_LCD_PROMPT_KEY;
    case 0x03:
        dev_log(dev, KD_LOG_INFO, "[LCD command]: display message, no user input");
        return IDTECH_LCD_MESSAGE;
    case 0x08:
        dev_log(dev, KD_LOG_INFO, "[LCD command]: display language menu, get language selected by user");
        return IDTECH_LCD_LANGUAGE_MENU;
    case 0x10:
        dev_log(dev, KD_LOG_INFO, "[LCD command]: clear screen");
        return IDTECH_LCD_CLEAR;
    default:
        return IDTECH_LCD_UNKNOWN;
    }
}

bool idtech_parse_display_lines(K_parser_t *p, KD_t *dev, const char *label, K_list_u64_t *codes,
                                K_list_str_t *texts)
{
    if (codes)
        K_list_u64_clear(codes);
    if (texts)
        K_list_str_clear(texts);
    // Every text begins with the caller's label.
    auto fail = [dev, label](const char *rest) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s%s", label ? label : "", rest);
        return false;
    };
    uint16_t n = 0;
    if (!p || !idtech_read_u16le(p, &n))
        return fail(": couldn't read length of language field from output message");
    if (K_parser_remaining(p) < n)
        return fail(": language field missing from output message");
    K_parser_skip(p, n);
    uint16_t left = 0;
    if (!idtech_read_u16le(p, &left))
        return fail(": couldn't read length of display message field from output message");
    const int language = dev ? dev->language : KD_LANG_EN;
    size_t b = left;
    while (b > 2) {
        uint8_t line = 0;
        if (K_parser_read_byte(p, &line) != K_OK)
            return fail(": output message ended before end of line");
        int code = IDTECH_DISPLAY_CUSTOM;
        std::string text;
        if (line & 0x80) {
            uint8_t pair[2];
            if (K_parser_read_bytes(p, pair, 2) != K_OK)
                return fail(": output message ended before end of line");
            if (pair[1] != 0x1C)
                return fail(": display message code not terminated");
            code = idtech_display_code_map(pair[0]);
            text = idtech_display_text(code, language);
            b -= 3;
        } else {
            const long long at = K_parser_find(p, "\x1c", 1);
            if (at < 0)
                return fail(": display message string not terminated");
            const size_t len = static_cast<size_t>(at);
            if (b - 1 < len + 1)
                return fail(": display message string length invalid");
            text.assign(reinterpret_cast<const char *>(K_parser_peek(p)), len);
            K_parser_skip(p, len + 1);
            b -= len + 2;
        }
        if (codes)
            K_list_u64_append(codes, static_cast<uint64_t>(code));
        if (texts)
            K_list_str_append_len(texts, text.data(), text.size());
        dev_log(dev, KD_LOG_INFO, "[LCD line %d]: %s", line & 0x7F, text.c_str());
    }
    if (b != 0)
        return fail(": length inconsistency detected in LCD output message");
    return true;
}

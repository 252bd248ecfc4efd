// Text forms of Bluetooth addresses, UUIDs and BlueZ info files.
#include "io/bluetooth_parse.h"

#include "io/serial_devutil.h"
#include "kstd/codec.h"

namespace kstd::io {

namespace {

// The cast keeps bytes above 0x7F from arriving as negative numbers where char is signed.
int hex_digit(char c) { return K_hex_digit_value(static_cast<unsigned char>(c)); }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Reads exactly 2 * out.size() hex digits.
template <size_t N>
bool read_hex(std::string_view text, std::array<uint8_t, N> &out, size_t offset = 0)
{
    // On a bad digit out may already be partly filled, so callers read into a local and copy it
    // only on success.
    if (text.size() != 2 * (N - offset))
        return false;
    for (size_t i = 0; i < N - offset; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "5F" gives 5 * 16 + 15 = 95.
        out[offset + i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Short UUIDs replace the first four bytes; bytes 4 to 15 are what bt_uuid_short() compares.
constexpr BtUuid base_uuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

}  // namespace

bool bt_parse_address(std::string_view text, BtAddress *address)
{
    text = trim(text);
    BtAddress a{};
    if (text.size() == 12)
        return read_hex(text, a) && (*address = a, true);
    if (text.size() != 17)
        return false;
    // 17 characters are six digit pairs and five separators; the first separator fixes the kind,
    // so a mix of ':' and '-' is refused.
    const char sep = text[2];
    if (sep != ':' && sep != '-')
        return false;
    std::string digits;
    for (size_t i = 0; i < 17; ++i) {
        // Indexes 2, 5, 8, 11 and 14 hold separators; the other twelve characters are collected
        // for read_hex().
        if (i % 3 == 2) {
            if (text[i] != sep)
                return false;
        } else {
            digits.push_back(text[i]);
        }
    }
    if (!read_hex(digits, a))
        return false;
    *address = a;
    return true;
}

std::string bt_address_text(const BtAddress &address)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i)
            out.push_back(':');
        out.push_back(hex[address[i] >> 4]);
        out.push_back(hex[address[i] & 15]);
    }
    return out;
}

bool bt_parse_uuid(std::string_view text, BtUuid *uuid)
{
    text = trim(text);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    // The limit of 10 is "0x" plus eight digits, so the prefix is dropped from short forms only.
    // "0x1101" becomes "1101".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() <= 10)
        text.remove_prefix(2);
    BtUuid u = base_uuid;
    if (text.size() == 4) {
        // A 16-bit value fills the low half of the first four bytes: "1101" gives 00 00 11 01, the
        // same as "00001101".
        std::array<uint8_t, 2> s{};
        if (!read_hex(text, s))
            return false;
        u[2] = s[0];
        u[3] = s[1];
    } else if (text.size() == 8) {
        std::array<uint8_t, 4> s{};
        if (!read_hex(text, s))
            return false;
        for (size_t i = 0; i < 4; ++i)
            u[i] = s[i];
    } else if (text.size() == 36) {
        std::string digits;
        for (size_t i = 0; i < 36; ++i) {
            // Hyphens stand after 8, 12, 16 and 20 digits; without them 32 digits remain, enough
            // for 16 bytes.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-')
                    return false;
            } else {
                digits.push_back(text[i]);
            }
        }
        if (!read_hex(digits, u))
            return false;
    } else {
        return false;
    }
    *uuid = u;
    return true;
}

std::string bt_uuid_text(const BtUuid &uuid)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < uuid.size(); ++i) {
        // Two digits a byte, so hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[uuid[i] >> 4]);
        out.push_back(hex[uuid[i] & 15]);
    }
    return out;
}

// Callers must look at *bits, not at the result: 0 is also the short form of the base UUID itself.
uint32_t bt_uuid_short(const BtUuid &uuid, int *bits)
{
    for (size_t i = 4; i < 16; ++i) {
        if (uuid[i] != base_uuid[i]) {
            *bits = 128;
            return 0;
        }
    }
    // 00 00 11 01 gives 0x1101 and 16 bits; 00 01 11 01 gives 0x11101 and 32.
    uint32_t value = (uint32_t{uuid[0]} << 24) | (uint32_t{uuid[1]} << 16) | (uint32_t{uuid[2]} << 8) | uuid[3];
    *bits = value <= 0xFFFF ? 16 : 32;
    return value;
}

BtUuid bt_uuid_spp()
{
    BtUuid u = base_uuid;
    u[2] = 0x11;
    u[3] = 0x01;
    return u;
}

BtDeviceInfo bt_parse_info(std::string_view text)
{
    constexpr size_t max_text = 65536, max_services = 256;
    // The cut may fall inside a line, whose first part is then parsed as it stands.
    if (text.size() > max_text)
        text = text.substr(0, max_text);
    BtDeviceInfo info;
    std::string group, alias;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            // A header without ']' takes the rest of the line as its name.
            group = std::string(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            // The group header alone marks the device as paired; the key inside is not read.
            if (group == "LinkKey" || group == "LongTermKey" || group == "PeripheralLongTermKey" ||
                group == "SlaveLongTermKey")
                info.paired = true;
            continue;
        }
        if (group != "General")
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "Name") {
            info.name = dev::printable(value);
        } else if (key == "Alias") {
            alias = dev::printable(value);
        } else if (key == "Services") {
            // A repeated Services line replaces the earlier one. Only valid UUIDs count towards
            // the limit.
            info.services.clear();
            while (!value.empty() && info.services.size() < max_services) {
                size_t semi = value.find(';');
                BtUuid u;
                if (bt_parse_uuid(value.substr(0, semi), &u))
                    info.services.push_back(u);
                value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
            }
        }
    }
    // Applied after the loop so that Alias wins whichever line comes first; an empty Alias leaves
    // Name in place.
    if (!alias.empty())
        info.name = alias;
    return info;
}

}  // namespace kstd::io

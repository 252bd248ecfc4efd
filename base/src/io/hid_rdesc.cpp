// HID report descriptor reader (HID 1.11, 6.2.2: short and long items,
// main items Input/Output/Feature/Collection, global Report Size, Report
// Count, Report ID, Push and Pop).
#include "io/hid_rdesc.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "kstd/common.h"

namespace kstd::io {

namespace {

struct Globals {
    uint32_t report_size = 0;  // bits per field
    uint32_t report_count = 0; // fields
    uint8_t report_id = 0;
};

enum Kind { input = 0, output = 1, feature = 2 };

constexpr size_t max_push_depth = 16;
constexpr size_t max_collection_depth = 64;

}  // namespace

int hid_parse_report_descriptor(const uint8_t *desc, size_t len, HidReportLayout *layout, std::string *why)
{
    *layout = HidReportLayout{};
    if (len > hid_max_descriptor) {
        *why = "report descriptor of " + std::to_string(len) + " bytes is too long";
        return K_ETOOBIG;
    }
    // Bits per (kind, report id).
    std::array<std::array<uint64_t, 256>, 3> bits{};
    std::vector<Globals> stack;
    Globals g;
    size_t collections = 0;
    bool numbered = false;

    size_t pos = 0;
    while (pos < len) {
        const uint8_t prefix = desc[pos];
        if (prefix == 0xFE) {
            // Long item: data size, tag, data. No long item is defined; skip it.
            if (pos + 3 > len || pos + 3 + desc[pos + 1] > len) {
                *why = "truncated long item at offset " + std::to_string(pos);
                return K_EPARSE;
            }
            pos += 3 + desc[pos + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        if (pos + 1 + size > len) {
            *why = "truncated item at offset " + std::to_string(pos);
            return K_EPARSE;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= static_cast<uint32_t>(desc[pos + 1 + i]) << (8 * i);
        const size_t at = pos;
        pos += 1 + size;

        if (type == 0) { // main
            switch (tag) {
            case 0x8:    // Input
            case 0x9:    // Output
            case 0xB: {  // Feature
                const int kind = tag == 0x8 ? input : tag == 0x9 ? output : feature;
                uint64_t &b = bits[kind][g.report_id];
                b += static_cast<uint64_t>(g.report_size) * g.report_count;
                if (b > static_cast<uint64_t>(hid_max_report) * 8) {
                    *why = "report " + std::to_string(g.report_id) + " longer than " +
                           std::to_string(hid_max_report) + " bytes";
                    return K_ETOOBIG;
                }
                break;
            }
            case 0xA: // Collection
                if (++collections > max_collection_depth) {
                    *why = "collections nested too deep";
                    return K_EPARSE;
                }
                break;
            case 0xC: // End Collection
                if (collections == 0) {
                    *why = "End Collection without Collection at offset " + std::to_string(at);
                    return K_EPARSE;
                }
                --collections;
                break;
            default:
                break;
            }
        } else if (type == 1) { // global
            switch (tag) {
            case 0x7:
                g.report_size = value;
                break;
            case 0x8:
                if (value == 0 || value > 255) {
                    *why = "invalid report id " + std::to_string(value) + " at offset " + std::to_string(at);
                    return K_EPARSE;
                }
                g.report_id = static_cast<uint8_t>(value);
                numbered = true;
                break;
            case 0x9:
                g.report_count = value;
                break;
            case 0xA: // Push
                if (stack.size() >= max_push_depth) {
                    *why = "Push nested too deep";
                    return K_EPARSE;
                }
                stack.push_back(g);
                break;
            case 0xB: // Pop
                if (stack.empty()) {
                    *why = "Pop without Push at offset " + std::to_string(at);
                    return K_EPARSE;
                }
                g = stack.back();
                stack.pop_back();
                break;
            default:
                break;
            }
        }
        // Local items and reserved types do not change report sizes.
    }
    if (collections != 0) {
        *why = "unclosed collection";
        return K_EPARSE;
    }

    layout->numbered = numbered;
    uint32_t *lengths[3] = {&layout->input_length, &layout->output_length, &layout->feature_length};
    for (int kind = 0; kind < 3; ++kind) {
        uint64_t max_bits = 0;
        for (uint64_t b : bits[kind])
            max_bits = std::max(max_bits, b);
        // Every report is read and written with its id byte in front, also
        // on devices that do not number their reports (id 0).
        *lengths[kind] = max_bits ? static_cast<uint32_t>((max_bits + 7) / 8 + 1) : 0;
    }
    return K_OK;
}

std::vector<uint8_t> hid_make_report_descriptor(uint8_t report_id, uint32_t data_length)
{
    const uint8_t lo = static_cast<uint8_t>(data_length & 0xFF), hi = static_cast<uint8_t>(data_length >> 8);
    static const uint8_t head[] = {
        0x06, 0x00, 0xFF, // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,       // Usage (1)
        0xA1, 0x01,       // Collection (Application)
    };
    const uint8_t id[] = {0x85, report_id}; // Report ID
    const uint8_t body[] = {
        0x15, 0x00,       // Logical Minimum (0)
        0x26, 0xFF, 0x00, // Logical Maximum (255)
        0x75, 0x08,       // Report Size (8)
        0x96, lo, hi,     // Report Count (data_length)
        0x09, 0x01,       // Usage (1)
        0x81, 0x02,       // Input (Data, Variable, Absolute)
        0x96, lo, hi,     // Report Count (data_length)
        0x09, 0x01,       // Usage (1)
        0x91, 0x02,       // Output (Data, Variable, Absolute)
        0xC0,             // End Collection
    };
    std::vector<uint8_t> d;
    d.reserve(sizeof head + sizeof id + sizeof body);
    for (uint8_t b : head)
        d.push_back(b);
    if (report_id != 0)
        for (uint8_t b : id)
            d.push_back(b);
    for (uint8_t b : body)
        d.push_back(b);
    return d;
}

}  // namespace kstd::io

// HID report descriptor reader: finds whether a device numbers its reports
// and how long its input, output and feature reports are (Device Class
// Definition for HID 1.11, 6.2.2), so that reads and writes can keep a
// fixed, id-prefixed report layout.
#ifndef KSTD_IO_HID_RDESC_H
#define KSTD_IO_HID_RDESC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kstd::io {

struct HidReportLayout {
    bool numbered = false;       // a Report ID item occurs
    uint32_t input_length = 0;   // largest input report in bytes + 1 for the id byte; 0: none
    uint32_t output_length = 0;  // the same for output reports
    uint32_t feature_length = 0; // the same for feature reports
};

// Largest descriptor and report the kernel handles (HID_MAX_DESCRIPTOR_SIZE,
// HID_MAX_BUFFER_SIZE); longer ones are refused.
constexpr size_t hid_max_descriptor = 4096;
constexpr size_t hid_max_report = 16384;

// Reads the layout from a report descriptor. K_OK; K_EPARSE for a
// malformed descriptor (truncated item, Report ID 0, unbalanced Push/Pop
// or collections) with *why set; K_ETOOBIG for a descriptor or a report
// beyond the limits above.
int hid_parse_report_descriptor(const uint8_t *desc, size_t len, HidReportLayout *layout, std::string *why);

// A minimal vendor-defined report descriptor with one input and one output
// report of data_length bytes each, numbered with report_id when it is not
// 0: what the fake and virtual test devices present.
std::vector<uint8_t> hid_make_report_descriptor(uint8_t report_id, uint32_t data_length);

}  // namespace kstd::io

#endif

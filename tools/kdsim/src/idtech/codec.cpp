// The ID TECH reader's side of the wire: frames, HID report cutting, the
// ACK/NAK answers and BER-TLV with the reader's length flags.
#include <algorithm>

#include "kdsim/idtech.h"

namespace kdsim::idtech {

// Builds and checks the reader's frames and cuts them into HID reports. frame and unframe share
// one layout: STX, a two-byte length with the low byte first, the data, LRC, CKSUM, ETX, which is
// six bytes around the data. Both check bytes cover the data alone. The ack, nak and tlv helpers
// make contents to be put into a frame, not whole frames.
uint8_t lrc(const Bytes &data)
{
    uint8_t x = 0;
    for (uint8_t b : data)
        x ^= b;
    return x;
}

uint8_t cksum(const Bytes &data)
{
    // The sum is kept to its low byte: 0x80 and 0x90 add up to 0x110 and give 0x10.
    unsigned s = 0;
    for (uint8_t b : data)
        s += b;
    return static_cast<uint8_t>(s & 0xFF);
}

Bytes frame(const Bytes &data, const FrameFaults &faults)
{
    // The length fault changes the field but not the data or its check bytes, so a test can break
    // the length by itself. The result wraps to 16 bits.
    const long len = static_cast<long>(data.size()) + faults.length_delta;
    const unsigned field = static_cast<unsigned>(len) & 0xFFFF;
    Bytes f;
    f.reserve(data.size() + 6);
    f.push_back(faults.bad_stx ? 0x05 : STX);
    f.push_back(static_cast<uint8_t>(field & 0xFF));
    f.push_back(static_cast<uint8_t>(field >> 8));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(static_cast<uint8_t>(lrc(data) ^ (faults.bad_lrc ? 0x01 : 0x00)));
    f.push_back(static_cast<uint8_t>(cksum(data) ^ (faults.bad_cksum ? 0x01 : 0x00)));
    f.push_back(faults.bad_etx ? 0x04 : ETX);
    return f;
}

std::optional<Bytes> unframe(const Bytes &raw, std::string *why)
{
    auto fail = [why](const char *reason) -> std::optional<Bytes> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Six bytes is a frame without data. This test must come first, because the header bytes are
    // read without further checks.
    if (raw.size() < 6)
        return fail("short");
    if (raw[0] != STX)
        return fail("no STX");
    const size_t n = raw[1] | static_cast<size_t>(raw[2]) << 8;
    // The size must match exactly, so extra bytes after ETX fail as well. Past this point the
    // indexes up to 5 + n are within raw.
    if (raw.size() != n + 6)
        return fail("length");
    Bytes data(raw.begin() + 3, raw.begin() + 3 + static_cast<long>(n));
    if (raw[3 + n] != lrc(data))
        return fail("LRC");
    if (raw[4 + n] != cksum(data))
        return fail("CKSUM");
    if (raw[5 + n] != ETX)
        return fail("no ETX");
    return data;
}

std::vector<Bytes> reports(const Bytes &bytes, const ReportFaults &faults)
{
    // At least 1, or the loop below would not advance. With 10 bytes a report, a 25-byte frame
    // leaves as 10, 10 and 5, the first two marked kMore. Empty input makes no report.
    const size_t per = std::clamp<size_t>(faults.per_report, 1, kReportData);
    std::vector<Bytes> out;
    for (size_t at = 0; at < bytes.size(); at += per) {
        const size_t n = std::min(per, bytes.size() - at);
        const bool more = at + n < bytes.size();
        Bytes r(1 + kReportData, 0);
        r[0] = static_cast<uint8_t>(n | (more ? kMore : 0));
        // out.size() is still the index of the report being built, so error_report counts from 0.
        if (faults.error_report == static_cast<int>(out.size()))
            r[0] |= kError;
        std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n), r.begin() + 1);
        out.push_back(std::move(r));
    }
    return out;
}

HidOptions hid_options(uint16_t product, const std::string &serial, const std::string &product_string)
{
    HidOptions o;
    o.vendor = kVendor;
    o.product = product;
    o.manufacturer = "ID TECH";
    o.product_string = product_string.empty()
                           ? (product == kSpectrumProduct ? "Spectrum Pro" : "Augusta")
                           : product_string;
    o.serial = serial;
    o.report_id = 0;
    o.report_length = kReportLength;
    return o;
}

Bytes ack(const Bytes &reply)
{
    Bytes out;
    out.reserve(1 + reply.size());
    out.push_back(ACK);
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
}

Bytes nak(uint16_t status, const Bytes &data)
{
    Bytes out;
    out.reserve(3 + data.size());
    out.push_back(NAK);
    // The status goes high byte first, the opposite of the frame's length field.
    out.push_back(static_cast<uint8_t>(status >> 8));
    out.push_back(static_cast<uint8_t>(status & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes keep_waiting()
{
    return Bytes{0x62, 0x46, 0xA3};
}

Bytes tlv(const Bytes &tag, const Bytes &value, bool masked, bool encrypted, bool long_form)
{
    Bytes out = tag;
    const size_t n = value.size();
    const uint8_t flags = static_cast<uint8_t>((masked ? 0x20 : 0) | (encrypted ? 0x40 : 0));
    // The short form has no room for flags, since its low seven bits are the length itself.
    if (n < 0x80 && !flags && !long_form) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
        if (len.empty())
            len.push_back(0);
        // The low bits count the length bytes that follow: an encrypted value of 300 bytes gets C2
        // 01 2C, and an empty masked one gets A1 00.
        out.push_back(static_cast<uint8_t>(0x80 | flags | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

}  // namespace kdsim::idtech

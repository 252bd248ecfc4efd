// Enhanced MSR card data as an ID TECH reader sends it after a swipe:
// status bytes, the optional extra status block, masked track text,
// encrypted tracks, hashes, the reader's serial number, the KSN or KeyID
// and an optional MAC, in that order.
#include "kdsim/idtech.h"

namespace kdsim::idtech {

namespace {

// Turns one Swipe into the bytes of a card data message. card_data settles the status bits first,
// then appends the sections they announce, testing the same conditions again, so a change to one
// must be made to the other. The extra block goes out on request, or unasked when 32-byte hashes,
// a MAC or an encryption other than cardshield and aes call for it. The encrypted sections come
// from cipher_of, whose output depends on nothing but the swipe, so a test can compute the
// expected bytes itself.
bool needs_extra_block(const Swipe &s)
{
    return s.extra_block || s.hash32 || s.mac ||
           (s.encryption != Encryption::cardshield && s.encryption != Encryption::aes);
}

// Bits 2-4 of the extra block's flag byte, for the encryption types it names.
int extra_type(Encryption e)
{
    // card_data shifts the result left by two and sets bit 1 beside it: visa_fpe gives 0x02 | 2 <<
    // 2 = 0x0A. With -1 it leaves both out.
    switch (e) {
    case Encryption::transarmor: return 0;
    case Encryption::voltage: return 1;
    case Encryption::visa_fpe: return 2;
    case Encryption::verifone_fpe: return 3;
    default: return -1;
    }
}

bool present(const Track &t)
{
    return !t.text.empty();
}

}  // namespace

size_t encrypted_length(Encryption enc, size_t track_length)
{
    // Block ciphers round up to whole blocks: 37 characters take 40 bytes with cardshield and 48
    // with aes. An empty track takes none.
    switch (enc) {
    case Encryption::cardshield: return (track_length + 7) / 8 * 8;
    case Encryption::aes: return (track_length + 15) / 16 * 16;
    case Encryption::transarmor: return track_length ? 344 : 0;
    default: return 0;
    }
}

Bytes cipher_of(const Swipe &swipe, int track)
{
    const size_t n = encrypted_length(swipe.encryption, swipe.tracks[track].text.size());
    Bytes out(n);
    // The start value tells the tracks apart and the step of 3 shows up misplaced bytes; values
    // wrap at 256. The second track begins 0x22, 0x25, 0x28.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(0x11 * (track + 1) + 3 * i);
    return out;
}

Bytes card_data(const Swipe &s, bool with_type)
{
    Bytes out;
    if (with_type)
        out.push_back(s.type);
    const bool extra = needs_extra_block(s);
    uint8_t track_status = extra ? 0x40 : 0x00;
    uint8_t clear_status = 0, enc_status = 0;
    for (int t = 0; t < 3; ++t) {
        const Track &tr = s.tracks[t];
        if (!present(tr))
            continue;
        // Tracks 1 and 2 present together with the extra block give 0x43.
        track_status |= static_cast<uint8_t>(1 << t);
        if (tr.masked)
            clear_status |= static_cast<uint8_t>(1 << t);
        if (tr.encrypted)
            enc_status |= static_cast<uint8_t>(1 << t);
        if (tr.hashed)
            enc_status |= static_cast<uint8_t>(1 << (t + 3));
    }
    if (s.encryption == Encryption::aes)
        clear_status |= 0x10;
    if (s.fallback)
        clear_status |= 0x20;
    if (!s.serial.empty())
        clear_status |= 0x80;
    if (!s.ksn.empty())
        enc_status |= 0x80;
    out.push_back(track_status);
    for (const Track &tr : s.tracks)
        out.push_back(static_cast<uint8_t>(tr.text.size()));
    out.push_back(clear_status);
    out.push_back(enc_status);
    if (extra) {
        uint8_t f = s.hash32 ? 0x01 : 0x00;
        if (extra_type(s.encryption) >= 0)
            f |= static_cast<uint8_t>(0x02 | extra_type(s.encryption) << 2);
        if (s.mac)
            f |= 0x20;
        out.push_back(s.extra_count);
        // The count includes the flag byte, so a count of 3 sends the flags and two filler bytes,
        // and a count of 0 sends no flags.
        if (s.extra_count > 0) {
            out.push_back(f);
            for (int i = 1; i < s.extra_count; ++i)
                out.push_back(0xEE);
        }
    }
    for (const Track &tr : s.tracks)
        if (present(tr) && tr.masked)
            out.insert(out.end(), tr.text.begin(), tr.text.end());
    for (int t = 0; t < 3; ++t)
        if (present(s.tracks[t]) && s.tracks[t].encrypted) {
            const Bytes c = cipher_of(s, t);
            out.insert(out.end(), c.begin(), c.end());
        }
    for (int t = 0; t < 3; ++t)
        if (present(s.tracks[t]) && s.tracks[t].hashed)
            out.insert(out.end(), s.hash32 ? 32 : 20, static_cast<uint8_t>(0xA0 + t));
    out.insert(out.end(), s.serial.begin(), s.serial.end());
    out.insert(out.end(), s.ksn.begin(), s.ksn.end());
    if (s.mac) {
        // The MAC's length goes low byte first, and counts the 0x5C bytes but not the ten bytes
        // after them.
        out.push_back(static_cast<uint8_t>(s.mac_length & 0xFF));
        out.push_back(static_cast<uint8_t>(s.mac_length >> 8));
        out.insert(out.end(), s.mac_length, 0x5C);
        out.insert(out.end(), 10, 0x4B);
    }
    out.insert(out.end(), s.trailing.begin(), s.trailing.end());
    return out;
}

}  // namespace kdsim::idtech

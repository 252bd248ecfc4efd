// The EMV configuration writers of the ID TECH readers: LOA presets and the
// CVM check, the terminal record (which hands the load identifier back
// instead of storing it), AID and CAPK records with their loops, amounts
// in minor units, and the load identifier read back from terminal data.
// Records are compared with TLVs built by kdsim's reader piece, and openssl
// reads every TLV list the writers make.
#include "idtech_fixture.h"

namespace idtest {
namespace {

// Keys under which the writers and the loop steps keep their two counters in the device's
// operation parameters: C_RID for the outer one, C_INNER for the AID or the CA key within it. The
// same pair has to go to the writer and to its next function, or the loop would not advance.
enum : uint64_t { C_RID = 15, C_INNER = 16 };

// Takes tag and value as hexadecimal text and leaves the length to the simulator, so the expected
// rows below never spell out a length byte.
Bytes tlv(const char *tag, const char *value_hex)
{
    return sim::tlv(hexb(tag), hexb(value_hex));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The counts and lengths in the records have their low byte first: 13 rows become 0D 00. Only the
// lowest 16 bits of n are kept.
Bytes u16le(size_t n)
{
    return {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
}

// Gives the tests an offline device with an empty load configuration. A test fills that with
// global() and field(), calls fresh(), runs one writer and then reads its buffer, dev->result,
// error() and the log.
class IdtechConfig : public IdtechOffline {
protected:
    void SetUp() override
    {
        IdtechOffline::SetUp();
        // The base set-up can leave dev null, hence the test before the load is attached. Tests
        // that need another load destroy this one first and put a new one in its place.
        if (dev)
            dev->load_config = KD_load_create();
    }
    // Forgets what an earlier call left on the device: result, result values, loop counters and
    // log. The load configuration stays, so fields may be set before or after it.
    void fresh()
    {
        dev->result = KD_RESULT_SUCCESS;
        K_hash_dict_clear(dev->result_dict);
        // The loop counters live here; with them gone the next writer call begins at the first
        // record.
        K_hash_multi_u64_clear(dev->op_params);
        take_log(dev);
    }
    // A null AID addresses the terminal level, and a null value takes the field away again, which
    // the tests use to go back to the defaults.
    void global(uint64_t id, const char *value) { KD_load_set_emvfield(dev->load_config, nullptr, id, value, KD_LOAD_CONTACT); }
    // Besides a whole AID, a five-byte RID may be given; the value then holds for the AIDs below
    // it that have none of their own.
    void field(const char *aid, uint64_t id, const char *value, uint32_t iface = KD_LOAD_CONTACT)
    {
        KD_load_set_emvfield(dev->load_config, aid, id, value, iface);
    }
    // Reads "<absent>" when no error was stored, so a test can tell a missing message from an
    // empty one.
    std::string error() { return result_get(dev, "error"); }

    // Runs a writer loop as a load machine does; the records written.
    std::vector<std::string> loop(int (*write)(K_buf_t *, KD_t *, uint64_t, uint64_t),
                                  bool (*next)(KD_t *, uint64_t, uint64_t), std::vector<int> *results)
    {
        std::vector<std::string> records;
        // The bound only keeps a loop that never ends from hanging the test; the loads here need
        // four passes at most.
        for (int i = 0; i < 50; ++i) {
            // A new buffer per pass, so that a record holds what this one call wrote and nothing
            // of the one before.
            buf_ptr b;
            const int rc = write(b, dev, C_RID, C_INNER);
            // The code is kept even when no record came of it: IDTECH_WRITE_NEXT shows in results
            // but adds nothing to records, and the loop goes on.
            results->push_back(rc);
            if (rc == IDTECH_WRITE_OK)
                records.push_back(b.str());
            // The order matters: after an error or the end, next is not called, so the counters
            // stay where the writer left them. A next that returns false ends the loop too, and
            // then IDTECH_WRITE_DONE never appears in results.
            if (rc == IDTECH_WRITE_ERROR || rc == IDTECH_WRITE_DONE || !next(dev, C_RID, C_INNER))
                break;
        }
        return records;
    }
};

// Has exactly the function type that loop() takes for its writer.
int write_aid(K_buf_t *b, KD_t *d, uint64_t r, uint64_t a)
{
    return idtech_write_aid_tlvs(b, d, r, a);
}

// ---------------------------------------------------------------- LOA and CVM

TEST_F(IdtechConfig, LoaPresetsAndCvm)
{
    struct row {
        const char *loa;
        const char *termcaps;
        const char *major;  // NULL: none
        const char *preset; // NULL: none
        const char *cvm;    // NULL: passes, else the failure text
    };
    const char *needs_pin =
        "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings";
    const char *no_pin =
        "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings";
    const char *needs_sig =
        "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings";
    const char *no_sig =
        "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings";
    const char *unknown = "[Terminal] couldn't validate term caps, unrecognized config type";
    const char *format = "[Terminal] couldn't validate term caps, formatting error";
    // The CVM verdict hangs on the second byte of the capabilities. For 1C, F8 has both PIN bits
    // (7, 4), online PIN (6) and signature (5) and passes; B8 lacks bit 6 and fails for PIN; D0
    // lacks bit 5 and fails for signature. For 4C, F0 breaks both rules and the PIN text is
    // reported. The last four rows are not three bytes of hexadecimal: too short, too long, a Z,
    // and no value.
    const row rows[] = {
        {"1C", "E0F8C8", "31", "F0DC3CF0C29E9400", nullptr},
        {"1C", "E0B8C8", "31", "F0DC3CF0C29E9400", needs_pin},
        {"1C", "E0D0C8", "31", "F0DC3CF0C29E9400", needs_sig},
        {"1C", "E020C8", "31", "F0DC3CF0C29E9400", needs_pin}, // the PIN test comes first
        {"2C", "E028C8", "32", "D0DC20D0C41E1400", nullptr},
        {"2C", "E068C8", "32", "D0DC20D0C41E1400", no_pin},
        {"2C", "E008C8", "32", "D0DC20D0C41E1400", needs_sig},
        {"3C", "E0D0C8", "33", "B0DC24F0C20E1400", nullptr},
        {"3C", "E0F0C8", "33", "B0DC24F0C20E1400", no_sig},
        {"3C", "E028C8", "33", "B0DC24F0C20E1400", needs_pin},
        {"4C", "E008C8", "34", "909C20F0C20E1400", nullptr},
        {"4C", "E0F0C8", "34", "909C20F0C20E1400", no_pin},
        {"4C", "E028C8", "34", "909C20F0C20E1400", no_sig},
        {"5C", "E028C8", "35", "D08C20D0C41E1400", nullptr},
        {"5C", "E0F0C8", "35", "D08C20D0C41E1400", no_pin},
        {"6", "E028C8", nullptr, nullptr, unknown},
        {"5C", "E0F0", "35", "D08C20D0C41E1400", format},
        {"5C", "E028C8AA", "35", "D08C20D0C41E1400", format},
        {"5C", "E0Z8C8", "35", "D08C20D0C41E1400", format},
        {"5C", nullptr, "35", "D08C20D0C41E1400", format},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.loa) + " " + (r.termcaps ? r.termcaps : "none"));
        fresh();
        global(KD_EMVFIELD_LOA_ID, r.loa);
        global(KD_EMVFIELD_TERMCAPS, r.termcaps);
        const char *major = idtech_major_config(dev);
        // EXPECT_STREQ takes null on either side and finds two nulls equal, so the row without a
        // major configuration needs no case of its own.
        EXPECT_STREQ(major, r.major);
        // Holds for the unknown LOA "6" as well: it yields null without a message. Only a missing
        // LOA is reported, as the case after the loop shows.
        EXPECT_EQ(error(), "<absent>") << "no message for the major configuration";
        if (r.major) {
            EXPECT_TRUE(has(take_log(dev), std::string("[Terminal] Selected config \"") + r.major + "\""));
        }
        uint8_t flags[IDTECH_CONFIG_FLAGS];
        // The return value alone tells whether flags were filled in; for an LOA without a preset
        // the array is not read.
        EXPECT_EQ(idtech_terminal_caps_preset(dev, flags), r.preset != nullptr);
        if (r.preset) {
            EXPECT_EQ(idtech_config_flags_to_hex(flags), r.preset);
        }
        // Runs last because it is the one call of the three that may set the error for these rows.
        EXPECT_EQ(idtech_check_cvm(dev), r.cvm == nullptr);
        if (r.cvm) {
            EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
            EXPECT_EQ(error(), r.cvm);
        } else {
            EXPECT_EQ(dev->result, KD_RESULT_SUCCESS);
        }
    }
    // A missing LOA differs from an unknown one: the lookup itself fails the device with a
    // message. The CVM check then fails too, and its own text takes the place of the first.
    fresh();
    global(KD_EMVFIELD_LOA_ID, nullptr);
    global(KD_EMVFIELD_TERMCAPS, "E028C8");
    EXPECT_EQ(idtech_major_config(dev), nullptr);
    EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(error(), "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    EXPECT_FALSE(idtech_check_cvm(dev));
    EXPECT_EQ(error(), unknown);
}

TEST(IdtechConfigFlags, FortyFlagsInTheirBits)
{
    uint8_t flags[IDTECH_CONFIG_FLAGS];
    idtech_config_hex_to_flags("FFFFFFFFFFFFFFFF", flags);
    size_t set = 0;
    for (uint8_t f : flags)
        set += f;
    // The bytes that come back below carry 4, 6, 5, 4, 7, 7, 7 and 0 flags, which makes 40; the
    // other 24 bits of the eight bytes are dropped.
    EXPECT_EQ(set, 40u);
    // Only the bits that carry flags come back.
    EXPECT_EQ(idtech_config_flags_to_hex(flags), "F0FC7CF0FEFEFE00");
    // The two ends of the order: flag 0 is the top bit of the first byte (80), flag 39 is bit 1 of
    // the seventh (02).
    idtech_config_hex_to_flags("8000000000000200", flags);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[39], 1);
    EXPECT_EQ(idtech_config_flags_to_hex(flags), "8000000000000200");
    // Bit 3 of the first byte carries no flag, and the text is shorter than eight bytes. The
    // result of zeros shows that the missing bytes count as 0 and that flags 0 and 39, set just
    // before, are cleared.
    idtech_config_hex_to_flags("0800", flags);
    EXPECT_EQ(idtech_config_flags_to_hex(flags), "0000000000000000");
}

// The bit helpers of the writers: configuration bytes by byte and bit, the
// CVM byte of 9F33, and the six fixed rows of the terminal list.
TEST(IdtechConfigFlags, BitHelpers)
{
    // Bit 0 is the lowest: 0x80 in byte 0 is bit 7, 0x01 in byte 1 is bit 0, 0x40 in byte 7 is bit
    // 6.
    uint8_t bytes[8] = {0x80, 0x01, 0, 0, 0, 0, 0, 0x40};
    EXPECT_TRUE(idtech_config_bit(bytes, 0, 7));
    EXPECT_FALSE(idtech_config_bit(bytes, 0, 6));
    EXPECT_TRUE(idtech_config_bit(bytes, 1, 0));
    EXPECT_TRUE(idtech_config_bit(bytes, 7, 6));
    // The array ends at byte 7, so the helper has to refuse the index before it reads.
    EXPECT_FALSE(idtech_config_bit(bytes, 8, 7)) << "past byte 7";
    EXPECT_FALSE(idtech_config_bit(bytes, 0, 8)) << "past bit 7";
    idtech_config_set_bit(bytes, 2, 5, true);
    idtech_config_set_bit(bytes, 0, 7, false);
    idtech_config_set_bit(bytes, 1, 0, true); // already set
    // One past the end: a helper that did not ignore it would write beyond the array.
    idtech_config_set_bit(bytes, 8, 0, true); // ignored
    idtech_config_set_bit(bytes, 3, 9, true); // ignored
    // 80 was cleared to 00, 01 stayed, and bit 5 of byte 2 made 20; the last byte, 40, was never
    // addressed.
    EXPECT_EQ(hexs(Bytes(bytes, bytes + 8)), "0001200000000040");
    // 9F33 second byte F0 / 28: the PIN methods and signature by bit.
    const struct {
        uint8_t cvm;
        bool plain, online, signature, offline;
    } cvms[] = {{0xF0, true, true, true, true}, {0x28, false, false, true, false}, {0x90, true, false, false, true},
                {0x40, false, true, false, false}, {0x0F, false, false, false, false}};
    for (const auto &c : cvms) {
        SCOPED_TRACE(c.cvm);
        EXPECT_EQ(idtech_cvm_bit(c.cvm, 7), c.plain);
        EXPECT_EQ(idtech_cvm_bit(c.cvm, 6), c.online);
        EXPECT_EQ(idtech_cvm_bit(c.cvm, 5), c.signature);
        EXPECT_EQ(idtech_cvm_bit(c.cvm, 4), c.offline);
        // A byte has no bit 8; the answer is false and not a shift past the value.
        EXPECT_FALSE(idtech_cvm_bit(c.cvm, 8));
    }
    idtech_menu_entry_t entries[IDTECH_MENU_ENTRIES];
    EXPECT_TRUE(idtech_menu_entry_set(entries, 0, "DFEE1E", "F0DC3CF0C29E9400"));
    EXPECT_TRUE(idtech_menu_entry_set(entries, 5, "DFEE18", "80"));
    // A null value is accepted and stored as an empty text, whereas a null or empty tag is refused
    // and leaves its entry as it was.
    EXPECT_TRUE(idtech_menu_entry_set(entries, 3, "DFEE16", nullptr));
    // The six entries run from 0 to 5, so 6 is the first index out of range.
    EXPECT_FALSE(idtech_menu_entry_set(entries, 6, "DFEE19", "00"));
    EXPECT_FALSE(idtech_menu_entry_set(entries, 1, nullptr, "100000"));
    EXPECT_FALSE(idtech_menu_entry_set(entries, 2, "", "01"));
    EXPECT_EQ(entries[0].tag, "DFEE1E");
    EXPECT_EQ(entries[0].value, "F0DC3CF0C29E9400");
    EXPECT_EQ(entries[5].tag, "DFEE18");
    EXPECT_EQ(entries[5].value, "80");
    EXPECT_EQ(entries[3].value, "");
    EXPECT_EQ(entries[1].tag, "");
    EXPECT_EQ(entries[2].tag, "");
}

// ---------------------------------------------------------------- terminal

TEST_F(IdtechConfig, TerminalRecordAndTheLoadIdentifier)
{
    global(KD_EMVFIELD_LOA_ID, "1C");
    global(KD_EMVFIELD_TERMTYPE, "22");
    global(KD_EMVFIELD_TERMCAPS, "e0f8c8");
    global(KD_EMVFIELD_ADDLTERMCAPS, "F000F0A001");
    // Three digits make no whole bytes; the writer puts a 0 in front, and 840 goes out as 0840.
    global(KD_EMVFIELD_COUNTRYCODE, "840");
    // Seven digits, chosen to tell the two forms apart: the row 9F4E carries 05A1B2C3 with a
    // leading 0, while the caller gets the text back as configured.
    global(KD_EMVFIELD_LOAD_ID, "5A1B2C3");
    uint8_t flags[IDTECH_CONFIG_FLAGS];
    ASSERT_TRUE(idtech_terminal_caps_preset(dev, flags));
    fresh();
    buf_ptr b;
    // A value from before, to show that the writer replaces it.
    std::string loadid = "old";
    ASSERT_TRUE(idtech_write_terminal_tlvs(b, dev, flags, &loadid)) << error();
    const Bytes flag_rows = cat({tlv("DFEE1E", "F0DC3CF0C29E9400"), tlv("DFEF4B", "100000"), tlv("DFEE15", "01"),
                                 tlv("DFEE16", "00"), tlv("DFEE17", "07"), tlv("DFEE18", "80")});
    const Bytes rows = cat({flag_rows, tlv("9F35", "22"),
                            tlv("9F33", "E0F8C8"), tlv("9F40", "F000F0A001"), tlv("9F1A", "0840"), tlv("5F2A", "0840"),
                            tlv("5F36", "02"), tlv("9F4E", "05A1B2C3")});
    // Six flag rows and seven from the fields make 13, sent ahead of the rows as 0D 00.
    EXPECT_EQ(b.str(), hexs(cat({u16le(13), rows})));
    // The new load identifier is handed back; nothing else keeps it.
    EXPECT_EQ(loadid, "5A1B2C3");
    // The identifier must not reach the results either: the caller alone decides when it counts as
    // loaded.
    EXPECT_EQ(result_get(dev, "loadid"), "<absent>");
    EXPECT_TRUE(has(take_log(dev), "[Terminal] Writing tag <9F4E> = 05A1B2C3"));
    // An independent reading of the list: openssl has to get through to the end with status 0 and
    // find as many primitive values as the count says.
    int status = 0;
    const std::string out = asn1parse(rows, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count_of(out, "prim:"), 13u) << out;

    // Without the identifier's row: twelve rows, the identifier handed back
    // all the same.
    fresh();
    buf_ptr without;
    loadid = "old";
    ASSERT_TRUE(idtech_write_terminal_tlvs(without, dev, flags, &loadid, false)) << error();
    // The identifier's row is the last one and seven bytes long (two of tag, one of length, four
    // of value), so cutting seven bytes off the end leaves the other twelve.
    EXPECT_EQ(without.str(), hexs(cat({u16le(12), Bytes(rows.begin(), rows.end() - 7)})));
    EXPECT_EQ(loadid, "5A1B2C3");
    // A load identifier that is no hexadecimal text cannot be written, but
    // only where it is written.
    global(KD_EMVFIELD_LOAD_ID, "LOAD-1");
    fresh();
    buf_ptr spared;
    EXPECT_TRUE(idtech_write_terminal_tlvs(spared, dev, flags, &loadid, false));
    EXPECT_EQ(loadid, "LOAD-1");
    global(KD_EMVFIELD_LOAD_ID, "5A1B2C3");

    // Rows without a value are left out and not counted.
    global(KD_EMVFIELD_TERMTYPE, nullptr);
    global(KD_EMVFIELD_TERMCAPS, nullptr);
    global(KD_EMVFIELD_ADDLTERMCAPS, nullptr);
    global(KD_EMVFIELD_COUNTRYCODE, nullptr);
    global(KD_EMVFIELD_LOAD_ID, nullptr);
    fresh();
    buf_ptr b2;
    // Four of the thirteen rows have no value now (9F35, 9F33, 9F40 and 9F4E), which leaves nine.
    ASSERT_TRUE(idtech_write_terminal_tlvs(b2, dev, flags, &loadid));
    // The country and currency default to the United States and its dollar.
    EXPECT_EQ(b2.str(), hexs(cat({u16le(9), flag_rows, tlv("9F1A", "0840"), tlv("5F2A", "0840"), tlv("5F36", "02")})));
    // With no identifier configured the caller gets an empty text, not the one it passed in.
    EXPECT_EQ(loadid, "");
    EXPECT_TRUE(has(take_log(dev), "[Terminal] No value set for tag <9F4E>"));

    struct bad {
        uint64_t id;
        const char *value;
        const char *error;
    };
    // Both ways a value can fail: too long for its tag (2233 is two bytes where 9F35 has one), or
    // of a fitting length but not hexadecimal.
    for (const bad &r : {bad{KD_EMVFIELD_TERMTYPE, "2233", "[Terminal] Invalid value (too long) for tag <9F35>: 2233"},
                         bad{KD_EMVFIELD_CURRENCYCODE, "08400", "[Terminal] Invalid value (too long) for tag <5F2A>: 08400"},
                         bad{KD_EMVFIELD_TERMTYPE, "2Z", "[Terminal] Bad write for tag <9F35>: 2Z"},
                         bad{KD_EMVFIELD_LOAD_ID, "LOAD-1", "[Terminal] Bad write for tag <9F4E>: LOAD-1"}}) {
        SCOPED_TRACE(r.value);
        fresh();
        global(r.id, r.value);
        buf_ptr b3;
        loadid = "kept";
        EXPECT_FALSE(idtech_write_terminal_tlvs(b3, dev, flags, &loadid));
        // A failure leaves nothing half done: the buffer is empty even when the bad row is the
        // last, 9F4E, and the caller's identifier is untouched.
        EXPECT_EQ(b3.str(), "");
        EXPECT_EQ(loadid, "kept");
        EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
        EXPECT_EQ(error(), r.error);
        // Takes the bad value out again, so that the next case fails for its own field only.
        global(r.id, nullptr);
    }
}

// ---------------------------------------------------------------- AIDs

TEST_F(IdtechConfig, AidRecordsAndTheirLoop)
{
    // Three contact AIDs under two RIDs: the first nearly fully configured, the second with little
    // more than its RID's exponent, the third under another RID. Between them they show own
    // values, inherited ones and defaults.
    global(KD_EMVFIELD_COUNTRYCODE, "0124");
    global(KD_EMVFIELD_CURRENCYCODE, "0124");
    field("A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.00");
    field("A0000000031010", KD_EMVFIELD_TAC_DEFAULT, "DC4000A800");
    field("A0000000031010", KD_EMVFIELD_TAC_DENY, "0010000000");
    field("A0000000031010", KD_EMVFIELD_TAC_ONLINE, "DC4004F800");
    field("A0000000031010", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "12.50");
    field("A0000000031010", KD_EMVFIELD_TARGET_PERCENT_RANDOM, "20");
    field("A0000000031010", KD_EMVFIELD_MAX_PERCENT_BIASED, "50");
    field("A0000000031010", KD_EMVFIELD_DEFAULT_DDOL, "9F3704");
    field("A0000000031010", KD_EMVFIELD_DEFAULT_TDOL, "9F08029F0902");
    field("A0000000031010", KD_EMVFIELD_AID_VERSION, "8C");
    field("A0000000032010", KD_EMVFIELD_PARTIAL_MATCHING, "no");
    field("A000000003", KD_EMVFIELD_CURRENCYEXP, "3"); // at RID level: both Visa AIDs
    field("A0000000041010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0");
    field("A00000002501", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "10.00", KD_LOAD_CONTACTLESS); // contactless only
    fresh();
    std::vector<int> results;
    const std::vector<std::string> records = loop(write_aid, idtech_aid_loop_next, &results);
    // Three records, then IDTECH_WRITE_NEXT for the RID that has contactless fields only: it is
    // skipped without a record, and the step after it finds nothing more.
    EXPECT_EQ(results, (std::vector<int>{IDTECH_WRITE_OK, IDTECH_WRITE_OK, IDTECH_WRITE_OK, IDTECH_WRITE_NEXT}))
        << error();
    ASSERT_EQ(records.size(), 3u);

    // Builds the expected record: AID length, AID, row count, rows, with both numbers in two
    // bytes, low byte first.
    auto record = [](const char *aid, std::initializer_list<Bytes> rows) {
        const Bytes a = hexb(aid);
        Bytes list;
        for (const Bytes &r : rows)
            list.insert(list.end(), r.begin(), r.end());
        return hexs(cat({u16le(a.size()), a, u16le(rows.size()), list}));
    };
    // 25.00 and 12.50 with three decimals: 25000 and 12500.
    EXPECT_EQ(records[0], record("A0000000031010", {tlv("9F09", "008C"), tlv("DFEE15", "01"), tlv("9F1A", "0124"),
                                                    tlv("5F2A", "0124"), tlv("5F36", "03"), tlv("9F1B", "000061A8"),
                                                    tlv("DF13", "DC4000A800"), tlv("DF14", "0010000000"),
                                                    tlv("DF15", "DC4004F800"), tlv("DF17", "000030D4"),
                                                    tlv("DF18", "20"), tlv("DF19", "50"), tlv("DF25", "9F3704"),
                                                    tlv("DF28", "9F08029F0902")}));
    // Defaults at work: version 0002, and a floor limit of 0 where none is set. Partial matching
    // "no" gives 00 where an unset one gives 01, and the exponent 3 comes from the RID.
    EXPECT_EQ(records[1], record("A0000000032010", {tlv("9F09", "0002"), tlv("DFEE15", "00"), tlv("9F1A", "0124"),
                                                    tlv("5F2A", "0124"), tlv("5F36", "03"), tlv("9F1B", "00000000")}));
    EXPECT_EQ(records[2], record("A0000000041010", {tlv("9F09", "0002"), tlv("DFEE15", "01"), tlv("9F1A", "0124"),
                                                    tlv("5F2A", "0124"), tlv("5F36", "02"), tlv("9F1B", "00000000")}));
    EXPECT_TRUE(has(take_log(dev), "[AID A0000000032010] No value set for tag <DF13>"));
    // openssl reads each record's TLV list (after the AID and the count).
    for (const std::string &r : records) {
        const Bytes all = hexb(r);
        // The low byte of the length is enough, as an AID has at most 16 bytes. For a 7-byte AID
        // skip is 2 + 7 + 2 = 11, and all[skip - 2] is the low byte of the row count, 14 in the
        // first record.
        const size_t skip = 2 + all[0] + 2;
        int status = 0;
        const std::string out = asn1parse(Bytes(all.begin() + static_cast<long>(skip), all.end()), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(count_of(out, "prim:"), all[skip - 2]) << out;
    }
}

TEST_F(IdtechConfig, AidRecordFailures)
{
    struct row {
        const char *name;
        const char *aid;
        uint64_t id;
        const char *value;
        const char *error;
    };
    // 50000000.00 is 5000000000 in minor units, more than four bytes hold (4294967295). The odd
    // AID has 15 digits and is reported as 7 bytes, since the half byte is not counted. A bad
    // digit among the first ten is reported for the RID, before the AID is looked at as a whole.
    const row rows[] = {
        {"floor limit past 4 bytes", "A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "50000000.00",
         "[AID A0000000031010] Value for tag <9F1B> was not a valid monetary amount: 50000000.00"},
        {"threshold not an amount", "A0000000031010", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "12,50",
         "[AID A0000000031010] Value for tag <DF17> was not a valid monetary amount: 12,50"},
        {"TAC too long", "A0000000031010", KD_EMVFIELD_TAC_DEFAULT, "DC4000A80011",
         "[AID A0000000031010] Invalid value (too long) for tag <DF13>: DC4000A80011"},
        {"TAC not hexadecimal", "A0000000031010", KD_EMVFIELD_TAC_DENY, "00100000ZZ",
         "[AID A0000000031010] Bad write for tag <DF14>: 00100000ZZ"},
        {"AID too long", "A000000003101011223344556677889900", KD_EMVFIELD_AID_VERSION, "0002",
         "Invalid AID length: 17 bytes"},
        {"AID with an odd length", "A00000000310101", KD_EMVFIELD_AID_VERSION, "0002", "Invalid AID length: 7 bytes"},
        {"RID not hexadecimal", "A00000000Z1010", KD_EMVFIELD_AID_VERSION, "0002", "Invalid RID A00000000Z: not hexadecimal"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A load of its own for each row, so that the faulty AID is the only one the writer can
        // meet.
        KD_load_destroy(dev->load_config);
        dev->load_config = KD_load_create();
        field(r.aid, r.id, r.value);
        fresh();
        buf_ptr b;
        EXPECT_EQ(idtech_write_aid_tlvs(b, dev, C_RID, C_INNER), IDTECH_WRITE_ERROR);
        EXPECT_EQ(b.str(), "");
        EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
        EXPECT_EQ(error(), r.error);
    }
    // The longest AID, 16 bytes, is written.
    {
        KD_load_destroy(dev->load_config);
        dev->load_config = KD_load_create();
        field("A0000000031010112233445566778899", KD_EMVFIELD_AID_VERSION, "0002");
        fresh();
        buf_ptr b;
        EXPECT_EQ(idtech_write_aid_tlvs(b, dev, C_RID, C_INNER), IDTECH_WRITE_OK) << error();
        // 36 digits are the two length bytes (16 is 10 00) and the 16 bytes of the AID.
        EXPECT_EQ(b.str().substr(0, 36), "1000A0000000031010112233445566778899");
    }
    // Nothing configured: done at once, the counters set to 0.
    KD_load_destroy(dev->load_config);
    dev->load_config = KD_load_create();
    fresh();
    buf_ptr b;
    EXPECT_EQ(idtech_write_aid_tlvs(b, dev, C_RID, C_INNER), IDTECH_WRITE_DONE);
    EXPECT_TRUE(idtech_param_has(dev, C_RID));
    // The fallback 9 would show if the counter were missing; 0 proves that it was stored.
    EXPECT_EQ(idtech_param_u64(dev, C_INNER, 9), 0u);
    EXPECT_FALSE(idtech_aid_loop_next(dev, C_RID, C_INNER));
}

TEST(IdtechConfigMoney, AmountsInMinorUnits)
{
    struct row {
        const char *text;
        unsigned exponent;
        const char *hex; // NULL: refused
    };
    // With exponent 2, 42949672.95 is the largest amount that fits (FFFFFFFF) and one cent more is
    // refused. Digits past the exponent are allowed only if they are zeros: 1.500 gives 150 (96),
    // 1.505 is refused. The twenty nines exceed even 64 bits and must be refused, not wrapped
    // round.
    const row rows[] = {
        {"25.00", 2, "000009C4"},     {"0.00", 2, "00000000"},       {"12.5", 2, "000004E2"},
        {"12", 2, "000004B0"},        {"42949672.95", 2, "FFFFFFFF"}, {"42949672.96", 2, nullptr},
        {"50000000.00", 2, nullptr},  {"1.500", 2, "00000096"},      {"1.505", 2, nullptr},
        {"15.0", 0, "0000000F"},      {"1.5", 0, nullptr},           {"7", 3, "00001B58"},
        {".5", 2, "00000032"},        {"", 2, nullptr},              {".", 2, nullptr},
        {"-1", 2, nullptr},           {"1,00", 2, nullptr},          {"abc", 2, nullptr},
        {"1.2.3", 2, nullptr},        {"99999999999999999999", 2, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.text) + "/" + std::to_string(r.exponent));
        // A refused amount must leave the output alone, hence the marker text.
        std::string out = "unchanged";
        EXPECT_EQ(idtech_money_to_hex4(r.text, r.exponent, &out), r.hex != nullptr);
        EXPECT_EQ(out, r.hex ? r.hex : "unchanged");
    }
    // This test has no fixture and so no device; it creates and destroys the load itself.
    KD_load_t *load = KD_load_create();
    struct exp_row {
        const char *value;
        unsigned exponent;
    };
    // The exponent is read as hexadecimal, so 0A is 10; an unset or unreadable value falls back to
    // 2. The value is set at terminal level and asked for by AID, so the lookup has to fall
    // through to it.
    for (const exp_row &r : {exp_row{nullptr, 2}, exp_row{"02", 2}, exp_row{"3", 3}, exp_row{"0002", 2},
                             exp_row{"ZZ", 2}, exp_row{"0A", 10}}) {
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_CURRENCYEXP, r.value, KD_LOAD_CONTACT);
        EXPECT_EQ(idtech_currency_exponent(load, "A0000000031010"), r.exponent) << (r.value ? r.value : "unset");
    }
    KD_load_destroy(load);
}

// ---------------------------------------------------------------- CA public keys

int write_key(K_buf_t *b, KD_t *d, uint64_t r, uint64_t k)
{
    return write_capk(b, d, r, k);
}

TEST_F(IdtechConfig, CapkRecordsAndTheirLoop)
{
    // 496 digits are 248 bytes, written as the length F8 00. The three digits of mod_odd are
    // padded to 0ABC, two bytes, and the checksum is 20 bytes.
    const std::string mod248(496, 'A');
    const std::string mod_odd = "ABC";
    const std::string sum(40, '1');
    ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000003", "92", mod248.c_str(), "03", sum.c_str()), 1);
    ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000003", "9", mod_odd.c_str(), "010001", sum.c_str()), 1);
    ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000004", "ef", "1234", "3", sum.c_str()), 1);
    fresh();
    std::vector<int> results;
    const std::vector<std::string> records = loop(write_key, idtech_capk_loop_next, &results);
    // The loop passes from one RID to the next without a code in between, and ends because the
    // step after the third key returns false.
    EXPECT_EQ(results, (std::vector<int>{IDTECH_WRITE_OK, IDTECH_WRITE_OK, IDTECH_WRITE_OK})) << error();
    ASSERT_EQ(records.size(), 3u);
    // Key indexes in ascending order: "9" before "92".
    EXPECT_EQ(records[0], "A000000003" "09" "0101" + sum + "00010001" "0200" "0ABC");
    EXPECT_EQ(records[1], "A000000003" "92" "0101" + sum + "00000003" "F800" + mod248);
    EXPECT_EQ(records[2], "A000000004" "EF" "0101" + sum + "00000003" "0200" "1234");

    struct bad {
        const char *index, *modulus, *exponent;
        std::string checksum;
        const char *error;
    };
    // 65536 bytes, one more than the two-byte length field can express.
    const std::string long_mod(2 * 65536, 'B');
    for (const bad &r : {bad{"92", "AA", "03", std::string(38, '1'), "Invalid CAPK checksum length: 19 bytes"},
                         bad{"92", "AA", "0102030405", sum, "Invalid CAPK exponent length: 5 bytes"},
                         bad{"123", "AA", "03", sum, "Invalid CAPK key length: 1 bytes"},
                         bad{"92", long_mod.c_str(), "03", sum, "Invalid CAPK modulus length: 65536 bytes"},
                         bad{"92", "AZ", "03", sum, "Invalid CAPK modulus: not hexadecimal"},
                         bad{"9G", "AA", "03", sum, "Invalid CAPK key index: not hexadecimal"}}) {
        SCOPED_TRACE(r.error);
        KD_load_destroy(dev->load_config);
        dev->load_config = KD_load_create();
        // The load accepts these keys as they are (it returns 1), so refusing them is left to the
        // writer.
        ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000003", r.index, r.modulus, r.exponent, r.checksum.c_str()), 1);
        fresh();
        buf_ptr b;
        EXPECT_EQ(write_capk(b, dev, C_RID, C_INNER), IDTECH_WRITE_ERROR);
        EXPECT_EQ(b.str(), "");
        EXPECT_EQ(error(), r.error);
    }
    fresh();
    // A null buffer is answered with an error code and a message on the device, not with a crash.
    EXPECT_EQ(write_capk(nullptr, dev, C_RID, C_INNER), IDTECH_WRITE_ERROR);
    EXPECT_EQ(error(), "Called write_capk() with null buffer or device");
    KD_load_destroy(dev->load_config);
    dev->load_config = KD_load_create();
    fresh();
    buf_ptr b;
    EXPECT_EQ(write_capk(b, dev, C_RID, C_INNER), IDTECH_WRITE_DONE);
}

// ---------------------------------------------------------------- the whole load

// Everything a load writes, checked beforehand; the loop counters are left
// as they were not (removed).
TEST_F(IdtechConfig, LoadCheckedWhole)
{
    // Builds a load that passes the check, anew for each row, so that a row's spoil is its only
    // fault. It returns nothing, as ASSERT_EQ requires of the function it stands in.
    auto good = [this] {
        KD_load_destroy(dev->load_config);
        dev->load_config = KD_load_create();
        global(KD_EMVFIELD_LOA_ID, "5C");
        // Second byte 28: signature without PIN, which is what LOA 5C asks for.
        global(KD_EMVFIELD_TERMCAPS, "6028C8");
        global(KD_EMVFIELD_LOAD_ID, "4E4557");
        field("A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA");
        field("A0000000041010", KD_EMVFIELD_DESCRIPTION, "MC");
        ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000003", "92", "AABB", "03", std::string(40, '1').c_str()),
                  1);
        ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000004", "05", "CCDD", "03", std::string(40, '2').c_str()),
                  1);
    };
    struct row {
        const char *name;
        std::function<void()> spoil;
        KD_result_t result;
        const char *error; // NULL: passes
    };
    // Each spoiled row breaks one part of the load. The faults in the second CA key and the second
    // AID show that the check walks the loops on past a good first record. The identifier NEW
    // appears as 0NEW in the message because it is padded before it is written.
    const row rows[] = {
        {"whole", [] {}, KD_RESULT_SUCCESS, nullptr},
        {"no loa_id", [this] { global(KD_EMVFIELD_LOA_ID, nullptr); }, KD_RESULT_GENERICFAIL,
         "[Terminal] Couldn't retrieve LOA ID for major terminal config"},
        {"LOA 6", [this] { global(KD_EMVFIELD_LOA_ID, "6C"); }, KD_RESULT_GENERICFAIL, "<absent>"},
        {"CVM", [this] { global(KD_EMVFIELD_TERMCAPS, "6008C8"); }, KD_RESULT_GENERICFAIL,
         "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings"},
        {"terminal row", [this] { global(KD_EMVFIELD_CURRENCYEXP, "123"); }, KD_RESULT_GENERICFAIL,
         "[Terminal] Invalid value (too long) for tag <5F36>: 123"},
        {"identifier", [this] { global(KD_EMVFIELD_LOAD_ID, "NEW"); }, KD_RESULT_GENERICFAIL,
         "[Terminal] Bad write for tag <9F4E>: 0NEW"},
        {"second CA key", [this] {
             ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000004", "05", "CCDD", "0102030405",
                                        std::string(40, '2').c_str()),
                       1);
         },
         KD_RESULT_GENERICFAIL, "Invalid CAPK exponent length: 5 bytes"},
        {"second AID", [this] { field("A0000000041010", KD_EMVFIELD_TAC_DENY, "00100000001"); },
         KD_RESULT_GENERICFAIL, "[AID A0000000041010] Invalid value (too long) for tag <DF14>: 00100000001"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        good();
        r.spoil();
        fresh();
        // For LOA 6 the expected error is the text "<absent>", not null, so the check must return
        // false there although it gives no message.
        EXPECT_EQ(idtech_load_check(dev, C_RID, C_INNER), r.error == nullptr);
        EXPECT_EQ(dev->result, r.result);
        if (r.error) {
            EXPECT_EQ(error(), r.error);
        }
        // Both after a pass and after a failure: counters left behind would make the load that
        // follows start in the middle of its records.
        EXPECT_FALSE(idtech_param_has(dev, C_RID));
        EXPECT_FALSE(idtech_param_has(dev, C_INNER));
    }
}

// ---------------------------------------------------------------- load identifier

TEST_F(IdtechConfig, LoadIdentifierFromTerminalData)
{
    struct row {
        const char *name;
        Bytes data;
        bool ok;
        const char *loadid;
        const char *error;
    };
    // 9F4E0801 announces eight bytes and has one, so the identifier cannot be read. In the last
    // row 9F3505 is just as broken, but it comes after the identifier and reading stops there.
    // Terminal data without an identifier is no error and gives an empty text.
    const row rows[] = {
        {"present", cat({tlv("DFEE1E", "F0DC3CF0C29E9400"), tlv("9F4E", "5A1B2C3D"), tlv("9F35", "22")}), true, "5A1B2C3D",
         nullptr},
        {"absent", cat({tlv("DFEE1E", "F0DC3CF0C29E9400"), tlv("9F35", "22")}), true, "", nullptr},
        {"nothing", {}, true, "", nullptr},
        {"unreadable before it", cat({tlv("9F35", "22"), hexb("9F4E0801")}), false, nullptr,
         "get loadid failed: couldn't read TLV tag"},
        {"found before the damage", cat({tlv("9F4E", "01"), hexb("9F3505")}), true, "01", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        parser_ptr p(r.data);
        std::string out = "unchanged";
        EXPECT_EQ(get_loadid_from_terminal_tags(dev, p, &out), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, r.loadid);
        } else {
            EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
            EXPECT_EQ(error(), r.error);
        }
    }
    fresh();
    parser_ptr p(Bytes{});
    // A missing output pointer is the caller's mistake and is reported as invalid use, unlike the
    // generic failure for unreadable data.
    EXPECT_FALSE(get_loadid_from_terminal_tags(dev, p, nullptr));
    EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(error(), "NULL params passed to get_loadid_from_terminal_tags()");
}

} // namespace
} // namespace idtest

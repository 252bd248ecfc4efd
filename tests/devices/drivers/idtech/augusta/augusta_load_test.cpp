// The Augusta's EMV load against kdsim's reader: the commands in order with
// the load identifier written last, a configuration that cannot be built
// refused before anything on the reader changes, and loads the reader
// refuses part-way: what the reader then holds, and that no identifier
// (the driver's, nor the reader's own after a reopen) names a configuration
// the reader does not hold whole.
#include "augusta_fixture.h"

namespace {

using namespace augtest;

class AugustaLoad : public AugustaTest {
protected:
    // An open device on a reader that holds the identifier 4C4F41443031,
    // given the load configuration.
    KD_t *loaded_reader(const Scenario &sc, KD_load_t *load)
    {
        KD_t *dev = open_reader(sc);
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        return dev;
    }
    outcome load(KD_t *dev)
    {
        return wait([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    }
    std::string loadid(KD_t *dev)
    {
        const outcome o = wait([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
        EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
        return o.get("loadid");
    }
    // The identifier the reader itself reports at the next open.
    std::string reopened_loadid(KD_t *dev)
    {
        EXPECT_EQ(close_dev(dev).result, KD_RESULT_SUCCESS);
        EXPECT_EQ(open_dev(dev).result, KD_RESULT_SUCCESS);
        return loadid(dev);
    }
};

std::string terminal_hex(const kdsim::augusta::Reader::Stored &st)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : st.terminal) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST_F(AugustaLoad, RecordsInOrderAndTheIdentifierLast)
{
    Scenario sc;
    KD_t *dev = loaded_reader(sc, load_5c("4E4557"));
    const size_t from = reader->received().size();
    const outcome o = load(dev);
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error << reader->transcript();
    std::vector<std::string> heads;
    for (const std::string &c : received_since(from))
        heads.push_back(c.substr(0, 8));
    // The terminal data first (the reader's own identifier goes with it),
    // CA keys, the major configuration and terminal data without the
    // identifier, the AIDs, and the terminal data with the identifier.
    EXPECT_EQ(heads, (std::vector<std::string>{"72460202", "72460404", "72460403", "72530128", "72460203", "72460104",
                                               "72460103", "72460103", "72460203"}));
    const std::vector<std::string> got = received_since(from);
    EXPECT_EQ(got[3], "725301280135");
    // The CA key record (the modulus of an odd count of digits padded to
    // 49 bytes), then 0000.
    EXPECT_EQ(got[2], "72460403" "A000000003" "92" "0101" "429C954A3859CEF91295F663C963E582ED6EB253" "00000003" "3100"
                      "0996AF56F569187D09293C14810450ED8EE3357397B18A2458EFAA92DA3B6DF6514EC060195318FD43BE9B8F0CC669E3F8"
                      "0000");
    EXPECT_FALSE(has(got[4], "9F4E")) << got[4];
    EXPECT_TRUE(has(got[8], "9F4E034E4557")) << got[8];
    EXPECT_EQ(got[4].substr(0, 12), "724602030B00") << "11 rows without the identifier";
    EXPECT_EQ(got[8].substr(0, 12), "724602030C00") << "12 rows with it";
    EXPECT_EQ(loadid(dev), "4E4557");
    const auto st = reader->stored();
    EXPECT_EQ(st.capks, 1);
    EXPECT_EQ(st.aids, 2);
    EXPECT_EQ(st.major, "5");
    EXPECT_EQ(reopened_loadid(dev), "4E4557");
    // A configuration without an identifier leaves none, and sends the
    // terminal data once.
    KD_load_t *plain = load_5c(nullptr);
    KD_dev_set_ld(dev, plain, 0);
    KD_load_destroy(plain);
    const size_t again = reader->received().size();
    ASSERT_EQ(load(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(count_prefix(received_since(again), "72460203"), 1u);
    EXPECT_EQ(loadid(dev), "");
    EXPECT_EQ(reopened_loadid(dev), "");
}

// A reader that holds nothing: the clears it refuses for want of anything to
// clear pass, and the load goes on.
TEST_F(AugustaLoad, NothingToClear)
{
    Scenario sc;
    sc.has_terminal = false;
    sc.has_capks = false;
    sc.has_aids = false;
    KD_t *dev = loaded_reader(sc, load_5c("4E4557"));
    const outcome o = load(dev);
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error << reader->transcript();
    const auto st = reader->stored();
    EXPECT_EQ(st.capks, 1);
    EXPECT_EQ(st.aids, 2);
    EXPECT_EQ(loadid(dev), "4E4557");
    const std::vector<std::string> ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "terminal cleared"), 0);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "aids cleared"), 0);
}

// Everything the load needs is checked before the first clear: a load that
// cannot be built leaves the reader and its identifier as they were.
TEST_F(AugustaLoad, AConfigurationThatCannotBeBuiltChangesNothing)
{
    struct row {
        const char *what;
        std::function<void(KD_load_t *)> spoil;
        KD_result_t result;
        const char *error;
    } rows[] = {
        {"no loa_id", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, nullptr, 0); },
         KD_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config"},
        {"an LOA of no known kind", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, "7C", 0); },
         KD_RESULT_GENERICFAIL, ""},
        {"PIN methods on a 5C", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMCAPS, "60F0C8", 0); },
         KD_RESULT_GENERICFAIL,
         "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings"},
        {"a terminal row too long",
         [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMTYPE, "2122", 0); },
         KD_RESULT_GENERICFAIL, "[Terminal] Invalid value (too long) for tag <9F35>: 2122"},
        {"an AID record", [](KD_load_t *l) {
             KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "50000000.00", KD_LOAD_CONTACT);
         },
         KD_RESULT_GENERICFAIL,
         "[AID A0000000041010] Value for tag <9F1B> was not a valid monetary amount: 50000000.00"},
        {"a CA key", [](KD_load_t *l) { KD_load_add_capk(l, "A000000004", "05", "C0FFEE", "03", "1234"); },
         KD_RESULT_GENERICFAIL, "Invalid CAPK checksum length: 2 bytes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        KD_load_t *l = load_5c("4E4557");
        r.spoil(l);
        KD_t *dev = loaded_reader(Scenario{}, l);
        const size_t from = reader->received().size();
        const outcome o = load(dev);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.error, r.error);
        EXPECT_TRUE(received_since(from).empty()) << reader->transcript();
        EXPECT_EQ(loadid(dev), "4C4F41443031");
        const auto st = reader->stored();
        EXPECT_EQ(st.capks, 2);
        EXPECT_EQ(st.aids, 3);
        drop_devices();
    }
}

// A load the reader refuses part-way: the reader holds part of the new
// configuration, and neither the driver nor the reader names one.
TEST_F(AugustaLoad, ARefusedLoadLeavesNoIdentifier)
{
    struct row {
        const char *refused;
        const char *error;
        int capks, aids;     // what the reader holds afterwards
        bool terminal;       // terminal data present (with an identifier only when untouched)
    } rows[] = {
        // The first clear refused: the reader still holds its configuration
        // whole, and its identifier says so at the next open.
        {"72460202", "clear terminal response failed: [General] Command unsupported when device is in its current state",
         2, 3, true},
        {"72460404", "clear capks response failed: [General] Command unsupported when device is in its current state",
         2, 3, false},
        {"72460403",
         "receive EMV CAPK load response failed: [General] Command unsupported when device is in its current state",
         0, 3, false},
        {"7253012801",
         "receive set term config response failed: [General] Command unsupported when device is in its current state",
         1, 3, false},
        {"72460203",
         "receive EMV terminal load response failed: [General] Command unsupported when device is in its current state",
         1, 3, false},
        {"72460104", "clear aids response failed: [General] Command unsupported when device is in its current state",
         1, 3, true},
        {"72460103",
         "receive EMV AID load response failed: [General] Command unsupported when device is in its current state",
         1, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.refused);
        Scenario sc;
        sc.refuse_commands = {r.refused};
        KD_t *dev = loaded_reader(sc, load_5c("4E4557"));
        ASSERT_EQ(loadid(dev), "4C4F41443031");
        const outcome o = load(dev);
        EXPECT_EQ(o.result, KD_RESULT_GENERICFAIL);
        EXPECT_EQ(o.error, r.error);
        // Refused commands are resent three times before the load gives up.
        EXPECT_EQ(count_prefix(reader->received(), r.refused), 4u);
        const auto st = reader->stored();
        EXPECT_EQ(st.capks, r.capks);
        EXPECT_EQ(st.aids, r.aids);
        EXPECT_EQ(st.has_terminal, r.terminal);
        const bool untouched = r.terminal && r.capks == 2 && r.aids == 3;
        EXPECT_EQ(has(terminal_hex(st), "9F4E064C4F41443031"), untouched) << terminal_hex(st);
        EXPECT_FALSE(has(terminal_hex(st), "4E4557")) << terminal_hex(st);
        EXPECT_EQ(loadid(dev), "");
        EXPECT_EQ(reopened_loadid(dev), untouched ? "4C4F41443031" : "");
        drop_devices();
    }
    // The identifier's own write refused (the second terminal data): every
    // record is in, but the reader was never told the identifier.
    Scenario sc;
    sc.refuse_commands = {"72460203"};
    sc.refuse_from = 2;
    KD_t *dev = loaded_reader(sc, load_5c("4E4557"));
    const outcome o = load(dev);
    EXPECT_EQ(o.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(o.error,
              "receive EMV terminal load response failed: [General] Command unsupported when device is in its current "
              "state");
    EXPECT_EQ(reader->stored().aids, 2);
    EXPECT_FALSE(has(terminal_hex(reader->stored()), "9F4E"));
    EXPECT_EQ(loadid(dev), "");
    EXPECT_EQ(reopened_loadid(dev), "");
}

} // namespace

// The Spectrum Pro's EMV load against kdsim's reader: the commands in order
// with the load identifier written last, a configuration that cannot be
// built refused before anything on the reader changes, and loads the
// reader refuses part-way: what the reader then holds, and that no
// identifier (the driver's, nor the reader's own after a reopen) names a
// configuration the reader does not hold whole.
#include "spectrum_fixture.h"

namespace {

using namespace sptest;

class SpectrumLoad : public SpectrumTest {
protected:
    KD_t *loaded_reader(const Scenario &sc, KD_load_t *load)
    {
        KD_t *dev = open_reader(sc);
        KD_dev_set_ld(dev, load, 0);
        KD_load_destroy(load);
        return dev;
    }
    cb_rec load(KD_t *dev)
    {
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    }
    std::string loadid(KD_t *dev)
    {
        const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
        EXPECT_EQ(r.result, KD_RESULT_SUCCESS);
        return r.get("loadid");
    }
    std::string reopened_loadid(KD_t *dev)
    {
        EXPECT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
        EXPECT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
        return loadid(dev);
    }
};

TEST_F(SpectrumLoad, RecordsInOrderAndTheIdentifierLast)
{
    Scenario sc;
    sc.load_id = "4F4C44";
    KD_t *dev = loaded_reader(sc, load_4c("4E4557"));
    const size_t from = term->commands().size();
    const cb_rec r = load(dev);
    ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
    const std::vector<std::string> got = commands_since(from);
    std::vector<std::string> heads;
    for (const std::string &c : got)
        heads.push_back(c.substr(0, 8));
    EXPECT_EQ(heads, (std::vector<std::string>{"72460202", "72460404", "72460403", "72468803", "72460203", "72460104",
                                               "72460103", "72460103", "72460203"}));
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[3], "7246880303000100" "34");
    EXPECT_FALSE(contains(got[4], "9F4E")) << got[4];
    EXPECT_TRUE(contains(got[8], "9F4E034E4557")) << got[8];
    EXPECT_EQ(loadid(dev), "4E4557");
    const auto st = term->stored();
    EXPECT_EQ(st.capks, 1);
    EXPECT_EQ(st.aids, 2);
    EXPECT_EQ(st.load_id, "4E4557");
    EXPECT_EQ(reopened_loadid(dev), "4E4557");
}

// The open reads the reader's identifier out of its terminal data, past the
// 16-bit field before the TLV list whatever that field holds; a reader
// without terminal data has none.
TEST_F(SpectrumLoad, TheIdentifierReadAtOpen)
{
    for (const char *field : {"0000", "FFFF", "1F00", "9F4E"}) {
        SCOPED_TRACE(field);
        Scenario sc;
        sc.load_id = "4F4C44";
        sc.terminal_field = field;
        KD_t *dev = open_reader(sc);
        EXPECT_EQ(loadid(dev), "4F4C44");
        drop();
    }
    KD_t *dev = open_reader(Scenario{});
    EXPECT_EQ(loadid(dev), "");
}

// The CA keys and contact AIDs of every RID are loaded, one record each,
// past a RID that has none of them (A000000002: a contactless AID only;
// A000000004: no key).
TEST_F(SpectrumLoad, TheRecordsOfEveryRid)
{
    KD_load_t *load = load_4c("4E4557");
    KD_load_add_capk(load, "A000000025", "FA", "A90FCD55AA2D5D9963E35ED0F440177699832F49C6BAB15CDAE5794BE93F934D", "03",
                     "5BED4068D96EA16D2D77E03D6036FC7A160EA99C");
    KD_load_set_emvfield(load, "A0000000021010", KD_EMVFIELD_DESCRIPTION, "TAP ONLY", KD_LOAD_CONTACTLESS);
    KD_t *dev = loaded_reader(Scenario{}, load);
    const size_t from = term->commands().size();
    const cb_rec r = run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    ASSERT_EQ(r.result, KD_RESULT_SUCCESS) << r.get("error");
    EXPECT_EQ(count_prefix(commands_since(from), "72460403"), 2u);
    EXPECT_EQ(count_prefix(commands_since(from), "72460103"), 2u);
    EXPECT_EQ(term->stored().capks, 2);
    EXPECT_EQ(term->stored().aids, 2);
}

TEST_F(SpectrumLoad, AConfigurationThatCannotBeBuiltChangesNothing)
{
    struct row {
        const char *what;
        std::function<void(KD_load_t *)> spoil;
        const char *error;
    } rows[] = {
        {"no loa_id", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, nullptr, 0); },
         "[Terminal] Couldn't retrieve LOA ID for major terminal config"},
        {"an LOA of no known kind", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_LOA_ID, "9C", 0); },
         "<absent>"},
        {"signature on a 4C", [](KD_load_t *l) { KD_load_set_emvfield(l, nullptr, KD_EMVFIELD_TERMCAPS, "6028C8", 0); },
         "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings"},
        {"an AID of 17 bytes",
         [](KD_load_t *l) {
             KD_load_set_emvfield(l, "A000000003101000112233445566778899", KD_EMVFIELD_DESCRIPTION, "LONG",
                                  KD_LOAD_CONTACT);
         },
         "Invalid AID length: 17 bytes"},
        {"a CA key", [](KD_load_t *l) { KD_load_add_capk(l, "A000000004", "05", "C0FFEE", "03", "1234"); },
         "Invalid CAPK checksum length: 2 bytes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        KD_load_t *l = load_4c("4E4557");
        r.spoil(l);
        Scenario sc;
        sc.load_id = "4F4C44";
        KD_t *dev = loaded_reader(sc, l);
        const size_t from = term->commands().size();
        const cb_rec res = load(dev);
        EXPECT_EQ(res.result, KD_RESULT_GENERICFAIL);
        EXPECT_EQ(res.get("error"), r.error);
        EXPECT_TRUE(commands_since(from).empty());
        EXPECT_EQ(loadid(dev), "4F4C44");
        EXPECT_EQ(term->stored().load_id, "4F4C44");
        drop();
    }
}

TEST_F(SpectrumLoad, ARefusedLoadLeavesNoIdentifier)
{
    struct row {
        const char *refused;
        const char *name;
        int capks, aids;
        bool terminal;
        const char *reopened;
    } rows[] = {
        {"72460202", "clear terminal response", 0, 0, true, "4F4C44"},
        {"72460404", "clear capks response", 0, 0, false, ""},
        {"72460403", "receive EMV CAPK load response", 0, 0, false, ""},
        {"72468803", "receive set term config response", 1, 0, false, ""},
        {"72460203", "receive EMV terminal load response", 1, 0, false, ""},
        {"72460104", "clear aids response", 1, 0, true, ""},
        {"72460103", "receive EMV AID load response", 1, 0, true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.refused);
        Scenario sc;
        sc.load_id = "4F4C44";
        sc.faults.push_back({r.refused, "nak", 0x6A01, -1});
        KD_t *dev = loaded_reader(sc, load_4c("4E4557"));
        const cb_rec res = load(dev);
        EXPECT_EQ(res.result, KD_RESULT_GENERICFAIL);
        EXPECT_EQ(res.get("error"), std::string(r.name) +
                                        " failed: [General] Command unsupported when device is in its current state");
        EXPECT_EQ(count_prefix(term->commands(), r.refused), 4u) << "three resends";
        const auto st = term->stored();
        EXPECT_EQ(st.capks, r.capks);
        EXPECT_EQ(st.aids, r.aids);
        EXPECT_EQ(st.terminal, r.terminal);
        EXPECT_EQ(st.load_id, r.reopened);
        EXPECT_EQ(loadid(dev), "");
        EXPECT_EQ(reopened_loadid(dev), r.reopened);
        drop();
    }
    // Every record in, the identifier's own write refused.
    Scenario sc;
    sc.load_id = "4F4C44";
    sc.faults.push_back({"72460203", "ignore", 0, -1, 1});
    KD_t *dev = loaded_reader(sc, load_4c("4E4557"));
    cb_rec res;
    begin(&res, [&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, 0, cb, arg); });
    ASSERT_TRUE(received_n("72460203", 2));
    // The second terminal data (with the identifier) is not answered: the
    // messenger resends it three times, then the 2000 ms time-out.
    for (size_t n = 3; n <= 5; ++n) {
        EXPECT_EQ(expire(data(dev)->messenger->resend_timer), 500u);
        ASSERT_TRUE(received_n("72460203", n));
    }
    EXPECT_EQ(expire(dev->timeout_timer), 2000u);
    ASSERT_TRUE(finished(&res));
    EXPECT_EQ(res.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(term->stored().aids, 2);
    EXPECT_EQ(loadid(dev), "");
}

} // namespace

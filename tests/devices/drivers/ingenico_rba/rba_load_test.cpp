// Loading an RBA terminal through KD_* against the RBA terminal simulator
// (kdsim --protocol rba), which keeps every file it receives: the first
// open's set-up (settings, forms, the default contactless file), the
// device load with the EMV configuration files (checked by xmllint and by
// the values they hold), the PIN bypass settings, the load identifier, a
// load that fails part-way, the E2E key package, print data, and the
// driver's own files.
#include <zlib.h>

#include <map>

#include "rba_fixture.h"
#include "sig_test_util.h"

namespace rbatest {
namespace {

using sigtest::have_tool;
using sigtest::quote;
using sigtest::temp_dir;

const std::vector<std::string> isc250_forms = {"PVCSEL.K3Z", "PVASEL.K3Z", "PVCCOD.K3Z", "PVAD.K3Z", "PVAD.PNG"};

// A file of a scenario.
rba::File file(const std::string &name, const std::string &text, std::optional<uint32_t> crc = {})
{
    rba::File f;
    f.name = name;
    f.data = Bytes(text.begin(), text.end());
    f.crc = crc;
    return f;
}

// The value of a node after the AID's 9F06 node in a tlvtree file.
std::string node_after(const std::string &xml, const std::string &aid, const std::string &tag)
{
    const size_t at = xml.find(">" + aid + "<");
    if (at == std::string::npos)
        return "<no aid>";
    const std::string open = "tag=\"" + tag + "\">";
    const size_t p = xml.find(open, at);
    if (p == std::string::npos)
        return "<no node>";
    const size_t start = p + open.size();
    return xml.substr(start, xml.find('<', start) - start);
}

// The write of every setting the driver wants of a model on a version, the
// idle form last.
std::string full_settings_write(const std::string &model, const std::string &version)
{
    const uint32_t v = rba_version_from_text(version.c_str());
    const int32_t bit = rba_model_from_name(model.c_str());
    std::string msg = "60.";
    for (const setting_row &r : setting_rows(v))
        if ((!r.models || (r.models & bit)) && v >= r.from)
            msg += std::to_string(r.group) + GS + std::to_string(r.index) + GS + r.value + FS;
    msg.pop_back();
    return msg;
}

// The terminal's answer to the settings read with one entry left out.
std::string settings_answer_without(const std::string &entry)
{
    terminal t;
    t.version = "2100";
    std::string answer = settings_answer(t);
    const size_t at = answer.find(entry);
    if (at != std::string::npos)
        answer.erase(at, entry.size());
    return answer;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class RbaLoad : public RbaSim {
protected:
    void TearDown() override
    {
        rba_test_timer_cap_ms = 0;
        RbaSim::TearDown();
    }

    // A terminal that holds every form (and the default contactless file
    // unless told otherwise).
    static rba::Scenario set_up_terminal(bool msd = true)
    {
        rba::Scenario s;
        s.unit.stored_serial = s.unit.serial;
        for (const std::string &name : isc250_forms)
            s.files.push_back(file(name, "<Form/>"));
        if (msd)
            s.files.push_back(file("EMVCLESS.XML", "<tlvtree/>", RBA_MSD_CONFIG_CRC));
        return s;
    }

    KD_t *ready(const rba::Scenario &s)
    {
        KD_t *dev = open_on_pty(s);
        term->clear_record();
        seen = 0;
        return dev;
    }

    std::string stored(const std::string &name)
    {
        const std::optional<rba::File> f = term->file(name);
        return f ? std::string(f->data.begin(), f->data.end()) : std::string("<none>");
    }

    // The files uploaded ("62." blocks that carry a name), in order.
    std::vector<std::string> uploads(const std::vector<std::string> &frames)
    {
        std::vector<std::string> out;
        for (const std::string &m : frames)
            if (m.rfind("62.", 0) == 0 && (m[3] == '0' || m[3] == '1'))
                out.push_back(m.substr(13, m.find(FS) - 13));
        return out;
    }

    cb_rec load(KD_t *dev, const KD_load_t *config, int full)
    {
        KD_dev_set_ld(dev, config, 0);
        return run([&](KD_op_cb cb, void *arg) { return KD_dev_load(dev, full, cb, arg); });
    }
};

// The driver's own data files: the default contactless file holds the CRC
// the driver compares with, and every model class has its forms.
TEST(RbaFiles, OwnFilesAndTheirChecksum)
{
    ASSERT_FALSE(rba_files_dir().empty());
    std::string msd;
    ASSERT_TRUE(rba_msd_config_data(msd));
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef *>(msd.data()), static_cast<uInt>(msd.size())),
              RBA_MSD_CONFIG_CRC);
    const struct {
        int32_t model;
        std::vector<unsigned> forms;
    } classes[] = {
        {RBA_MODEL_IPP320, {1, 2, 3, 4, 5}},    {RBA_MODEL_IPP350, {1, 2, 3, 4, 5}},
        {RBA_MODEL_IWL250, {1, 2, 3, 4, 5, 6}}, {RBA_MODEL_ISC250, {1, 2, 3, 4, 5}},
        {RBA_MODEL_ISC350, {1, 2, 3, 4, 5}},    {RBA_MODEL_ISC480A, {1, 2, 3, 4, 5}},
        {RBA_MODEL_ISC480, {1, 2, 3, 4, 5}},    {RBA_MODEL_IMP350, {1, 2, 3, 4, 5, 6}},
        {RBA_MODEL_IMP352, {1, 2, 3, 4, 5, 6}}, {RBA_MODEL_ICM122, {1, 2, 3, 4, 5, 6}},
        {RBA_MODEL_IMP657, {1, 2, 3, 4, 5, 6}}, {RBA_MODEL_IUP250, {1, 3, 4, 5}},
        {RBA_MODEL_IUC285, {3, 4, 5}},
    };
    for (const auto &c : classes) {
        for (unsigned id = 1; id <= 6; ++id) {
            const bool expected = std::find(c.forms.begin(), c.forms.end(), id) != c.forms.end();
            EXPECT_EQ(rba_form_available(c.model, id), expected) << c.model << " form " << id;
            std::string data;
            EXPECT_EQ(rba_form_data(c.model, id, data), expected) << c.model << " form " << id;
            if (expected && id <= 4) {
                EXPECT_EQ(data.rfind("<Form x=\"0\" y=\"0\" ", 0), 0u) << c.model << " form " << id;
            }
            if (expected && id == 5) {
                const bool png = data.rfind("\x89PNG", 0) == 0, bmp = data.rfind("BM", 0) == 0;
                EXPECT_TRUE(png || bmp) << c.model;
            }
            if (expected && id == 6) {
                EXPECT_EQ(data.size(), 227u);
            }
        }
    }
    if (have_tool("xmllint")) {
        EXPECT_EQ(sigtest::run("xmllint --noout " + quote(rba_files_dir() + "/EMVCLESS.XML")), 0);
    }
}

// The first open of a terminal that holds nothing: its settings are read
// (they match), the missing forms go up last id first, then the default
// contactless file; the terminal needs a reboot. The next open does none
// of it.
TEST_F(RbaLoad, FirstOpenSetsTheTerminalUp)
{
    rba::Scenario s;
    s.unit.stored_serial = s.unit.serial;
    take(rba::start_pty(s));
    KD_t *dev = device(KD_CONN_SERIAL, sim->path());
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << term->transcript();
    const std::vector<std::string> got = received();
    const auto at = std::find(got.begin(), got.end(), "15.8");
    ASSERT_NE(at, got.end());
    const std::vector<std::string> setup(at + 1, got.end());
    ASSERT_GE(setup.size(), 7u) << show(setup);
    EXPECT_EQ(setup[0], settings_request("iSC250", "2100"));
    for (size_t i = 0; i < isc250_forms.size(); ++i)
        EXPECT_EQ(setup[1 + i], "63./HOST/" + isc250_forms[i]);
    EXPECT_EQ(uploads(setup), (std::vector<std::string>{"PVAD.PNG", "PVAD.K3Z", "PVCCOD.K3Z", "PVASEL.K3Z",
                                                        "PVCSEL.K3Z", "EMVCLESS.XML"}));
    EXPECT_NE(std::find(setup.begin(), setup.end(), "63./HOST/EMVCLESS.XML" FS "1"), setup.end());
    for (const std::string &name : isc250_forms) {
        std::string ours;
        const unsigned id = static_cast<unsigned>(&name - &isc250_forms[0]) + 1;
        ASSERT_TRUE(rba_form_data(RBA_MODEL_ISC250, id, ours));
        EXPECT_EQ(stored(name), ours) << name;
    }
    std::string msd;
    ASSERT_TRUE(rba_msd_config_data(msd));
    EXPECT_EQ(stored("EMVCLESS.XML"), msd);
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);

    ASSERT_EQ(closed(dev).result, KD_RESULT_SUCCESS);
    received();
    ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(received(), (std::vector<std::string>{"11.", "61.4" GS "10" FS, "29.00000409", "29.00000410", "15.8"}));
}

// What the terminal holds decides the set-up's messages.
TEST_F(RbaLoad, SetUpByWhatTheTerminalHolds)
{
    struct setup_case {
        const char *name;
        rba::Scenario scenario;
        std::vector<std::string> uploads;
        std::vector<std::string> queries;  // the 63. queries
        bool settings_written;
    };
    rba::Scenario all = set_up_terminal();
    rba::Scenario other_crc = set_up_terminal(false);
    other_crc.files.push_back(file("EMVCLESS.XML", "<tlvtree/>", 0x12345678u));
    rba::Scenario gs = set_up_terminal();
    gs.settings.config_separator = rba::ConfigSeparator::gs;
    rba::Scenario wrong = set_up_terminal();
    wrong.config["7.22"] = "1";  // a 21.0 terminal wants 0
    // Every value as wanted, but one setting is not in the answer.
    rba::Scenario unseen = set_up_terminal();
    rba::Fault partial;
    partial.match = "61.10" GS "1" FS;
    partial.action = rba::Fault::Action::answer;
    partial.message = settings_answer_without("19" GS "13" FS "0" FS);
    unseen.faults = {partial};
    rba::Scenario hwcnf = set_up_terminal();
    hwcnf.unit.model = "iMP350";
    rba::Scenario iuc = set_up_terminal();
    iuc.unit.model = "iUC285";
    iuc.files.clear();
    iuc.files.push_back(file("EMVCLESS.XML", "<tlvtree/>", RBA_MSD_CONFIG_CRC));
    const std::vector<std::string> forms_queries = {"63./HOST/PVCSEL.K3Z", "63./HOST/PVASEL.K3Z",
                                                    "63./HOST/PVCCOD.K3Z", "63./HOST/PVAD.K3Z", "63./HOST/PVAD.PNG"};
    const std::string msd_query = "63./HOST/EMVCLESS.XML" FS "1";
    auto with = [](std::vector<std::string> v, const std::vector<std::string> &more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const setup_case cases[] = {
        {"everything there", all, {}, with(forms_queries, {msd_query}), false},
        {"another contactless file", other_crc, {"EMVCLESS.XML"}, with(forms_queries, {msd_query}), false},
        {"values after GS", gs, {}, with(forms_queries, {msd_query}), false},
        {"a setting differs", wrong, {}, with(forms_queries, {msd_query}), true},
        {"a setting not in the answer", unseen, {}, with(forms_queries, {msd_query}), true},
        {"only HWCNF.PAR missing", hwcnf, {}, with(forms_queries, {"63./HOST/HWCNF.PAR", msd_query}), false},
        {"no selection forms", iuc, {"PVAD.PNG", "PVAD.K3Z", "PVCCOD.K3Z"},
         {"63./HOST/PVCCOD.K3Z", "63./HOST/PVAD.K3Z", "63./HOST/PVAD.PNG", msd_query}, false},
    };
    for (const setup_case &c : cases) {
        seen = 0;
        take(rba::start_pty(c.scenario));
        KD_t *dev = device(KD_CONN_SERIAL, sim->path());
        ASSERT_EQ(opened(dev).result, KD_RESULT_SUCCESS) << c.name << term->transcript();
        const std::vector<std::string> got = received();
        std::vector<std::string> queries;
        for (const std::string &m : got)
            if (m.rfind("63.", 0) == 0)
                queries.push_back(m);
        EXPECT_EQ(queries, c.queries) << c.name;
        EXPECT_EQ(uploads(got), c.uploads) << c.name;
        EXPECT_EQ(KD_dev_needs_reboot(dev), c.uploads.empty() ? 0 : 1) << c.name;
        const auto write = std::find_if(got.begin(), got.end(), [](const std::string &m) { return m.rfind("60.10", 0) == 0; });
        EXPECT_EQ(write != got.end(), c.settings_written) << c.name << ": " << show(got);
        if (c.settings_written && write != got.end()) {
            // Every setting is written, not only the one that differed.
            EXPECT_EQ(*write, full_settings_write("iSC250", "2100")) << c.name;
            EXPECT_EQ(term->config("7.22"), "0") << c.name;
            EXPECT_EQ(term->config("10.11"), "PVAD.K3Z      50 1111111 00:00 24:00 101") << c.name;
            // Every settings write is followed by a reset.
            EXPECT_TRUE(write + 1 != got.end() && write[1] == "00.0000") << c.name << ": " << show(got);
        }
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
    }
}

// The load configuration of the tests: Visa (contact and contactless, with
// a contactless floor limit of 25.00), American Express contactless with
// the same limit, Mastercard contactless, an AID of odd length, one CA key.
KD_load_t *sample_load()
{
    KD_load_t *load = KD_load_create();
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMCAPS, "E0F8C8", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_LOAD_ID, "5A1B2C3D", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "15.00", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_PINBYPASS_ALLOWED, "yes", KD_LOAD_CONTACT);
    KD_load_set_emvfield(load, "A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", KD_LOAD_CONTACTLESS);
    KD_load_set_emvfield(load, "A00000002501", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", KD_LOAD_CONTACTLESS);
    KD_load_set_emvfield(load, "A0000000041010", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "50.00", KD_LOAD_CONTACTLESS);
    KD_load_set_emvfield(load, "A00000000310101", KD_EMVFIELD_DESCRIPTION, "ODD", KD_LOAD_CONTACT);
    KD_load_add_capk(load, "A000000003", "92", "ABCDEF0123", "03", "0011223344");
    return load;
}

TEST_F(RbaLoad, FullLoadWritesTheEmvConfiguration)
{
    KD_t *dev = ready(set_up_terminal());
    KD_load_t *config = sample_load();
    const cb_rec rec = load(dev, config, 1);
    KD_load_destroy(config);
    ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error") << term->transcript();
    const std::vector<std::string> got = received();
    // The settings are written without reading, the forms go up without
    // asking, and the load identifier comes last.
    EXPECT_EQ(got.front().rfind("60.10" GS "1" GS "1" FS, 0), 0u) << show(got);
    EXPECT_EQ(uploads(got), (std::vector<std::string>{"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML", "PVAD.PNG",
                                                      "PVAD.K3Z", "PVCCOD.K3Z", "PVASEL.K3Z", "PVCSEL.K3Z"}));
    EXPECT_EQ(got[got.size() - 2], "60.14" GS "3" GS "5A1B2C3D") << show(got);
    EXPECT_EQ(got.back(), "00.0000");
    EXPECT_EQ(term->config("14.3"), "5A1B2C3D");
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
    const cb_rec id = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(id.get("loadid"), "5A1B2C3D");

    const std::string contact = stored("EMVCONTACT.XML");
    const std::string cless = stored("EMVCLESS.XML");
    const std::string clpr = stored("EMVCLPR.XML");
    if (have_tool("xmllint")) {
        temp_dir dir;
        for (const auto &[name, text] : {std::pair{"contact.xml", contact}, {"cless.xml", cless}, {"clpr.xml", clpr}}) {
            sigtest::write_file(dir / name, std::vector<uint8_t>(text.begin(), text.end()));
            EXPECT_EQ(sigtest::run("xmllint --noout " + quote(dir / name)), 0) << name;
        }
    }
    EXPECT_EQ(contact.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u) << contact;
    // Contactless floor limits: Visa as set, American Express one cent more.
    EXPECT_EQ(node_after(cless, "A0000000031010", "0x9F92810D"), "000000002500");
    EXPECT_EQ(node_after(cless, "A00000002501", "0x9F92810D"), "000000002501");
    EXPECT_EQ(node_after(cless, "A0000000041010", "0x9F92810E"), "000000005000");
    EXPECT_EQ(node_after(cless, "A0000000041010", "0x9F918524"), "C8");
    EXPECT_EQ(node_after(clpr, "A0000000041010", "0x9F918524"), "00");
    // Mastercard's debit applications get their own kernel setting.
    for (const auto &[aid, value] : {std::pair{"A0000000041010", "20"}, {"A0000000043060", "A0"},
                                     {"A0000000042203", "A0"}}) {
        EXPECT_EQ(node_after(cless, aid, "0x9F918522"), value) << aid;
        EXPECT_EQ(node_after(clpr, aid, "0x9F918522"), value) << aid;
    }
    // Visa's terminal transaction qualifiers: contact and contactless
    // configuration, E0F8C8 everywhere.
    EXPECT_EQ(node_after(cless, "A0000000031010", "0x9F66"), "B6204000");
    // The refund variant differs in Mastercard's CVM nodes only.
    const std::vector<std::string> a = lines_of(cless), b = lines_of(clpr);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            EXPECT_TRUE(a[i].find("0x9F918524") != std::string::npos || a[i].find("0x9F918525") != std::string::npos ||
                        a[i].find("0x9F918526") != std::string::npos)
                << a[i] << " / " << b[i];
        }
    // The contact file: each AID with its length byte, an odd one padded
    // after the length; the offline floor limit in cents.
    EXPECT_EQ(node_after(contact, "07A0000000031010", "0x9F1B"), "00001500");
    EXPECT_NE(contact.find(">07A0000000031010<"), std::string::npos);
    EXPECT_NE(contact.find(">080A00000000310101<"), std::string::npos) << contact;
    EXPECT_NE(contact.find(">56495341<"), std::string::npos); // "VISA"
    // PIN bypass: Visa allows it; a 21.0 terminal gets "0" at the end.
    const auto bypass = std::find_if(got.begin(), got.end(), [](const std::string &m) { return m.rfind("60.21", 0) == 0; });
    ASSERT_NE(bypass, got.end());
    EXPECT_EQ(bypass->rfind("60.21" GS "1" GS "A0000000031010   55 2 02 0 0 0 0" FS "21" GS "2" GS, 0), 0u)
        << *bypass;
    EXPECT_EQ(std::count(bypass->begin(), bypass->end(), FS[0]), 11);
}

// The refund variant's settings belong to the load that builds it: the
// next load on the same device writes the purchase file as the first did.
TEST_F(RbaLoad, EachLoadWritesThePurchaseContactlessFile)
{
    KD_t *dev = ready(set_up_terminal());
    KD_load_t *config = sample_load();
    ASSERT_EQ(load(dev, config, 0).result, KD_RESULT_SUCCESS);
    const std::string first = stored("EMVCLESS.XML");
    ASSERT_EQ(load(dev, config, 0).result, KD_RESULT_SUCCESS);
    KD_load_destroy(config);
    EXPECT_EQ(uploads(received()), (std::vector<std::string>{"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML",
                                                             "EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}));
    const std::string second = stored("EMVCLESS.XML");
    EXPECT_EQ(node_after(second, "A0000000041010", "0x9F918524"), "C8");
    EXPECT_TRUE(second == first);
    EXPECT_FALSE(second == stored("EMVCLPR.XML"));
}

// Every settings write (the terminal's settings, the PIN bypass, the E2E
// terminal id) is answered with a one-digit status first: 2 goes on
// whatever follows it, any other status fails the step.
TEST_F(RbaLoad, SettingsWriteAnswersReadByTheirStatus)
{
    enum kind { settings, bypass, termid };
    struct row {
        const char *name;
        kind what;
        const char *answer;
        KD_result_t result;
        const char *error;
    };
    const row rows[] = {
        {"settings, more after the status", settings, "60.2" FS "10" GS "1", KD_RESULT_SUCCESS, "<absent>"},
        {"settings refused", settings, "60.3", KD_RESULT_DEVICE_ERROR, "Device settings write failure: 3"},
        {"PIN bypass, more after the status", bypass, "60.2" FS "21", KD_RESULT_SUCCESS, "<absent>"},
        {"PIN bypass refused", bypass, "60.3", KD_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass"},
        {"terminal id, more after the status", termid, "60.2" GS "4", KD_RESULT_SUCCESS, "<absent>"},
        {"terminal id refused", termid, "60.9", KD_RESULT_DEVICE_ERROR, "Device settings write failure: 9"},
    };
    for (const row &r : rows) {
        rba::Scenario s = set_up_terminal();
        rba::Fault f;
        f.action = rba::Fault::Action::answer;
        f.message = r.answer;
        cb_rec rec;
        if (r.what == settings) {
            s.config["7.22"] = "1";  // written at the first open
            f.match = "60.10" GS "1" GS;
            s.faults = {f};
            take(rba::start_pty(s));
            seen = 0;
            rec = opened(device(KD_CONN_SERIAL, sim->path()));
        } else if (r.what == bypass) {
            f.match = "60.21" GS "1" GS;
            s.faults = {f};
            KD_t *dev = ready(s);
            KD_load_t *config = KD_load_create();
            KD_load_set_emvfield(config, "A0000000031010", KD_EMVFIELD_PINBYPASS_ALLOWED, "1", KD_LOAD_CONTACT);
            rec = load(dev, config, 0);
            KD_load_destroy(config);
        } else {
            f.match = "60.4" GS "13" GS;
            s.faults = {f};
            s.config["91.1"] = "10";
            KD_t *dev = ready(s);
            const std::string package = "keytype:IngenicoRSA|ver:RBA21|KEYID:K1|SECURITY:U0VDVVJJVFk=|SECBINID:B1|"
                                        "SECBIN:U0VDQklO|TERMID:TERM1234";
            rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load_e2e_keys(dev, package.c_str(), 0, cb, arg); });
        }
        EXPECT_EQ(rec.result, r.result) << r.name << " " << rec.get("error") << term->transcript();
        EXPECT_EQ(rec.get("error"), r.error) << r.name;
        const std::vector<std::string> got = received();
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string &m) { return m.rfind(f.match, 0) == 0; }),
                  1)
            << r.name << " " << show(got);
    }
}

TEST_F(RbaLoad, PartialLoadsAndVersions)
{
    struct partial_case {
        const char *name;
        const char *version;
        bool contact, ctls;
        std::vector<std::string> uploads;
        const char *bypass_start;  // "": no PIN bypass write
    };
    const partial_case cases[] = {
        {"contact only", "2100", true, false, {"EMVCONTACT.XML"}, "60.21" GS "1" GS "A0000000031010   55 2 02 0 0 0 0"},
        {"contactless only", "2100", false, true, {"EMVCLESS.XML", "EMVCLPR.XML"}, ""},
        {"22.0 repeats the bypass", "2200", true, false, {"EMVCONTACT.XML"},
         "60.21" GS "1" GS "A0000000031010   55 2 02 0 0 0 2"},
        {"16.1 has no contactless kernel", "1610", true, true, {"EMVCONTACT.XML"},
         "60.21" GS "1" GS "A0000000031010   55 2 02 0 0 0 0"},
    };
    for (const partial_case &c : cases) {
        rba::Scenario s = set_up_terminal();
        s.unit.app_version = c.version;
        KD_t *dev = ready(s);
        KD_load_t *config = KD_load_create();
        if (c.contact)
            KD_load_set_emvfield(config, "A0000000031010", KD_EMVFIELD_PINBYPASS_ALLOWED, "1", KD_LOAD_CONTACT);
        if (c.ctls)
            KD_load_set_emvfield(config, "A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "10.00", KD_LOAD_CONTACTLESS);
        const cb_rec rec = load(dev, config, 0);
        KD_load_destroy(config);
        ASSERT_EQ(rec.result, KD_RESULT_SUCCESS) << c.name << " " << rec.get("error");
        const std::vector<std::string> got = received();
        EXPECT_EQ(uploads(got), c.uploads) << c.name;
        const auto bypass =
            std::find_if(got.begin(), got.end(), [](const std::string &m) { return m.rfind("60.21", 0) == 0; });
        if (!*c.bypass_start) {
            EXPECT_EQ(bypass, got.end()) << c.name;
        } else {
            ASSERT_NE(bypass, got.end()) << c.name;
            EXPECT_EQ(bypass->rfind(c.bypass_start, 0), 0u) << c.name << ": " << *bypass;
        }
        // Without a full load neither settings nor forms are touched.
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &m) { return m.rfind("63.", 0) == 0; }), 0)
            << c.name;
    }
}

// A load that fails part-way leaves the terminal's load identifier as it
// was, so the next check finds the terminal still needs loading.
TEST_F(RbaLoad, FailedLoadKeepsTheOldLoadIdentifier)
{
    rba_test_timer_cap_ms = 300;
    rba::Scenario s = set_up_terminal();
    s.config["14.3"] = "0A1D";
    rba::Fault f;
    f.match = "62.0801000011PVAD.PNG";
    f.action = rba::Fault::Action::silent;
    s.faults = {f};
    KD_t *dev = ready(s);
    KD_load_t *config = sample_load();
    const cb_rec rec = load(dev, config, 1);
    KD_load_destroy(config);
    EXPECT_EQ(rec.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(term->config("14.3"), "0A1D");
    const std::vector<std::string> got = received();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &m) { return m.rfind("60.14", 0) == 0; }), 0)
        << show(got);
    const cb_rec id = run([&](KD_op_cb cb, void *arg) { return KD_dev_get_loadidentifier(dev, cb, arg); });
    EXPECT_EQ(id.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(id.get("loadid"), "0A1D");
}

TEST_F(RbaLoad, E2ePackage)
{
    const std::string security = "U0VDVVJJVFk="; // "SECURITY"
    const std::string secbin = "U0VDQklO";       // "SECBIN"
    auto package = [&](const std::string &ver, const std::string &termid) {
        return "keytype:IngenicoRSA|ver:" + ver + "|KEYID:K1|SECURITY:" + security + "|SECBINID:B1|SECBIN:" + secbin +
               "|TERMID:" + termid;
    };
    struct e2e_case {
        const char *name;
        const char *version;
        std::string package;
        KD_result_t result;
        const char *error;
        bool held = false;  // the terminal holds the package's pieces already
        const char *on_terminal = nullptr;     // setting 4.13 before the load
        const char *stored_termid = "0TERM123";
    };
    const e2e_case cases[] = {
        {"version of another release", "2000", package("RBA21", "TERM123"), KD_RESULT_PARAMNOTSUPPORTED,
         "E2E Incorrect RBA version (RBA21)"},
        {"terminal id too long", "2100", package("rba21", "TERMINAL9"), KD_RESULT_PARAMNOTSUPPORTED,
         "TERMID cannot exceed 8 characters"},
        {"loaded", "2100", package("rba21", "TERM123"), KD_RESULT_SUCCESS, "<absent>"},
        {"held already", "2100", package("rba21", "TERM1234"), KD_RESULT_SUCCESS, "<absent>", true},
        // A short id is held in the form it was stored in, filled to 8.
        {"short id held already", "2100", package("rba21", "TERM12"), KD_RESULT_SUCCESS, "<absent>", true, "00TERM12"},
        // An id that only begins the one the terminal holds is another id.
        {"other id held", "2100", package("rba21", "TERM12"), KD_RESULT_SUCCESS, "<absent>", false, "TERM1234",
         "00TERM12"},
    };
    for (const e2e_case &c : cases) {
        rba::Scenario s = set_up_terminal();
        s.unit.app_version = c.version;
        s.config["91.1"] = "10";
        if (c.held) {
            s.config["91.15"] = "k1";
            s.config["92.2"] = "B1";
            s.config["4.13"] = c.on_terminal ? c.on_terminal : "TERM1234";
        } else if (c.on_terminal) {
            s.config["4.13"] = c.on_terminal;
        }
        KD_t *dev = ready(s);
        const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_load_e2e_keys(dev, c.package.c_str(), 0, cb, arg); });
        EXPECT_EQ(rec.result, c.result) << c.name;
        EXPECT_EQ(rec.get("error"), c.error) << c.name;
        const std::vector<std::string> got = received();
        // The terminal is reset whatever the package load's outcome.
        EXPECT_NE(std::find(got.begin(), got.end(), "00.0000"), got.end()) << c.name << ": " << show(got);
        if (c.held) {
            // Each stored value is asked for and found: nothing is put on
            // the terminal, which needs no reboot.
            for (const char *read : {"61.0091" GS "0015", "61.0092" GS "0002", "61.0004" GS "0013"})
                EXPECT_NE(std::find(got.begin(), got.end(), read), got.end()) << c.name << ": " << show(got);
            EXPECT_EQ(uploads(got), std::vector<std::string>{}) << c.name;
            for (const std::string &frame : got)
                EXPECT_NE(frame.rfind("60.4" GS "13", 0), 0u) << c.name << ": " << frame;
            EXPECT_EQ(KD_dev_needs_reboot(dev), 0) << c.name;
        } else if (c.result == KD_RESULT_SUCCESS) {
            EXPECT_EQ(stored("SECURITY.PGZ"), "SECURITY");
            EXPECT_EQ(stored("SECBIN.PGZ"), "SECBIN");
            EXPECT_EQ(term->config("4.13"), c.stored_termid) << c.name;
            EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
        } else {
            EXPECT_EQ(uploads(got), std::vector<std::string>{}) << c.name;
        }
    }
}

// Print data is receipt text: control bytes other than line breaks become
// blanks, so no text can end the frame.
TEST_F(RbaLoad, PrintDataCannotBreakTheFrame)
{
    KD_t *dev = ready(set_up_terminal());
    const char raw[] = "TOTAL\x02 12.00\x03\r\nTHANK\x1c YOU\x00!\n";
    const std::string text(raw, sizeof raw - 1);
    const cb_rec rec = run([&](KD_op_cb cb, void *arg) { return KD_dev_print(dev, text.data(), text.size(), cb, arg); });
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS) << rec.get("error");
    EXPECT_EQ(term->printed(), std::vector<std::string>{"TOTAL  12.00 \r\nTHANK  YOU !\n"});
    EXPECT_EQ(received(), std::vector<std::string>{"91.0TOTAL  12.00 \r\nTHANK  YOU !\n"});
}

} // namespace
} // namespace rbatest

// The scripted test device type through the public KD_* interface on an
// event loop: when the type exists, answers in call order with a default, a
// delay then the result, "until cancel" ended by KD_cancel, OPRUNNING, a
// refused start, status reports, a swap at the second open, reboots that
// reopen (asked by the device and by KD_dev_reboot), the record file, and
// scripts refused with a clear error.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fw_fixture.h"
#include "kstd/codec.h"
#include "kstd/json.h"
#include "scripted.h"

namespace kdtest {
namespace {

// One record line, flattened: "op", "call", "start", "end", "args.amount"...
using record_line = std::map<std::string, std::string>;

// Walks the object recursively and joins nested names with dots, so {"args": {"amount": 5}}
// becomes the entry "args.amount" = "5". Scalars of different types end up as text, which lets the
// tests compare with plain strings. An array or a null becomes "?": a test can see that the key
// was there, but not its value.
void flatten(const K_json_t *v, const std::string &prefix, record_line &out)
{
    const char *name = nullptr;
    K_json_t *member = nullptr;
    // There is no member count: the index runs until K_json_member_at reports no member at that
    // position. An empty object therefore adds nothing to the line.
    for (size_t i = 0; K_json_member_at(v, i, &name, &member); ++i) {
        const std::string key = prefix + name;
        switch (K_json_type(member)) {
        case K_JSON_OBJECT: flatten(member, key + ".", out); break;
        case K_JSON_STRING: out[key] = K_json_str(member); break;
        case K_JSON_INT: out[key] = std::to_string(K_json_int(member)); break;
        case K_JSON_BOOL: out[key] = K_json_bool(member) ? "true" : "false"; break;
        default: out[key] = "?"; break;
        }
    }
}

// The framework tests' fixture gives the loop and its helpers; devices here
// are of the scripted type.
class Scripted : public FwTest {
protected:
    // Each test starts with a directory of its own, a record file named in the environment and no
    // script named, so the type is not offered until use() is called. The reset comes after the
    // environment changes so that nothing kept from an earlier test is carried over them.
    void SetUp() override
    {
        FwTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a string literal.
        char tmpl[] = "/tmp/kd-scripted-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        record_path = dir + "/record.jsonl";
        setenv(kdscript::record_env, record_path.c_str(), 1);
        unsetenv(kdscript::script_env);
        kdscript::reset();
    }

    // The base teardown runs first, while the environment and the directory that the devices were
    // working with are still in place. The directory goes last, after the reset.
    void TearDown() override
    {
        FwTest::TearDown();
        unsetenv(kdscript::script_env);
        unsetenv(kdscript::record_env);
        kdscript::reset();
        std::filesystem::remove_all(dir);
    }

    // Writes the script and offers the type with it.
    void use(const std::string &json)
    {
        // The file name is fixed, so a second use() within a test replaces the script. The
        // temporary stream is destroyed at the end of its statement, which flushes and closes the
        // file before the environment names it and the reset drops the earlier state.
        const std::string path = dir + "/script.json";
        std::ofstream(path) << json;
        setenv(kdscript::script_env, path.c_str(), 1);
        kdscript::reset();
    }

    // The type is looked up by its name, which is known only while a script is named, so use() has
    // to come first. Returns null when KD_create refuses. A device that was made goes into the
    // fixture's list, so a test that destroys one itself must also call forget().
    KD_t *make(KD_conn_type_t conn = KD_CONN_SERIAL, const char *path = "/dev/no-such-port")
    {
        KD_t *dev = KD_create(loop, conn, KD_dev_type_from_string("scripted_test"), path, nullptr, 0);
        if (dev)
            devices.push_back(dev);
        return dev;
    }

    // Two results are involved: the code KD_open returns at once, which must be SUCCESS, and the
    // one the callback brings later, which is what this returns. A swapped device, for example,
    // shows up only in the second. The count of 0 right after the entry proves that the callback
    // did not run inside KD_open.
    KD_result_t open(KD_t *dev, cb_rec &rec)
    {
        char msg[128] = "";
        const KD_result_t rc = KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg);
        EXPECT_EQ(rc, KD_RESULT_SUCCESS) << msg;
        EXPECT_EQ(rec.calls, 0);
        EXPECT_TRUE(run_until([&] { return rec.calls > 0; }));
        return rec.result;
    }

    // Makes a serial device and opens it, the usual start of a test once use() has named the
    // script. The local cb_rec is enough because open() waits for the callback before it returns.
    // Returns null if no device was made.
    KD_t *opened()
    {
        KD_t *dev = make();
        cb_rec rec;
        EXPECT_NE(dev, nullptr);
        if (dev) {
            EXPECT_EQ(open(dev, rec), KD_RESULT_SUCCESS) << rec.get("error");
        }
        return dev;
    }

    // Starts an operation and waits for its one callback (never inside the
    // entry).
    void run(const std::function<KD_result_t(cb_rec *)> &start, cb_rec &rec)
    {
        // A failed ASSERT leaves only this helper, and the calling test goes on. The record passed
        // in must not have had a callback yet, since the counts below start from 0; one used for
        // refused calls still qualifies.
        ASSERT_EQ(start(&rec), KD_RESULT_SUCCESS);
        EXPECT_EQ(rec.calls, 0);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        // A few more turns of the loop give a second, unwanted callback the chance to arrive
        // before the count is checked.
        pump(5);
        EXPECT_EQ(rec.calls, 1);
    }

    // Reads the whole file anew on each call, so a test can look at the record while a device is
    // still open and gets the lines written so far. A file that does not exist gives an empty
    // list.
    std::vector<record_line> records()
    {
        std::vector<record_line> out;
        std::ifstream in(record_path);
        std::string line;
        while (std::getline(in, line)) {
            K_json_t *v = nullptr;
            EXPECT_EQ(K_json_parse(line.data(), line.size(), &v, nullptr, 0), K_OK) << line;
            record_line flat;
            flatten(v, "", flat);
            // flatten() has copied names and values into strings, so the parsed tree can go before
            // the line is used.
            K_json_destroy(v);
            out.push_back(flat);
        }
        return out;
    }

    // The call lines (ends: the end lines) of one operation, in order.
    std::vector<record_line> records_of(const std::string &op, bool ends = false)
    {
        std::vector<record_line> out;
        // Whether a line is an end line is asked with count(), which gives 0 or 1. Reading
        // l["end"] instead would insert an empty entry, and a call line would then count as an end
        // line from there on.
        for (record_line &l : records())
            if (l["op"] == op && l.count("end") == (ends ? 1u : 0u))
                out.push_back(l);
        return out;
    }

    // Holds the script, the record file and the files that a script names by a relative path, such
    // as "go" for until_file. Removed with all its content in TearDown.
    std::string dir;
    std::string record_path;
};

// Starts the signature operation that several tests use as their plain example. The return value
// is only the start code; the result comes later through rec.
KD_result_t signature(KD_t *dev, cb_rec *rec)
{
    return KD_dev_signature(dev, cb_rec::cb, rec);
}

// Runs the same queries without and then with a script. The order of the rows matters: SetUp
// leaves no script named, and the one named in the second row stays in force.
TEST_F(Scripted, TypeOfferedOnlyWhileAScriptIsNamed)
{
    struct row {
        const char *name;
        bool offered;
    } rows[] = {{"no script named", false}, {"a script named", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Capabilities may be given as names and as numbers in one list. 256 is 0x100, and the two
        // names add 0x011, which makes the 0x111 expected below.
        if (r.offered)
            use(R"({"model": "Lane 7", "manufacturer": "Acme", "capabilities": ["EMV", "SIGNATURE", 256]})");
        // The mixed case is deliberate: the lookup ignores case, while the name given back is in
        // lower case.
        EXPECT_EQ(KD_dev_type_from_string("Scripted_Test"), r.offered ? KD_DEV_SCRIPTED_TEST : KD_DEV_NONE);
        EXPECT_STREQ(KD_dev_type_to_str(KD_DEV_SCRIPTED_TEST), r.offered ? "scripted_test" : "UNKNOWN");
        // 31 has five bits set, as many as the connection types that
        // AnyConnectionOpensWithoutAnythingReal goes through.
        EXPECT_EQ(KD_supported_conns(KD_DEV_SCRIPTED_TEST), r.offered ? 31u : 0u);
        KD_enumerate_types_t *list = KD_enumerate_types_create(1);
        const size_t len = KD_enumerate_types_len(list);
        // Fatal, because the entries below are read by index. The scripted type must come after
        // the five others, at index 5, and leave index 4 as it was.
        ASSERT_EQ(len, r.offered ? 6u : 5u);
        EXPECT_EQ(KD_enumerate_types_type(list, 4), KD_DEV_INGENICO_TCPX);
        if (r.offered) {
            EXPECT_EQ(KD_enumerate_types_type(list, 5), KD_DEV_SCRIPTED_TEST);
            EXPECT_STREQ(KD_enumerate_types_model(list, 5), "Lane 7");
            EXPECT_STREQ(KD_enumerate_types_manuf(list, 5), "Acme");
            EXPECT_EQ(KD_enumerate_types_generic_caps(list, 5), 0x111u);
        }
        KD_enumerate_types_destroy(list);
        // Made directly and not through make(), because the type constant exists even when the
        // type is not offered and KD_create itself must then refuse it. The device is not in the
        // fixture's list, so the test destroys it; in the first row that call gets a null device.
        KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_SCRIPTED_TEST, "/dev/x", nullptr, 0);
        EXPECT_EQ(dev != nullptr, r.offered);
        KD_destroy(dev, nullptr, nullptr);
    }
}

// Takes each connection type through open, close and open again with paths that lead to no device.
// The single serial number holds for all opens, so the second open of an object is not taken for a
// swap.
TEST_F(Scripted, AnyConnectionOpensWithoutAnythingReal)
{
    use(R"({"serialnum": "S1"})");
    const struct {
        KD_conn_type_t conn;
        const char *path;
    } rows[] = {{KD_CONN_SERIAL, "/dev/no-such-port"}, {KD_CONN_HID, ""}, {KD_CONN_BLUETOOTH, "00:11:22:33:44:55"},
                {KD_CONN_IP, "192.0.2.1:9"}, {KD_CONN_IPCLIENT, "S1"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        KD_t *dev = make(r.conn, r.path);
        ASSERT_NE(dev, nullptr);
        cb_rec opened;
        EXPECT_EQ(open(dev, opened), KD_RESULT_SUCCESS) << opened.get("error");
        cb_rec closed;
        // A return of 1 means that the close was started and its callback will follow, so the test
        // turns the loop before it opens the device again.
        ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
        ASSERT_TRUE(run_until([&] { return closed.calls > 0; }));
        EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
        cb_rec again;
        EXPECT_EQ(open(dev, again), KD_RESULT_SUCCESS);
    }
    std::vector<record_line> opens = records_of("open");
    // Five devices opened twice make ten call lines. The opens of device n (from 0) are at 2n and
    // 2n + 1, so index 8 is the first open of the fifth one.
    ASSERT_EQ(opens.size(), 10u);
    EXPECT_EQ(opens[0]["args.conn"], "SERIAL");
    EXPECT_EQ(opens[0]["args.conn_str"], "/dev/no-such-port");
    EXPECT_EQ(opens[8]["args.conn"], "IPCLIENT");
}

TEST_F(Scripted, AnswersInCallOrderThenTheDefault)
{
    // Results may be names or numbers: the default's 19 is expected back as KD_RESULT_CANCEL. The
    // second call gives no result and so ends with SUCCESS.
    use(R"({"ops": {
        "signature": {"calls": [{"result": "DECLINE", "dict": {"error": "Declined"}},
                                {"dict": {"image": "SUkqAA=="}}],
                      "default": {"result": 19}},
        "confirm": {"calls": [{"dict": {"confirmed": "yes"}}]}}})");
    KD_t *dev = opened();
    // Two scripted calls, then the default twice, to show that the default does not run out. get()
    // gives "<absent>" for a key that the result did not carry, so the default must not repeat the
    // image of the call before it.
    const struct {
        KD_result_t result;
        const char *key;
        const char *value;
    } expected[] = {{KD_RESULT_DECLINE, "error", "Declined"},
                    {KD_RESULT_SUCCESS, "image", "SUkqAA=="},
                    {KD_RESULT_CANCEL, "image", "<absent>"},
                    {KD_RESULT_CANCEL, "image", "<absent>"}};
    for (const auto &e : expected) {
        cb_rec rec;
        run([&](cb_rec *r) { return signature(dev, r); }, rec);
        EXPECT_EQ(rec.result, e.result);
        EXPECT_EQ(rec.get(e.key), e.value);
    }
    // Calls used up without a default, and an operation the script does not
    // name: the device cannot do them (no callback).
    cb_rec first;
    run([&](cb_rec *r) { return KD_dev_confirm(dev, "OK?", cb_rec::cb, r); }, first);
    EXPECT_EQ(first.get("confirmed"), "yes");
    cb_rec rec;
    EXPECT_EQ(KD_dev_confirm(dev, "OK?", cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(KD_dev_print(dev, "x", 1, cb_rec::cb, &rec), KD_RESULT_FUNCNOTSUPPORTED);
    // Time for a callback that must not come: a call that the entry refused has already given its
    // whole answer in the return code.
    pump(20);
    EXPECT_EQ(rec.calls, 0);
    std::vector<record_line> prints = records_of("print");
    ASSERT_EQ(prints.size(), 1u);
    // The start code is recorded as a number, here the 2 of KD_RESULT_FUNCNOTSUPPORTED. The
    // "unscripted" mark sets this line apart from a refusal that the script asked for.
    EXPECT_EQ(prints[0]["start"], "2");
    EXPECT_EQ(prints[0]["unscripted"], "true");
}

// "*" takes the answer itself, without the "calls" or "default" that a named operation needs. It
// serves only operations without an entry of their own: remove_card gets it, while print follows
// its own entry and is refused.
TEST_F(Scripted, StarAnswersWhatTheScriptDoesNotName)
{
    use(R"({"ops": {"*": {"dict": {"k": "v"}}, "print": {"default": {"start": "CANNOTRUN"}}}})");
    KD_t *dev = opened();
    cb_rec rec;
    run([&](cb_rec *r) { return KD_dev_remove_card(dev, cb_rec::cb, r); }, rec);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(rec.get("k"), "v");
    EXPECT_EQ(KD_dev_print(dev, "x", 1, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN);
}

TEST_F(Scripted, DelayThenResult)
{
    use(R"({"ops": {"signature": {"default": {"delay_ms": 80, "dict": {"image": "SUkqAA=="}}}}})");
    KD_t *dev = opened();
    cb_rec rec;
    // Read before the operation starts, so the measured time includes the whole delay and can only
    // come out longer than it. The steady clock is not moved by changes of the system time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(signature(dev, &rec), KD_RESULT_SUCCESS);
    // The operation counts as running from the entry until its callback, also while the device
    // only waits. The same query after the callback must give 0.
    EXPECT_EQ(KD_isop_running(dev), 1);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // Never before the delay is over (a lower bound holds on a busy machine).
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(rec.get("image"), "SUkqAA==");
    EXPECT_EQ(KD_isop_running(dev), 0);
}

// A call with until_file answers once its file exists (relative to the
// script): a test releases the device when it has done what it must do
// while the operation runs. A cancel still ends it.
TEST_F(Scripted, UntilFileAnswersOnceTheFileExists)
{
    // The first name is relative and means a file in the script's directory, the second is
    // absolute and is not expected to exist. Each signature uses up one entry, so the second one
    // can be ended only by the cancel.
    use(R"({"ops": {"signature": {"calls": [{"until_file": "go", "dict": {"image": "SUkqAA=="}},
                                           {"until_file": "/nonexistent/never"}]}}})");
    KD_t *dev = opened();
    cb_rec rec;
    ASSERT_EQ(signature(dev, &rec), KD_RESULT_SUCCESS);
    // Without the file the machine only looks again: had it gone on, the
    // result would be in after these turns of the loop.
    pump(30);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(KD_isop_running(dev), 1);
    // Only the existence of the file counts, so it stays empty.
    std::ofstream(dir + "/go") << "";
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(rec.get("image"), "SUkqAA==");

    // A fresh record, because the first one has already counted its callback and the wait below
    // would end at once.
    cb_rec second;
    ASSERT_EQ(signature(dev, &second), KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
    EXPECT_EQ(second.result, KD_RESULT_CANCEL);
}

TEST_F(Scripted, UntilCancelEndsByCancelAndRefusesASecondEntry)
{
    use(R"({"ops": {"payment_start": {"default": {"until_cancel": true}},
                    "signature": {"default": {}}}})");
    KD_t *dev = opened();
    cb_rec rec;
    // No status callback is passed here. The scripted operation has no delay to run out, so it
    // would wait for as long as nobody cancels it.
    ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, 7, -1, cb_rec::cb, nullptr, &rec), KD_RESULT_SUCCESS);
    pump(20);
    EXPECT_EQ(rec.calls, 0);
    // Kept apart from the payment's record, so that a callback for the refused signature would
    // show in its own count.
    cb_rec second;
    EXPECT_EQ(signature(dev, &second), KD_RESULT_OPRUNNING);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // The cancel and the end of the operation could each bring a callback; these turns let a
    // second one arrive before the count is checked.
    pump(10);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(rec.result, KD_RESULT_CANCEL);
    EXPECT_EQ(rec.get("error"), "Cancel");
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_INVALIDUSE); // nothing runs any more
    std::vector<record_line> ends = records_of("payment_start", true);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["end"], "CANCEL");
    // The signature refused with OPRUNNING never reached the device.
    EXPECT_TRUE(records_of("signature").empty());
}

// Ends a running payment by closing and by destroying its device. Unlike a cancel, neither may
// call the payment's callback: only the callback of the close or the destroy comes, and the record
// is where the payment's end can be seen.
TEST_F(Scripted, CloseAndDestroyAbortARunningOperation)
{
    use(R"({"ops": {"payment_start": {"default": {"until_cancel": true}}}})");
    const struct {
        const char *name;
        bool destroy;
    } rows[] = {{"close", false}, {"destroy", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        KD_t *dev = opened();
        cb_rec payment;
        ASSERT_EQ(KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, 7, -1, cb_rec::cb, nullptr, &payment),
                  KD_RESULT_SUCCESS);
        pump(10);
        cb_rec closed;
        if (r.destroy) {
            // From the loop, as a caller's code runs: the device is closed
            // first and the callback comes.
            in_loop([&] { KD_destroy(dev, cb_rec::cb, &closed); });
            // make() put the handle in the fixture's list. It is dead once destroyed, so the
            // fixture must not use it again.
            forget(dev);
        } else {
            ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
        }
        ASSERT_TRUE(run_until([&] { return closed.calls > 0; }));
        // The payment's callback could still come after that of the close, so the count of 0 is
        // checked only after these extra turns.
        pump(20);
        EXPECT_EQ(payment.calls, 0);
        // The record: the operation's end, then the close (and the
        // destroy) that aborted it.
        std::vector<record_line> lines = records();
        // l["end"] adds an empty "end" to the lines it looks at that have none. That does no harm,
        // because the search stops at the first match and the erase below removes the lines it
        // touched; the count("end") further down sees only lines after it.
        auto at = std::find_if(lines.begin(), lines.end(), [](record_line &l) { return l["end"] == "ABORTED"; });
        ASSERT_NE(at, lines.end());
        EXPECT_EQ((*at)["op"], "payment_start");
        lines.erase(lines.begin(), at + 1);
        std::vector<std::string> after;
        for (record_line &l : lines)
            after.push_back(l["op"] + (l.count("end") ? " end" : ""));
        // A close has a call line and an end line. A destroy closes the device first and then adds
        // one line of its own, without an end.
        std::vector<std::string> want = {"close", "close end"};
        if (r.destroy)
            want.push_back("destroy");
        EXPECT_EQ(after, want);
        kdscript::reset();
        // The next row must not find this row's ABORTED line, since the search takes the first one
        // in the file. The script is then written and offered again, so that the row starts from a
        // new state.
        std::filesystem::remove(record_path);
        use(R"({"ops": {"payment_start": {"default": {"until_cancel": true}}}})");
    }
}

// A refused start uses up its entry in "calls" just as an accepted one does: the first two calls
// are refused, by name and by number, and the third falls to the empty default, which means
// success.
TEST_F(Scripted, RefusedStartHasNoCallback)
{
    use(R"({"ops": {"keyed": {"calls": [{"start": "CANNOTRUN"}, {"start": 6}], "default": {}}}})");
    KD_t *dev = opened();
    cb_rec rec;
    EXPECT_EQ(KD_dev_keyed(dev, KD_TXN_PURCHASE, 500, 0, cb_rec::cb, &rec), KD_RESULT_CANNOTRUN);
    EXPECT_EQ(KD_dev_keyed(dev, KD_TXN_PURCHASE, 500, 0, cb_rec::cb, &rec), KD_RESULT_PARAMNOTSUPPORTED);
    pump(30);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(KD_isop_running(dev), 0);
    // The record can be used again because the refused calls left its count at 0, as run()
    // requires.
    run([&](cb_rec *r) { return KD_dev_keyed(dev, KD_TXN_PURCHASE, 500, 0, cb_rec::cb, r); }, rec);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    std::vector<record_line> lines = records_of("keyed");
    ASSERT_EQ(lines.size(), 3u);
    // The start codes as numbers: 3 for CANNOTRUN, 6 for PARAMNOTSUPPORTED, 1 for a call that was
    // started.
    EXPECT_EQ(lines[0]["start"], "3");
    EXPECT_EQ(lines[1]["start"], "6");
    EXPECT_EQ(lines[2]["start"], "1");
    EXPECT_EQ(records_of("keyed", true).size(), 1u); // only the started call ends
}

TEST_F(Scripted, StatusReportsInOrder)
{
    // A status may be a name in upper or lower case or a number; the 5 is expected back as
    // KD_STATUS_APP_SELECT. Three scripted reports and the framework's closing one make the four
    // compared below.
    use(R"({"ops": {"payment_continue": {"default": {"status": ["PIN", "account_select", 5], "delay_ms": 5,
                                                      "dict": {"icc": "9F2701809F260812345678"}}}}})");
    KD_t *dev = opened();
    cb_rec rec;
    run([&](cb_rec *r) { return KD_dev_payment_continue(dev, 1000, 1, cb_rec::cb, cb_rec::status, r); }, rec);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(rec.get("icc"), "9F2701809F260812345678");
    // The framework's own 0 comes last, when the callback is about to run.
    EXPECT_EQ(rec.statuses, (std::vector<int>{KD_STATUS_PIN, KD_STATUS_ACCOUNT_SELECT, KD_STATUS_APP_SELECT,
                                              KD_STATUS_NONE}));
}

TEST_F(Scripted, SecondOpenReportsAnotherSerialNumber)
{
    // A list of serial numbers is used up one for each open, so the first open meets 11111111 and
    // the second 22222222. A single string, as in other tests, holds for all opens.
    use(R"({"serialnum": ["11111111", "22222222"], "info": {"model": "L7"}})");
    KD_t *dev = opened();
    cb_rec info;
    run([&](cb_rec *r) { return KD_dev_info(dev, cb_rec::cb, r); }, info);
    EXPECT_EQ(info.get("serialnum"), "11111111");
    EXPECT_EQ(info.get("model"), "L7");
    cb_rec closed;
    // The close is awaited, so that the open below is a proper second open of the same object.
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
    ASSERT_TRUE(run_until([&] { return closed.calls > 0; }));
    // The same object opened again finds another device on its connection.
    cb_rec swapped;
    EXPECT_EQ(open(dev, swapped), KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(swapped.get("error"), "Device swapped");
    EXPECT_EQ(swapped.get("serialnum"), "22222222");
    EXPECT_EQ(swapped.get("serialnum_previous"), "11111111");
    // A new object (as a caller makes after a swap) opens the new device.
    KD_t *fresh = opened();
    // The new object's open is the third on a list of two and still finds 22222222, so the last
    // number stays in force. opened() has also checked that no swap is reported: an object
    // compares only with what it has met itself.
    cb_rec info2;
    run([&](cb_rec *r) { return KD_dev_info(fresh, cb_rec::cb, r); }, info2);
    EXPECT_EQ(info2.get("serialnum"), "22222222");
}

TEST_F(Scripted, DeviceRequestedRebootReopens)
{
    // The device stays away for some connection attempts: within the
    // reconnect attempts the operation ends well once it is back, beyond
    // them with the framework's reconnect timeout.
    const struct {
        int failures;
        KD_result_t result;
        const char *error;
    } rows[] = {{0, KD_RESULT_SUCCESS, "<absent>"},
                {2, KD_RESULT_SUCCESS, "<absent>"},
                {5, KD_RESULT_TIMEOUT, "Reconnect timeout"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.failures);
        // The script is put together around the number of failures; for the second row it reads
        // "reconnect_failures": 2. With at most 3 attempts, 2 failures leave one that succeeds,
        // while 5 use them all up. The short interval keeps the test quick.
        use(R"({"reconnect_interval_ms": 5, "reconnect_max": 3, "ops": {"load": {"default":
                {"reboot": true, "reconnect_failures": )" +
            std::to_string(r.failures) + R"(, "dict": {"loaded": "yes"}}}}})");
        // Each row compares the record from its first line on, so the lines of the row before have
        // to go before the device opens.
        std::filesystem::remove(record_path);
        KD_t *dev = opened();
        cb_rec rec;
        run([&](cb_rec *c) { return KD_dev_load(dev, 1, cb_rec::cb, c); }, rec);
        EXPECT_EQ(rec.result, r.result);
        EXPECT_EQ(rec.get("error"), r.error);
        // The operation's own data reaches the callback even when the reconnect fails: the result
        // is then TIMEOUT and the error is added, but "loaded" is still there.
        EXPECT_EQ(rec.get("loaded"), "yes");
        // The load ends well on the device; the framework then carries it
        // through the reboot, which reopens the device.
        std::vector<std::string> seen;
        for (record_line &l : records())
            seen.push_back(l["op"] + (l.count("end") ? " " + l["end"] : ""));
        // Attempts that fail leave no line. Only the reopen that succeeds is recorded, as
        // "open_reboot", so the timeout row ends with the load.
        std::vector<std::string> want = {"open", "open SUCCESS", "load", "load SUCCESS"};
        if (r.result == KD_RESULT_SUCCESS)
            want.insert(want.end(), {"open_reboot", "open_reboot SUCCESS"});
        EXPECT_EQ(seen, want);
        EXPECT_EQ(records_of("load")[0]["args.full_load"], "1");
        // Usable again: at once after a reboot that came back, after an
        // open when it did not.
        if (r.result != KD_RESULT_SUCCESS) {
            cb_rec reopened;
            EXPECT_EQ(open(dev, reopened), KD_RESULT_SUCCESS);
        }
        cb_rec after;
        run([&](cb_rec *c) { return KD_dev_info(dev, cb_rec::cb, c); }, after);
        EXPECT_EQ(after.result, KD_RESULT_SUCCESS);
    }
}

TEST_F(Scripted, NeedsRebootUntilRebooted)
{
    // "needs_reboot" at the top holds from the first open; inside a call it sets the state when
    // that call is done. The reboot operation takes "reconnect_failures" by itself, while a load
    // would also need "reboot": true.
    use(R"({"needs_reboot": true, "reconnect_interval_ms": 5,
            "ops": {"reboot": {"default": {"reconnect_failures": 1}}, "load": {"default": {"needs_reboot": true}}}})");
    KD_t *dev = opened();
    EXPECT_EQ(KD_dev_needs_reboot(dev), 1);
    cb_rec rec;
    run([&](cb_rec *c) { return KD_dev_reboot(dev, cb_rec::cb, c); }, rec);
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(KD_dev_needs_reboot(dev), 0);
    // One line although the first of the two attempts was scripted to fail, since only the
    // successful reopen is recorded.
    EXPECT_EQ(records_of("open_reboot").size(), 1u);
    // The device itself was rebooted: a new object of it needs none.
    KD_t *other = opened();
    EXPECT_EQ(KD_dev_needs_reboot(other), 0);
    // A load that leaves the device needing a reboot.
    cb_rec load;
    run([&](cb_rec *c) { return KD_dev_load(other, 0, cb_rec::cb, c); }, load);
    EXPECT_EQ(KD_dev_needs_reboot(other), 1);
}

TEST_F(Scripted, RecordsEveryCallWithItsArguments)
{
    // "*" lets the operations below succeed at once with no data. update_pole has its own entry
    // because it has no callback: its start code is its whole answer.
    use(R"({"capabilities": 4095, "ops": {"*": {}, "update_pole": {"default": {"start": 1}}}})");
    KD_t *dev = opened();
    KD_load_t *load = KD_load_create();
    // The device uses this setting for select_amount: the record below shows the percentages as
    // "10|15" and "other" turned into allow_other = 1.
    KD_load_set_configfield(load, KD_CONFIGFIELD_TIP_PERCENTS, "10|15|other");
    KD_dev_set_ld(dev, load, 0);
    // The test gives up its handle before the operations run, so the device must be able to use
    // the settings without it.
    KD_load_destroy(load);
    // The entries run one after another, each to its callback, so the order here fixes the order
    // of the expected lines. In the print entry the three bytes 68 69 0A come out as "aGkK" in
    // base64.
    const std::vector<std::function<KD_result_t(cb_rec *)>> ops = {
        [&](cb_rec *r) { return KD_dev_set_language(dev, KD_LANG_FR, 1, cb_rec::cb, r); },
        [&](cb_rec *r) { return KD_dev_payment_start(dev, KD_TXN_REFUND, 1234, 3, 30000, cb_rec::cb, nullptr, r); },
        [&](cb_rec *r) { return KD_dev_payment_complete(dev, "", cb_rec::cb, nullptr, r); },
        [&](cb_rec *r) { return KD_dev_pin(dev, "4111111111111111", KD_PIN_KEY_DUKPT, cb_rec::cb, r); },
        [&](cb_rec *r) { return KD_dev_select_amount(dev, KD_AMOUNT_TIP, KD_TXN_PURCHASE, 1000, cb_rec::cb, r); },
        [&](cb_rec *r) { return KD_dev_print(dev, "hi\n", 3, cb_rec::cb, r); },
        [&](cb_rec *r) { return KD_dev_load_ms_keys(dev, "PK", "MK", "", cb_rec::cb, r); },
    };
    for (const auto &op : ops) {
        cb_rec rec;
        run(op, rec);
    }
    // Called outside run(), which would wait for a callback that this operation does not have. It
    // leaves one line, without an end.
    EXPECT_EQ(KD_dev_update_pole(dev, "SALE 12.34"), KD_RESULT_SUCCESS);
    // A plain query is recorded too, as a single line with an "answer" in place of a start and an
    // end.
    EXPECT_EQ(KD_dev_capabilities(dev), 4095u);

    // Each call line: the operation, its call number, the arguments as text,
    // the start code; each started operation also has its end line.
    const std::vector<record_line> expected = {
        {{"op", "open"}, {"call", "1"}, {"args.conn", "SERIAL"}, {"args.conn_str", "/dev/no-such-port"}, {"start", "1"}},
        {{"op", "open"}, {"end", "SUCCESS"}},
        {{"op", "set_language"}, {"args.language", "FR"}, {"args.default_language", "EN"}},
        {{"op", "set_language"}, {"end", "SUCCESS"}},
        {{"op", "payment_start"}, {"args.txn_type", "2"}, {"args.amount", "1234"}, {"args.interfaces", "3"},
         {"args.timeout_ms", "30000"}},
        {{"op", "payment_start"}, {"end", "SUCCESS"}},
        {{"op", "payment_complete"}, {"args.host_tlv", "8A025A33"}, {"args.offline", "1"}},
        {{"op", "payment_complete"}, {"end", "SUCCESS"}},
        {{"op", "pin"}, {"args.account", "4111111111111111"}, {"args.key_type", "1"}},
        {{"op", "pin"}, {"end", "SUCCESS"}},
        {{"op", "select_amount"}, {"args.amount_type", "1"}, {"args.txn_type", "1"}, {"args.amount", "1000"},
         {"args.amounts", "10|15"}, {"args.allow_other", "1"}},
        {{"op", "select_amount"}, {"end", "SUCCESS"}},
        {{"op", "print"}, {"args.size", "3"}, {"args.data_base64", "aGkK"}},
        {{"op", "print"}, {"end", "SUCCESS"}},
        {{"op", "load_ms_keys"}, {"args.pin_key", "PK"}, {"args.mac_key", "MK"}, {"args.data_key", ""}},
        {{"op", "load_ms_keys"}, {"end", "SUCCESS"}},
        {{"op", "update_pole"}, {"args.text", "SALE 12.34"}, {"start", "1"}},
        {{"op", "capabilities"}, {"answer", "4095"}},
    };
    std::vector<record_line> lines = records();
    // Two lines for the open, two for each of the seven operations and one each for update_pole
    // and capabilities make 18. Fatal, because expected is read with the same index.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        // One sequence number runs through the whole file, over calls and ends of all operations,
        // starting at 1.
        EXPECT_EQ(lines[i]["seq"], std::to_string(i + 1));
        // Only the keys listed for a line are compared. Others, such as the call number after the
        // first line, may be there without failing the test.
        for (const auto &[key, value] : expected[i])
            EXPECT_EQ(lines[i][key], value) << key;
    }
}

TEST_F(Scripted, RecordFileNamedByTheScript)
{
    // SetUp named a record file in the environment. It is removed here so that the name in the
    // script is the one that counts; a relative name means a file in the script's directory.
    unsetenv(kdscript::record_env);
    use(R"({"record": "by-script.jsonl"})");
    KD_t *dev = opened();
    ASSERT_NE(dev, nullptr);
    std::ifstream in(dir + "/by-script.jsonl");
    std::string first;
    // The device is still open at this point, so the line must already have been written out and
    // not be waiting for a close.
    ASSERT_TRUE(std::getline(in, first));
    // rfind with position 0 looks only at the start of the line, so this is a prefix test. It also
    // fixes the order of the first keys, which the flattened form does not keep.
    EXPECT_EQ(first.rfind(R"({"seq":1,"op":"open")", 0), 0u) << first;
}

// The example of README.md, as it documents it: a chip payment (start,
// continue, complete), a signature, a load that reboots the device, and a
// swap at the second open.
TEST_F(Scripted, ExampleScriptRunsAsDocumented)
{
    // The macro is a string literal that the compiler joins with the path. The text is copied into
    // the test's directory by use(), so the example runs from there like any other script.
    std::ifstream in(K_SOURCE_DIR "/devices/testing/example_script.json");
    std::stringstream text;
    text << in.rdbuf();
    use(text.str());
    KD_t *dev = opened();
    // Compared as a whole, so a capability added to the example fails here as well as one that is
    // missing.
    EXPECT_EQ(KD_dev_capabilities(dev), static_cast<uint32_t>(KD_CAP_EMV | KD_CAP_CONTACTLESS | KD_CAP_SIGNATURE |
                                                             KD_CAP_PIN | KD_CAP_CONFIRM | KD_CAP_FREEFORM |
                                                             KD_CAP_REBOOT));
    cb_rec start;
    run([&](cb_rec *r) { return KD_dev_payment_start(dev, KD_TXN_PURCHASE, 1000, 7, -1, cb_rec::cb, cb_rec::status, r); },
        start);
    EXPECT_EQ(start.get("needcontinue"), "yes");
    EXPECT_EQ(start.statuses, (std::vector<int>{KD_STATUS_APP_SELECT, KD_STATUS_NONE}));
    cb_rec cont;
    run([&](cb_rec *r) { return KD_dev_payment_continue(dev, 1000, 0, cb_rec::cb, cb_rec::status, r); }, cont);
    EXPECT_EQ(cont.get("goonline"), "yes");
    // Only the first report is checked; the framework's closing 0 follows the scripted ones.
    EXPECT_EQ(cont.statuses.front(), KD_STATUS_PIN);
    cb_rec complete;
    run([&](cb_rec *r) { return KD_dev_payment_complete(dev, "8A023030", cb_rec::cb, cb_rec::status, r); }, complete);
    EXPECT_EQ(complete.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(complete.get("icc"), "9F270140");
    EXPECT_EQ(complete.statuses.front(), KD_STATUS_REMOVE_CARD);

    // The signature image is a Group 4 TIFF the library itself reads.
    cb_rec sig;
    run([&](cb_rec *r) { return signature(dev, r); }, sig);
    size_t tiff_len = 0;
    // The decoded bytes belong to the test. Both this buffer and the bits unpacked from it are
    // released with K_free below.
    uint8_t *tiff = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, sig.get("image").c_str(), &tiff_len, nullptr);
    ASSERT_NE(tiff, nullptr);
    unsigned width = 0, height = 0;
    size_t bits_len = 0;
    unsigned char *bits = KD_helper_tiffimage_to_bitstring(tiff, tiff_len, &width, &height, &bits_len);
    EXPECT_NE(bits, nullptr);
    EXPECT_EQ(width, 16u);
    EXPECT_EQ(height, 8u);
    K_free(bits);
    K_free(tiff);

    // The load reboots the device, which stays away for two attempts.
    cb_rec load;
    run([&](cb_rec *r) { return KD_dev_load(dev, 0, cb_rec::cb, r); }, load);
    EXPECT_EQ(load.result, KD_RESULT_SUCCESS);
    // Again one line for the reopen that worked, none for the two attempts before it.
    EXPECT_EQ(records_of("open_reboot").size(), 1u);
    cb_rec loadid;
    run([&](cb_rec *r) { return KD_dev_get_loadidentifier(dev, cb_rec::cb, r); }, loadid);
    EXPECT_EQ(loadid.get("loadid"), "LID-0042");

    // The second transaction on the same object meets another device.
    cb_rec closed;
    ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
    ASSERT_TRUE(run_until([&] { return closed.calls > 0; }));
    cb_rec again;
    EXPECT_EQ(open(dev, again), KD_RESULT_DEVICE_SWAPPED);
    // The previous number is still the one from the first open, although the load's reboot
    // reopened the device in between: that reopen did not change the serial number.
    EXPECT_EQ(again.get("serialnum_previous"), "11111111");
}

TEST_F(Scripted, BadScriptsAreRefusedWithAClearError)
{
    // The error is a fragment that must occur in the message. Positions in "calls" and other lists
    // count from 0, so calls[1] is the second call. In the first row the text is 8 characters
    // long, so column 9 is just past its end, where the parser ran out of input.
    const struct {
        const char *name;
        const char *script;
        const char *error;
    } rows[] = {
        {"not JSON", "{\"ops\": ", "line 1, column 9"},
        {"not an object", "[]", "must be a JSON object, not an array"},
        {"unknown key", R"({"modle": "x"})", "unknown key \"modle\""},
        {"unknown operation", R"({"ops": {"paymnt_start": {"default": {}}}})", "ops: unknown operation \"paymnt_start\""},
        {"operation without answers", R"({"ops": {"print": {}}})", "ops.print: needs \"calls\" or \"default\""},
        {"a call given directly", R"({"ops": {"print": {"result": 1}}})", "ops.print: unknown key \"result\""},
        {"unknown result", R"({"ops": {"signature": {"default": {"result": "SUCESS"}}}})",
         "ops.signature.default.result: unknown result \"SUCESS\""},
        {"result out of range", R"({"ops": {"signature": {"calls": [{}, {"result": 35}]}}})",
         "ops.signature.calls[1].result: 35 is out of range 1..34"},
        {"start NONE", R"({"ops": {"info": {"default": {"start": "NONE"}}}})", "unknown result \"NONE\""},
        {"status outside payments", R"({"ops": {"signature": {"default": {"status": ["PIN"]}}}})",
         "only payment_begin, payment_start, payment_continue and payment_complete report statuses"},
        {"unknown status", R"({"ops": {"payment_start": {"default": {"status": ["PINPAD"]}}}})",
         "ops.payment_start.default.status[0]: unknown status \"PINPAD\""},
        {"delay and until cancel", R"({"ops": {"pin": {"default": {"delay_ms": 5, "until_cancel": true}}}})",
         "\"delay_ms\" and \"until_cancel\" exclude each other"},
        {"delay too long", R"({"ops": {"pin": {"default": {"delay_ms": 3600001}}}})", "out of range 0..3600000"},
        {"file and until cancel", R"({"ops": {"pin": {"default": {"until_file": "go", "until_cancel": true}}}})",
         "\"until_file\" and \"until_cancel\" exclude each other"},
        {"empty file name", R"({"ops": {"pin": {"default": {"until_file": ""}}}})",
         "ops.pin.default.until_file: an empty file name"},
        {"close waiting for a file", R"({"ops": {"close": {"default": {"until_file": "go"}}}})",
         "a close cannot wait for a file"},
        {"refusal with a result", R"({"ops": {"pin": {"default": {"start": 3, "result": 1}}}})",
         "a call refused with CANNOTRUN has no callback: it takes \"start\" only"},
        {"dict value not text", R"({"ops": {"info": {"default": {"dict": {"n": 5}}}}})",
         "ops.info.default.dict.n: must be a string, not an integer"},
        {"reboot on open", R"({"ops": {"open": {"default": {"reboot": true}}}})", "open cannot request a reboot"},
        {"reboot for any operation", R"({"ops": {"*": {"reboot": true}}})", "ops.*.reboot: * cannot request a reboot"},
        {"reboot after a failure", R"({"ops": {"load": {"default": {"reboot": true, "result": 12}}}})",
         "only a call that ends with SUCCESS reboots the device"},
        {"failures without reboot", R"({"ops": {"load": {"default": {"reconnect_failures": 2}}}})",
         "\"reconnect_failures\" needs \"reboot\": true"},
        {"close until cancelled", R"({"ops": {"close": {"default": {"until_cancel": true}}}})",
         "nothing can cancel a close"},
        {"unknown capability", R"({"capabilities": ["EMV", "SIGNATUR"]})",
         "capabilities[1]: unknown capability \"SIGNATUR\""},
        {"no serial numbers", R"({"serialnum": []})", "serialnum: must name at least one serial number"},
        {"serial number in info", R"({"info": {"serialnum": "1"}})",
         "info.serialnum: the serial number is \"serialnum\" at the top of the script"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        kdscript::script s;
        std::string error;
        // The parser is called directly, without a file, a device or a loop, so each row tests the
        // script text alone. The text goes in with its length.
        EXPECT_FALSE(kdscript::parse(r.script, strlen(r.script), s, error));
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }

    // Through the interface: the type is offered (the script is named) but
    // no device is made, and the reason is in the record.
    use(rows[6].script);
    // The script named just above is the "unknown result" row, picked by its index 6; a row added
    // before it would shift that and break the message expected below.
    EXPECT_EQ(KD_dev_type_from_string("scripted_test"), KD_DEV_SCRIPTED_TEST);
    EXPECT_EQ(make(), nullptr);
    // Only the environment changes here, without use() and its reset, so making the device must
    // take up the new path by itself.
    setenv(kdscript::script_env, (dir + "/missing.json").c_str(), 1);
    EXPECT_EQ(make(), nullptr);
    std::vector<record_line> lines = records_of("script");
    // At least two, because the number of lines is left open. The checks therefore use the first
    // line, for the script with the wrong result, and the last, for the missing file.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "ops.signature.default.result: unknown result \"SUCESS\"");
    EXPECT_EQ(lines.back()["path"], dir + "/missing.json");
    // Only the start of the message is fixed. The reason that follows it is left open and printed
    // if the check fails.
    EXPECT_EQ(lines.back()["error"].rfind("cannot read the script: ", 0), 0u) << lines.back()["error"];
}

} // namespace
} // namespace kdtest

// The device side of the flows end to end: pravine (its test build with the
// real flows), kalvex-sim and a device as processes: the scripted test
// device of kdevices, or the RBA terminal simulator on a pseudo-terminal.
// Requests go through kvx; the assertions read the replies, what the
// payment-server simulator and the device recorded, and the INI file.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kdevices.h"
#include "kstd/codec.h"
#include "kstd/common.h"
#include "kstd/time.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

// Needed only where a test talks to the server through its own Client: such a request carries the
// login and this secret itself, while requests through rig.ask leave them out.
const std::string kSecret = FlowRig::kSecret;
// The two keys go together, since the server refuses one without the other. Joined with a colon
// they also form the name under which the INI file keeps settings of this device,
// SER:/dev/scripted0:scripted_test.
const Pairs kDevice = {{"p_device", "SER:/dev/scripted0"}, {"p_devicetype", "scripted_test"}};

// The flows' rig with the scripted device the pravine process offers, and
// the load ids the INI file keeps.
struct Rig : FlowRig {
    // The script is JSON: what the device reports of itself and, under "ops", how it answers each
    // operation. The answers in "calls" are used up in order, so a test's requests must come in
    // the order its script expects. Tests with the terminal simulator pass "{}", as they don't use
    // the scripted device.
    explicit Rig(const std::string &script) : FlowRig(KALVEX_SIM_BIN, KVX_BIN, script) {}
    // Gives "<absent>" when the serial number has no entry, which is how the tests check that a
    // load id was forgotten or not recorded.
    std::string termload(const std::string &serial) const { return ini_get(ini(), "termload", serial); }
};

// A failed encoding gives an empty string here, so it shows up as a mismatch in the caller's
// comparison. The encoder's buffer is copied before it is released.
std::string base64(const std::string &bytes)
{
    char *t = K_bincodec_encode_alloc(K_BINCODEC_BASE64, bytes.data(), bytes.size(), 0, nullptr);
    std::string out = t ? t : "";
    K_free(t);
    return out;
}

// A signature as a terminal returns it: a Group 4 TIFF of a 64 x 16 raster
// with two strokes, base64.
std::string signature_image()
{
    // One bit for each pixel and no padding: 64 pixels make 8 bytes a row, and 16 rows make a
    // raster of 128 bytes.
    const unsigned w = 64, h = 16;
    std::string raster(h * (w / 8), '\0');
    for (unsigned y = 2; y < 14; y++) {
        // The first stroke is two upright lines at the outer pixels of byte 1. The second moves
        // one byte to the right with each row and is ORed in, because it can meet the first: in
        // row 9 it falls on byte 1 too, and 0x81 with 0x18 gives 0x99. Assigning it would erase
        // the upright lines there.
        raster[y * (w / 8) + 1] = static_cast<char>(0x81);
        raster[y * (w / 8) + y % 8] |= 0x18;
    }
    size_t len = 0;
    // The helper returns a buffer the caller releases and puts its size in len. The bytes are
    // copied with that size, as a TIFF contains NULs.
    unsigned char *tiff = KD_helper_bitstring_to_tiffimage(reinterpret_cast<const unsigned char *>(raster.data()),
                                                           raster.size(), w, h, &len);
    std::string bytes(reinterpret_cast<char *>(tiff), len);
    K_free(tiff);
    return base64(bytes);
}

// What libtiff's tiffinfo says of a base64 image (base64 -d decodes it);
// it must read it as CCITT Group 4.
std::string tiffinfo(const Server &pv, const std::string &b64)
{
    // The files go into the server's own temporary directory, so each rig has its own. The two
    // commands are joined with &&, so the status is zero only if both the decoding and tiffinfo
    // succeeded.
    write_file(pv.dir().sub("sig.b64"), b64);
    int status = -1;
    const std::string info = run_command("base64 -d " + pv.dir().sub("sig.b64") + " > " + pv.dir().sub("sig.tif") +
                                             " && tiffinfo " + pv.dir().sub("sig.tif"),
                                         &status);
    // These are EXPECTs, not ASSERTs, because the function has to return a value; the caller still
    // gets tiffinfo's text to look at after a failure.
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    return info;
}

// The reply has to be ok for refusals too: a denied request is still a complete answer, and only
// p_errorcode and verbiage tell it from a success. With EXPECTs the table loops go on to their
// next case after a mismatch.
void expect_answer(const Reply &r, const std::string &errorcode, const std::string &verbiage)
{
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.get("p_errorcode"), errorcode) << r.body;
    EXPECT_EQ(r.get("verbiage"), verbiage) << r.body;
}

// The settings of the device tests' terminals: quick reboots.
const char *const kRbaSettings = R"("kernel_delay_ms": 20, "reboot_drop_ms": 20, "reboot_down_ms": 100)";

}  // namespace

// ------------------------------------------------------- device requests

TEST(DeviceRequests, InformationUploadRebootAndTheClockOnceADay)
{
    // The blanks around the serial number are deliberate: the reply must carry it trimmed, as
    // "SN-1001". Only the first upload_file call asks for a reboot; later ones, like the
    // operations under "*", simply succeed.
    Rig rig(R"({"capabilities": ["UPLOAD", "REBOOT"], "serialnum": " SN-1001 ", "info": {"version": "4.5.6"},
               "ops": {"upload_file": {"calls": [{"needs_reboot": true}]}, "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    struct Case {
        const char *name;
        Pairs request;
        std::string errorcode, verbiage;
        Pairs reply; // further keys the reply must hold
    } cases[] = {
        {"information", {{"p_action", "deviceinfo"}}, "SUCCESS", "Device info",
         {{"code", "AUTH"}, {"serialnum", "SN-1001"}, {"version", "4.5.6"}}},
        {"print without a printer", {{"p_action", "deviceprint"}, {"p_text", "hi"}}, "DEVICE_ERROR",
         "Device does not support printing", {{"code", "DENY"}}},
        {"upload that needs a reboot", {{"p_action", "deviceupload"}, {"p_filename", "LOGO.PNG"},
                                         {"p_b64data", "aGVsbG8="}}, "SUCCESS", "Data uploaded",
         {{"p_needreboot", "yes"}}},
        {"reboot", {{"p_action", "devicereboot"}}, "SUCCESS", "Reboot complete", {{"code", "AUTH"}}},
        {"upload", {{"p_action", "deviceupload"}, {"p_filename", "B"}, {"p_b64data", "AA=="}}, "SUCCESS",
         "Data uploaded", {{"p_needreboot", "<absent>"}}},
        {"an empty file", {{"p_action", "deviceupload"}, {"p_filename", "EMPTY.TXT"}, {"p_b64data", ""}}, "SUCCESS",
         "Data uploaded", {}},
        {"upload of text that is no base64", {{"p_action", "deviceupload"}, {"p_filename", "A"}, {"p_b64data", "@@@"}},
         "DEVICE_ERROR", "Could not decode base64 encoded data", {}},
    };
    // The order of the table matters. LOGO.PNG must be the first upload to reach the device, since
    // that is the scripted call that needs a reboot; upload "B" then proves that p_needreboot
    // isn't carried over from the earlier reply.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with(c.request, kDevice));
        expect_answer(r, c.errorcode, c.verbiage);
        // A value of "<absent>" in the table demands that the reply does not have the key at all.
        for (const auto &[k, v] : c.reply)
            EXPECT_EQ(r.get(k), v) << k;
    }
    // The script offers no PRINT capability, so the request was answered without a print operation
    // on the device.
    EXPECT_EQ(rig.dev.count("print"), 0);
    // Four uploads were asked for but only three arrive: the text "@@@" fails to decode before the
    // device is given anything. The empty file does arrive, as a file without bytes, so empty data
    // must not be taken for missing data.
    ASSERT_EQ(rig.dev.count("upload_file"), 3);
    const ScriptedDevice::Line up = rig.dev.calls("upload_file")[0];
    EXPECT_EQ(field(up, "args.device_name"), "LOGO.PNG");
    EXPECT_EQ(field(up, "args.data_base64"), "aGVsbG8=");
    const ScriptedDevice::Line empty = rig.dev.calls("upload_file")[2];
    EXPECT_EQ(field(empty, "args.device_name"), "EMPTY.TXT");
    EXPECT_EQ(field(empty, "args.data_base64"), "");
    EXPECT_EQ(rig.dev.count("reboot"), 1);
    // After the reboot the device is reopened by an operation of its own, which isn't counted
    // among the plain opens.
    EXPECT_EQ(rig.dev.count("open_reboot"), 1);
    // Seven requests within a day: the terminal's clock is set once.
    EXPECT_EQ(rig.dev.count("set_datetime"), 1);
    // One for each request, the refused ones included: the device is opened and asked about itself
    // before its capabilities can be judged.
    EXPECT_EQ(rig.dev.count("info"), 7);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceRequests, PrintingAndAFailedPrintThatDestroysTheDevice)
{
    // The first print works, the second fails with the device's own error text, and the third
    // falls to "default". That text has to appear in the verbiage after "Printing failed: ".
    Rig rig(R"({"capabilities": ["PRINT"], "serialnum": "SN-77",
               "ops": {"print": {"calls": [{}, {"result": "DEVICE_ERROR", "dict": {"error": "Paper out"}}],
                                 "default": {}}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const std::string receipt = "TOTAL 10.00\nTHANK YOU";
    struct Case {
        std::string errorcode, verbiage;
    } cases[] = {{"SUCCESS", "Receipt printed"}, {"DEVICE_ERROR", "Printing failed: Paper out"},
                 {"SUCCESS", "Receipt printed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbiage);
        expect_answer(rig.ask(with({{"p_action", "deviceprint"}, {"p_text", receipt}}, kDevice)), c.errorcode,
                      c.verbiage);
    }
    ASSERT_EQ(rig.dev.count("print"), 3);
    // The text reaches the device as bytes in base64, with its line break intact.
    EXPECT_EQ(field(rig.dev.calls("print")[0], "args.data_base64"), base64(receipt));
    ASSERT_TRUE(rig.dev.wait_ends("close", 2));
    // The failed print left the device in doubt: destroyed, and the next
    // request made a new object.
    EXPECT_EQ(rig.dev.ops(), "open info set_datetime print close "
                             "open info print close destroy "
                             "open info print close");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceRequests, ConfirmationInputAndSignatureOnTheTerminal)
{
    // Built before the rig, because it is spliced into the middle of the script's JSON. Base64
    // contains no character that would need escaping in a JSON string.
    const std::string image = signature_image();
    Rig rig(R"({"capabilities": ["CONFIRM", "FREEFORM", "SIGNATURE"], "serialnum": "SN-5",
      "ops": {
        "confirm": {"calls": [{"dict": {"confirmed": "yes"}}, {"dict": {"confirmed": "no"}}, {"result": "CANCEL"},
                              {"result": "TIMEOUT", "dict": {"error": "No answer"}}]},
        "input": {"calls": [{"dict": {"input": "12345"}}, {"dict": {"input": ""}}]},
        "signature": {"default": {"delay_ms": 20, "dict": {"image": ")" +
            image + R"("}}},
        "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const Pairs confirm = {{"p_action", "reqconfirm"}, {"p_message", "Is 10.00 OK?"}};
    // The four confirm answers of the script are matched with the first four cases by order. A
    // scripted CANCEL comes back as CANCELED, a TIMEOUT as FAILURE with the script's error text as
    // its verbiage, and only a real answer brings p_confirmed.
    struct Case {
        const char *name;
        Pairs request;
        std::string errorcode, verbiage;
        Pairs reply;
    } cases[] = {
        {"yes", confirm, "SUCCESS", "Response received", {{"p_confirmed", "yes"}, {"code", "AUTH"}}},
        {"no", confirm, "SUCCESS", "Response received", {{"p_confirmed", "no"}}},
        {"cancelled on the terminal", confirm, "CANCELED", "Canceled", {{"code", "CANCEL"}}},
        {"no answer", confirm, "FAILURE", "No answer", {{"p_confirmed", "<absent>"}}},
        {"zip code", {{"p_action", "reqinput"}, {"p_inputtype", "ZIP"}}, "SUCCESS", "Response received",
         {{"p_input", "12345"}}},
        {"invoice left empty", {{"p_action", "reqinput"}, {"p_inputtype", "invoicenum"}}, "SUCCESS",
         "Response received", {{"p_input", "<absent>"}}},
        {"unknown input type", {{"p_action", "reqinput"}, {"p_inputtype", "shoesize"}}, "INVALID_PARAM",
         "Unsupported or unknown input type", {}},
        {"signature", {{"p_action", "reqsignature"}}, "SUCCESS", "Signature returned", {{"p_signature", image}}},
    };
    // An input left empty is a success without p_input, not a failure, so a caller must be ready
    // for the missing key.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with(c.request, kDevice));
        expect_answer(r, c.errorcode, c.verbiage);
        for (const auto &[k, v] : c.reply)
            EXPECT_EQ(r.get(k), v) << k;
    }
    ASSERT_EQ(rig.dev.count("confirm"), 4);
    EXPECT_EQ(field(rig.dev.calls("confirm")[0], "args.prompt"), "Is 10.00 OK?");
    // Three requests asked for input but the device saw two: the unknown type "shoesize" is
    // refused before the terminal is asked.
    ASSERT_EQ(rig.dev.count("input"), 2);
    // The device gets the type as a number: 3 for the zip code and 2 for the invoice number. The
    // request wrote "ZIP" in capitals, so the names are matched without regard to case.
    EXPECT_EQ(field(rig.dev.calls("input")[0], "args.input_type"), "3");
    EXPECT_EQ(field(rig.dev.calls("input")[1], "args.input_type"), "2");

    // libtiff reads the image the reply carries as CCITT Group 4.
    Reply r = rig.ask(with({{"p_action", "reqsignature"}}, kDevice));
    // An ASSERT, so tiffinfo isn't run on something other than the image the device returned. The
    // script answers signatures from "default", which is why a second request gets the same image.
    ASSERT_EQ(r.get("p_signature"), image);
    const std::string info = tiffinfo(rig.pv, r.get("p_signature"));
    EXPECT_NE(info.find("Image Width: 64 Image Length: 16"), std::string::npos) << info;
    // Stopped before the log is searched below, so that lines written during the shutdown are
    // covered too.
    EXPECT_EQ(rig.pv.stop(), 0);
    // The image is never written to the log.
    EXPECT_EQ(rig.pv.log().find(image.substr(0, 40)), std::string::npos);
}

TEST(DeviceRequests, DeviceWithoutTheCapabilitiesAnswersWithoutAsking)
{
    // No "capabilities" in the script, so the device has none. The "*" entry would let any
    // operation succeed, so the refusals below come from the server's check and not from a failing
    // device.
    Rig rig(R"({"serialnum": "SN-6", "ops": {"*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    struct Case {
        Pairs request;
        std::string errorcode, verbiage;
    } cases[] = {
        {{{"p_action", "reqconfirm"}, {"p_message", "OK?"}}, "DEVICE_ERROR", "Device is not confirm capable"},
        {{{"p_action", "reqsignature"}}, "DEVICE_ERROR", "Device is not signature capable"},
        {{{"p_action", "reqinput"}, {"p_inputtype", "zip"}}, "DEVICE_ERROR", "Device cannot request input"},
        {{{"p_action", "devicereboot"}}, "DEVICE_ERROR", "Device does not support rebooting"},
        {{{"p_action", "deviceupload"}, {"p_filename", "F"}, {"p_b64data", "AA=="}}, "DEVICE_ERROR",
         "Device does not support upload"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbiage);
        expect_answer(rig.ask(with(c.request, kDevice)), c.errorcode, c.verbiage);
    }
    // The refusals alone wouldn't prove that the terminal was left alone; the counts do.
    for (const char *op : {"confirm", "signature", "input", "reboot", "upload_file"})
        EXPECT_EQ(rig.dev.count(op), 0) << op;
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------------ the dialog's page

TEST(DeviceRequests, PhoneNumberOnTheDialog)
{
    // The typed text is reduced to its digits: "(555) 123-4567" is returned as "5551234567". An
    // empty text counts as a missing parameter and "!cancel" stands for the cancel button.
    struct Case {
        const char *name;
        std::string typed; // what the person at the dialog does
        Pairs request;
        std::string errorcode, verbiage, input;
    } cases[] = {
        {"typed", "(555) 123-4567", {{"p_action", "reqinput"}, {"p_inputtype", "PhoneNum"}}, "SUCCESS",
         "Response received", "5551234567"},
        {"typed, a device named with guionly", "555 0100",
         with({{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}, {"p_flags", "guionly"}}, kDevice), "SUCCESS",
         "Response received", "5550100"},
        {"left empty", "", {{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}}, "MISSING_PARAM",
         "Phone number missing", "<absent>"},
        {"cancelled", "!cancel", {{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}}, "CANCELED",
         "Transaction canceled", "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The device has FREEFORM and could ask for the number itself, so the case with guionly
        // shows that the flag wins over a capable device.
        Rig rig(R"({"capabilities": ["FREEFORM"], "serialnum": "SN-8", "ops": {"*": {}}})");
        // What is typed is handed over in the environment when the server starts, so each case
        // needs a server of its own.
        ASSERT_TRUE(rig.start("", "", "", {"PRAVINE_TEST_GUI_PHONE=" + c.typed})) << rig.pv.log();
        Reply r = rig.ask(c.request);
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("p_input"), c.input);
        EXPECT_EQ(rig.dev.count("input"), 0) << "asked on the dialog, never on the terminal";
        // Other kinds of input cannot be typed on the dialog.
        expect_answer(rig.ask({{"p_action", "reqinput"}, {"p_inputtype", "zip"}}), "DEVICE_ERROR",
                      "Input type not supported by GUI");
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

// --------------------------------------------------------- verification

TEST(DeviceVerify, TheDialogIsHeldByOneCallerAndChecksWhatItCanDo)
{
    Rig rig(R"({"serialnum": "SN-12", "ops": {"*": {}}})");
    // The payments themselves are held: only the checks before them count.
    ASSERT_TRUE(rig.start("", "", "", {"PRAVINE_TEST_HOLD_TXN=1"})) << rig.pv.log();
    // A second connection is needed because rig.ask returns only with its reply, and A's request
    // has to stay open while others are made.
    Client a("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(a.wait_connected());
    a.send("A", {{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}, {"p_id", "A"}, {"username", "acme:clerk"},
                 {"password", "pw"}, {"p_sharedsecret", kSecret}});
    // Nobody answers the phone page: A holds the dialog until it is cancelled.
    ASSERT_TRUE(rig.pv.wait_log("State Requesting phone number: WAIT"));
    // Safe to ask only after the wait for the log line above: without it B could arrive first and
    // take the dialog itself, leaving A refused.
    expect_answer(rig.ask({{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}, {"p_id", "B"}}), "DEVICE_INUSE",
                  "GUI is currently in use by another caller");
    // The cancel comes over another connection and finds the request by its p_id. It gets an
    // answer of its own, and A's request is then answered separately on A's connection.
    expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "A"}}), "SUCCESS", "Canceling transaction");
    std::optional<Reply> ra = a.next(20);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->get("verbiage"), "Transaction canceled");

    // "Held request done" is the reply of a payment that got through the checks, so in the table
    // below it means that the dialog was accepted for the request.
    const Pairs sale = {{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}, {"p_test_hold", "0"}};
    struct Case {
        const char *name;
        Pairs more;
        std::string errorcode, verbiage;
    } cases[] = {
        {"debit needs a PIN", {{"p_cardclass", "debit"}}, "INVALID_PARAM", "GUI does not support PIN entry"},
        {"a gift PIN for a card class", {{"p_cardclass", "gift"}, {"p_flags", "giftpin"}}, "INVALID_PARAM",
         "GUI does not support PIN entry"},
        {"a gift PIN without a card class", {{"p_flags", "giftpin"}}, "SUCCESS", "Held request done"},
        {"encrypted keyed entry", {{"p_flags", "key|encryptedonly"}}, "INVALID_PARAM",
         "GUI does not support encrypted KEY entry"},
        {"keyed entry", {{"p_flags", "key"}}, "SUCCESS", "Held request done"},
        {"with a device the dialog is not checked", with({{"p_cardclass", "gift"}, {"p_flags", "giftpin"}}, kDevice),
         "SUCCESS", "Held request done"},
    };
    // The last case repeats the gift PIN that was refused for the dialog, now with a device named,
    // and passes, though the scripted device has no capabilities: a held payment stops before the
    // device's own abilities are looked at.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(rig.ask(with(sale, c.more)), c.errorcode, c.verbiage);
    }
    EXPECT_EQ(rig.pv.stop(), 0);
}


TEST(DeviceVerify, RequestChecksComeBeforeAnyDeviceObject)
{
    Rig rig(R"({"serialnum": "SN-9", "ops": {"*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // The one text for every malformed p_device below, whether the prefix is missing ("COM3") or
    // nothing but a blank follows it ("SER: ").
    const std::string bad_device = "Invalid device type: Only 'USB:[serialnum]', 'SER:port', 'BT:mac,[uuid]', "
                                   "'IP:ipaddr:port', 'IPCLIENT:serialnum' is supported";
    struct Case {
        const char *name;
        Pairs request;
        std::string errorcode, verbiage;
    } cases[] = {
        {"device without type", {{"p_action", "deviceinfo"}, {"p_device", "SER:/dev/scripted0"}}, "MISSING_PARAM",
         "Missing parameter: p_device and p_devicetype must be specified together"},
        {"type without device", {{"p_action", "reqinput"}, {"p_devicetype", "scripted_test"}}, "MISSING_PARAM",
         "Missing parameter: p_device and p_devicetype must be specified together"},
        {"print without a device", {{"p_action", "deviceprint"}, {"p_text", "x"}}, "MISSING_PARAM",
         "Missing parameter: p_device and p_devicetype must be specified for this p_action"},
        {"guionly on a device request", with({{"p_action", "deviceinfo"}, {"p_flags", "guionly"}}, kDevice),
         "INVALID_USE", "GUIONLY flag cannot be used with p_actions that require a device"},
        {"no prefix", {{"p_action", "deviceinfo"}, {"p_device", "COM3"}, {"p_devicetype", "scripted_test"}},
         "INVALID_PARAM", bad_device},
        {"serial without a port", {{"p_action", "deviceinfo"}, {"p_device", "SER: "}, {"p_devicetype", "scripted_test"}},
         "INVALID_PARAM", bad_device},
        {"unknown type", {{"p_action", "deviceinfo"}, {"p_device", "SER:/dev/x"}, {"p_devicetype", "toaster"}},
         "INVALID_PARAM", "Invalid parameter: unknown p_devicetype 'toaster'"},
        {"upload without its data", with({{"p_action", "deviceupload"}, {"p_filename", "F"}}, kDevice), "MISSING_PARAM",
         "Missing parameter: p_b64data"},
        {"confirm without a device", {{"p_action", "reqconfirm"}, {"p_message", "OK?"}}, "MISSING_PARAM",
         "Missing parameter: p_device and p_devicetype must be specified for this p_action"},
    };
    // Several cases name the scripted device correctly and fail for another reason. They are what
    // gives the empty operation list after the loop its meaning, as a request let through would
    // have left an "open" there.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(rig.ask(c.request), c.errorcode, c.verbiage);
    }
    EXPECT_EQ(rig.dev.ops(), "") << "no device object was made";

    // The device's abilities against the request: refused after the
    // open, and the device closed again.
    struct Late {
        Pairs request;
        std::string verbiage;
    } late[] = {
        {{{"p_action", "cardrequest"}, {"p_cardclass", "debit"}}, "p_devicetype provided does not support PIN entry"},
        {{{"p_action", "deviceinfo"}, {"p_flags", "key"}}, "p_devicetype provided does not support KEY entry"},
    };
    // Whether the device can take a PIN or keyed entry is known only from its info, so these
    // refusals need the open first. They aren't failures of the device: the object is closed and
    // reused, not destroyed.
    for (const Late &c : late) {
        SCOPED_TRACE(c.verbiage);
        expect_answer(rig.ask(with(c.request, kDevice)), "INVALID_PARAM", c.verbiage);
    }
    ASSERT_TRUE(rig.dev.wait_ends("close", 2));
    // No set_datetime here: the refusal comes before the clock is set.
    EXPECT_EQ(rig.dev.ops(), "open info close open info close");

    // USB with or without a serial number after it: the first HID device,
    // named HID:<type>.
    Reply r = rig.ask({{"p_action", "deviceinfo"}, {"p_device", "usb:1234"}, {"p_devicetype", "SCRIPTED_TEST"}});
    expect_answer(r, "SUCCESS", "Device info");
    const std::vector<ScriptedDevice::Line> opens = rig.dev.calls("open");
    // Two opens from the late refusals and one from this request; the first table added none.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(field(opens.back(), "args.conn"), "HID");
    EXPECT_EQ(field(opens.back(), "args.conn_str"), "");
    EXPECT_TRUE(rig.pv.wait_log("device 'HID:SCRIPTED_TEST' ASSOCIATED"));
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceVerify, ADeviceHeldByOneCallerIsRefusedToAnother)
{
    // The scripted confirm doesn't end until it is cancelled, which keeps the device with A for as
    // long as the test needs.
    Rig rig(R"({"capabilities": ["CONFIRM"], "serialnum": "SN-10",
               "ops": {"confirm": {"calls": [{"until_cancel": true}]}, "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    Client a("127.0.0.1", rig.pv.port(), rig.pv.cert());
    ASSERT_TRUE(a.wait_connected());
    a.send("A", with({{"p_action", "reqconfirm"}, {"p_message", "Sure?"}, {"p_id", "A"}, {"username", "acme:clerk"},
                      {"password", "pw"}, {"p_sharedsecret", kSecret}},
                     kDevice));
    // The question is on the terminal: the device is held by A.
    ASSERT_TRUE(rig.dev.wait_calls("confirm", 1));
    // The wait above must come first: a request from B before A has the device would simply
    // succeed, or make A the refused one.
    ASSERT_EQ(rig.dev.count("confirm"), 1);

    Reply b = rig.ask(with({{"p_action", "deviceinfo"}, {"p_id", "B"}}, kDevice));
    expect_answer(b, "DEVICE_INUSE", "Device is currently in use by another caller");
    // The refusal names the request that holds the device, A, and not the one being refused, so
    // that the caller knows which p_id it could cancel.
    EXPECT_EQ(b.get("p_id"), "A");
    // The single info is the one from A's own open.
    EXPECT_EQ(rig.dev.count("info"), 1) << "B never reached the device";

    expect_answer(rig.ask({{"p_action", "cancel"}, {"p_id", "A"}}), "SUCCESS", "Canceling transaction");
    // A's answer is awaited before the device is asked for again, because the device is let go of
    // only when A's request ends, not when the cancel is acknowledged.
    std::optional<Reply> ra = a.next(20);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->get("p_errorcode"), "CANCELED");
    EXPECT_EQ(ra->get("verbiage"), "Transaction canceled");
    // Free again once A is done with it.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}, {"p_id", "B"}}, kDevice)), "SUCCESS", "Device info");
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceVerify, ASwappedTerminalIsOpenedOnceMoreAndItsLoadsForgotten)
{
    // The serial numbers are a list, one for each time the device is looked at: the load meets
    // 11111111 and the following open finds 22222222.
    Rig rig(R"({"capabilities": ["EMV"], "serialnum": ["11111111", "22222222"], "loa": "id\r\n1C",
               "ops": {"*": {}}})");
    ASSERT_TRUE(rig.start("", "", "[termload]\n22222222=KV00000000\n")) << rig.pv.log();
    Reply load = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
    expect_answer(load, "SUCCESS", "Device loaded successfully");
    // The load is recorded under the serial number that was loaded, and the entry of the other
    // terminal, put there at the start, is left alone until the swap is noticed.
    EXPECT_EQ(rig.termload("11111111"), load.get("id"));
    EXPECT_EQ(rig.termload("22222222"), "KV00000000");

    // The same device object meets another terminal: both serial numbers'
    // loads are forgotten, the object destroyed, a new one opened.
    Reply info = rig.ask(with({{"p_action", "deviceinfo"}}, kDevice));
    expect_answer(info, "SUCCESS", "Device info");
    EXPECT_EQ(info.get("serialnum"), "22222222");
    EXPECT_EQ(rig.termload("11111111"), "<absent>");
    EXPECT_EQ(rig.termload("22222222"), "<absent>");
    // One open for the load, one that finds the other terminal, and one by the new object.
    EXPECT_EQ(rig.dev.count("open"), 3);
    bool swapped = false;
    // The caller sees only a success, so the swap must be looked up in the device's record: the
    // second open has to be the one that ended with DEVICE_SWAPPED.
    for (const ScriptedDevice::Line &l : rig.dev.lines())
        swapped |= field(l, "op") == "open" && field(l, "call") == "2" && field(l, "end") == "DEVICE_SWAPPED";
    EXPECT_TRUE(swapped);
    // A failed open is followed directly by destroy, without a close in between, as nothing was
    // opened.
    EXPECT_NE(rig.dev.ops().find("open destroy open info"), std::string::npos) << rig.dev.ops();
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceVerify, ASwappedTerminalIsOpenedOnceMoreOnly)
{
    // The swap is scripted on the open itself, with both serial numbers in its dictionary, so that
    // the retry after it can be made to fail with an ordinary error.
    Rig rig(R"({"serialnum": "11111111",
      "ops": {"open": {"calls": [{}, {"result": "DEVICE_SWAPPED", "dict": {"error": "Device swapped",
                                      "serialnum": "22222222", "serialnum_previous": "11111111"}},
                                 {"result": "DEVICE_ERROR", "dict": {"error": "No answer"}}],
                       "default": {}},
              "*": {}}})");
    // Both terminals start with a load id, so that their removal can be told from never having had
    // one.
    ASSERT_TRUE(rig.start("", "", "[termload]\n11111111=KV00000001\n22222222=KV00000002\n")) << rig.pv.log();
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, kDevice)), "SUCCESS", "Device info");
    // Swapped, then the second open fails too: no third try.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, kDevice)), "DEVICE_ERROR",
                  "Could not open device: No answer");
    // One open of the first request and two of the second; a retry without a limit would have gone
    // on to the "default" entry and succeeded.
    EXPECT_EQ(rig.dev.count("open"), 3);
    // Both ids stay forgotten even though the retry failed: the swap alone is enough to make them
    // doubtful.
    EXPECT_EQ(rig.termload("11111111"), "<absent>");
    EXPECT_EQ(rig.termload("22222222"), "<absent>");
    // The device name was let go of: the next request opens it again.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, kDevice)), "SUCCESS", "Device info");
    EXPECT_EQ(rig.dev.count("open"), 4);
    // The server is stopped before the operations are compared, because the last destroy in the
    // list happens only as it exits.
    EXPECT_EQ(rig.pv.stop(), 0);
    // The swapped object destroyed, the failed second one destroyed after
    // its answer, a third made; the server's exit destroys the last.
    EXPECT_EQ(rig.dev.ops(), "open info set_datetime close "
                             "open destroy open destroy "
                             "open info close destroy");
}

// ------------------------------------------------------------ device load

TEST(DeviceLoad, EveryTermloadRequestThenAForcedFullLoad)
{
    Rig rig(R"({"capabilities": ["EMV", "CONTACTLESS", "MAC", "E2E"], "serialnum": "SN-2002",
               "loa": "id,termtype,termcaps,addltermcaps\r\n1C,22,E0F8C8,F000F0A001", "ops": {"*": {}}})");
    // INTERAC among the card types and "e2ekeys" are what bring the requests for interackeys and
    // e2ekeys; a merchant without them isn't asked for keys, as the terminal test further down
    // shows.
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|INTERAC", "e2ekeys": "yes"}})")) << rig.pv.log();
    Reply r = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    EXPECT_EQ(r.get("code"), "AUTH");
    const std::string id = r.get("id");
    EXPECT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    // The load id comes first because it decides whether the configuration has to be fetched at
    // all. The data follow, and the keys come last.
    EXPECT_EQ(rig.sim_ops("termload/"), "termload/loadid termload/capks termload/aidlist termload/cardparams "
                                             "termload/termparams termload/interackeys termload/e2ekeys");
    ASSERT_EQ(rig.dev.count("load_ms_keys"), 1);
    EXPECT_EQ(field(rig.dev.calls("load_ms_keys")[0], "args.pin_key").size(), 32u);
    ASSERT_EQ(rig.dev.count("load_e2e_keys"), 1);
    EXPECT_EQ(field(rig.dev.calls("load_e2e_keys")[0], "args.reload"), "0");
    EXPECT_EQ(field(rig.dev.calls("load_e2e_keys")[0], "args.package").rfind("B0096", 0), 0u);
    // The list of LOAs the terminal reported goes unchanged, header line included, to each of the
    // three operations that depend on it.
    for (const Sim::Record &rec : rig.sim.records()) {
        if (rec.op == "termload/loadid" || rec.op == "termload/cardparams" || rec.op == "termload/termparams") {
            EXPECT_EQ(rec.key("loa"), "id,termtype,termcaps,addltermcaps\r\n1C,22,E0F8C8,F000F0A001") << rec.op;
        }
    }
    EXPECT_EQ(rig.termload("SN-2002"), id);

    // What the terminal was loaded with is what the payment server sent.
    ASSERT_EQ(rig.dev.count("load"), 1);
    const ScriptedDevice::Line load = rig.dev.calls("load")[0];
    // An ordinary load is not a full one, even when the terminal held nothing before.
    EXPECT_EQ(field(load, "args.full_load"), "0");
    EXPECT_EQ(field(load, "args.ld_load_id"), id);
    EXPECT_EQ(field(load, "args.ld_industry"), "r");
    // The same value as in the LOA line the device reported, so it has made the whole way from the
    // terminal to the payment server and back.
    EXPECT_EQ(field(load, "args.ld_termcaps"), "E0F8C8");
    EXPECT_EQ(field(load, "args.ld_countrycode"), "840");
    EXPECT_NE(field(load, "args.ld_contact_aids").find("A0000000031010"), std::string::npos);
    EXPECT_NE(field(load, "args.ld_ctls_aids").find("A0000000041010"), std::string::npos);
    EXPECT_NE(field(load, "args.ld_capks"), "<absent>");

    // Its EMV configuration up to date: not loaded again, and the data built
    // for the load id not asked for again; a deviceload always renews the keys.
    expect_answer(rig.ask(with({{"p_action", "deviceload"}}, kDevice)), "SUCCESS", "Device loaded successfully");
    // The load is skipped because the id the payment server answers equals the one recorded for
    // the serial number.
    EXPECT_EQ(rig.dev.count("load"), 1);
    EXPECT_EQ(rig.dev.count("load_ms_keys"), 2);
    EXPECT_EQ(rig.dev.count("load_e2e_keys"), 2);

    // A forced full load: everything again, the load with its full flag.
    r = rig.ask(with({{"p_action", "deviceload"}, {"p_forceload", "FULL"}}, kDevice));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    EXPECT_EQ(r.get("id"), id);
    ASSERT_EQ(rig.dev.count("load"), 2);
    // A full load is passed on in two places: full_load for the configuration and reload for the
    // end-to-end keys.
    EXPECT_EQ(field(rig.dev.calls("load")[1], "args.full_load"), "1");
    ASSERT_EQ(rig.dev.count("load_e2e_keys"), 3);
    EXPECT_EQ(field(rig.dev.calls("load_e2e_keys")[2], "args.reload"), "1");
    EXPECT_EQ(rig.dev.count("loas"), 2);
    // Each of the three device loads asked for the load id, yet the CA keys were fetched once: the
    // data are kept by load id, and even a forced full load takes them from there.
    EXPECT_EQ(rig.sim.count("termload/loadid"), 3);
    EXPECT_EQ(rig.sim.count("termload/capks"), 1);
    EXPECT_EQ(rig.termload("SN-2002"), id);

    // Another request within the day: no load id asked, nothing loaded.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, kDevice)), "SUCCESS", "Device info");
    EXPECT_EQ(rig.sim.count("termload/loadid"), 3);
    EXPECT_EQ(rig.dev.count("load"), 2);

    // Another user on the terminal: what the first loaded is forgotten, and
    // its next load loads the EMV configuration again.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, kDevice), "acme:boss"), "SUCCESS", "Device info");
    // The new user makes the server ask for the load id even though this is only a deviceinfo. It
    // doesn't load anything by itself; it removes the recorded id, and the deviceload after it
    // does the work.
    EXPECT_EQ(rig.sim.count("termload/loadid"), 4);
    EXPECT_EQ(rig.termload("SN-2002"), "<absent>");
    expect_answer(rig.ask(with({{"p_action", "deviceload"}}, kDevice), "acme:boss"), "SUCCESS",
                  "Device loaded successfully");
    EXPECT_EQ(rig.dev.count("load"), 3);
    // No rule sets the two users apart in this test, so the boss gets the same id as the clerk.
    // The configuration is loaded again all the same, because the recorded id had been removed.
    EXPECT_EQ(rig.termload("SN-2002"), id);

    // A forced load that is not "full": everything loaded, nothing with the
    // full or reload flag.
    const int keys = rig.dev.count("load_ms_keys"), e2e = rig.dev.count("load_e2e_keys");
    expect_answer(rig.ask(with({{"p_action", "deviceload"}, {"p_forceload", "yes"}}, kDevice), "acme:boss"),
                  "SUCCESS", "Device loaded successfully");
    ASSERT_EQ(rig.dev.count("load"), 4);
    EXPECT_EQ(field(rig.dev.calls("load")[3], "args.full_load"), "0");
    EXPECT_EQ(rig.dev.count("load_ms_keys"), keys + 1);
    ASSERT_EQ(rig.dev.count("load_e2e_keys"), e2e + 1);
    // The count taken before the request is also the index of the call that the request added.
    EXPECT_EQ(field(rig.dev.calls("load_e2e_keys")[static_cast<size_t>(e2e)], "args.reload"), "0");
    EXPECT_EQ(rig.termload("SN-2002"), id);
    // The log is searched for the keys after the stop, when nothing more can be added to it.
    EXPECT_EQ(rig.pv.stop(), 0);
    // Keys never reach the log.
    for (const ScriptedDevice::Line &l : rig.dev.calls("load_ms_keys"))
        EXPECT_EQ(rig.pv.log().find(field(l, "args.mac_key")), std::string::npos);
    EXPECT_EQ(rig.pv.log().find(field(rig.dev.calls("load_e2e_keys")[0], "args.package")), std::string::npos);
}

// Two users whose load ids (and data) differ take turns on one terminal:
// the terminal's object gets the data of the load id its request got, also
// when they were built long before and another id's data were merged into
// the object since, and a new object (a device load starts from one) gets
// them too (an object's load data are not merged again while they are known
// to hold them).
TEST(DeviceLoad, TheTerminalGetsTheDataOfItsLoadIdBackFromTheCache)
{
    Rig rig(R"({"capabilities": ["EMV"], "serialnum": "SN-4004",
               "loa": "id,termtype,termcaps,addltermcaps\r\n1C,22,E0F8C8,F000F0A001", "ops": {"*": {}}})");
    // The rules give the boss an id and terminal capabilities of his own, while the clerk gets the
    // simulator's usual answers. Two different termcaps make it visible whose data an object
    // holds: E0F8C8 for the clerk, 60B0C8 for the boss.
    ASSERT_TRUE(rig.start(R"({"rules": [
        {"match": {"op": "termload/loadid", "username": "acme:boss"}, "set": {"id": "B0551111"}},
        {"match": {"op": "termload/termparams", "username": "acme:boss"}, "set": {"termcaps": "60B0C8"}}]})"))
        << rig.pv.log();
    const std::string boss = "B0551111", none = "<absent>";
    struct Step {
        const char *name, *user, *action;
        const char *at_open; // the load data the object held when opened: "clerk", "boss" or "none"
    } steps[] = {
        {"the clerk loads (a new object)", "acme:clerk", "deviceload", "none"},
        {"the boss loads another id (a new object)", "acme:boss", "deviceload", "none"},
        {"the clerk's id again: its data merged back", "acme:clerk", "deviceinfo", "boss"},
        {"the clerk's data are there", "acme:clerk", "deviceinfo", "clerk"},
        {"and stay", "acme:clerk", "deviceinfo", "clerk"},
        {"the clerk loads again (a new object)", "acme:clerk", "deviceload", "none"},
        {"the new object has the clerk's data", "acme:clerk", "deviceinfo", "clerk"},
    };
    std::string clerk;
    size_t opens = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        Reply r = rig.ask(with({{"p_action", st.action}}, kDevice), st.user);
        EXPECT_EQ(r.get("p_errorcode"), "SUCCESS") << r.get("verbiage");
        // The clerk's id is made by the simulator and not known beforehand, so it is taken from
        // the first reply. The first step expects "none", so nothing is compared with it too
        // early.
        if (clerk.empty())
            clerk = r.get("id");
        const std::vector<ScriptedDevice::Line> o = rig.dev.calls("open");
        // Each step must open the device exactly once; otherwise the last open in the list
        // wouldn't belong to the step being checked.
        ASSERT_EQ(o.size(), ++opens);
        const std::string want = st.at_open;
        EXPECT_EQ(field(o.back(), "args.ld_load_id"), want == "clerk" ? clerk : want == "boss" ? boss : none);
        EXPECT_EQ(field(o.back(), "args.ld_termcaps"), want == "clerk" ? "E0F8C8" : want == "boss" ? "60B0C8" : none);
    }
    // If both users got the same id, the comparisons above would pass without showing anything.
    EXPECT_NE(clerk, boss);
    // What each load put into the terminal, the last from the cache.
    const std::vector<ScriptedDevice::Line> loads = rig.dev.calls("load");
    // Only the three deviceload steps load the terminal. Switching back to the clerk's id with a
    // deviceinfo changes the object's data but doesn't load the terminal.
    ASSERT_EQ(loads.size(), 3u);
    const std::pair<std::string, std::string> loaded[] = {{clerk, "E0F8C8"}, {boss, "60B0C8"}, {clerk, "E0F8C8"}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(field(loads[i], "args.ld_load_id"), loaded[i].first) << i;
        EXPECT_EQ(field(loads[i], "args.ld_termcaps"), loaded[i].second) << i;
    }
    // Three loads but two builds: the clerk's second load used the data kept from the first.
    EXPECT_EQ(rig.sim.count("termload/termparams"), 2) << "each id's data built once";
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceLoad, ALoadFailingAtAnyStepRecordsNoLoadId)
{
    Rig rig(R"({"capabilities": ["EMV", "MAC", "E2E"], "serialnum": "SN-3003", "loa": "id\r\n1C",
      "ops": {
        "load": {"calls": [{"result": "DEVICE_ERROR", "dict": {"error": "Flash write failed"}}], "default": {}},
        "load_ms_keys": {"calls": [{"result": "DEVICE_ERROR", "dict": {"error": "Key slot locked"}}], "default": {}},
        "*": {}}})");
    // The terminal was loaded once with an older configuration: a load that
    // fails at the terminal leaves it in doubt, so its old id is forgotten
    // too, and no new one is recorded.
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC|INTERAC", "e2ekeys": "yes"},
        "rules": [{"match": {"op": "termload/e2ekeys"}, "times": 1, "remove": ["keyblock"]},
                  {"match": {"op": "termload/interackeys"}, "times": 1, "remove": ["tpk", "tak"]},
                  {"match": {"op": "termload/interackeys"}, "times": 1, "set": {"tpk": "0123456789ABCDEFGHIJ"}}]})",
                          "", "[termload]\nSN-3003=KV00000001\n"))
        << rig.pv.log();
    // Each attempt uses up one failure. The first meets the failing load; the second gets an
    // answer without tpk and tak; the third gets a tpk with letters beyond F; the fourth gets good
    // keys that the terminal refuses; the fifth passes that step and lacks the keyblock; the sixth
    // finds nothing left to fail. Changing the order of the rules or the scripted calls changes
    // which message each case sees.
    struct Case {
        const char *name;
        std::string errorcode, verbiage;
        bool loaded;
    } cases[] = {
        {"the EMV load fails", "DEVICE_NOT_LOADED", "Flash write failed", false},
        {"the EMV load works, no MAC keys come", "DEVICE_NOT_LOADED",
         "device load: failed to retrieve master session keys", false},
        {"the EMV load works, a MAC key is no hexadecimal", "DEVICE_NOT_LOADED",
         "device load: invalid master session keys", false},
        {"the EMV load works, the MAC keys fail", "DEVICE_NOT_LOADED", "Key slot locked", false},
        {"the EMV load and the MAC keys work, no E2E keys come", "DEVICE_NOT_LOADED",
         "device load: failed to retrieve e2e keys", false},
        {"everything works", "SUCCESS", "Device loaded successfully", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
        expect_answer(r, c.errorcode, c.verbiage);
        EXPECT_EQ(r.get("code"), c.loaded ? "AUTH" : "DENY");
        // The id is given to the caller only on success, in step with what the INI file records.
        EXPECT_EQ(r.get("id") != "<absent>", c.loaded);
        EXPECT_EQ(rig.termload("SN-3003") != "<absent>", c.loaded);
    }
    // The configuration is loaded in all six attempts, although it went in without an error from
    // the second on: as long as a later step fails, no id is recorded, so the next attempt can't
    // skip it.
    EXPECT_EQ(rig.dev.count("load"), 6);
    // The fourth, fifth and sixth attempts.
    ASSERT_EQ(rig.dev.count("load_ms_keys"), 3) << "keys that did not come, or came broken, were never loaded";
    EXPECT_EQ(rig.dev.count("load_e2e_keys"), 1);
    // Index 1 is the fifth attempt, the first in which the terminal accepted the keys.
    const ScriptedDevice::Line keys = rig.dev.calls("load_ms_keys")[1];
    EXPECT_EQ(field(keys, "args.pin_key").size(), 32u);
    EXPECT_EQ(field(keys, "args.mac_key").size(), 32u);
    // A failure left the device in doubt: destroyed each time.
    int destroyed = 0;
    for (const ScriptedDevice::Line &l : rig.dev.lines())
        destroyed += field(l, "op") == "destroy";
    EXPECT_GE(destroyed, 2);
    EXPECT_EQ(rig.pv.stop(), 0);
    // Keys never reach the log.
    EXPECT_EQ(rig.pv.log().find(field(keys, "args.pin_key")), std::string::npos);
}

TEST(DeviceLoad, ABadRowOfThePaymentServersDataFailsTheLoad)
{
    Rig rig(R"({"capabilities": ["EMV"], "serialnum": "SN-4004", "loa": "id\r\n1C", "ops": {"*": {}}})");
    struct Case {
        const char *name, *op;
        // The rows in the messages are counted from 1 without the header line, so the bad second
        // AID is reported as row 2.
        std::string answer, verbiage; // what the simulator answers, as its rule says it
    } cases[] = {
        {"a CA key checksum of the wrong length", "termload/capks",
         R"("raw": ["rid,key_index,modulus,exponent,checksum", "A000000003,92,C0FFEE,03,0123"])",
         "Invalid capks row 1: checksum has a length out of range"},
        {"an AID that is no hexadecimal", "termload/aidlist",
         R"("raw": ["aid,description,aid_version,partial_matching", "A0000000031010,VISA,0140,yes", "A00000000Z1010,MC,0002,yes"])",
         "Invalid AIDs row 2: aid is not hexadecimal"},
        {"a TAC with a quote", "termload/cardparams",
         R"("raw": ["rid_or_aid,is_contactless,tac_default", "A000000003,no,DC4000A8\"0"])",
         "Invalid cardparams row 1: tac_default is not hexadecimal"},
        {"terminal capabilities cut short", "termload/termparams", R"("set": {"termcaps": "E0F8C"})",
         "Invalid termparams: termcaps has a length out of range"},
    };
    // One rule for each case, good for one answer. The cases must stay in the order in which a
    // load asks for these operations: a load stops at its first bad answer, so the first attempt
    // ends at capks and leaves the rule for aidlist unused for the second.
    std::string rules;
    for (const Case &c : cases)
        rules += std::string(rules.empty() ? "" : ",") + R"({"match": {"op": ")" + c.op + R"("}, "times": 1, )" +
                 c.answer + "}";
    // The id of the configuration the terminal holds stays as it was: the
    // terminal was never touched.
    ASSERT_TRUE(rig.start(R"({"rules": [)" + rules + "]}", "", "[termload]\nSN-4004=KV00000001\n")) << rig.pv.log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
        // The error is KALVEX_ERROR and not DEVICE_NOT_LOADED: the answer is checked before the
        // terminal is given anything, and so the old id remains valid, unlike after a load that
        // fails at the terminal.
        expect_answer(r, "KALVEX_ERROR", c.verbiage);
        EXPECT_EQ(r.get("id"), "<absent>");
        EXPECT_EQ(rig.termload("SN-4004"), "KV00000001");
    }
    EXPECT_EQ(rig.dev.count("load"), 0) << "the terminal was never loaded from half an answer";
    // The next load gets whole answers and succeeds.
    Reply r = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    EXPECT_EQ(rig.termload("SN-4004"), r.get("id"));
    EXPECT_EQ(rig.dev.count("load"), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceLoad, ATerminalThatReportsItsOwnLoadIdIsAskedAndTheIniNeverWritten)
{
    // 0x40000: the device reports the identifier of the configuration it holds.
    Rig rig(R"({"capabilities": ["EMV", 262144], "serialnum": "SN-6006", "loa": "id\r\n1C", "load_id": "KV-OLD",
               "ops": {"*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // The scripted device keeps answering "KV-OLD" even after a load. The id therefore doesn't
    // match the payment server's the second time either, and the configuration can't be skipped as
    // up to date.
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        expect_answer(rig.ask(with({{"p_action", "deviceload"}}, kDevice)), "SUCCESS", "Device loaded successfully");
        // It still reports the old id: loaded every time, never recorded.
        EXPECT_EQ(rig.dev.count("get_loadidentifier"), i);
        EXPECT_EQ(rig.dev.count("load"), i);
        // The terminal's own report is the record here; an entry in the INI file would be a second
        // one that could disagree with it.
        EXPECT_EQ(rig.termload("SN-6006"), "<absent>");
    }
    // The second load found the device object of the first and started
    // from a new one.
    EXPECT_NE(rig.dev.ops().find("close destroy open info"), std::string::npos) << rig.dev.ops();
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(DeviceLoad, ATerminalThatAsksForARebootComesBackAndTheLoadCompletes)
{
    // The first load only asks for a reboot. The second drops the connection by itself, and its
    // first attempt to reconnect fails, so the server has to try again after the 20 ms interval.
    Rig rig(R"({"capabilities": ["EMV"], "serialnum": "SN-5005", "loa": "id\r\n1C", "reconnect_interval_ms": 20,
      "ops": {
        "load": {"calls": [{"needs_reboot": true}, {"reboot": true, "reconnect_failures": 1}]},
        "*": {}}})");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // It asks: the load flow reboots it.
    Reply r = rig.ask(with({{"p_action", "deviceload"}}, kDevice));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    // The id is recorded although the load ended in a reboot, as the terminal came back
    // afterwards.
    EXPECT_EQ(rig.termload("SN-5005"), r.get("id"));
    EXPECT_EQ(rig.dev.count("reboot"), 1);
    // It reboots by itself during the load: the load's answer comes once
    // it is back.
    r = rig.ask(with({{"p_action", "deviceload"}, {"p_forceload", "full"}}, kDevice));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    // Still one: no reboot is ordered when the terminal is already rebooting by itself, but the
    // device is reopened after a reboot of either kind, which makes two open_reboot.
    EXPECT_EQ(rig.dev.count("reboot"), 1);
    EXPECT_EQ(rig.dev.count("open_reboot"), 2);
    EXPECT_EQ(rig.termload("SN-5005"), r.get("id"));
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------- configuration fields

TEST(DeviceConfig, FieldsComeFromTheIniAndTheRequest)
{
    Rig rig(R"({"serialnum": "SN-11", "ops": {"*": {}}})");
    // These settings stand in no section of their own, and the device must hold them by the time
    // it is opened, not after.
    ASSERT_TRUE(rig.start("", "tippercent=10|15|20\ncashbackamount=20|40\ncashbackmax=100.00\nnocvmfloor=25.00\n"
                              "idle_message=Welcome\n"))
        << rig.pv.log();
    struct Case {
        const char *name;
        Pairs request;
        Pairs fields; // what the device held when it was opened
        std::string stored;
    } cases[] = {
        {"from the INI", {}, {{"cfg_tip_percents", "10|15|20"}, {"cfg_cashback_amounts", "20|40"},
                              {"cfg_cashback_max", "100.00"}, {"cfg_nocvm_floor", "25.00"},
                              {"cfg_idle_message", "Welcome"}}, "<absent>"},
        {"an idle message for this device", {{"p_deviceidlemessage", "Lane 3"}},
         {{"cfg_idle_message", "Lane 3"}}, "Lane 3"},
        {"kept for the device", {}, {{"cfg_idle_message", "Lane 3"}}, "Lane 3"},
        {"nocashback", {{"p_flags", "nocashback"}},
         {{"cfg_tip_percents", "10|15|20"}, {"cfg_cashback_amounts", "<absent>"}, {"cfg_cashback_max", "<absent>"},
          {"cfg_nocvm_floor", "<absent>"}}, "Lane 3"},
        {"an empty one removes it", {{"p_deviceidlemessage", ""}}, {{"cfg_idle_message", ""}}, "<absent>"},
    };
    size_t n = 0;
    // The cases build on each other: the message stored by "Lane 3" is what the next two find, and
    // what the last one removes. In that last request the device gets an empty message, not the
    // general "Welcome".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(rig.ask(with(with({{"p_action", "deviceinfo"}}, c.request), kDevice)), "SUCCESS", "Device info");
        const std::vector<ScriptedDevice::Line> opens = rig.dev.calls("open");
        // One open for each request, so the last open in the list is the one that carries this
        // case's fields.
        ASSERT_EQ(opens.size(), ++n);
        for (const auto &[k, v] : c.fields)
            EXPECT_EQ(field(opens.back(), "args." + k), v) << k;
        // The entry's name is p_device and p_devicetype joined with a colon, so another terminal
        // keeps its own message. The flag nocashback leaves this entry alone: it only withholds
        // the cashback fields and the limit for paying without a cardholder check.
        EXPECT_EQ(ini_get(rig.ini(), "idle_message", "SER:/dev/scripted0:scripted_test"), c.stored);
    }
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A chip-card merchant's device starts with floor limits that send every
// chip card online until its load configuration says otherwise; another
// merchant's starts with none.
TEST(DeviceConfig, AChipMerchantsDeviceStartsWithItsFloorLimits)
{
    Rig rig(R"({"serialnum": "SN-13", "ops": {"*": {}}})");
    // The rule gives the boss's merchant a card table whose emv column is empty; the clerk keeps
    // the simulator's own table, which has chip cards.
    ASSERT_TRUE(rig.start(R"({"rules": [{"match": {"op": "admin/merchinfo/cardparams", "username": "acme:boss"},
        "raw": ["cardtype,auth_merchid,auth_proc,indcode,emv", "VISA,1234,tsys,r,"]}]})"))
        << rig.pv.log();
    // Each user names a different device, so the second case gets an object of its own and can't
    // see limits left in the clerk's.
    struct Case {
        const char *name, *user, *device;
        std::string floor, ctls_floor;
    } cases[] = {
        {"contact and contactless", "acme:clerk", "SER:/dev/scripted0", "0.00", "9999.99"},
        {"no chip cards", "acme:boss", "SER:/dev/scripted1", "<absent>", "<absent>"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(rig.ask({{"p_action", "deviceinfo"}, {"p_device", c.device}, {"p_devicetype", "scripted_test"}},
                              c.user),
                      "SUCCESS", "Device info");
        const std::vector<ScriptedDevice::Line> opens = rig.dev.calls("open");
        ASSERT_EQ(opens.size(), ++n);
        // These are checked in the open itself, before any device load, so they are starting
        // values and not something the payment server sent for a load id.
        EXPECT_EQ(field(opens.back(), "args.ld_floor_limit"), c.floor);
        EXPECT_EQ(field(opens.back(), "args.ld_ctls_floor_limit"), c.ctls_floor);
    }
    EXPECT_EQ(rig.pv.stop(), 0);
}

// ------------------------------------------------- the RBA terminal

TEST(RbaDevice, InformationClockPrintAndReboot)
{
    struct Case {
        const char *model;
        std::string print_errorcode, print_verbiage;
        bool reboot;
    } cases[] = {
        {"iSC250", "DEVICE_ERROR", "Device does not support printing", true},
        {"iWL250", "SUCCESS", "Receipt printed", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        // A new terminal and a new server for each model, so the message counts below start from
        // zero and the clock is not yet set for the day.
        RbaTerminal term(KDSIM_BIN);
        ASSERT_TRUE(term.start(rba_prepared_unit("", kRbaSettings, c.model), true)) << term.err();
        Rig rig("{}");
        ASSERT_TRUE(rig.start()) << rig.pv.log();
        const Pairs rba = term.device();
        Reply r = rig.ask(with({{"p_action", "deviceinfo"}}, rba));
        expect_answer(r, "SUCCESS", "Device info");
        EXPECT_EQ(r.get("serialnum"), "80012345");
        EXPECT_EQ(r.get("device_appver"), "210000");
        // The clock: time then date.
        EXPECT_EQ(term.count_prefix("28.90000201"), 1);
        EXPECT_EQ(term.count_prefix("28.90000202"), 1);

        expect_answer(rig.ask(with({{"p_action", "deviceprint"}, {"p_text", "TOTAL 1.00"}}, rba)), c.print_errorcode,
                      c.print_verbiage);
        // The iSC250 is refused before a print message is sent; the iWL250 gets exactly one.
        EXPECT_EQ(term.count_prefix("91."), c.print_errorcode == "SUCCESS" ? 1 : 0);

        // A file, escaped in its blocks and stored whole on the terminal.
        const std::string note = std::string("line 1\r\n\x02\xff\x1c", 11) + std::string(3000, 'x');
        expect_answer(rig.ask(with({{"p_action", "deviceupload"}, {"p_filename", "NOTE.TXT"}, {"p_b64data", base64(note)}},
                                   rba)),
                      "SUCCESS", "Data uploaded");
        EXPECT_EQ(term.file("NOTE.TXT"), note);

        if (c.reboot) {
            expect_answer(rig.ask(with({{"p_action", "devicereboot"}}, rba)), "SUCCESS", "Reboot complete");
            EXPECT_EQ(term.count_prefix("97."), 1);
        }
        // The clock was set once that day, whatever the requests.
        EXPECT_EQ(term.count_prefix("28.90000201"), 1);
        EXPECT_EQ(rig.pv.stop(), 0);
    }
}

TEST(RbaDevice, ConfirmationInputAndSignatureOnTheTerminal)
{
    RbaTerminal term(KDSIM_BIN);
    // The simulated person presses Y once, N once and ESC from then on, which fits the three
    // confirmations in the table. The inputs are found by their prompt number, and the one for 235
    // ends with status 1, which must come back as a cancellation.
    ASSERT_TRUE(term.start(
        rba_prepared_unit(R"("keys": [{"form": "AMTV.K3Z", "key": "Y", "times": 1}, {"form": "AMTV.K3Z", "key": "N", "times": 1},
                     {"form": "AMTV.K3Z", "key": "ESC"}],
            "inputs": [{"prompt": 251, "value": "02134", "times": 1}, {"prompt": 202, "value": "5551234567", "times": 1},
                       {"prompt": 235, "value": "", "status": "1"}],
            "signature": {"status": "0", "sample": true, "block_size": 50},)",
                          kRbaSettings),
        true))
        << term.err();
    Rig rig("{}");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const Pairs rba = term.device();
    const Pairs confirm = {{"p_action", "reqconfirm"}, {"p_message", "TOTAL $12.00 OK?"}};
    struct Case {
        const char *name;
        Pairs request;
        std::string errorcode, verbiage;
        Pairs reply;
    } cases[] = {
        {"yes", confirm, "SUCCESS", "Response received", {{"p_confirmed", "yes"}}},
        {"no", confirm, "SUCCESS", "Response received", {{"p_confirmed", "no"}}},
        {"cancelled on the terminal", confirm, "CANCELED", "Canceled", {{"p_confirmed", "<absent>"}}},
        {"zip code", {{"p_action", "reqinput"}, {"p_inputtype", "zip"}}, "SUCCESS", "Response received",
         {{"p_input", "02134"}}},
        {"a phone number with a device is typed on the terminal", {{"p_action", "reqinput"}, {"p_inputtype", "phonenum"}},
         "SUCCESS", "Response received", {{"p_input", "5551234567"}}},
        {"an invoice number cancelled", {{"p_action", "reqinput"}, {"p_inputtype", "invoicenum"}}, "CANCELED", "Canceled",
         {{"p_input", "<absent>"}}},
        {"signature", {{"p_action", "reqsignature"}}, "SUCCESS", "Signature returned", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = rig.ask(with(c.request, rba));
        expect_answer(r, c.errorcode, c.verbiage);
        for (const auto &[k, v] : c.reply)
            EXPECT_EQ(r.get(k), v) << k;
        // Relies on p_action being the first pair of each request in the table. The list of the
        // case is looked at, not the one merged with the device's keys.
        if (c.request[0].second == "reqsignature") {
            // The terminal's pen points became an image that libtiff reads
            // as CCITT Group 4.
            ASSERT_NE(r.get("p_signature"), "<absent>") << r.body;
            tiffinfo(rig.pv, r.get("p_signature"));
        }
    }
    // All three confirmations show the form with the message; how they are answered makes no
    // difference to what is sent.
    EXPECT_EQ(term.count_prefix("24.AMTV.K3Z\x1cTPROMPTLINE1,TOTAL $12.00 OK?"), 3);
    // These messages end in the prompt number that the simulator's inputs are set up with: 251 for
    // the zip code, 202 for the phone number and 235 for the invoice number.
    EXPECT_EQ(term.count_prefix("21.00509251"), 1);
    EXPECT_EQ(term.count_prefix("21.00110202"), 1);
    EXPECT_EQ(term.count_prefix("21.00120235"), 1);
    EXPECT_EQ(term.count_prefix("20."), 1);
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(RbaDevice, LoadedWithThePaymentServersConfigurationAndRebooted)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_prepared_unit("", kRbaSettings), true)) << term.err();
    Rig rig("{}");
    // Neither INTERAC nor end-to-end keys here, so the payment server is asked for the
    // configuration and not for keys.
    ASSERT_TRUE(rig.start(R"({"merchant": {"cardtypes": "VISA|MC"}})")) << rig.pv.log();
    const Pairs rba = term.device();
    Reply r = rig.ask(with({{"p_action", "deviceload"}}, rba));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    const std::string id = r.get("id");
    EXPECT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(rig.sim_ops("termload/"),
              "termload/loadid termload/capks termload/aidlist termload/cardparams termload/termparams");
    // The LOAs asked for are the terminal's, from its kernel and model.
    const std::vector<Sim::Record> recs = rig.sim.records();
    for (const Sim::Record &rec : recs)
        if (rec.op == "termload/loadid") {
            EXPECT_EQ(rec.key("loa").rfind("id,", 0), 0u) << rec.key("loa");
        }
    // The terminal holds the contact configuration with the payment
    // server's AIDs, its load id was written last, and it was rebooted.
    EXPECT_NE(term.file("EMVCONTACT.XML").find("A0000000031010"), std::string::npos);
    // The text is put together from two literals because "\x1d3" in one would be read as a single,
    // longer hexadecimal escape. The same goes for the split literals of the 60.10 messages below.
    EXPECT_EQ(term.count_prefix(std::string("60.14\x1d") + "3\x1d" + id), 1);
    EXPECT_EQ(term.count_prefix("97."), 1);
    // It reports its own load id: the INI file is not where it is kept.
    EXPECT_EQ(rig.termload("80012345"), "<absent>");

    // Up to date now: the next request finds the id on the terminal and
    // loads nothing.
    expect_answer(rig.ask(with({{"p_action", "deviceinfo"}}, rba)), "SUCCESS", "Device info");
    // Still one of each: a second load id message or reboot would mean that the terminal had been
    // loaded again.
    EXPECT_EQ(term.count_prefix("60.14"), 1);
    EXPECT_EQ(term.count_prefix("97."), 1);

    // A forced full load writes the settings and the forms too.
    const int forms = term.count_prefix("62."), settings = term.count_prefix("60.10\x1d" "1\x1d");
    r = rig.ask(with({{"p_action", "deviceload"}, {"p_forceload", "full"}}, rba));
    expect_answer(r, "SUCCESS", "Device loaded successfully");
    EXPECT_EQ(r.get("id"), id);
    EXPECT_EQ(term.count_prefix("60.14"), 2);
    // Only growth is checked, against the counts taken just before, since the first load may have
    // sent settings and forms as well.
    EXPECT_GT(term.count_prefix("60.10\x1d" "1\x1d"), settings);
    EXPECT_GT(term.count_prefix("62."), forms);
    EXPECT_EQ(term.count_prefix("97."), 2);
    // Even the full load didn't fetch the data again; what changes is how much is written to the
    // terminal.
    EXPECT_EQ(rig.sim.count("termload/capks"), 1) << "the configuration built for the load id is kept";
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(RbaDevice, ASwappedTerminalIsOpenedOnceMore)
{
    RbaTerminal term(KDSIM_BIN);
    // The simulator takes on the identity of the second unit when it is connected to again, so the
    // first request still sees 80012345 and the second finds 90055501 behind the same device name.
    ASSERT_TRUE(term.start(rba_prepared_unit(R"("next_units": [{"model": "iPP350", "serial": "90055501", "app_version": "1900",
                             "kernel": "467", "stored_serial": "90055501"}],)",
                                             R"("swap_on_reconnect": true, "kernel_delay_ms": 20)"),
                           true))
        << term.err();
    Rig rig("{}");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    const Pairs rba = term.device();
    Reply r = rig.ask(with({{"p_action", "deviceinfo"}}, rba));
    expect_answer(r, "SUCCESS", "Device info");
    EXPECT_EQ(r.get("serialnum"), "80012345");
    // The reopen finds the other unit; the retry opens it at once, on the
    // same line the failed open has just let go of.
    r = rig.ask(with({{"p_action", "deviceinfo"}}, rba));
    expect_answer(r, "SUCCESS", "Device info");
    EXPECT_EQ(r.get("serialnum"), "90055501");
    // The replies look like two ordinary successes; only the log tells that the second one needed
    // a retry.
    EXPECT_TRUE(rig.pv.wait_log("State Retrying to open device"));
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST(RbaDevice, ASerialPathMustNameATerminal)
{
    Rig rig("{}");
    // The refusals below have to hold with this setting on, too.
    ASSERT_TRUE(rig.start("", "serialquirks=ignore_termios_failure\n")) << rig.pv.log();
    TempDir dir;
    write_file(dir.sub("plain.txt"), "keep me");
    ::mkdir(dir.sub("adir").c_str(), 0700);
    ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
    // The reading end is opened without blocking, since a plain open of a pipe waits for a writer.
    // Keeping it open also means that a writer wouldn't be held up, and that any byte written
    // would be there to be read at the end.
    const int reader = ::open(dir.sub("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path field of a socket address is a small array; snprintf keeps the copy inside it and
    // terminates it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.sub("sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    for (const char *name : {"plain.txt", "adir", "fifo", "sock"}) {
        SCOPED_TRACE(name);
        Reply r = rig.ask({{"p_action", "deviceinfo"}, {"p_device", "SER:" + dir.sub(name)},
                           {"p_devicetype", "ingenico_rba"}});
        EXPECT_EQ(r.get("p_errorcode"), "DEVICE_ERROR") << r.body;
        // Only the beginning is compared, as the reason after it depends on the kind of file.
        EXPECT_EQ(r.get("verbiage").rfind("Could not open device: ", 0), 0u) << r.body;
    }
    char byte;
    // Both results are fine: 0 when no writer has the pipe open, and -1 when one does but has
    // written nothing.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written to the pipe";
    EXPECT_EQ(read_file(dir.sub("plain.txt")), "keep me");
    ::close(reader);
    ::close(sock);
    EXPECT_EQ(rig.pv.stop(), 0);
}

// A serial device that cannot be opened is answered with the reason, whole
// even behind a long path, and pravine's log names the device beside it.
// Paths of 915 characters make a reason over a thousand characters long,
// and the log's line still holds the device's whole name and the whole
// reason within its usual 2047 characters; behind paths of 1,400 and of
// 3,000 characters the reason is still logged whole, with the name (which
// repeats the path) cut short.
TEST(RbaDevice, AnUnopenableSerialPathIsAnsweredWithItsReason)
{
    Rig rig("{}");
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    // A terminal another program has taken for itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side of the pair can be opened only after grantpt and unlockpt.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The lock belongs to this open descriptor, which therefore stays open until all path lengths
    // are done; closing it earlier would make the terminal available and the "in use" case fail.
    ASSERT_EQ(::flock(slave, LOCK_EX | LOCK_NB), 0);
    for (const size_t path_length : {size_t{915}, size_t{1400}, size_t{3000}}) {
        SCOPED_TRACE(path_length);
        TempDir top;
        // The directory is 8 characters shorter than the wanted length, so that dir plus
        // "/nowhere" is exactly 915, 1400 or 3000 characters long.
        const size_t length = path_length - std::string("/nowhere").size();
        std::string dir = top.path();
        for (int i = 0; dir.size() < length; i++) {
            // The 1 is for the slash. Pieces of 70 are added while more than 140 characters
            // remain, and then the rest in one piece. The rest is never shorter than 70: with 141
            // left, a piece and its slash take 71 and leave 70. No name thus exceeds 140
            // characters, well within what file systems allow, and the length comes out exactly.
            const size_t left = length - dir.size() - 1;
            dir += "/" + std::string(left > 140 ? 70 : left, static_cast<char>('a' + i % 26));
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        }
        const std::string nowhere = dir + "/nowhere", plain = dir + "/plain.txt", held = dir + "/held",
                          locked = dir + "/locked";
        // The target is never created, so opening the link fails as a missing file, and the
        // message must name the link, not its target.
        ASSERT_EQ(::symlink((dir + "/gone").c_str(), nowhere.c_str()), 0);
        write_file(plain, "not a terminal");
        write_file(locked, "");
        ::chmod(locked.c_str(), 0);
        // A link to the locked terminal, which gives a device that has only a short name of its
        // own the long path this test needs.
        ASSERT_EQ(::symlink(::ptsname(master), held.c_str()), 0);

        struct Case {
            const char *name;
            std::string path, reason;
        } cases[] = {
            {"a link that leads nowhere", nowhere, "cannot open serial port " + nowhere + ": No such file or directory"},
            {"a file that is not a terminal", plain, plain + " is not a serial port"},
            {"a terminal in use", held, "serial port " + held + " is in use"},
            {"a file nobody may open", locked, "cannot open serial port " + locked + ": Permission denied"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The superuser opens whatever its permissions.
            if (c.path == locked && ::geteuid() == 0)
                continue;
            Reply r = rig.ask({{"p_action", "deviceinfo"}, {"p_device", "SER:" + c.path}, {"p_devicetype", "ingenico_rba"}});
            EXPECT_EQ(r.get("p_errorcode"), "DEVICE_ERROR") << r.body;
            // The reason repeats the path, so it grows with it: for the first case and 915
            // characters it is 64 + 24 + 915 + 27 = 1030 characters long.
            const std::string reason = "Device failed to open connection: Failed to connect via serial: " + c.reason;
            EXPECT_EQ(r.get("verbiage"), "Could not open device: " + reason) << r.body;
            // The line that ends with this reason, whole.
            const std::string tail = ": " + reason + "\n";
            ASSERT_TRUE(rig.pv.wait_log(tail)) << rig.pv.log().substr(0, 3000);
            const std::string log = rig.pv.log();
            // Here end is the position of the line break that closes the line, and start comes
            // just after the one before it. If there is none before it, rfind gives npos, and
            // adding 1 wraps to 0, the start of the log.
            const size_t end = log.find(tail) + tail.size() - 1;
            const size_t start = log.rfind('\n', end - 1) + 1;
            const std::string logged = log.substr(start, end - start);
            EXPECT_NE(logged.find("FAIL"), std::string::npos) << logged;
            const std::string text = logged.substr(logged.find("[TRAN] ") + 7);
            const std::string name = "SER:" + c.path + ":ingenico_rba";
            // The 1 taken off is the line break in tail. With a path of 915 characters the first
            // case needs 22 + 932 + 2 + 1030 = 1986 characters and fits whole; with 1400 it would
            // need 2956, so the name has to be cut.
            if (("Could not open device " + name + tail).size() - 1 <= 2047) {
                EXPECT_EQ(text, "Could not open device " + name + ": " + reason);
            } else {
                // The name is cut, never to less than its beginning; the
                // line is no longer than it must be for the reason.
                const std::string cut = text.substr(0, text.size() - reason.size() - 2);
                ASSERT_EQ(cut.substr(cut.size() - 3), "...") << text;
                EXPECT_EQ(cut.rfind("Could not open device SER:" + top.path(), 0), 0u) << text;
                // 22 is the length of "Could not open device " and 25 adds the three dots, so this
                // compares just the kept part of the name, which must be an unchanged beginning of
                // it.
                EXPECT_EQ(name.rfind(cut.substr(22, cut.size() - 25), 0), 0u) << text;
                EXPECT_GE(cut.size(), 22u + 64u);
                // At 1400 characters the first case's reason is 1515 long and the line is filled
                // to exactly 2047. At 3000 the reason alone takes 3115, so the name shrinks to its
                // least, 64 characters with the dots, and the line is 22 + 64 + 2 + 3115 = 3203
                // long: the reason goes before the usual limit.
                EXPECT_EQ(text.size(), std::max<size_t>(2047, 22 + 64 + 2 + reason.size())) << text;
            }
        }
    }
    ::close(slave);
    ::close(master);
    EXPECT_EQ(rig.pv.stop(), 0);
}

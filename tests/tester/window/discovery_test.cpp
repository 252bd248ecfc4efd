// Device discovery: the path and type choices of the device group filled
// from the middleware's lists. Against kalvex-sim standing in for the
// middleware (its scenario answers the list requests with CSV of our own
// making): every list and connectivity, devices of one kind told apart,
// the errors, the bounded wait, no nested query, a close during the wait,
// and the typed path and chosen type kept across refreshes. Against pravine
// with devices kdsim plays in the fake HID directory: the lists as pravine
// gives them.
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sstream>

#include "sim_window.h"

using namespace ttest;
using Items = QList<QPair<QString, QString>>;

namespace {

// A window whose middleware (the simulator) is asked for the device lists.
struct ListWindow : SimWindow {
    ListWindow() : SimWindow(true) {}
    // Runs act once, from the event processing of the wait for the first
    // hidlist answer (whenever the machine gets there).
    void whileHidlistWaits(const std::function<void()> &act)
    {
        auto *poll = new QTimer(&w);
        QObject::connect(poll, &QTimer::timeout, &w, [this, poll, act] {
            if (!w.queryRunning() || sent("hidlist").empty())
                return;
            poll->stop();
            act();
        });
        poll->start(10);
    }
};

// A scenario rule answering p_action with CSV lines.
std::string raw(const std::string &action, const std::vector<std::string> &lines, const std::string &extra = "")
{
    std::string out = R"({"match": {"p_action": ")";
    out.append(action).append(R"("}, "raw": [)");
    for (size_t i = 0; i < lines.size(); i++) {
        out.append(i ? ", \"" : "\"");
        for (char c : lines[i])
            out.append(c == '"' ? "\\\"" : std::string(1, c));
        out.append("\"");
    }
    return out.append("]").append(extra).append("}");
}

const std::vector<std::string> kHid = {"devicetype,manufacturer,model,product,serialnum",
                                       "ingenico_rba,Ingenico,Ingenico RBA 14+,iPP320,80012345",
                                       "idtech_augusta,ACME,Augusta,R1,123", "idtech_augusta,ACME,Augusta,R1,"};
const std::vector<std::string> kSerial = {"port,desc", "/dev/ttyUSB1,USB Serial", "/dev/ttyUSB0,USB Serial",
                                          "/dev/ttyS0,", R"(/dev/ttyACM0,"Maker, Inc. Modem")"};
const std::vector<std::string> kBluetooth = {"name,mac,uuid", "Pad,00:11:22:33:44:55,",
                                             "Pad2,66:77:88:99:AA:BB,0000-1101"};
// Columns in another order than pravine's: cells are found by name.
const std::vector<std::string> kTypes = {"functionality,model,devicetype,connectivity,manufacturer",
                                         "X,Ingenico RBA 14+,ingenico_rba,HID|SERIAL|IP|IPCLIENT,Ingenico",
                                         ",Verifone XPI,verifone_vx,SERIAL,Verifone",
                                         ",ID TECH Augusta,idtech_augusta,hid,ID TECH", ",Nowhere,nothing,NONE,X"};

std::string lists_scenario(const std::string &more = "")
{
    return R"({"rules": [)" + more + raw("hidlist", kHid) + ", " + raw("seriallist", kSerial) + ", " +
           raw("bluetoothlist", kBluetooth) + ", " + raw("devicetypes", kTypes) + "]}";
}

Items items(const QComboBox *c)
{
    Items out;
    for (int i = 0; i < c->count(); i++)
        out.append({c->itemText(i), c->itemData(i).toString()});
    return out;
}

std::string show(const Items &items)
{
    QString out;
    for (const auto &[t, d] : items)
        out += QStringLiteral("(%1 | %2) ").arg(t, d);
    return out.toStdString();
}

} // namespace

TEST_F(ListWindow, EveryConnectivityFromTheMiddlewaresLists)
{
    start(lists_scenario());
    // The lists come once the event loop runs, for the connectivity shown
    // (HID).
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 1 && p.page() == 0; })) << p.result().toStdString();
    const Items none{{"None", "None"}};
    struct row {
        const char *connectivity;
        Items paths, types; // at start no path was shown: that empty path is kept, an item of its own
    };
    const row rows[] = {
        {"HID",
         {{"ACME - R1", "None"},
          {"ACME - R1 (123)", "123"},
          {"Ingenico - iPP320 (80012345)", "80012345"},
          {"None", "None"},
          {"", ""}},
         {{"ID TECH Augusta", "idtech_augusta"}, {"Ingenico RBA 14+", "ingenico_rba"}, {"None", "None"}}},
        {"Serial",
         {{"", "/dev/ttyS0"},
          {"Maker, Inc. Modem", "/dev/ttyACM0"},
          {"USB Serial (/dev/ttyUSB0)", "/dev/ttyUSB0"},
          {"USB Serial (/dev/ttyUSB1)", "/dev/ttyUSB1"},
          {"None", "None"}},
         {{"Ingenico RBA 14+", "ingenico_rba"}, {"Verifone XPI", "verifone_vx"}, {"None", "None"}}},
        {"Bluetooth", {{"Pad", "00:11:22:33:44:55"}, {"Pad2", "66:77:88:99:AA:BB,0000-1101"}, {"None", "None"}}, none},
        {"IP", none, {{"Ingenico RBA 14+", "ingenico_rba"}, {"None", "None"}}},
        {"IP Client", none, {{"Ingenico RBA 14+", "ingenico_rba"}, {"None", "None"}}},
        {"None", none, none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.connectivity);
        const size_t asked = all().size();
        if (QString(r.connectivity) != "HID")
            p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText(r.connectivity));
        EXPECT_EQ(p.page(), 0) << p.result().toStdString();
        EXPECT_EQ(show(items(p.ui().deviceDevicePath)), show(r.paths));
        EXPECT_EQ(show(items(p.ui().deviceDeviceType)), show(r.types));
        const size_t queries = QString(r.connectivity) == "HID" ? 0 : QString(r.connectivity) == "None" ? 0
                               : QString(r.connectivity).startsWith("IP")                                ? 1
                                                                                                         : 2;
        EXPECT_EQ(all().size() - asked, queries);
    }
    // Nothing but the list actions (and no credentials) was sent.
    for (const ptest::Sim::Record &r : all()) {
        EXPECT_TRUE(r.key("p_action") == "hidlist" || r.key("p_action") == "seriallist" ||
                    r.key("p_action") == "bluetoothlist" || r.key("p_action") == "devicetypes")
            << r.key("p_action");
        EXPECT_EQ(r.keys.size(), 1u) << r.key("p_action");
    }
}

TEST_F(ListWindow, TheChosenItemsDataGoesOnTheWire)
{
    start(lists_scenario());
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 1 && p.page() == 0; }));
    auto &ui = p.ui();
    ui.deviceDevicePath->setCurrentIndex(ui.deviceDevicePath->findText("ACME - R1 (123)"));
    ui.deviceDeviceType->setCurrentIndex(ui.deviceDeviceType->findText("ID TECH Augusta"));
    ui.pravineAction->setCurrentIndex(ui.pravineAction->findText("ping"));
    send();
    EXPECT_EQ(last("ping").key("p_device"), "HID:123");
    EXPECT_EQ(last("ping").key("p_devicetype"), "idtech_augusta");
    p.ui().restart->click();
    // A device without a serial number: the type alone tells pravine.
    ui.deviceDevicePath->setCurrentIndex(ui.deviceDevicePath->findText("ACME - R1"));
    send();
    EXPECT_EQ(last("ping").key("p_device"), "HID:");
}

TEST_F(ListWindow, TheSharedSecretIsSentOnlyWhenSet)
{
    start(lists_scenario());
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 1 && p.page() == 0; }));
    EXPECT_EQ(last("hidlist").key("p_sharedsecret"), "<absent>");
    p.ui().pravineSharedSecret->setText("s3cret");
    emit p.ui().pravineSharedSecret->editingFinished();
    ASSERT_EQ(sent("hidlist").size(), 2u);
    EXPECT_EQ(last("hidlist").key("p_sharedsecret"), "s3cret");
    EXPECT_EQ(last("devicetypes").key("p_sharedsecret"), "s3cret");
    // Another location is another middleware: its lists are asked for.
    sim.stop();
    ptest::Sim other(KALVEX_SIM_BIN);
    ASSERT_TRUE(other.start(lists_scenario()));
    p.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(other.port()));
    emit p.ui().pravineLocation->editingFinished();
    EXPECT_EQ(all_records(other).size(), 2u) << "hidlist and devicetypes";
    EXPECT_EQ(p.page(), 0);
}

TEST_F(ListWindow, FailuresEndOnTheResultPage)
{
    start(R"({"rules": [
        {"match": {"p_action": "hidlist", "note": ""}, "outcome": "decline", "verbiage": "Shared secret required"},
        {"match": {"p_action": "seriallist"}, "outcome": "drop"},
        {"match": {"p_action": "bluetoothlist"}, "raw": "name,mac\r\n\"unclosed,00:11\r\n"},
        {"match": {"p_action": "devicetypes"}, "outcome": "decline", "verbiage": "<b>no</b> & more"}]})");
    ASSERT_TRUE(wait_for([&] { return p.page() == 2; }));
    struct row {
        const char *connectivity;
        QString location, error; // the result page's text (its start when it ends with "...")
    };
    const QString here = p.ui().pravineLocation->text();
    const row rows[] = {
        {"HID", here, "Error: hidlist was not returned as CSV:\n\nShared secret required"},
        {"Serial", here, "Error: Unexpected disconnect: ..."},
        {"Bluetooth", here, "Error: Could not parse bluetoothlist CSV"},
        {"IP", here, "Error: devicetypes was not returned as CSV:\n\n<b>no</b> & more"},
        {"HID", "", "Error: Pravine location cannot be empty"},
        {"HID", "127.0.0.1", "Error: Could parse port from Pravine location: 127.0.0.1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.connectivity + (" " + r.error.toStdString()));
        p.ui().restart->click();
        const size_t asked = all().size();
        p.ui().pravineLocation->setText(r.location);
        // From the last row's connectivity: the one asked for here is new.
        p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText("None"));
        p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText(r.connectivity));
        EXPECT_EQ(p.page(), 2);
        if (r.error.endsWith("..."))
            EXPECT_TRUE(p.result().startsWith(r.error.chopped(3))) << p.result().toStdString();
        else
            EXPECT_EQ(p.result(), r.error);
        // The text is shown as it is, never as markup.
        EXPECT_FALSE(p.ui().renameLogFiles->isVisibleTo(&w));
        EXPECT_EQ(p.txnHost(), "") << "the failed query's connection settings are dropped";
        EXPECT_EQ(all().size() - asked, r.location == here ? 1u : 0u) << "the first failure ends the refresh";
    }
    // Restart goes back to the form.
    p.ui().restart->click();
    EXPECT_EQ(p.page(), 0);
}

TEST_F(ListWindow, TheWaitIsBounded)
{
    start(R"({"rules": [{"match": {"p_action": "hidlist"}, "outcome": "never"}]})");
    w.setQueryTimeoutMs(1500);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_for([&] { return p.page() == 2; }, 60000));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_EQ(p.result(), "Error: No answer from Pravine to hidlist within 1.5 s");
    EXPECT_FALSE(w.queryRunning());
    EXPECT_EQ(sent("devicetypes").size(), 0u);
}

TEST_F(ListWindow, QueriesNeverNest)
{
    start(lists_scenario(R"({"match": {"p_action": "hidlist"}, "count": 1, "hold": true, "raw": [")" +
                         kHid[0] + R"("]}, )"));
    bool during = false;
    int released = -1;
    // While the first answer is held: the location and secret change, the
    // connectivity is chosen again and Settle is pressed; then the answer
    // comes. (The window waits for it inside this event processing.)
    whileHidlistWaits([&] {
        during = sent("devicetypes").empty() && p.page() == 1;
        emit p.ui().pravineLocation->editingFinished();
        emit p.ui().pravineSharedSecret->editingFinished();
        p.populateInfo(0, false);
        p.ui().settleBtn->click();
        released = sim.release();
    });
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 2 && p.page() == 0 && !w.queryRunning(); }));
    // One more refresh asked for now comes after anything left over from
    // those asked for meanwhile.
    emit p.ui().pravineLocation->editingFinished();
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 3 && p.page() == 0 && !w.queryRunning(); }));
    EXPECT_TRUE(during);
    EXPECT_EQ(released, 1);
    std::string order;
    for (const ptest::Sim::Record &r : all())
        order += r.key("p_action") + " ";
    // One refresh after the other: the three asked for meanwhile are one.
    EXPECT_EQ(order, "hidlist devicetypes hidlist devicetypes hidlist devicetypes ");
    EXPECT_NE(show(items(p.ui().deviceDevicePath)).find("Ingenico - iPP320"), std::string::npos)
        << "the second refresh's list";
}

TEST_F(ListWindow, ACloseDuringTheWaitEndsItFirst)
{
    start(R"({"rules": [{"match": {"p_action": "hidlist"}, "hold_ms": 20000, "outcome": "never"}]})");
    bool shownAfterClose = false;
    whileHidlistWaits([&] {
        w.close();
        shownAfterClose = w.isVisible() && w.queryRunning();
    });
    w.show();
    ASSERT_TRUE(wait_for([&] { return !w.isVisible(); }));
    EXPECT_TRUE(shownAfterClose) << "the window stays until its query has ended";
    EXPECT_FALSE(w.queryRunning());
    EXPECT_EQ(p.result(), "Error: Stopped waiting: the test client is closing");
    EXPECT_EQ(sent("hidlist").size(), 1u);
    EXPECT_EQ(sent("devicetypes").size(), 0u);
}

TEST_F(ListWindow, TheTypedPathAndTheChosenTypeStay)
{
    start(lists_scenario());
    ASSERT_TRUE(wait_for([&] { return sent("devicetypes").size() == 1 && p.page() == 0; }));
    auto &ui = p.ui();
    // A path typed in, and a listed type chosen.
    ui.deviceDevicePath->setEditText("/dev/hidraw9");
    emit ui.deviceDevicePath->lineEdit()->editingFinished();
    ui.deviceDeviceType->setCurrentIndex(ui.deviceDeviceType->findText("Ingenico RBA 14+"));

    // Another location: the lists come again and the typed path stays, an
    // item of its own.
    emit ui.pravineLocation->editingFinished();
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "/dev/hidraw9");
    EXPECT_EQ(ui.deviceDevicePath->currentData().toString(), "");
    EXPECT_EQ(ui.deviceDeviceType->currentText(), "Ingenico RBA 14+");
    EXPECT_EQ(ui.deviceDeviceType->currentData().toString(), "ingenico_rba");

    // Another connectivity: the typed path is not in its list, so the first
    // item is chosen; a type of the same name is chosen again, in any case.
    ui.deviceDeviceType->setEditText("ingenico rba 14+");
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("Serial"));
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "");
    EXPECT_EQ(ui.deviceDevicePath->currentData().toString(), "/dev/ttyS0");
    EXPECT_EQ(ui.deviceDeviceType->currentText(), "Ingenico RBA 14+");
    // Bluetooth offers no such type: the list's first item stays.
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("Bluetooth"));
    EXPECT_EQ(ui.deviceDeviceType->currentText(), "None");

    // A path shown that is listed under another case is chosen by a
    // refresh of the connectivity.
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("HID"));
    ui.deviceDevicePath->setEditText("acme - r1 (123)");
    p.populateInfo(ui.deviceDeviceConnectivity->currentIndex(), false);
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "ACME - R1 (123)");
    EXPECT_EQ(ui.deviceDevicePath->currentData().toString(), "123");
}

TEST(ListOptions, TheCommandLinesConnectivityAsksForTheLists)
{
    ptest::Sim sim(KALVEX_SIM_BIN);
    ASSERT_TRUE(sim.start(lists_scenario()));
    // As main makes it: the options applied while the window is built; the
    // typed path and type come after the lists, as items of their own.
    PravineTester w({{"location", QStringLiteral("127.0.0.1:%1").arg(sim.port())},
                     {"connectivity", "SERIAL"},
                     {"path", "/dev/ttyUSB9"},
                     {"type", "Verifone XPI"}});
    PravineTesterProbe p(w);
    auto asked = [&] {
        std::string out;
        for (const ptest::Sim::Record &r : all_records(sim))
            out += r.key("p_action") + " ";
        return out;
    };
    EXPECT_EQ(asked(), "seriallist devicetypes ");
    auto &ui = p.ui();
    EXPECT_EQ(ui.deviceDeviceConnectivity->currentText(), "Serial");
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "/dev/ttyUSB9");
    EXPECT_EQ(ui.deviceDevicePath->currentData().toString(), "");
    EXPECT_EQ(ui.deviceDeviceType->currentText(), "Verifone XPI");
    EXPECT_EQ(ui.deviceDeviceType->currentData().toString(), "verifone_vx") << "the listed type, with its name";
    EXPECT_EQ(p.page(), 0);
    // And the start-up refresh keeps them.
    ASSERT_TRUE(wait_for([&] { return asked() == "seriallist devicetypes seriallist devicetypes "; }));
    ASSERT_TRUE(wait_for([&] { return p.page() == 0; }));
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "/dev/ttyUSB9");
    EXPECT_EQ(ui.deviceDeviceType->currentData().toString(), "verifone_vx");
}

// The type given on the command line, by its name or its model text in any
// case, is the type offered for the connectivity, and the request carries
// its name; one that names none of them stays as typed and the error names
// the choices. With a connectivity the lists come while the window is built;
// without one (HID) the type is typed before any list and the start-up
// refresh matches it.
TEST(ListOptions, TheTypeGivenIsTheTypeOffered)
{
    ptest::Sim sim(KALVEX_SIM_BIN);
    ASSERT_TRUE(sim.start(lists_scenario()));
    const QString hidChoices = "\n  idtech_augusta (ID TECH Augusta)\n  ingenico_rba (Ingenico RBA 14+)";
    struct row {
        const char *connectivity; // "" none given: HID
        const char *type;
        const char *shown, *name; // the type box's text and data
        QString error;            // "" none
    };
    const row rows[] = {
        {"Serial", "ingenico_rba", "Ingenico RBA 14+", "ingenico_rba", ""},
        {"Serial", " INGENICO rba 14+ ", "Ingenico RBA 14+", "ingenico_rba", ""},
        {"Serial", "Verifone_VX", "Verifone XPI", "verifone_vx", ""},
        // Driven by pravine, but not in its list.
        {"Serial", "ingenico_tcpx", "Ingenico TCPX", "ingenico_tcpx", ""},
        {"Serial", "ingenico tcpx", "Ingenico TCPX", "ingenico_tcpx", ""},
        {"", "ingenico_rba", "Ingenico RBA 14+", "ingenico_rba", ""},
        {"", "id tech augusta", "ID TECH Augusta", "idtech_augusta", ""},
        {"", "verifone_vx", "verifone_vx", "",
         "Error: Unknown device type \"verifone_vx\" for HID: give a type's name or its model, one of:" + hidChoices},
        {"HID", "ingenico_tcpx", "ingenico_tcpx", "",
         "Error: Unknown device type \"ingenico_tcpx\" for HID: give a type's name or its model, one of:" +
             hidChoices},
        {"Serial", "Ingenico RBA 15", "Ingenico RBA 15", "",
         "Error: Unknown device type \"Ingenico RBA 15\" for Serial: give a type's name or its model, one of:\n"
         "  ingenico_rba (Ingenico RBA 14+)\n  verifone_vx (Verifone XPI)\n  ingenico_tcpx (Ingenico TCPX)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.connectivity) + " / " + r.type);
        QHash<QString, QString> options{{"location", QStringLiteral("127.0.0.1:%1").arg(sim.port())},
                                        {"username", "acme:clerk"},
                                        {"password", "pw"},
                                        {"path", "/dev/ttyUSB9"},
                                        {"type", r.type}};
        if (*r.connectivity)
            options.insert("connectivity", r.connectivity);
        // HID is the connectivity shown at start: choosing it asks nothing.
        const size_t refreshes = *r.connectivity && QString(r.connectivity) != "HID" ? 2 : 1;
        const size_t before = all_records(sim).size();
        PravineTester w(options);
        PravineTesterProbe p(w);
        // The start-up refresh: its device types asked and answered.
        ASSERT_TRUE(wait_for([&] {
            size_t types = 0;
            const auto records = all_records(sim);
            for (size_t i = before; i < records.size(); i++)
                types += records[i].key("p_action") == "devicetypes";
            return types == refreshes && !w.queryRunning() && p.page() != 1;
        }));
        QCoreApplication::processEvents();
        auto &ui = p.ui();
        EXPECT_EQ(ui.deviceDeviceType->currentText(), r.shown);
        EXPECT_EQ(ui.deviceDeviceType->currentData().toString(), r.name);
        EXPECT_EQ(w.deviceTypeError(), r.error);
        if (r.error.isEmpty()) {
            EXPECT_EQ(p.page(), 0);
            QString error;
            EXPECT_EQ(p.buildRequest(error).value("p_devicetype"), r.name) << error.toStdString();
        } else {
            EXPECT_EQ(p.page(), 2);
            EXPECT_EQ(p.result(), r.error);
        }
    }
}

// A profile saved with the type given by its name keeps the type: loaded
// again (also where the lists come only after it), the request carries the
// name; so does a profile holding the name as typed by hand.
TEST(ListOptions, AProfileKeepsTheType)
{
    QTemporaryDir config;
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    ptest::Sim sim(KALVEX_SIM_BIN);
    ASSERT_TRUE(sim.start(lists_scenario()));
    const QString location = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    const auto settled = [](PravineTester &w, PravineTesterProbe &p) {
        return wait_for([&] { return !w.queryRunning() && p.page() == 0 && p.ui().deviceDeviceType->count() > 1; });
    };
    const auto sentType = [](PravineTesterProbe &p) {
        QString error;
        return p.buildRequest(error).value("p_devicetype");
    };
    {
        PravineTester w({{"location", location}, {"connectivity", "Serial"}, {"type", "ingenico_rba"},
                         {"username", "acme:clerk"}, {"password", "pw"}});
        PravineTesterProbe p(w);
        auto *prompt = new ScriptedPrompt;
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        ASSERT_TRUE(settled(w, p));
        prompt->handlers.push_back(input("lab"));
        p.ui().actionSave_Profile->trigger();
    }
    for (const char *typed : {"", "ingenico_rba"}) {
        SCOPED_TRACE(typed);
        if (*typed) {
            // The profile as a tester edited it: the name typed in.
            const QString path = config.filePath("Dunmoor/PravineTester/profiles/lab.json");
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            QByteArray text = f.readAll();
            f.close();
            ASSERT_TRUE(text.contains("\"Ingenico RBA 14+\"")) << text.toStdString();
            text.replace("\"Ingenico RBA 14+\"", QByteArray("\"") + typed + "\"");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(text);
        }
        PravineTester w({{"profile", "lab"}});
        PravineTesterProbe p(w);
        ASSERT_TRUE(settled(w, p));
        QCoreApplication::processEvents();
        EXPECT_EQ(p.ui().deviceDeviceConnectivity->currentText(), "Serial");
        EXPECT_EQ(p.ui().deviceDeviceType->currentText(), "Ingenico RBA 14+");
        EXPECT_EQ(sentType(p), "ingenico_rba");
        EXPECT_EQ(w.deviceTypeError(), "");
    }
    qputenv("XDG_CONFIG_HOME", before);
}

// ------------------------------------------------------------ with pravine

namespace {

// kdsim playing one HID device in dir (no protocol: a list needs no
// answers) until the test ends.
class PlayedDevice {
public:
    PlayedDevice(const std::string &dir, const std::vector<std::string> &ids)
    {
        std::vector<std::string> argv = {KDSIM_BIN, "hid", "--dir", dir};
        argv.insert(argv.end(), ids.begin(), ids.end());
        argv.push_back("--quiet");
        started_ = proc_.start(argv, {}) &&
                   proc_.read_until(20000, [](const std::string &out) { return out.find('\n') != std::string::npos; });
    }
    ~PlayedDevice()
    {
        ::kill(proc_.pid(), SIGTERM);
        proc_.wait_exit(20000);
    }
    bool started() const { return started_; }
    std::string err() const { return proc_.err(); }

private:
    ptest::Proc proc_;
    bool started_ = false;
};

// The rows of a CSV text without quoted cells (pravine's lists here).
std::vector<std::map<std::string, std::string>> csv_rows(const std::string &text)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::vector<std::string> cells;
        std::istringstream l(line);
        for (std::string cell; std::getline(l, cell, ',');)
            cells.push_back(cell);
        if (line.back() == ',')
            cells.emplace_back();
        lines.push_back(cells);
    }
    std::vector<std::map<std::string, std::string>> rows;
    for (size_t i = 1; i < lines.size(); i++) {
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < lines[0].size(); c++)
            row[lines[0][c]] = c < lines[i].size() ? lines[i][c] : "";
        rows.push_back(row);
    }
    return rows;
}

struct PravineLists : ::testing::Test {
    ptest::TempDir dir;
    std::string hid = dir.sub("hid");
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    std::unique_ptr<PlayedDevice> rba, augusta;
    std::unique_ptr<PravineTester> w;
    std::unique_ptr<PravineTesterProbe> p;
    ScriptedPrompt *prompt = new ScriptedPrompt;

    void SetUp() override
    {
        ASSERT_EQ(::mkdir(hid.c_str(), 0700), 0);
        rba = std::make_unique<PlayedDevice>(
            hid, std::vector<std::string>{"--vendor", "0b00", "--product", "0071", "--serial", "80012345",
                                          "--report-id", "2", "--report-length", "32", "--product-string", "iPP320"});
        augusta = std::make_unique<PlayedDevice>(
            hid, std::vector<std::string>{"--vendor", "0acd", "--product", "3820", "--serial", "A1",
                                          "--product-string", "Augusta"});
        ASSERT_TRUE(rba->started() && augusta->started()) << rba->err() << augusta->err();
        ASSERT_TRUE(rig.start("", "", "", {"KSTD_FAKEHID_DIR=" + hid})) << rig.pv.log();
        // The window starts pointed at pravine, as its command line does.
        w = std::make_unique<PravineTester>(QHash<QString, QString>{
            {"location", QStringLiteral("127.0.0.1:%1").arg(rig.pv.port())},
            {"sharedsecret", QString::fromLatin1(ptest::FlowRig::kSecret)}});
        w->setPrompt(std::unique_ptr<Prompt>(prompt));
        p = std::make_unique<PravineTesterProbe>(*w);
    }
    void TearDown() override
    {
        if (p) {
            EXPECT_EQ(p->page(), 0) << p->result().toStdString();
        }
        EXPECT_TRUE(prompt->handlers.empty());
        w.reset();
        EXPECT_EQ(rig.pv.stop(), 0);
    }
    // pravine's own answer to a list request, by kvx.
    std::vector<std::map<std::string, std::string>> asked(const std::string &action)
    {
        const ptest::Reply r = ptest::kvx(KVX_BIN, rig.pv.port(), rig.pv.cert(),
                                          {{"p_action", action}, {"p_sharedsecret", ptest::FlowRig::kSecret}});
        EXPECT_TRUE(r.ok) << r.body;
        return csv_rows(r.body);
    }
    // The types pravine lists for a connection word, as (model, type).
    Items typesFor(const std::string &word)
    {
        Items out;
        for (auto &row : asked("devicetypes")) {
            std::istringstream words(row["connectivity"]);
            for (std::string w; std::getline(words, w, '|');)
                if (w == word)
                    out.append({QString::fromStdString(row["model"]), QString::fromStdString(row["devicetype"])});
        }
        std::sort(out.begin(), out.end());
        out.append(QPair<QString, QString>{"None", "None"});
        return out;
    }
};

} // namespace

TEST_F(PravineLists, TheDevicesPravineSees)
{
    // At start, for HID: the two readers kdsim plays, each by its maker,
    // product string and serial number.
    ASSERT_TRUE(wait_for([&] { return p->ui().deviceDeviceType->count() > 0 && p->page() == 0; }, 60000))
        << p->result().toStdString() << rig.pv.log();
    auto &ui = p->ui();
    // (The empty path shown at start is kept, last.)
    EXPECT_EQ(show(items(ui.deviceDevicePath)), show({{"ID TECH - Augusta (A1)", "A1"},
                                                     {"Ingenico - iPP320 (80012345)", "80012345"},
                                                     {"None", "None"},
                                                     {"", ""}}));
    const Items hidTypes = typesFor("HID");
    EXPECT_EQ(show(items(ui.deviceDeviceType)), show(hidTypes));
    EXPECT_TRUE(hidTypes.contains({"Ingenico RBA 14+", "ingenico_rba"}));
    EXPECT_TRUE(hidTypes.contains({"ID TECH Augusta", "idtech_augusta"}));
    EXPECT_FALSE(hidTypes.contains({"Verifone XPI", "verifone_vx"})) << "a serial-only type";

    // Serial: the machine's ports, as pravine lists them.
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("Serial"));
    const auto ports = asked("seriallist");
    const Items paths = items(ui.deviceDevicePath);
    ASSERT_EQ(paths.size(), static_cast<qsizetype>(ports.size() + 1)) << show(paths);
    for (auto port : ports) {
        bool found = false;
        for (const auto &[text, data] : paths)
            found = found || (data.toStdString() == port["port"] && text.startsWith(QString::fromStdString(port["desc"])));
        EXPECT_TRUE(found) << port["port"] << " " << show(paths);
    }
    EXPECT_EQ(paths.last(), (QPair<QString, QString>{"None", "None"}));
    EXPECT_EQ(show(items(ui.deviceDeviceType)), show(typesFor("SERIAL")));
    EXPECT_TRUE(typesFor("SERIAL").contains({"Verifone XPI", "verifone_vx"}));

    for (const char *c : {"IP", "IP Client"}) {
        ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText(c));
        EXPECT_EQ(show(items(ui.deviceDevicePath)), show({{"None", "None"}})) << c;
        EXPECT_EQ(show(items(ui.deviceDeviceType)), show(typesFor(QString(c) == "IP" ? "IP" : "IPCLIENT"))) << c;
    }
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("None"));
    EXPECT_EQ(show(items(ui.deviceDevicePath)), show({{"None", "None"}}));
    EXPECT_EQ(show(items(ui.deviceDeviceType)), show({{"None", "None"}}));

    // A reader unplugged is gone at the next refresh.
    ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("HID"));
    augusta.reset();
    emit ui.pravineLocation->editingFinished();
    EXPECT_EQ(show(items(ui.deviceDevicePath)),
              show({{"Ingenico - iPP320 (80012345)", "80012345"}, {"None", "None"}}));
}

TEST_F(PravineLists, AWrongSecretIsPravinesRefusal)
{
    ASSERT_TRUE(wait_for([&] { return p->ui().deviceDeviceType->count() > 0 && p->page() == 0; }, 60000));
    const ptest::Reply refused = ptest::kvx(KVX_BIN, rig.pv.port(), rig.pv.cert(),
                                            {{"p_action", "hidlist"}, {"p_sharedsecret", "wrong"}});
    ASSERT_FALSE(refused.get("verbiage").empty()) << refused.body;
    p->ui().pravineSharedSecret->setText("wrong");
    emit p->ui().pravineSharedSecret->editingFinished();
    EXPECT_EQ(p->page(), 2);
    EXPECT_EQ(p->result(),
              QStringLiteral("Error: hidlist was not returned as CSV:\n\n%1").arg(QString::fromStdString(refused.get("verbiage"))));
    p->ui().pravineSharedSecret->setText(ptest::FlowRig::kSecret);
    p->ui().restart->click();
    emit p->ui().pravineSharedSecret->editingFinished();
    EXPECT_EQ(p->page(), 0);
}

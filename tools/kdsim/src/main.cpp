// kdsim command line: plays a device on a pty, a TCP port, a connection in
// to a server or as a USB HID device of the fake HID directory, answers by
// the rules given, and prints everything it receives and sends until
// interrupted or for a given time.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"
#include "kdsim/script_text.h"
#include "protocols.h"

namespace {

// Reads the command line, sets up one simulated device and keeps it running until a signal or the
// time limit. Options are gathered first and checked together, so a usage mistake ends the program
// before a device exists. Answers come either from a protocol's attach function or from the rules
// and steps given as text, not from both. The main thread then just waits for signals, and at the
// end takes things down in a fixed order. Exit status 2 means wrong usage, 1 a failed setup and 0
// a normal end.
const char usage_head[] =
    "usage: kdsim [protocol] pty [--link PATH] [options]\n"
    "       kdsim [protocol] listen [--port N] [options]\n"
    "       kdsim [protocol] connect HOST:PORT [--tls] [--ca FILE] [--cert FILE --key FILE] [--sni NAME] [options]\n"
    "       kdsim [protocol] hid --dir DIR [--name NAME] --vendor V --product P --serial S [--report-id N]\n"
    "                 [--report-length N] [--product-string TEXT] [--manufacturer TEXT] [options]\n"
    "protocol (before or after the mode; see tools/kdsim/README.md):\n";
const char usage_tail[] =
    "  --scenario FILE       the terminal's scenario (JSON)\n"
    "  --record FILE         every message received and sent as JSON lines\n"
    "  --save-dir DIR        write uploaded files and printed documents into DIR\n"
    "options (without a protocol):\n"
    "  --auto-ack            ACK good frames and NAK bad ones at once\n"
    "  --rule 'RULE'         when a unit matches, act (repeatable; the first match wins)\n"
    "  --then 'RULE'         the next step of a sequence (repeatable)\n"
    "  --on-connect 'ACTS'   what to send whenever a connection comes up\n"
    "  --refuse N            refuse the next N connections (-1: all)\n"
    "  --for SECONDS         stop after that time (default: until interrupted)\n"
    "  --quiet               print only the first line\n"
    "RULE: [once | N*] MATCHER => ACTION...   (see kdsim/script_text.h)\n"
    "  MATCHER: any frame frame:PREFIX frame=DATA badframe ack nak eot hex:HEX text:TEXT\n"
    "  ACTION: ack nak eot frame:TEXT badframe:TEXT ackframe:TEXT nakframe:TEXT text:TEXT hex:HEX\n"
    "          noise:N delay:MS disconnect reset vanish back refuse:N\n"
    "  HID: MATCHER report:HEX (a report starting with), ACTION report:HEX (one padded report)\n"
    "  TEXT escapes: \\xHH \\n \\r \\t \\s \\\\ \\\"\n"
    "hid: V and P in hexadecimal as lsusb shows them (0b00, 0x0B00); N decimal; report id 0 (no ids)\n"
    "     and length 65 by default; NAME defaults to VVVV-PPPP-SERIAL; DIR is made when missing.\n"
    "The first line names the device: \"pty PATH\", \"port N\", \"connect HOST:PORT\" or \"hid DIR/NAME\".\n";

std::string usage()
{
    std::string text = usage_head;
    for (const kdsim::cli::ProtocolEntry &p : kdsim::cli::protocols()) {
        std::string line = std::string("  --protocol ") + p.name;
        // Pads to column 24, or by one space when the name is longer than that, so name and
        // description never run together.
        line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
        text += line + "play " + p.usage + "\n";
    }
    return text + usage_tail;
}

int fail_usage(const std::string &why)
{
    std::fprintf(stderr, "kdsim: %s\n%s", why.c_str(), usage().c_str());
    return 2;
}

// A number of the hid mode: hexadecimal (USB ids, "0x" allowed) or
// decimal, within max.
bool parse_number(const char *text, bool hexadecimal, unsigned long max, unsigned long *out)
{
    // Only one prefix is dropped, and "0x" with nothing after it fails the next test as empty.
    if (hexadecimal && (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0))
        text += 2;
    if (!*text)
        return false;
    unsigned long v = 0;
    for (const char *p = text; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (hexadecimal && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (hexadecimal && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        v = v * (hexadecimal ? 16 : 10) + static_cast<unsigned long>(d);
        // Testing after each digit keeps v at or below max before the next multiplication, so long
        // input is refused before it could overflow with the small limits used here.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string protocol, scenario_file, record_file, save_dir;
    // The protocol's options may come before the mode as well as after it.
    auto protocol_option = [&](int &i) -> int {
        const std::string opt = argv[i];
        std::string *target = opt == "--protocol" ? &protocol
                              : opt == "--scenario" ? &scenario_file
                              : opt == "--record"   ? &record_file
                              : opt == "--save-dir" ? &save_dir
                                                    : nullptr;
        if (!target)
            return 0;
        if (i + 1 >= argc)
            return -1;
        *target = argv[++i];
        return 1;
    };
    int first = 1;
    // For "--protocol X listen", the call moves first from 1 to 2 and the increment to 3, where
    // the mode stands. The first argument that is not a protocol option ends the loop and is taken
    // as the mode.
    while (first < argc) {
        const int r = protocol_option(first);
        if (r < 0)
            return fail_usage(std::string("missing value: ") + argv[first]);
        if (r == 0)
            break;
        ++first;
    }
    if (first >= argc)
        return fail_usage("no mode given");
    const std::string mode = argv[first];
    // Help is recognised in the place of the mode, not among the options after it.
    if (mode == "-h" || mode == "--help") {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    kdsim::PtyOptions pty;
    kdsim::ListenOptions listen;
    kdsim::ConnectOptions connect;
    kdsim::HidOptions hid;
    std::string hid_dir, hid_name;
    // These record that an option was given, because its value alone cannot tell: a vendor id of 0
    // or an empty serial number is accepted when stated.
    bool hid_vendor = false, hid_product = false, hid_serial = false;
    std::vector<kdsim::TextRule> rules, steps;
    std::optional<kdsim::Script> greeting;
    bool auto_ack = false, quiet = false;
    int refuse = 0;
    double seconds = -1;

    int i = first + 1;
    if (mode == "connect") {
        if (argc < first + 2)
            return fail_usage("connect needs HOST:PORT");
        const std::string target = argv[first + 1];
        // The last colon separates the port, so a host with colons of its own stays whole:
        // "::1:9000" gives host "::1" and port 9000.
        const size_t colon = target.rfind(':');
        const long port = colon == std::string::npos ? 0 : std::strtol(target.c_str() + colon + 1, nullptr, 10);
        if (colon == std::string::npos || colon == 0 || port < 1 || port > 65535)
            return fail_usage("bad HOST:PORT: " + target);
        connect.host = target.substr(0, colon);
        connect.port = static_cast<uint16_t>(port);
        // The target took one more argument, so the options start one place later than in the
        // other modes.
        i = first + 2;
    } else if (mode != "pty" && mode != "listen" && mode != "hid") {
        return fail_usage("unknown mode: " + mode);
    }

    for (; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool has_value = i + 1 < argc;
        // Moves i onto the value and reads it without a bounds check. It may be called once per
        // option, and only in branches below the has_value test.
        auto value = [&]() { return std::string(argv[++i]); };
        std::string err;
        // The protocol's options are tried first; when one is taken, i already stands on its value
        // and the loop's own increment moves on.
        const int r = protocol_option(i);
        if (r < 0)
            return fail_usage("missing value: " + opt);
        if (r > 0)
            continue;
        if (opt == "--auto-ack") {
            auto_ack = true;
        } else if (opt == "--quiet") {
            quiet = true;
        } else if (opt == "--tls" && mode == "connect") {
            // Options without a value must be handled above the has_value test, or they would be
            // refused as the last argument.
            connect.tls.enabled = true;
        } else if (!has_value) {
            // From here on argv[i + 1] exists, which the branches below rely on. An unknown option
            // in last place ends here too, hence the double wording.
            return fail_usage("unknown option or missing value: " + opt);
        } else if (opt == "--link" && mode == "pty") {
            // The mode is part of the condition, so an option of another mode falls through to the
            // unknown option error at the end of the chain.
            pty.link = value();
        } else if (opt == "--port" && mode == "listen") {
            const long p = std::strtol(argv[++i], nullptr, 10);
            if (p < 0 || p > 65535)
                return fail_usage("bad port");
            listen.port = static_cast<uint16_t>(p);
        } else if (opt == "--ca" && mode == "connect") {
            connect.tls.ca_file = value();
        } else if (opt == "--cert" && mode == "connect") {
            connect.tls.cert_file = value();
        } else if (opt == "--key" && mode == "connect") {
            connect.tls.key_file = value();
        } else if (opt == "--sni" && mode == "connect") {
            connect.tls.server_name = value();
        } else if (mode == "hid" && (opt == "--dir" || opt == "--name" || opt == "--serial" ||
                                     opt == "--product-string" || opt == "--manufacturer")) {
            // Fetched once for the five text options, since a second call would swallow the next
            // argument.
            const std::string v = value();
            if (opt == "--dir") {
                hid_dir = v;
            } else if (opt == "--name") {
                hid_name = v;
            } else if (opt == "--serial") {
                hid.serial = v;
                hid_serial = true;
            } else if (opt == "--product-string") {
                hid.product_string = v;
            } else {
                hid.manufacturer = v;
            }
        } else if (mode == "hid" && (opt == "--vendor" || opt == "--product" || opt == "--report-id" ||
                                     opt == "--report-length")) {
            const bool is_id = opt == "--vendor" || opt == "--product";
            // USB ids have 16 bits and the report id is one byte, so the casts below lose nothing.
            const unsigned long max = is_id ? 0xFFFF : opt == "--report-id" ? 0xFF : 16385;
            unsigned long n = 0;
            // Ids are read as hexadecimal and the other two as decimal: "0100" is 256 as a vendor
            // but 100 as a report length.
            if (!parse_number(argv[++i], is_id, max, &n))
                return fail_usage("bad " + opt.substr(2) + ": " + argv[i]);
            if (opt == "--vendor") {
                hid.vendor = static_cast<uint16_t>(n);
                hid_vendor = true;
            } else if (opt == "--product") {
                hid.product = static_cast<uint16_t>(n);
                hid_product = true;
            } else if (opt == "--report-id") {
                hid.report_id = static_cast<uint8_t>(n);
            } else {
                hid.report_length = static_cast<uint32_t>(n);
            }
        } else if (opt == "--rule" || opt == "--then") {
            const std::string text = value();
            auto rule = kdsim::parse_rule(text, &err);
            if (!rule)
                return fail_usage("bad rule \"" + text + "\": " + err);
            (opt == "--rule" ? rules : steps).push_back(std::move(*rule));
        } else if (opt == "--on-connect") {
            const std::string text = value();
            // A later --on-connect replaces an earlier one, while --rule and --then add to their
            // lists.
            greeting = kdsim::parse_script(text, &err);
            if (!greeting)
                return fail_usage("bad actions \"" + text + "\": " + err);
        } else if (opt == "--refuse") {
            refuse = std::atoi(argv[++i]);
        } else if (opt == "--for") {
            seconds = std::atof(argv[++i]);
        } else {
            return fail_usage("unknown option: " + opt);
        }
    }

    if (mode == "hid") {
        if (hid_dir.empty() || !hid_vendor || !hid_product || !hid_serial)
            return fail_usage("hid needs --dir, --vendor, --product and --serial");
        // Checked after the loop because the length may come from the option or from the default.
        // The upper limit was already applied while parsing.
        if (hid.report_length < 2)
            return fail_usage("a report is at least 2 bytes long, the id byte included");
    }

    kdsim::cli::Attach attach;
    const kdsim::cli::ProtocolEntry *entry = nullptr;
    // The assignment inside the condition is meant: entry stays null when no protocol was named,
    // and the code below takes that as rule mode.
    if (!protocol.empty() && !(entry = kdsim::cli::find_protocol(protocol)))
        return fail_usage("unknown protocol: " + protocol);
    if (!entry && (!scenario_file.empty() || !record_file.empty() || !save_dir.empty()))
        return fail_usage("--scenario, --record and --save-dir need --protocol");
    if (entry) {
        // Refused outright rather than ignored, so the user is not left with rules that have no
        // effect.
        if (auto_ack || !rules.empty() || !steps.empty() || greeting)
            return fail_usage("a protocol answers by its scenario: no --auto-ack, --rule, --then or --on-connect");
        kdsim::cli::ProtocolOptions options;
        options.scenario_file = scenario_file;
        options.record_file = record_file;
        options.save_dir = save_dir;
        options.mode = mode;
        options.connect_in = mode == "connect";
        options.hid = mode == "hid";
        // Copied once the option loop is done, so it holds the final identity whatever the order
        // of the options.
        options.hid_identity = hid;
        std::string err;
        // Loading comes before the device is created, so a scenario that fails to load ends the
        // program with no device showing. An empty attach signals the failure, with the reason in
        // err.
        attach = entry->load(options, &err);
        if (!attach) {
            std::fprintf(stderr, "kdsim: %s: %s\n", scenario_file.c_str(), err.c_str());
            return 1;
        }
    }

    // SIGINT and SIGTERM are taken by the main thread only (the simulator's
    // thread inherits the mask).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the Sim is created, or its thread would start with the signals unblocked. A
    // signal that arrives during setup stays pending until sigtimedwait collects it.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    // The record hook refers to print_mu and base, so both are declared ahead of sim and outlive
    // it.
    std::mutex print_mu;
    const auto base = kdsim::Clock::now();
    std::unique_ptr<kdsim::Sim> sim;
    try {
        // Rules are in place before the device shows up.
        if (mode == "pty")
            sim = kdsim::Sim::pty(pty);
        else if (mode == "listen")
            sim = kdsim::Sim::tcp_listen(listen);
        else if (mode == "hid")
            sim = kdsim::Sim::hid_dir(hid_dir, hid, hid_name);
        else {
            // The connection is held back until come_back below, so that rules, greeting, refusals
            // and the record hook are in place before the peer can send anything.
            connect.connect_now = false;
            sim = kdsim::Sim::connect_in(connect);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kdsim: %s\n", e.what());
        return 1;
    }
    // Whatever attach returns is kept alive here for the whole run. It is declared after sim, so
    // on an early return it is destroyed first.
    std::shared_ptr<void> terminal;
    if (attach) {
        try {
            terminal = attach(*sim);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kdsim: %s\n", e.what());
            return 1;
        }
    }
    // With a protocol these settings are still applied, but the checks above have made sure that
    // they are off or empty.
    sim->set_auto_ack(auto_ack);
    for (const auto &r : rules)
        sim->on(r.matcher, r.script, r.times);
    for (const auto &r : steps)
        sim->then(r.matcher, r.script);
    if (greeting)
        sim->on_connect(*greeting);
    // Any value but 0 is passed on, since -1 stands for refusing without end.
    if (refuse)
        sim->refuse(refuse);
    if (!quiet) {
        sim->set_record_hook([&](const kdsim::Record &r) {
            // The lock keeps a record's line and the device's line from mixing.
            std::lock_guard<std::mutex> lock(print_mu);
            std::printf("%s\n", kdsim::format(r, base).c_str());
            std::fflush(stdout);
        });
    }
    {
        std::lock_guard<std::mutex> lock(print_mu);
        if (mode == "pty")
            std::printf("pty %s\n", sim->path().c_str());
        else if (mode == "listen")
            std::printf("port %d\n", sim->port());
        else if (mode == "hid")
            std::printf("hid %s\n", sim->path().substr(std::strlen("fakehiddir:")).c_str());
        else
            std::printf("connect %s:%u\n", connect.host.c_str(), connect.port);
        // Without the flush, a program reading this output through a pipe would not get the
        // device's name while kdsim runs.
        std::fflush(stdout);
    }
    if (mode == "connect")
        sim->come_back();

    struct timespec ts;
    // The time counts from base, taken before the device was set up. A negative value, the
    // default, means no limit, while 0 ends the run at the first pass.
    const kdsim::Clock::time_point end =
        seconds >= 0 ? base + std::chrono::duration_cast<kdsim::Clock::duration>(std::chrono::duration<double>(seconds))
                     : kdsim::Clock::time_point::max();
    while (true) {
        const auto now = kdsim::Clock::now();
        if (now >= end)
            break;
        // One wait lasts a second at most, which keeps the timespec small even when end is the
        // clock's maximum. The loop then looks at the time again.
        const auto left = std::min<kdsim::Clock::duration>(end - now, std::chrono::seconds(1));
        ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
        // The remainder leaves just the part below a second: 250 ms gives 0 s and 250000000 ns, a
        // full second gives 1 s and 0 ns.
        ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() % 1000000000);
        // Returns the signal's number when one was taken. A timeout or an interrupted wait gives
        // -1 and simply starts another pass.
        if (sigtimedwait(&stop_signals, nullptr, &ts) > 0)
            break;
    }
    // The hook goes first, so teardown is not printed. Then the attached object is released while
    // the Sim still exists, and the Sim goes last.
    sim->set_record_hook(nullptr);
    terminal.reset();
    sim.reset();
    return 0;
}

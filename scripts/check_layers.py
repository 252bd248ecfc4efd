#!/usr/bin/env python3
"""Checks that the server reads from the bottom up and that the payment-server
client library and simulator stand apart from it.

server/ is built in layers, each in its own folder, listed in LAYERS from the
bottom. A file may include the headers of its own layer and of the layers
below it. An include of a header of a higher layer "runs back up": it fails
the check unless it is on ALLOWED_UPWARD with its reason (at most
MAX_ALLOWED entries). Every source file under server/ lies in a layer folder,
and every pravine/ header a server file includes is found in exactly one
layer.

kalvex/ (the payment-server client library and the STX codec and input
budget that it, kalvex-sim and pravine share) and tools/kalvex-sim/ (the
payment-server simulator, which judges the server) include no header of the
server (pravine/... or a path into server/) and link no pravine_ target.

  check_layers.py [SOURCE_DIR]   the check on a tree (default: this script's
                                 project); exit 0 when it holds, else 1 with
                                 one line per fault
  check_layers.py --self-test    the check on small made-up trees: it must
                                 pass a sound one and name each planted fault
"""

import os
import re
import shutil
import sys
import tempfile

# Bottom first. A layer may include what is in its own folder and in the
# folders above it in this list.
LAYERS = [
    ("codec", "server/codec"),    # the request framings (XML over HTTP, an STX request's keys), the input budget
    ("record", "server/record"),  # the transaction record and what it needs: process state, configuration,
                                  # names, log, encrypted store, reply route, registries
    ("dialog", "server/gui"),     # the entry dialog, its bridge and capture rules; the record tells it what
                                  # changed through txn_set_dialog, never by including it
    ("serve", "server/serve"),    # the request server: listeners, connections, framing, dispatch, the
                                  # outstanding-transaction actions, device lists, the flow registry
    ("flows", "server/flows"),    # the transaction flows and the payment-server link
    ("app", "server/app"),        # the program: start-up and shutdown, main loop, crash reports, test build
]

# Includes that run back up, allowed one by one: (including file, header) ->
# why it cannot go through a callback or a lower header instead.
ALLOWED_UPWARD = {
}
MAX_ALLOWED = 3

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def source_files(root, top):
    base = os.path.join(root, top)
    for d, dirs, files in os.walk(base):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(d, f), root)


def includes(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
        for n, line in enumerate(fh, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield n, m.group(1)


def layer_of(rel):
    for i, (_, folder) in enumerate(LAYERS):
        if rel.startswith(folder + "/"):
            return i
    return None


def check_server(root, faults):
    files = list(source_files(root, "server"))
    # Where each pravine/ header lives.
    headers = {}
    for rel in files:
        m = re.search(r"/include/(pravine/.+)$", rel)
        if m:
            headers.setdefault(m.group(1), []).append(rel)
    for name, where in sorted(headers.items()):
        if len({layer_of(w) for w in where}) > 1:
            faults.append("%s: found in more than one layer: %s" % (name, ", ".join(where)))
    upward = []
    for rel in files:
        own = layer_of(rel)
        if own is None:
            faults.append("%s: lies in no layer folder (LAYERS in %s)" % (rel, os.path.basename(__file__)))
            continue
        for line, inc in includes(root, rel):
            target = None
            local = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if os.path.isfile(os.path.join(root, local)) and local.startswith("server/"):
                target = local
            elif inc.startswith("pravine/"):
                where = headers.get(inc)
                if not where:
                    faults.append("%s:%d: includes %s, which no layer holds" % (rel, line, inc))
                    continue
                target = where[0]
            if target is None:
                continue  # below the server (kstd, kdevices, kalvex, ...) or the system's
            theirs = layer_of(target)
            if theirs is None or theirs <= own:
                continue
            upward.append((rel, line, inc, LAYERS[own][0], LAYERS[theirs][0]))
    allowed_seen = set()
    for rel, line, inc, lo, hi in upward:
        if (rel, inc) in ALLOWED_UPWARD:
            allowed_seen.add((rel, inc))
            continue
        faults.append("%s:%d: includes %s of layer %s from layer %s (runs back up)" % (rel, line, inc, hi, lo))
    if len(ALLOWED_UPWARD) > MAX_ALLOWED:
        faults.append("ALLOWED_UPWARD has %d entries, at most %d may be" % (len(ALLOWED_UPWARD), MAX_ALLOWED))
    for key in sorted(set(ALLOWED_UPWARD) - allowed_seen):
        faults.append("ALLOWED_UPWARD entry %s -> %s no longer runs back up: remove it" % key)
    return upward


def strip_cmake_comments(text):
    return "\n".join(re.sub(r"#.*$", "", line) for line in text.splitlines())


# Trees that stand apart from the server: none of them includes a server
# header or links a pravine_ library. The payment-server simulator judges the
# server, so it shares with it only what lies below both (kalvex_stx, kstd).
APART = [
    ("kalvex", "the client library"),
    ("tools/kalvex-sim", "the payment-server simulator"),
]


def check_apart(root, top, who, faults):
    for rel in source_files(root, top):
        for line, inc in includes(root, rel):
            local = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if inc.startswith("pravine/") or local.startswith("server/"):
                faults.append("%s:%d: %s includes %s of the server" % (rel, line, who, inc))
    for d, dirs, files in os.walk(os.path.join(root, top)):
        dirs.sort()
        for f in sorted(files):
            if f != "CMakeLists.txt" and not f.endswith(".cmake"):
                continue
            rel = os.path.relpath(os.path.join(d, f), root)
            with open(os.path.join(root, rel), encoding="utf-8") as fh:
                text = strip_cmake_comments(fh.read())
            for n, line in enumerate(text.splitlines(), 1):
                for target in re.findall(r"\bpravine_\w+", line):
                    faults.append("%s:%d: %s links %s of the server" % (rel, n, who, target))


def check(root):
    faults = []
    if not os.path.isdir(os.path.join(root, "server")) or not os.path.isdir(os.path.join(root, "kalvex")):
        return ["%s: no server/ and kalvex/ here" % root], []
    upward = check_server(root, faults)
    for top, who in APART:
        check_apart(root, top, who, faults)
    return faults, upward


def self_test():
    """A sound made-up tree passes; each planted fault is named."""

    made = []

    def tree(files):
        d = tempfile.mkdtemp(prefix="check_layers.")
        made.append(d)
        for rel, text in files.items():
            path = os.path.join(d, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(text)
        return d

    sound = {
        "server/codec/include/pravine/codec.h": "",
        "server/record/include/pravine/txn.h": '#include "pravine/codec.h"\n',
        "server/record/txn.cpp": '#include "pravine/txn.h"\n#include "kstd/common.h"\n#include <string>\n',
        "server/serve/include/pravine/reqserver.h": '#include "pravine/txn.h"\n',
        "server/serve/reqserver.cpp": '#include "pravine/reqserver.h"\n#include "local.h"\n',
        "server/serve/local.h": "",
        "server/app/app.cpp": '#include "pravine/reqserver.h"\n',
        "kalvex/src/exchange.cpp": '#include "kalvex/stx_codec.h"\n',
        "kalvex/CMakeLists.txt": "target_link_libraries(kalvex PRIVATE kalvex_stx) # not pravine_codec\n",
        "tools/kalvex-sim/src/server.cpp": '#include "kalvex/input_budget.h"\n',
        "tools/kalvex-sim/CMakeLists.txt": "target_link_libraries(kalvex_sim_core PUBLIC kalvex_stx)\n",
    }
    planted = [
        ({"server/record/txn.cpp": '#include "pravine/reqserver.h"\n'}, "server/record/txn.cpp:1: includes pravine/reqserver.h of layer serve"),
        ({"server/codec/x.cpp": '  #  include <pravine/txn.h>\n'}, "server/codec/x.cpp:1: includes pravine/txn.h of layer record"),
        ({"server/record/y.cpp": '#include "../serve/local.h"\n'}, "server/record/y.cpp:1: includes ../serve/local.h of layer serve"),
        ({"server/loose.cpp": ""}, "server/loose.cpp: lies in no layer folder"),
        ({"server/app/z.cpp": '#include "pravine/gone.h"\n'}, "includes pravine/gone.h, which no layer holds"),
        ({"kalvex/src/exchange.cpp": '#include "pravine/stx_codec.h"\n'}, "kalvex/src/exchange.cpp:1: the client library includes pravine/stx_codec.h"),
        ({"kalvex/src/conn.cpp": '#include "../../server/serve/local.h"\n'}, "kalvex/src/conn.cpp:1: the client library includes ../../server/serve/local.h"),
        ({"kalvex/CMakeLists.txt": "target_link_libraries(kalvex PRIVATE pravine_codec)\n"}, "kalvex/CMakeLists.txt:1: the client library links pravine_codec"),
        ({"tools/kalvex-sim/src/server.cpp": '#include "pravine/input_budget.h"\n'}, "tools/kalvex-sim/src/server.cpp:1: the payment-server simulator includes pravine/input_budget.h"),
        ({"tools/kalvex-sim/src/x.cpp": '#include "../../../server/codec/request_keys.h"\n'}, "tools/kalvex-sim/src/x.cpp:1: the payment-server simulator includes ../../../server/codec/request_keys.h"),
        ({"tools/kalvex-sim/CMakeLists.txt": "target_link_libraries(kalvex_sim_core PUBLIC pravine_codec)\n"}, "tools/kalvex-sim/CMakeLists.txt:1: the payment-server simulator links pravine_codec"),
    ]
    ok = True
    faults, upward = check(tree(sound))
    if faults or upward:
        print("self-test: the sound tree failed: %s" % faults)
        ok = False
    for change, expected in planted:
        files = dict(sound)
        files.update(change)
        faults, _ = check(tree(files))
        if not any(expected in f for f in faults):
            print("self-test: %r not named; faults: %s" % (expected, faults))
            ok = False
    for d in made:
        shutil.rmtree(d, ignore_errors=True)
    print("self-test: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults, upward = check(os.path.abspath(root))
    for rel, line, inc, lo, hi in upward:
        why = ALLOWED_UPWARD.get((rel, inc))
        print("upward: %s:%d includes %s of layer %s from layer %s (%s)" %
              (rel, line, inc, hi, lo, "allowed: " + why if why else "not allowed"))
    for f in faults:
        print(f)
    print("layers: %d include(s) run back up in server/ (at most %d allowed); %s" %
          (len(upward), MAX_ALLOWED, "FAILED" if faults else "the check holds"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

// The kvx command against the scripted peer: output, exit codes, files and
// refusals.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kalvex_test_util.h"

using namespace kvxtest;

namespace {

struct Result {
    int code;
    std::string out, err;
};

// Inside single quotes the shell leaves everything alone except a single quote, so that one closes
// the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Binary mode keeps CR LF and bytes above 127 as they were written, which the exact comparisons
// below rely on.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs the command through the shell. Both outputs go to files in dir, which each run overwrites,
// and input comes from /dev/null so that a read gets end of file at once.
Result kvx(const TempDir &dir, const std::vector<std::string> &args)
{
    std::string cmd = shell_quote(KVX_PATH);
    for (const auto &a : args)
        cmd.append(" ").append(shell_quote(a));
    cmd += " >" + shell_quote(dir.file("out")) + " 2>" + shell_quote(dir.file("err")) + " </dev/null";
    int st = std::system(cmd.c_str());
    // A shell that did not exit normally gives -1, which matches none of the expected codes.
    return Result{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir.file("out")), slurp(dir.file("err"))};
}

} // namespace

TEST(KalvexKvx, AnswersAndExitCodes)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &p, const Frame &f) {
        if (f.body.find("csv") != std::string::npos)
            p.reply(f.conn, f.id, "batchnum,sub\r\n7,clerk\r\n");
        else
            Peer::echo(p, f);
    });
    const std::string target = "127.0.0.1:" + std::to_string(ps.peer->port());
    TempDir dir;

    Result r = kvx(dir, {target, "action=sale", "amount=1.00", "note=a \"b\"", "multi=l1\nl2"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The echoed pairs are printed with LF ends, and a value holding quotes or line breaks is
    // quoted again.
    EXPECT_EQ(r.out, "action=sale\namount=1.00\nnote=\"a \"\"b\"\"\"\nmulti=\"l1\nl2\"\n");

    r = kvx(dir, {target, "action=admin", "admin=csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "batchnum,sub\r\n7,clerk\r\n");

    r = kvx(dir, {"--id", "42", "--get", "code", target, "code=AUTH"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "AUTH");
    EXPECT_EQ(ps.peer->frames().back().id, "42");

    r = kvx(dir, {"-g", "missing", target, "code=AUTH"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("missing"), std::string::npos);

    // Counted beforehand, so an equal count afterwards shows that nothing of the refused request
    // reached the peer.
    const size_t before = ps.peer->frame_count();
    r = kvx(dir, {target, "p_action=ping", "note\np_action=cancel"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot be sent"), std::string::npos) << r.err;
    EXPECT_EQ(ps.peer->frame_count(), before);

    // In turn: no arguments, a server without a port, a parameter without '=', and an unknown
    // verification mode.
    for (const auto &bad : std::vector<std::vector<std::string>>{{}, {"nohostport", "a=1"}, {target, "novalue"},
                                                                  {"--verify", "sometimes", target}}) {
        r = kvx(dir, bad);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Usage"), std::string::npos);
    }
}

TEST(KalvexKvx, FilesVerificationAndNoServer)
{
    PeerSetup ps;
    const std::string target = "127.0.0.1:" + std::to_string(ps.peer->port());
    TempDir dir;
    std::string big;
    while (big.size() < (3u << 20))
        big += "row \"x\"\r\n\xe9 ";
    const std::string path = dir.write("big.bin", big);
    Result r = kvx(dir, {"--file", "blob=" + path, "--get", "blob", target});
    EXPECT_EQ(r.code, 0) << r.err;
    // Compared with EXPECT_TRUE so that a failure prints two sizes instead of 3 MiB of data.
    EXPECT_TRUE(r.out == big) << "sizes " << r.out.size() << " " << big.size();

    // This certificate carries the same names as the peer's own, so the refusal comes from the
    // missing trust and not from a host name mismatch.
    const CertFiles stranger = make_cert(dir, "stranger", "localhost", {"localhost"}, {"127.0.0.1"});
    r = kvx(dir, {"--cafile", stranger.cert, target, "a=1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("verif"), std::string::npos) << r.err;
    r = kvx(dir, {"--cafile", ps.files.cert, "--verify", "full", "localhost:" + std::to_string(ps.peer->port()), "a=1"});
    EXPECT_EQ(r.code, 0) << r.err;

    uint32_t dead;
    {
        // The peer ends with this block and only its port number is kept.
        PeerSetup gone;
        dead = gone.peer->port();
    }
    r = kvx(dir, {"--timeout", "20", "127.0.0.1:" + std::to_string(dead), "a=1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
}

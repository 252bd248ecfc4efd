// Record file lines, written with kstd's JSON writer (which escapes every
// control character and turns bytes that are not UTF-8 into Latin-1
// characters, so each line is valid JSON whatever the client sent).
#include "record.h"

#include <cstdio>
#include <ctime>

#include "kstd/json.h"
#include "kstd/time.h"

namespace ksim {

namespace {

std::string iso_time(int64_t ms)
{
    struct tm tm {};
    K_time_toutc(ms / 1000, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string to_line(K_json_t *obj)
{
    size_t len = 0;
    char *text = K_json_to_string(obj, 0, &len);
    std::string line = text ? std::string(text, len) : std::string("{}");
    K_free(text);
    K_json_destroy(obj);
    return line;
}

}  // namespace

bool Recorder::open(const std::string &path, std::string *err)
{
    out_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out_) {
        if (err)
            *err = "cannot write the record file " + path;
        return false;
    }
    return true;
}

std::string Recorder::request_line(int64_t unix_ms, const Request &req, const Answer &ans)
{
    K_json_t *obj = K_json_object_create();
    K_json_set_str(obj, "time", iso_time(unix_ms).c_str());
    K_json_set_int(obj, "conn", static_cast<int64_t>(req.conn));
    K_json_set_str(obj, "id", req.id.c_str());
    K_json_t *keys = K_json_set_object(obj, "keys");
    for (const Kv &kv : req.keys.items())
        K_json_set_str(keys, kv.key.c_str(), kv.value.c_str());
    K_json_set_str(obj, "op", ans.op.c_str());
    K_json_set_str(obj, "outcome", ans.outcome());
    if (!ans.rule.empty())
        K_json_set_str(obj, "rule", ans.rule.c_str());
    if (ans.hold_ms)
        K_json_set_int(obj, "hold_ms", static_cast<int64_t>(ans.hold_ms));
    return to_line(obj);
}

void Recorder::request(const Request &req, const Answer &ans)
{
    if (out_.is_open())
        write(request_line(K_time_unix_ms(), req, ans));
}

void Recorder::bad_frame(uint64_t conn, const std::string &error)
{
    if (!out_.is_open())
        return;
    K_json_t *obj = K_json_object_create();
    K_json_set_str(obj, "time", iso_time(K_time_unix_ms()).c_str());
    K_json_set_int(obj, "conn", static_cast<int64_t>(conn));
    K_json_set_str(obj, "error", error.c_str());
    write(to_line(obj));
}

void Recorder::write(const std::string &line)
{
    out_ << line << '\n';
    out_.flush();
}

}  // namespace ksim

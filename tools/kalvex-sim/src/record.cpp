// Record file lines, written with kstd's JSON writer (which escapes every
// control character and turns bytes that are not UTF-8 into Latin-1
// characters, so each line is valid JSON whatever the client sent). Its
// strings end at a NUL, so texts that hold NUL bytes are written piece by
// piece, joined by \u0000.
#include "record.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "kstd/fs.h"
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

// A string as JSON text: each NUL-free piece escaped by kstd's writer.
std::string json_text(std::string_view s)
{
    std::string out = "\"";
    size_t start = 0;
    for (;;) {
        const size_t nul = s.find('\0', start);
        const std::string piece(s.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        K_json_t *arr = K_json_array_create();
        K_json_append_str(arr, piece.c_str());
        size_t len = 0;
        char *text = K_json_to_string(arr, 0, &len);
        // ["..."]: the escaped piece between the quotes.
        const std::string whole = text ? std::string(text, len) : std::string();
        K_free(text);
        if (whole.size() >= 4)
            out += std::string_view(whole).substr(2, whole.size() - 4);
        K_json_destroy(arr);
        if (nul == std::string_view::npos)
            break;
        out += "\\u0000";
        start = nul + 1;
    }
    return out + "\"";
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

Recorder::~Recorder()
{
    if (out_)
        std::fclose(out_);
}

bool Recorder::open(const std::string &path, std::string *err)
{
    if (out_)
        std::fclose(out_);
    out_ = K_fs_file_open_private(path.c_str());
    if (!out_) {
        if (err)
            *err = "cannot write the record file " + path;
        return false;
    }
    return true;
}

std::string Recorder::request_line(int64_t unix_ms, const Request &req, const Answer &ans)
{
    std::string line = "{\"time\":";
    line += json_text(iso_time(unix_ms));
    line += ",\"conn\":" + std::to_string(req.conn);
    line += ",\"id\":";
    line += json_text(req.id);
    line += ",\"keys\":{";
    bool first = true;
    for (const Kv &kv : req.keys.items()) {
        if (!first)
            line += ',';
        line += json_text(kv.key);
        line += ':';
        line += json_text(kv.value);
        first = false;
    }
    line += "},\"op\":";
    line += json_text(ans.op);
    line += ",\"outcome\":";
    line += json_text(ans.outcome());
    if (!ans.rule.empty()) {
        line += ",\"rule\":";
        line += json_text(ans.rule);
    }
    if (ans.hold)
        line += ",\"hold\":true";
    if (ans.hold_ms)
        line += ",\"hold_ms\":" + std::to_string(ans.hold_ms);
    return line + "}";
}

void Recorder::request(const Request &req, const Answer &ans)
{
    if (out_)
        write(request_line(K_time_unix_ms(), req, ans));
}

void Recorder::bad_frame(uint64_t conn, const std::string &error)
{
    if (!out_)
        return;
    K_json_t *obj = K_json_object_create();
    K_json_set_str(obj, "time", iso_time(K_time_unix_ms()).c_str());
    K_json_set_int(obj, "conn", static_cast<int64_t>(conn));
    K_json_set_str(obj, "error", error.c_str());
    write(to_line(obj));
}

void Recorder::write(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace ksim

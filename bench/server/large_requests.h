// Large requests of the shapes that cost a server the most to read, shared
// by the codec and request server benchmarks and by the load client: many
// distinct keys in one STX frame, many elements in one XML document, one
// very large value in either framing, and XML documents of many nodes that
// are no element (processing instructions, comments, CDATA sections,
// attributes of Trans). Each is a ping (p_action=ping, no other key the
// server acts on), so that it is answered at once once read.
#ifndef BENCH_SERVER_LARGE_REQUESTS_H
#define BENCH_SERVER_LARGE_REQUESTS_H

#include <malloc.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace large_requests {

enum class Shape { StxKeys, StxValue, XmlElements, XmlValue, XmlPis, XmlComments, XmlCdata, XmlAttributes };

// The most a request of the largest shapes is given here: just under the
// server's 16 MiB cap on a request, with room for the framing.
const size_t kNearCap = 16672358; // 15.9 MiB

// A request of the shape with about bytes bytes on the wire (never more).
inline std::string make(Shape shape, size_t bytes)
{
    const bool xml = shape != Shape::StxKeys && shape != Shape::StxValue;
    // Trans's attributes are the items themselves: its start tag ends
    // after them.
    const bool attrs = shape == Shape::XmlAttributes;
    std::string body = !xml    ? "p_action=ping\r\n"
                       : attrs ? "<KalvexTrans><Trans identifier=\"1\""
                               : "<KalvexTrans><Trans identifier=\"1\"><p_action>ping</p_action>";
    const std::string tail = !xml    ? ""
                             : attrs ? "><p_action>ping</p_action></Trans></KalvexTrans>"
                                     : "</Trans></KalvexTrans>";
    // What the framing adds around the body: STX, identifier, FS, ETX; or
    // the HTTP header with its Content-Length of up to 8 digits.
    const std::string head = "POST / HTTP/1.1\r\nHost: pravine\r\nContent-Length: 12345678\r\n\r\n";
    const size_t frame = xml ? head.size() : 4;
    const size_t room = bytes - frame - tail.size();
    if (shape == Shape::StxValue || shape == Shape::XmlValue) {
        const std::string open = xml ? "<fill>" : "fill=", close = xml ? "</fill>" : "\r\n";
        body += open;
        body.append(room - body.size() - close.size(), 'Q');
        body += close;
    } else {
        // Distinct items named by 7 characters: "k" and 6 hexadecimal digits.
        char item[64];
        for (unsigned i = 0;; i++) {
            int n = 0;
            switch (shape) {
            case Shape::XmlElements: n = std::snprintf(item, sizeof item, "<k%06x>1</k%06x>", i, i); break;
            case Shape::XmlPis: n = std::snprintf(item, sizeof item, "<?k%06x 1?>", i); break;
            case Shape::XmlComments: n = std::snprintf(item, sizeof item, "<!--k%06x-->", i); break;
            case Shape::XmlCdata: n = std::snprintf(item, sizeof item, "<![CDATA[k%06x]]>", i); break;
            case Shape::XmlAttributes: n = std::snprintf(item, sizeof item, " k%06x=\"1\"", i); break;
            default: n = std::snprintf(item, sizeof item, "k%06x=1\r\n", i); break;
            }
            if (body.size() + static_cast<size_t>(n) > room)
                break;
            body.append(item, static_cast<size_t>(n));
        }
    }
    body += tail;
    if (!xml)
        return "\x02"
               "1\x1c" +
               body + "\x03";
    return "POST / HTTP/1.1\r\nHost: pravine\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Has the allocator map buffers of 256 KiB and more apart, as pravine has
// it do (server/app/app.cpp): each buffer of a large request is then fresh
// pages, whose first touch costs a page fault each, as in pravine.
inline void allocate_as_pravine() { mallopt(M_MMAP_THRESHOLD, 256 << 10); }

// Page faults the process has taken so far (minor ones: pages touched for
// the first time), to count what a request costs in fresh pages, which the
// machine's load makes dearer or cheaper from one run to the next.
inline long page_faults()
{
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The cases of a benchmark over the shapes (its arguments: the shape and
// the size in KiB): a 4 MiB request of distinct keys, and each shape near
// the cap (shape 4 and on: nodes that are no element). B is Google Benchmark's benchmark::internal::Benchmark.
template <class B> void cases(B *b)
{
    b->ArgNames({"shape", "KiB"});
    b->Args({int(Shape::StxKeys), 4 << 10});
    for (Shape s : {Shape::StxKeys, Shape::StxValue, Shape::XmlElements, Shape::XmlValue, Shape::XmlPis,
                    Shape::XmlComments, Shape::XmlCdata, Shape::XmlAttributes})
        b->Args({int(s), int(kNearCap >> 10)});
}

} // namespace large_requests

#endif

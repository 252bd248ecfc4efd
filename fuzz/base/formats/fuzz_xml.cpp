// XML reader on arbitrary bytes: errors come with a text; an accepted
// document can be walked, selected in and written, and its text reads back.
#include "kstd/xml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static size_t walk(const K_xml_node_t *n, int depth)
{
    size_t count = 1;
    (void)K_xml_text(n);
    (void)K_xml_local_name(n);
    const char *name, *value;
    for (size_t i = 0; K_xml_attr_at(n, i, &name, &value); i++) {
    }
    if (depth > 200)  // the walk is recursive; the parser itself is not
        return count;
    for (K_xml_node_t *c = K_xml_first_child(n); c; c = K_xml_next_sibling(c))
        count += walk(c, depth + 1);
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    K_xml_doc_t *doc = nullptr;
    char err[256] = "";
    if (K_xml_parse(data, size, &doc, err, sizeof err) != K_OK) {
        if (!err[0])
            std::abort();
        return 0;
    }
    K_xml_node_t *root = K_xml_root(doc);
    if (!root)
        std::abort();
    walk(root, 0);
    K_xml_node_t *first = nullptr;
    K_xml_select(doc, nullptr, "KalvexTrans/Trans", &first);
    size_t len = 0;
    char *text = K_xml_to_string(doc, K_XML_WRITE_INDENT, &len);
    K_xml_doc_t *again = nullptr;
    if (!text || K_xml_parse(text, len, &again, err, sizeof err) != K_OK)
        std::abort();
    std::free(text);
    K_xml_doc_destroy(again);
    K_xml_doc_destroy(doc);
    return 0;
}

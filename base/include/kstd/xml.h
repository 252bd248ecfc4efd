/* XML documents: read requests and other XML texts into a tree to navigate,
 * and build and write XML replies and files (a thin layer over pugixml).
 *
 * Result convention: int calls return K_OK or a K_E* code (common.h); calls
 * with an error buffer (err, errlen; both may be 0) fill it on failure.
 *
 * Reading: comments, processing instructions and the document type
 * declaration are skipped; no DTD entity is ever expanded (only the five
 * predefined entities and character references are decoded); texts are
 * handed out as UTF-8. Closing tags match their opening tags ignoring ASCII
 * letter case, as the request senders of this system expect ("<a></A>" reads
 * as element "a"; "<a></b>" is an error).
 *
 * Nodes (K_xml_node_t) belong to their document: they stay valid until they
 * are removed or the document is destroyed. Texts returned by the node calls
 * are owned by the document and valid as long as the node is unchanged. */
#ifndef KSTD_XML_H
#define KSTD_XML_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_xml_doc K_xml_doc_t;
typedef struct K_xml_node K_xml_node_t;

/* Node kinds of K_xml_node_type. */
enum {
    K_XML_NODE_NONE = 0,
    K_XML_NODE_ELEMENT = 1,
    K_XML_NODE_TEXT = 2,   /* character data, CDATA sections included */
    K_XML_NODE_OTHER = 3,
};

/* Flags of K_xml_doc_create: how texts given to the writer are encoded. */
enum {
    K_XML_INPUT_LATIN1 = 1, /* texts and attribute values are Latin-1; without it,
                             * valid UTF-8 is kept and anything else is taken as Latin-1 */
};

/* Flags of K_xml_to_string / K_xml_write_file. */
enum {
    K_XML_WRITE_NO_DECL = 1,    /* no XML declaration                                */
    K_XML_WRITE_INDENT = 8,     /* one element per line, indented by two blanks      */
    K_XML_WRITE_STANDALONE = 64 /* declaration says standalone="yes"                 */
};

/* ------------------------------------------------------------------- reading */

/* Parses len bytes (encoding from a byte order mark or the declaration,
 * UTF-8 otherwise). *out gets a new document (K_xml_doc_destroy) on K_OK.
 * K_EPARSE with a text such as "line 3, column 7: start-end tags mismatch"
 * in err. */
K_API int K_xml_parse(const void *data, size_t len, K_xml_doc_t **out, char *err, size_t errlen);
/* Reads and parses a file (no more than max_bytes, 0: no limit): the result
 * codes of K_xml_parse plus K_ENOENT, K_EPERM, K_ETOOBIG, K_EIO. */
K_API int K_xml_read_file(const char *path, size_t max_bytes, K_xml_doc_t **out, char *err, size_t errlen);

K_API void K_xml_doc_destroy(K_xml_doc_t *doc);            /* NULL is ignored */

/* The document element, NULL when there is none. */
K_API K_xml_node_t *K_xml_root(const K_xml_doc_t *doc);

/* Elements matching a path of names separated by '/' ("KalvexTrans/Trans"),
 * starting at the children of ctx (NULL: the document, so the first name is
 * the document element's). Names compare exactly but ignore namespace
 * prefixes on both sides ("k:Trans" matches "Trans"). Returns the number of
 * matches; *first (may be NULL) gets the first in document order or NULL. */
K_API size_t K_xml_select(const K_xml_doc_t *doc, const K_xml_node_t *ctx, const char *path,
                          K_xml_node_t **first);

K_API int K_xml_node_type(const K_xml_node_t *node);      /* K_XML_NODE_* */
/* Element name as written (with any prefix); "" for other nodes. */
K_API const char *K_xml_name(const K_xml_node_t *node);
/* Element name without its namespace prefix. */
K_API const char *K_xml_local_name(const K_xml_node_t *node);

/* Tree walk; each returns NULL at the end. The element variants skip other
 * nodes; name (may be NULL: any) compares as in K_xml_select. */
K_API K_xml_node_t *K_xml_parent(const K_xml_node_t *node);
K_API K_xml_node_t *K_xml_first_child(const K_xml_node_t *node);
K_API K_xml_node_t *K_xml_next_sibling(const K_xml_node_t *node);
K_API K_xml_node_t *K_xml_first_element(const K_xml_node_t *node, const char *name);
K_API K_xml_node_t *K_xml_next_element(const K_xml_node_t *node, const char *name);
/* Number of child nodes of any kind (comments are not kept when reading). */
K_API size_t K_xml_child_count(const K_xml_node_t *node);

/* Text: of a text node its characters; of an element the text of its first
 * text child ("" when it has none). Never NULL for a valid node. */
K_API const char *K_xml_text(const K_xml_node_t *node);
/* 1 when an element has at least one text child. */
K_API int K_xml_has_text(const K_xml_node_t *node);

/* Attribute value, NULL when absent (names compare exactly). */
K_API const char *K_xml_attr(const K_xml_node_t *node, const char *name);
/* Attributes in order: index 0, 1, ...; 0 past the end, else 1 with *name
 * and *value (owned by the document). */
K_API int K_xml_attr_at(const K_xml_node_t *node, size_t index, const char **name, const char **value);

/* ------------------------------------------------------------------- writing */

/* An empty document to build (flags: K_XML_INPUT_*). */
K_API K_xml_doc_t *K_xml_doc_create(unsigned flags);

/* 1 when name is an XML name that a namespace-aware reader accepts: the
 * characters of XML 1.0 names, at most one ':' and neither first nor last. */
K_API int K_xml_name_valid(const char *name);

/* Appends an element to parent (NULL: the document; a document has one
 * element). NULL when the name is not valid (K_xml_name_valid), the document
 * already has its element, or memory runs out: callers skip that item. */
K_API K_xml_node_t *K_xml_add_element(K_xml_doc_t *doc, K_xml_node_t *parent, const char *name);
/* Appends an element holding text; NULL as above. */
K_API K_xml_node_t *K_xml_add_text_element(K_xml_doc_t *doc, K_xml_node_t *parent, const char *name,
                                           const char *text);
/* Sets or replaces an attribute. K_EINVAL for an invalid name. */
K_API int K_xml_set_attr(K_xml_doc_t *doc, K_xml_node_t *node, const char *name, const char *value);
/* Replaces the element's text children by one text. The text is made valid:
 * converted from Latin-1 as the document's flags say, and characters XML
 * does not allow (most control characters) replaced by U+FFFD. */
K_API int K_xml_set_text(K_xml_doc_t *doc, K_xml_node_t *node, const char *text);
/* Removes a node with everything below it (its handle and those below become
 * invalid). K_EINVAL when it has no parent. */
K_API int K_xml_remove(K_xml_node_t *node);

/* The document as UTF-8 text with markup characters escaped (new memory,
 * K_free; *len may be NULL). Unless K_XML_WRITE_NO_DECL, it starts with
 * <?xml version="1.0" encoding="UTF-8"?>. NULL on failure. */
K_API char *K_xml_to_string(const K_xml_doc_t *doc, unsigned flags, size_t *len);
/* Writes the text of K_xml_to_string over path, crash-safe as
 * K_ini_write_file does (a new file gets mode 0644). */
K_API int K_xml_write_file(const K_xml_doc_t *doc, const char *path, unsigned flags, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif

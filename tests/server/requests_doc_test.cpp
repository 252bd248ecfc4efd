// docs/requests.md against the server's own tables: every p_action,
// p_errorcode, p_status, p_represent and p_flags name the server knows is
// in the document's table of it, and the document names no other; each
// action's device keys and whether a cancel reaches it are the ones the
// server applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pravine/flows_device.h"
#include "pravine/names.h"

namespace {

using Row = std::vector<std::string>;

std::string document()
{
    std::ifstream in(K_SOURCE_DIR "/docs/requests.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Row cells(const std::string &line)
{
    Row out;
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
        std::string c = line.substr(at, bar - at);
        c.erase(0, c.find_first_not_of(' '));
        c.erase(c.find_last_not_of(' ') + 1);
        out.push_back(c);
    }
    return out;
}

// The rows of the document's table whose header's first cell is `first`
// (the header and the rule under it left out). None when there is no such
// table, or more than one.
std::vector<Row> table(const std::string &doc, const std::string &first)
{
    std::vector<std::vector<Row>> found;
    std::istringstream in(doc);
    std::string line;
    bool inside = false, wanted = false;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) {
            inside = false;
        } else if (!inside) {
            // A table's header.
            inside = true;
            wanted = cells(line).at(0) == "`" + first + "`";
            if (wanted)
                found.emplace_back();
        } else if (wanted && line.rfind("|---", 0) != 0) {
            found.back().push_back(cells(line));
        }
    }
    return found.size() == 1 ? found[0] : std::vector<Row>{};
}

// The names in backticks in a cell, in order.
std::vector<std::string> quoted(const std::string &cell)
{
    std::vector<std::string> out;
    static const std::regex re("`([^`]+)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

// The first column's names, each once, with its rows; a row whose first
// cell is no single name, or a name given twice, fails the test.
std::map<std::string, Row> by_name(const std::vector<Row> &rows)
{
    std::map<std::string, Row> out;
    for (const Row &r : rows) {
        const std::vector<std::string> names = quoted(r.at(0));
        EXPECT_EQ(names.size(), 1u) << r.at(0);
        if (names.size() != 1)
            continue;
        EXPECT_TRUE(out.emplace(names[0], r).second) << names[0] << " is in the table twice";
        EXPECT_FALSE(r.back().empty()) << names[0] << " has no meaning";
    }
    return out;
}

std::set<std::string> keys_of(const std::map<std::string, Row> &m)
{
    std::set<std::string> out;
    for (const auto &[k, v] : m)
        out.insert(k);
    return out;
}

std::set<std::string> names_of(const name_row_t *rows, size_t n)
{
    std::set<std::string> out;
    for (size_t i = 0; i < n; i++)
        out.insert(rows[i].name);
    return out;
}

std::set<std::string> names_of(const char *const *names, size_t n)
{
    std::set<std::string> out;
    for (size_t i = 0; i < n; i++)
        if (names[i])
            out.insert(names[i]);
    return out;
}

} // namespace

TEST(RequestsDoc, EveryListIsTheServersTable)
{
    const std::string doc = document();
    ASSERT_FALSE(doc.empty()) << "no docs/requests.md";
    struct Case {
        const char *column;
        std::set<std::string> server;
    } cases[] = {
        {"p_action", names_of(action_rows, action_row_count)},
        {"p_flags", names_of(flag_rows, flag_row_count)},
        {"p_errorcode", names_of(errorcode_names, errorcode_name_count)},
        {"p_status", names_of(status_names, status_name_count)},
        {"p_represent", names_of(represent_names, represent_name_count)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.column);
        const std::set<std::string> documented = keys_of(by_name(table(doc, c.column)));
        for (const std::string &name : c.server)
            EXPECT_TRUE(documented.count(name)) << name << " is the server's, not the document's";
        for (const std::string &name : documented)
            EXPECT_TRUE(c.server.count(name)) << name << " is the document's, not the server's";
    }
}

// The action table's columns: the p_action, the required keys, the
// optional keys, whether a cancel reaches it, what it does.
TEST(RequestsDoc, EachActionsDeviceKeysAndCancelAreTheServers)
{
    const std::map<std::string, Row> actions = by_name(table(document(), "p_action"));
    ASSERT_EQ(actions.size(), action_row_count);
    for (size_t i = 0; i < action_row_count; i++) {
        const name_row_t &a = action_rows[i];
        SCOPED_TRACE(a.name);
        const auto it = actions.find(a.name);
        ASSERT_NE(it, actions.end());
        const Row &r = it->second;
        ASSERT_EQ(r.size(), 5u);
        const auto has = [](const std::string &cell, const char *key) {
            const std::vector<std::string> keys = quoted(cell);
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        // A request of these actions must name a terminal; of the others
        // the device check runs for, it may; the rest take none.
        const bool must = a.value & ACTIONS_DEVICE_NAMING;
        const bool may = (a.value & ACTIONS_DEVICE_CHECK) && !must;
        for (const char *key : {"p_device", "p_devicetype"}) {
            EXPECT_EQ(has(r[1], key), must) << key << " required";
            EXPECT_EQ(has(r[2], key), may) << key << " optional";
        }
        EXPECT_EQ(r[3], action_cancelable(a.value, 0) ? "yes" : "no");
    }
}

// Small text helpers of the simulator: an ordered key/value list whose keys
// compare ignoring case (requests and answers), case-insensitive comparison,
// and the wildcard patterns that scenario rules match values with.
#ifndef KALVEX_SIM_TEXT_H
#define KALVEX_SIM_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ksim {

// True when a and b are equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);
// a copy in ASCII lower / upper case.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// True when text begins with prefix, ignoring ASCII letter case.
bool istarts_with(std::string_view text, std::string_view prefix);

// Wildcard match ignoring ASCII letter case: '*' stands for any run of
// characters (also none), '?' for exactly one, "\*", "\?" and "\\" for the
// character itself. Runs in time proportional to the product of the lengths.
bool glob_match(std::string_view pattern, std::string_view text);

// Bytes as upper-case hexadecimal.
std::string hex(const void *data, size_t len);

// An amount text ("10", "10.5", "10.00") in cents; false for anything else
// (signs, more than two decimals, no digits, more than 15 integer digits).
bool parse_cents(std::string_view text, int64_t *cents);
// Cents as "12.34" ("-1.50" for negative amounts).
std::string format_cents(int64_t cents);

struct Kv {
    std::string key;
    std::string value;
};

// Keys and values in order; a key appears once. Lookups ignore letter case.
class KvList {
public:
    const std::string *find(std::string_view key) const;
    // The value, or "" when absent.
    std::string get(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value in place, or appends the key.
    void set(std::string_view key, std::string value);
    bool remove(std::string_view key);
    void clear() { items_.clear(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::vector<Kv> &items() const { return items_; }

private:
    std::vector<Kv> items_;
};

}  // namespace ksim

#endif

// The text form of kdsim rules and scripts, for the command line:
//
//   rule    := [once | N*] matcher "=>" action...
//   matcher := any | frame | frame:TEXT (data starts with) | frame=TEXT (data equals)
//            | badframe | ack | nak | eot | hex:HEX (contains) | text:TEXT (contains)
//            | report:HEX (report starts with)
//   action  := ack | nak | eot | frame:TEXT | badframe:TEXT | ackframe:TEXT | nakframe:TEXT
//            | text:TEXT | hex:HEX | noise:N | delay:MS | report:HEX
//            | disconnect | reset | vanish | back | refuse:N
//
// TEXT is a bare word or a double-quoted string; both take the escapes \xHH,
// \n, \r, \t, \s (space), \\ and \". Example:
//   once frame:"11." => ack delay:20 frame:"11.00"
#ifndef KDSIM_SCRIPT_TEXT_H
#define KDSIM_SCRIPT_TEXT_H

#include <optional>
#include <string>
#include <string_view>

#include "kdsim/kdsim.h"

namespace kdsim {

struct TextRule {
    Matcher matcher;
    Script script;
    int times = -1;  // -1: always
};

// Each returns nullopt with a message in *err (may be NULL) for bad text.
std::optional<Script> parse_script(std::string_view text, std::string *err);
std::optional<Matcher> parse_matcher(std::string_view text, std::string *err);
std::optional<TextRule> parse_rule(std::string_view text, std::string *err);

}  // namespace kdsim

#endif

// How an undo of an approval (a reversal, then a void) goes on after each
// answer of the payment server (pravine/kalvex_link.h says the rules): one
// reading for the flows' "Reversal" and the keeper of late and undelivered
// approvals, so that both tell the point of sale and the log the same.
#include "pravine/kalvex_link.h"

#include <cstring>
#include <string>

#include "kstd/common.h"
#include "kstd/str.h"

extern "C" {

int undo_refusal_took_back(const char *verbiage, const char *ttid)
{
    if (!verbiage || !ttid || !*ttid)
        return 0;
    // The refusal's own words about this ttid, as the payment server puts
    // them: a text that merely holds them ("... is not already reversed",
    // another ttid's) says nothing of this undo.
    std::string said(verbiage);
    const size_t first = said.find_first_not_of(" \t\r\n");
    said = first == std::string::npos ? "" : said.substr(first, said.find_last_not_of(" \t\r\n") - first + 1);
    if (!said.empty() && said.back() == '.')
        said.pop_back();
    for (const char *how : {"reversed", "voided"})
        if (K_str_icmp(said.c_str(), (std::string("Transaction ") + ttid + " is already " + how).c_str()) == 0)
            return 1;
    return 0;
}

enum undo_answer undo_answer_of(const undo_reply_t *r, const char *ttid)
{
    if (!r->answered)
        return r->may_have_arrived ? UNDO_UNANSWERED : UNDO_NOT_SENT;
    if (r->raw || !r->code || !*r->code)
        return UNDO_UNREAD;
    if (K_str_icmp(r->code, "success") == 0 || K_str_icmp(r->code, "auth") == 0) {
        // An acceptance of another transaction is no word about this one.
        const bool names_another = r->ttid && *r->ttid && (!ttid || std::strcmp(r->ttid, ttid) != 0);
        return names_another ? UNDO_UNREAD : UNDO_ACCEPTED;
    }
    return undo_refusal_took_back(r->verbiage, ttid) ? UNDO_ALREADY : UNDO_REFUSED;
}

enum undo_step undo_next(undo_progress_t *p, enum undo_answer answer, int time_left)
{
    switch (answer) {
    case UNDO_ACCEPTED:
    case UNDO_ALREADY: return UNDO_STEP_TAKEN_BACK;
    case UNDO_UNANSWERED:
    case UNDO_UNREAD:
        p->unsure = 1;
        if (!p->voiding) {
            p->voiding = 1;
            return UNDO_STEP_VOID;
        }
        // Asked once more, while the void's own guard time lasts: the point
        // of sale waits no longer than the undo already made it.
        if (!p->asked_again && time_left) {
            p->asked_again = 1;
            return UNDO_STEP_ASK_AGAIN;
        }
        return UNDO_STEP_UNKNOWN;
    case UNDO_REFUSED:
    case UNDO_NOT_SENT:
        if (!p->voiding) {
            p->voiding = 1;
            return UNDO_STEP_VOID;
        }
        return undo_end(p);
    }
    return undo_end(p);
}

enum undo_step undo_end(const undo_progress_t *p) { return p->unsure ? UNDO_STEP_UNKNOWN : UNDO_STEP_STANDS; }

const char *undo_exchange_name(const undo_progress_t *p) { return p->voiding ? "void" : "reversal"; }

void undo_answer_text(char *buf, size_t size, const undo_progress_t *p, enum undo_answer answer,
                      const undo_reply_t *r)
{
    const char *how = "";
    switch (answer) {
    case UNDO_ACCEPTED: how = "accepted"; break;
    case UNDO_ALREADY: how = "answered"; break;
    case UNDO_REFUSED: how = "not accepted"; break;
    case UNDO_UNANSWERED: how = "not answered"; break;
    case UNDO_NOT_SENT: how = "could not be sent"; break;
    case UNDO_UNREAD: how = "answered without saying what became of it"; break;
    }
    const char *said = r && r->verbiage && *r->verbiage ? r->verbiage : "no reason given";
    if (answer == UNDO_ACCEPTED)
        K_snprintf(buf, size, "%s %s", undo_exchange_name(p), how);
    else if (answer != UNDO_UNREAD)
        K_snprintf(buf, size, "%s %s: %s", undo_exchange_name(p), how, said);
    else if (r->raw)
        K_snprintf(buf, size, "%s %s: not key=value", undo_exchange_name(p), how);
    else if (!r->code || !*r->code)
        K_snprintf(buf, size, "%s %s: no code", undo_exchange_name(p), how);
    else
        K_snprintf(buf, size, "%s %s: %s for ttid %s", undo_exchange_name(p), how, r->code, r->ttid);
}

} // extern "C"

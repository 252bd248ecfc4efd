// How an undo of an approval (a reversal, then a void) goes on after each
// answer of the payment server (pravine/kalvex_link.h says the rules): one
// reading for the flows' "Reversal" and the keeper of late and undelivered
// approvals, so that both tell the point of sale and the log the same.
#include "pravine/kalvex_link.h"

#include "kstd/common.h"
#include "kstd/str.h"

extern "C" {

int undo_refusal_took_back(const char *verbiage)
{
    return verbiage && (K_str_icontains(verbiage, "already reversed") || K_str_icontains(verbiage, "already voided"));
}

enum undo_answer undo_answer_of(int answered, int accepted, const char *verbiage, int may_have_arrived)
{
    if (answered) {
        if (accepted)
            return UNDO_ACCEPTED;
        return undo_refusal_took_back(verbiage) ? UNDO_ALREADY : UNDO_REFUSED;
    }
    return may_have_arrived ? UNDO_UNANSWERED : UNDO_NOT_SENT;
}

enum undo_step undo_next(undo_progress_t *p, enum undo_answer answer, int time_left)
{
    switch (answer) {
    case UNDO_ACCEPTED:
    case UNDO_ALREADY: return UNDO_STEP_TAKEN_BACK;
    case UNDO_UNANSWERED:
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

void undo_answer_text(char *buf, size_t size, const undo_progress_t *p, enum undo_answer answer, const char *said)
{
    const char *how = "";
    switch (answer) {
    case UNDO_ACCEPTED: how = "accepted"; break;
    case UNDO_ALREADY: how = "answered"; break;
    case UNDO_REFUSED: how = "not accepted"; break;
    case UNDO_UNANSWERED: how = "not answered"; break;
    case UNDO_NOT_SENT: how = "could not be sent"; break;
    }
    if (answer == UNDO_ACCEPTED)
        K_snprintf(buf, size, "%s %s", undo_exchange_name(p), how);
    else
        K_snprintf(buf, size, "%s %s: %s", undo_exchange_name(p), how, said && *said ? said : "no reason given");
}

} // extern "C"

/*
 * semaphore_release.cpp - release and re-read of a device semaphore after a
 * failed access.
 */
#include "semaphore_release.h"

#include <stdio.h>

#include "held_wait.h"
#include "mtcr_int.h"

namespace {
constexpr int kTries = 3;
/* The pause between the tries of a release or of a read that tells whose a
 * semaphore is. These tries decide the semaphore's state, so an ending
 * signal does not cut them (held_wait.h): they are few and short. */
constexpr long kPauseUs = 1000;

/* One write of 0, with the handle told that its answer tells whose the semaphore is
 * (mf->write_frees_semaphore): a transport whose wait for the answer an ending signal would cut
 * waits on for it a while. 0 when it was answered as done. */
int free_once(mfile* mf, semaphore_free_fn free_it, const char* name)
{
    const char* named = mf->semaphore_reply_name;
    if (!named) mf->semaphore_reply_name = name;
    mf->write_frees_semaphore = 1;
    const int rc = free_it(mf);
    mf->write_frees_semaphore = 0;
    mf->semaphore_reply_name = named;
    return rc;
}

int finish(int rc, struct signal_hold* hold, const char* name)
{
    if (rc != SEMAPHORE_RELEASED) semaphore_warn_unreleased(name);
    signal_hold_give(hold);
    return rc;
}

/* A read of the semaphore may fail alone: it is tried up to three times, 1 ms
 * apart. 0 with *value, -1 when none answered. */
int read_retried(mfile* mf, semaphore_read_fn read, uint32_t* value)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt) HeldWait::Pause(kPauseUs);
        if (!read(mf, value)) return 0;
    }
    return -1;
}
}  // namespace

int semaphore_settle(mfile* mf, semaphore_read_fn read, uint32_t ours, int* may_be_ours,
                     struct signal_hold* hold, const char* name)
{
    const int found = semaphore_reread(mf, read, ours, name);
    if (found < 0) return -1;
    *may_be_ours = 0;
    if (!found) signal_hold_give(hold);
    return found;
}

int semaphore_take_read(mfile* mf, semaphore_read_fn read, uint32_t* value)
{
    mf->read_takes_semaphore = 1;
    mf->read_unsent = 1; /* a read that fails before its access leaves this standing */
    HeldWait::Deciding deciding(mf->semaphore_reply_name ? mf->semaphore_reply_name : "semaphore",
                                false);
    const int failed = read(mf, value);
    const bool may_have_taken = failed && !mf->read_unsent;
    mf->read_takes_semaphore = 0;
    return !failed ? 0 : may_have_taken ? 1 : -1;
}

void semaphore_warn_unreleased(const char* name)
{
    fprintf(stderr, "-W- The %s could not be released.\n", name);
}

int semaphore_release(mfile* mf, semaphore_free_fn free_it, struct signal_hold* hold,
                      const char* name)
{
    HeldWait::FreshSettle fresh; /* its far end's time, after a long wait for a take */
    int rc = SEMAPHORE_STILL_HELD;
    for (int writes = 0; writes < kTries; ++writes) {
        if (writes) HeldWait::Pause(kPauseUs);
        /* A free that fails before its write leaves this standing. */
        mf->write_unsent = 1;
        if (!free_once(mf, free_it, name)) {
            rc = SEMAPHORE_RELEASED;
            break;
        }
        if (!mf->write_unsent) {
            rc = SEMAPHORE_MAY_BE_FREED;
            break;
        }
    }
    return finish(rc, hold, name);
}

int semaphore_release_ticket(mfile* mf, semaphore_free_fn free_it, semaphore_read_fn read,
                             uint32_t ticket, int check_first, struct signal_hold* hold,
                             const char* name)
{
    HeldWait::FreshSettle fresh; /* its far end's time, after a long wait for a take */
    int rc = SEMAPHORE_STILL_HELD;
    for (int writes = 0;; ++writes) {
        if (writes || check_first) {
            uint32_t value = 0;
            if (read_retried(mf, read, &value)) {
                rc = SEMAPHORE_MAY_BE_FREED;
                break;
            }
            if (value == 0 || value != ticket) {
                rc = SEMAPHORE_RELEASED;
                break;
            }
            if (writes == kTries) break;
            if (writes) HeldWait::Pause(kPauseUs);
        }
        if (!free_once(mf, free_it, name)) {
            rc = SEMAPHORE_RELEASED;
            break;
        }
    }
    return finish(rc, hold, name);
}

int semaphore_reread(mfile* mf, semaphore_read_fn read, uint32_t ours, const char* name)
{
    HeldWait::FreshSettle fresh; /* its far end's time, after a long wait for a take */
    uint32_t value = 0;
    if (!read_retried(mf, read, &value)) return value == ours ? 1 : 0;
    fprintf(stderr, "-W- The %s could not be read back; it is left as it is.\n", name);
    return -1;
}

semaphore_reply_scope::semaphore_reply_scope(mfile* mf, int kind, const char* name)
    : mf_(mf), kind_(mf->semaphore_reply), name_(mf->semaphore_reply_name),
      deciding_(kind == SEMAPHORE_REPLY_NONE ? nullptr : name, kind == SEMAPHORE_REPLY_RELEASE)
{
    mf->semaphore_reply = kind;
    mf->semaphore_reply_name = name;
}

semaphore_reply_scope::~semaphore_reply_scope()
{
    mf_->semaphore_reply = kind_;
    mf_->semaphore_reply_name = name_;
}

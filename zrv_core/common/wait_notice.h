/*
 * wait_notice.h - waits without a time limit say, once, what they wait for.
 *
 * A few waits have no end of their own: for a server process that answers
 * when it answers, for a semaphore another process holds, for a driver that
 * says it is busy. They go on for as long as it takes (Ctrl-C ends them),
 * but a run that shows nothing for minutes cannot be told from a hung one.
 * So once such a wait has lasted kWaitNoticeSeconds, it says on standard
 * error, in one "-W-" line, what it is waiting for, and waits on. The line
 * comes once per wait, not again every ten seconds. (The waits that go on after
 * Ctrl-C for a semaphore's sake say so sooner: SignalWaitNotice below.)
 */
#ifndef WAIT_NOTICE_H
#define WAIT_NOTICE_H

#include <stdio.h>

#include <string>

const int kWaitNoticeSeconds = 10;

class WaitNotice {
public:
    /* Called as the wait goes on with the seconds it has lasted: the first
     * time that reaches kWaitNoticeSeconds, writes
     * "-W- Still waiting after 10 s: <what()>." to standard error. `what`
     * builds the text only then. */
    template <typename What>
    void Check(double waited_seconds, What what)
    {
        if (m_said || waited_seconds < kWaitNoticeSeconds)
            return;
        m_said = true;
        const std::string text = what();
        fprintf(stderr, "-W- Still waiting after %d s: %s.\n", kWaitNoticeSeconds, text.c_str());
    }

private:
    bool m_said = false;
};

/* A few waits go on after an ending signal: for an answer that tells whether a semaphore of the
 * device is taken, or that must come before its release can go out. A run that ended at once
 * would leave the semaphore taken for good, and so would kill -9, which a user reaches for when a
 * run ignores Ctrl-C without a word. So such a wait, once it has gone on kSignalNoticeSeconds
 * after the signal, says on standard error, in one "-W-" line, what it waits for and for how long
 * at most. The line comes once per connection, however many such waits follow. */
const int kSignalNoticeSeconds = 2;

/* Called as such a wait goes on, with the seconds since the signal was first seen, the most the
 * wait lasts from the signal, and the handle's flag that it was said (int, so that a C record can
 * keep it): the first time that reaches kSignalNoticeSeconds, writes "-W- Still waiting for
 * <what()>: <at most> s at most after the interrupt." to standard error. */
template <typename What>
void SignalWaitNotice(int* said, double since_signal_seconds, int at_most_seconds, What what)
{
    if (*said || since_signal_seconds < kSignalNoticeSeconds)
        return;
    *said = 1;
    const std::string text = what();
    fprintf(stderr, "-W- Still waiting for %s: %d s at most after the interrupt.\n", text.c_str(),
            at_most_seconds);
}

#endif

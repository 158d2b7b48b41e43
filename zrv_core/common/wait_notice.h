/*
 * wait_notice.h - waits without a time limit say, once, what they wait for.
 *
 * A few waits have no end of their own: for a server process that answers
 * when it answers, for a semaphore another process holds, for a driver that
 * says it is busy. They go on for as long as it takes (Ctrl-C ends them),
 * but a run that shows nothing for minutes cannot be told from a hung one.
 * So once such a wait has lasted kWaitNoticeSeconds, it says on standard
 * error, in one "-W-" line, what it is waiting for, and waits on. The line
 * comes once per wait, not again every ten seconds.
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

#endif

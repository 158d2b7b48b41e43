/*
 * held_wait.h - how every wait of this program goes on between two tries.
 *
 * A wait may run while this thread holds back the signals that end a run
 * (signal_hold.h): a semaphore of the device, a gateway's lock bit, a named
 * semaphore is held meanwhile. Such a wait must not outlast Ctrl-C: when an
 * ending signal waits behind the hold it ends, its transaction fails, the
 * caller's release runs and the signal acts. A wait without a time limit of
 * its own says once, after kWaitNoticeSeconds, what it waits for
 * (wait_notice.h). A poll tries without pause for its first millisecond, so
 * that a quick answer is taken at once, and pauses between tries after that,
 * so that a slow or silent far end does not cost a whole CPU.
 *
 * Every loop, poll, sleep or blocking call that waits for a device, a server,
 * a driver or another process's lock goes through one HeldWait, asking
 * Next() between its tries (or Interrupted() between the slices of a
 * blocking call), so that none can miss the rule.
 *
 * Some waits are also made by the release that follows the failed
 * transaction: the mailbox of a NicX server still busy with the request whose
 * answer was given up on, a serial adapter's answer, a named semaphore that
 * another process gives back in a moment. Ended at once, the release would
 * fail too and leave the lock taken while its far end is alive. Those ask
 * NextSettling(): once an ending signal waits they go on, but only until
 * kSettleSeconds after this thread first saw it, so that the run still ends
 * within about that long of the signal.
 *
 * A reply that decides whose a semaphore of the device is (the answer to the
 * read or the ticket that takes it, or one that must come before its release
 * can go out) is waited for longer: left unread, it leaves the semaphore
 * taken for good, and kill -9 after a silent wait does the same. Such a reply
 * is awaited inside a HeldWait::Deciding scope; its waits go on until
 * kSemaphoreReplySeconds after the signal, and once kSignalNoticeSeconds have
 * passed they say so, once (SignalWaitNotice, wait_notice.h). The remote link
 * keeps the same two times for its replies.
 */
#ifndef HELD_WAIT_H
#define HELD_WAIT_H

#include <errno.h>
#include <time.h>

#include <string>

#include "signal_hold.h"
#include "wait_notice.h"

class HeldWait {
public:
    /* How long a poll tries without pause before it pauses between tries. */
    static constexpr double kSpinSeconds = 0.001;
    /* How long, after an ending signal was first seen, NextSettling() waits
     * go on. */
    static constexpr double kSettleSeconds = 2.0;
    /* How long, after an ending signal was first seen, a wait for a reply
     * that decides whose a semaphore is goes on (Deciding). */
    static constexpr double kSemaphoreReplySeconds = 10.0;

    /* While one lives, what this thread awaits decides whose the semaphore
     * named `name` is (`releasing`: its reply must come before the release
     * can go out; else it is a take's own); with a null name, nothing that
     * it awaits does. Scopes nest; the innermost counts. */
    class Deciding {
    public:
        Deciding(const char* name, bool releasing) : m_outer(Current())
        {
            Current() = {name, releasing};
        }
        ~Deciding() { Current() = m_outer; }
        Deciding(const Deciding&) = delete;
        Deciding& operator=(const Deciding&) = delete;

        struct Awaited {
            const char* name; /* null outside every scope */
            bool releasing;
        };
        static Awaited& Current()
        {
            static thread_local Awaited awaited = {nullptr, false};
            return awaited;
        }

    private:
        Awaited m_outer;
    };

    /* While one lives, NextSettling() waits of this thread go on at least
     * until kSettleSeconds after it began, whatever earlier waits have used
     * of the time after the signal: a release, or a read that tells whose a
     * semaphore is, made after a long wait for a take's reply still has the
     * time its far end needs. Scopes nest; the innermost counts. */
    class FreshSettle {
    public:
        FreshSettle() : m_outer(FreshUntil()) { FreshUntil() = Now() + kSettleSeconds; }
        ~FreshSettle() { FreshUntil() = m_outer; }
        FreshSettle(const FreshSettle&) = delete;
        FreshSettle& operator=(const FreshSettle&) = delete;

        static double& FreshUntil()
        {
            static thread_local double until = 0;
            return until;
        }

    private:
        double m_outer;
    };

    /* What a wait for a deciding reply from `far_end` ("the device", "the
     * remote server") waits for, for SignalWaitNotice. */
    static std::string AwaitedText(const char* far_end, const char* name, bool releasing)
    {
        const std::string semaphore = name ? name : "semaphore";
        return std::string(far_end) +
               (releasing ? " to answer before the " + semaphore + " can be released"
                          : " to answer the take of the " + semaphore);
    }

    /* Once an ending signal waits, says once, kSignalNoticeSeconds after this
     * thread first saw it, that a wait for a deciding reply from `far_end`
     * goes on, and for how long at most. */
    static void SayDecidingWait(const char* far_end)
    {
        const Deciding::Awaited& awaited = Deciding::Current();
        if (!awaited.name || !Interrupted()) return;
        double& seen = SignalSeen();
        if (seen == 0) seen = Now();
        static thread_local int said = 0;
        SignalWaitNotice(&said, Now() - seen, static_cast<int>(kSemaphoreReplySeconds),
                         [&] { return AwaitedText(far_end, awaited.name, awaited.releasing); });
    }

    /* A wait `to_its_end` is one an access makes that decides whose a
     * semaphore is (a release's own, a take's): Next() never ends it early,
     * it runs to its own bound. */
    explicit HeldWait(bool to_its_end = false) : m_start(Now()), m_toItsEnd(to_its_end) {}

    /* The seconds the wait has lasted, on the monotonic clock. */
    double Waited() const { return Now() - m_start; }

    /* Whether the wait must end now: an ending signal waits behind a hold
     * that this thread has taken. */
    static bool Interrupted() { return signal_hold_interrupted() != 0; }

    /* Between two tries of a wait: false when it must end (Interrupted(),
     * unless the wait runs to its end). Otherwise says once, after
     * kWaitNoticeSeconds, what it waits for (`what` builds the text only
     * then), pauses `pause_us` microseconds once the wait has lasted
     * kSpinSeconds (not before), and returns true. */
    template <typename What>
    bool Next(What what, long pause_us)
    {
        return GoesOn(m_toItsEnd || !Interrupted(), &what, pause_us);
    }

    /* The same for a wait bounded by its own time limit, which says
     * nothing. */
    bool Next(long pause_us) { return GoesOn<Unsaid>(m_toItsEnd || !Interrupted(), nullptr, pause_us); }

    /* Next() for a wait that a release may need (see above): once an ending
     * signal waits behind a hold, it goes on until kSettleSeconds after this
     * thread first saw one in such a wait (kSemaphoreReplySeconds inside a
     * Deciding scope, said once after kSignalNoticeSeconds; at least
     * kSettleSeconds from the start of a FreshSettle scope), and ends then. */
    template <typename What>
    bool NextSettling(What what, long pause_us)
    {
        return GoesOn(Settling(), &what, pause_us);
    }

    /* The same for a wait bounded by its own time limit, which says
     * nothing. */
    bool NextSettling(long pause_us) { return GoesOn<Unsaid>(Settling(), nullptr, pause_us); }

    /* Sleeps `us` microseconds (a signal that is let through cuts the sleep
     * short, and the caller asks again). */
    static void Pause(long us)
    {
        if (us <= 0) return;
        struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
        const int saved_errno = errno;
        nanosleep(&pause, nullptr);
        errno = saved_errno;
    }

    /* A long sleep that a wait asks for (one a user may set to minutes):
     * slept in slices of at most kSleepSliceUs, asking Interrupted() before
     * each. false, with the rest not slept, when an ending signal waits
     * behind a hold. */
    static bool SleepUnlessInterrupted(long us)
    {
        constexpr long kSleepSliceUs = 10000;
        while (us > 0) {
            if (Interrupted()) return false;
            const long slice = us < kSleepSliceUs ? us : kSleepSliceUs;
            Pause(slice);
            us -= slice;
        }
        return true;
    }

    static double Now()
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

private:
    using Unsaid = std::string (*)();

    /* The step between two tries once it is known whether the wait goes on:
     * the notice (when there is a text for it) and the pause. */
    template <typename What>
    bool GoesOn(bool goes_on, What* what, long pause_us)
    {
        if (!goes_on) return false;
        const double waited = Waited();
        if (what) m_notice.Check(waited, *what);
        if (waited >= kSpinSeconds) Pause(pause_us);
        return true;
    }

    /* Whether a NextSettling() wait goes on: no ending signal waits, or one
     * was first seen less than kSettleSeconds ago (kSemaphoreReplySeconds for
     * a deciding reply). */
    static bool Settling()
    {
        double& seen = SignalSeen();
        if (!Interrupted()) {
            seen = 0;
            return true;
        }
        const double now = Now();
        if (seen == 0) seen = now;
        if (now < FreshSettle::FreshUntil()) return true;
        if (!Deciding::Current().name) return now - seen < kSettleSeconds;
        SayDecidingWait("the device");
        return now - seen < kSemaphoreReplySeconds;
    }

    /* When this thread first saw the ending signal that waits, 0 for none. */
    static double& SignalSeen()
    {
        static thread_local double seen = 0;
        return seen;
    }

    double m_start;
    bool m_toItsEnd;
    WaitNotice m_notice;
};

#endif

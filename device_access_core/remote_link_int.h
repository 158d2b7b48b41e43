/*
 * remote_link_int.h - what the message layer of a remote handle
 * (remote_link.cpp) and its SSH plug-in calls (remote_ssh.cpp) share: the
 * SIGPIPE guard of a call that writes to the connection, and the plug-in's
 * read of one reply on a thread of its own.
 */
#ifndef VEXIL_REMOTE_LINK_INT_H
#define VEXIL_REMOTE_LINK_INT_H

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "mtcr_int.h"

/* Holds SIGPIPE back around a write to the connection that can raise it (a plain descriptor, the
 * SSH plug-in's calls): a far end that has gone then fails the write with EPIPE, as the
 * protocol's failure, instead of ending the run. A SIGPIPE the call raised is taken back before
 * SIGPIPE is let through again; one that was already waiting stays (standard output or error
 * closed under a hold: it ends the run when the hold is given back), and so does one that the
 * call's raised one merged into. SIGPIPE keeps its disposition: a write to a closed standard
 * output ends a remote run as it ends a local one. */
class connection_sigpipe_guard {
public:
    connection_sigpipe_guard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        was_pending_ = pending();
    }
    ~connection_sigpipe_guard()
    {
        const int saved_errno = errno;
        if (!was_pending_ && pending()) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        if (sigismember(&before_, SIGPIPE) != 1) pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
        errno = saved_errno;
    }
    connection_sigpipe_guard(const connection_sigpipe_guard&) = delete;
    connection_sigpipe_guard& operator=(const connection_sigpipe_guard&) = delete;

private:
    static bool pending()
    {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_;
    sigset_t before_;
    bool was_pending_;
};

/* ---- the SSH plug-in's read on a thread of its own (remote_ssh.cpp) ----
 *
 * read_ssh blocks until the far end's message is whole, and looks at no
 * signal. It runs on a thread of its own, with every signal blocked, while
 * the caller waits for the read's descriptor as it waits for a TCP socket
 * (in slices, cut by an ending signal, bound by the reply's time-out). The
 * read is the connection's while it is under way: the plug-in is not called
 * again on that connection until it has ended. */

/* Starts read_ssh on the handle's connection (mf->remote.ssh_read): 0, or
 * -1 with errno (ENOTSUP when the plug-in has no read_ssh; pthread_create's
 * error, such as EAGAIN, when no thread can be had). A read that could not
 * start is not made: the handle has no read under way. */
int ssh_read_start(mfile* mf);
/* The descriptor of the handle's read under way: readable once it ended. */
int ssh_read_fd(const mfile* mf);
/* Takes the result of the handle's read, which has ended (its descriptor is
 * readable): read_ssh's result with its message in whole (SSH_READ_BUF_SIZE
 * bytes; a null whole drops it), errno as read_ssh left it. The handle has
 * no read under way afterwards. */
int ssh_read_finish(mfile* mf, char* whole);
/* Closes the handle's SSH connection. A read still under way keeps the
 * plug-in's connection and the plug-in itself (mf->remote.ssh_ctx becomes
 * null): its thread shuts the connection down and lets the plug-in go once
 * read_ssh returns, so that nothing the plug-in still uses is freed under
 * it and no two calls of the plug-in meet on one connection. */
void ssh_close(mfile* mf);

#endif /* VEXIL_REMOTE_LINK_INT_H */

/*
 * remote_link.cpp - the wire under the remote access protocol.
 *
 * A message is a text and its terminating NUL. The client side moves one
 * message at a time over its TCP socket or through the SSH plug-in. (The TCP
 * connections of both ends and the connection log: remote_tcp.cpp.)
 */
#include "remote_link.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "held_wait.h"
#include "mtcr_int.h"
#include "remote_link_int.h"

/* ---- framing ---- */

int writen(int fd, const void* buf, size_t n)
{
    const char* p = (const char*)buf;
    size_t done = 0;
    while (done < n) {
        /* Sockets do not raise SIGPIPE here: a vanished peer is EPIPE. */
        ssize_t rc = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (rc < 0 && errno == ENOTSOCK) {
            connection_sigpipe_guard quiet;
            rc = write(fd, p + done, n - done);
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += (size_t)rc;
    }
    return (int)n;
}

int writes(int fd, const char* text)
{
    if (!text) {
        errno = EINVAL;
        return -1;
    }
    return writen(fd, text, strlen(text) + 1);
}

/* Bytes read from a descriptor and not yet handed out: data[start, end) of
 * cap bytes. A remote handle's connection waits for its bytes through
 * wait_for_reply (waiter set). */
struct message_source {
    int fd;
    bool use_recv;
    char* data;
    int cap;
    int start;
    int end;
    mfile* waiter;
};

constexpr int kReplyWaitSliceMs = 100;
constexpr int kBriefReplySlices = 10;
/* How long the reply to a write that frees a semaphore, and a reply owed before it, is still
 * waited for once an ending signal waits: the write has gone out, and the far end carries it out
 * once it catches up, whether or not its reply is read; the run ends within a few seconds of the
 * signal, whatever other signals follow (they wait behind the same hold). */
constexpr long long kSettleReplyWaitMs = (long long)(HeldWait::kSettleSeconds * 1000);
/* How long after an ending signal a reply is still waited for when it decides whose a semaphore
 * is (a take's own, mf->read_takes_semaphore or mf->semaphore_reply) or must be read before a
 * release can go out (a release's space selection; over SSH, where the plug-in is not written
 * while its read is under way, any reply owed before a release). Left unread, such a reply leaves
 * the semaphore taken for good, which costs more than these seconds; a far end still silent this
 * long after the signal has stopped answering. */
constexpr long long kSemaphoreReplyWaitMs = (long long)(HeldWait::kSemaphoreReplySeconds * 1000);
/* The longest a reply is waited for, from when its request was sent. A server takes less for any
 * one request (the longest, an ICMD command polling its mailbox 5120 times with sleeps of up to
 * 8 ms, takes about 41 s, 92 s with slow polling); a far end that is silent this long, or sends
 * bytes without ever ending the message, has stopped answering. */
constexpr long long kReplyBoundMs = 120000;

static long long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Whether the reply to the request under way decides whose a semaphore is, or must be read before
 * its release can go out. */
static bool reply_decides(const mfile* mf)
{
    return mf->read_takes_semaphore || mf->semaphore_reply != SEMAPHORE_REPLY_NONE;
}

/* When a wait for such a reply, or for a reply owed before it, ends once an ending signal waits:
 * kSemaphoreReplyWaitMs after the signal was first seen (kSettleReplyWaitMs from now when none
 * was). The wait for a request's own reply (`own`) ends no sooner than kSettleReplyWaitMs from
 * now: a release or read-back sent after a long wait for a take still gives the far end its
 * time. A reply owed before it has had its time already. */
static long long decided_wait_end(const remote_state& conn, long long now, bool own)
{
    const long long settle = now + kSettleReplyWaitMs;
    if (!conn.signal_seen_ms) return settle;
    const long long decided = conn.signal_seen_ms + kSemaphoreReplyWaitMs;
    return own && settle > decided ? settle : decided;
}

static void set_settle_end(remote_state& conn, long long ends_ms, bool decides)
{
    conn.settle_wait_ends_ms = ends_ms;
    conn.settle_wait_decides = decides ? 1 : 0;
}

/* What a wait that goes on after the signal for a semaphore's sake waits for. */
static std::string awaited(const mfile* mf)
{
    const bool releasing = mf->semaphore_reply == SEMAPHORE_REPLY_RELEASE ||
                           (!reply_decides(mf) && mf->write_frees_semaphore);
    return HeldWait::AwaitedText("the remote server", mf->semaphore_reply_name, releasing);
}

/* Waits until fd is readable (the TCP socket has bytes, or the SSH plug-in's
 * read has ended): 0, or -1 with errno. The wait goes in slices; between
 * them:
 * - a reply that is not whole kReplyBoundMs after its request was sent will
 *   not come: ETIMEDOUT with conn.no_answer set, and the connection is
 *   given up (reply_failed);
 * - an ending signal that waits behind a hold (a semaphore is held over the
 *   connection) cuts the wait short (EINTR), so that the command fails,
 *   releases what it holds, and the signal acts;
 * - after such a cut a far end that went silent may stay so: every later
 *   wait ends after a few slices (ETIMEDOUT);
 * - the reply to a request that tells whose a semaphore is, or that must be
 *   read before its release goes out, is not cut: the far end may have
 *   carried it out, so once a signal waits or a wait was cut it is waited
 *   for until kSemaphoreReplyWaitMs after the signal (reply_decides), or
 *   kSettleReplyWaitMs more for a write that frees one
 *   (mf->write_frees_semaphore); when it does not come the wait fails with
 *   ETIMEDOUT. A wait whose end is set already (conn.settle_wait_ends_ms)
 *   runs to that end; one that goes on kSignalNoticeSeconds after the signal
 *   for a reply that decides says so, once per connection.
 * A wait that gives up short of the bound (EINTR, ETIMEDOUT) sets
 * conn.wait_gave_up: the reply may still come, and is waited for before the
 * next request's reply is (settle_owed_replies). */
static int wait_for_reply(mfile* mf, int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    remote_state& conn = mf->remote;
    const bool decides = reply_decides(mf);
    const bool settles = decides || mf->write_frees_semaphore;
    for (int slice = 1;; ++slice) {
        /* Bytes that keep coming without ending the reply do not stretch its bound. */
        if (monotonic_ms() >= conn.reply_deadline_ms) {
            conn.no_answer = 1;
            return fail_errno(ETIMEDOUT);
        }
        const int rc = poll(&pfd, 1, kReplyWaitSliceMs);
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return -1;
        const long long now = monotonic_ms();
        if (now >= conn.reply_deadline_ms) continue;
        int gave_up = 0;
        if (conn.settle_wait_ends_ms) {
            if (now < conn.settle_wait_ends_ms) {
                if (conn.settle_wait_decides && conn.signal_seen_ms)
                    SignalWaitNotice(&conn.signal_notice_said,
                                     (double)(now - conn.signal_seen_ms) / 1000.0,
                                     (int)(kSemaphoreReplyWaitMs / 1000),
                                     [mf] { return awaited(mf); });
                continue;
            }
            conn.reply_wait_cut = 1;
            gave_up = ETIMEDOUT;
        } else {
            const bool interrupted = HeldWait::Interrupted();
            if (interrupted && !conn.signal_seen_ms) conn.signal_seen_ms = now;
            if (settles && (interrupted || conn.reply_wait_cut)) {
                const long long ends =
                    decides ? decided_wait_end(conn, now, true) : now + kSettleReplyWaitMs;
                set_settle_end(conn, ends, decides);
                continue;
            }
            if (conn.reply_wait_cut) {
                if (slice < kBriefReplySlices) continue;
                gave_up = ETIMEDOUT;
            } else if (interrupted) {
                conn.reply_wait_cut = 1;
                gave_up = EINTR;
            }
        }
        if (gave_up) {
            conn.wait_gave_up = 1;
            return fail_errno(gave_up);
        }
    }
}

/* Reads what the descriptor holds (at most cap bytes) into the empty source:
 * the count, 0 at end of stream, or -1. */
static ssize_t refill(message_source& src)
{
    if (src.waiter && wait_for_reply(src.waiter, src.fd)) return -1;
    for (;;) {
        ssize_t rc = src.use_recv ? recv(src.fd, src.data, (size_t)src.cap, 0)
                                  : read(src.fd, src.data, (size_t)src.cap);
        if (rc < 0 && src.use_recv && errno == ENOTSOCK) {
            src.use_recv = false;
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0) {
            src.start = 0;
            src.end = (int)rc;
        }
        return rc;
    }
}

/* Hands out one message from the source, refilling it as needed. An
 * overlong message is drained to its NUL so that the next reply is read
 * from its own start; bytes after the NUL stay in the source. */
static int read_message(message_source& src, char* buf, int size)
{
    if (!buf || size < 1) {
        errno = EINVAL;
        return -1;
    }
    int len = 0;
    bool overlong = false;
    for (;;) {
        if (src.start == src.end) {
            ssize_t rc = refill(src);
            if (rc <= 0) {
                /* At end of stream the message was cut: what came is not a reply. */
                if (rc == 0) errno = ECONNRESET;
                buf[len] = '\0';
                return -1;
            }
        }
        const char* from = src.data + src.start;
        const int held = src.end - src.start;
        const char* nul = (const char*)memchr(from, '\0', (size_t)held);
        const int piece = nul ? (int)(nul - from) : held;
        const int take = piece < size - 1 - len ? piece : size - 1 - len;
        memcpy(buf + len, from, (size_t)take);
        len += take;
        if (take < piece) overlong = true;
        src.start += nul ? piece + 1 : piece;
        if (nul) break;
    }
    buf[len] = '\0';
    if (overlong) {
        errno = EMSGSIZE;
        return -1;
    }
    return len;
}

/* A source of one byte: nothing past the NUL is taken from the descriptor. */
static int read_message_unbuffered(int fd, char* buf, int size, bool use_recv)
{
    char byte;
    message_source src = {fd, use_recv, &byte, 1, 0, 0, nullptr};
    return read_message(src, buf, size);
}

int tcp_reads(int fd, char* buf, int size) { return read_message_unbuffered(fd, buf, size, true); }
int reads(int fd, char* buf, int size) { return read_message_unbuffered(fd, buf, size, false); }

/* The handle's connection buffer, allocated at its first use: 0, or -1 with
 * ENOMEM. */
static int connection_buffer(remote_state& conn)
{
    if (conn.rx_buf) return 0;
    conn.rx_buf = (char*)malloc(REMOTE_RX_BUF_SIZE);
    if (!conn.rx_buf) {
        errno = ENOMEM;
        return -1;
    }
    conn.rx_start = conn.rx_end = 0;
    return 0;
}

/* One message through the handle's connection buffer. */
static int read_connection_message(mfile* mf, char* buf, int size)
{
    remote_state& conn = mf->remote;
    if (connection_buffer(conn)) {
        buf[0] = '\0';
        return -1;
    }
    message_source src = {mf->sock_fd, true, conn.rx_buf, REMOTE_RX_BUF_SIZE, conn.rx_start,
                          conn.rx_end, mf};
    int rc = read_message(src, buf, size);
    conn.rx_start = src.start;
    conn.rx_end = src.end;
    return rc;
}

/* ---- one message each way ---- */

int close_remote_connection(mfile* mf)
{
    if (!mf) return 1;
    remote_state& conn = mf->remote;
    free(conn.rx_buf);
    conn.rx_buf = nullptr;
    conn.rx_start = conn.rx_end = 0;
    conn.reply_wait_cut = 0;
    conn.wait_gave_up = 0;
    conn.reply_owed = 0;
    conn.no_answer = 0;
    conn.reply_deadline_ms = 0;
    set_settle_end(conn, 0, false);
    conn.signal_seen_ms = 0;
    conn.signal_notice_said = 0;
    if (!conn.connected) return 1;
    if (conn.over_ssh) {
        ssh_close(mf);
    } else if (mf->sock_fd >= 0) {
        close(mf->sock_fd);
    }
    mf->sock_fd = -1;
    conn.connected = 0;
    conn.over_ssh = 0;
    return 0;
}

/* The far end has not answered a request within kReplyBoundMs: the
 * connection is closed, so that nothing more is sent on it, and that is said
 * once. -1 with ETIMEDOUT (sent, never answered). */
static int connection_gave_no_answer(mfile* mf)
{
    fprintf(stderr, "-E- The remote server did not answer within %lld s.\n",
            kReplyBoundMs / 1000);
    close_remote_connection(mf);
    return fail_errno(ETIMEDOUT);
}

/* A read of a reply that failed, errno telling how. A reply that never came
 * within the bound gives the connection up; a wait that gave up short of it
 * (a cut, or the bounded waits after one) keeps the connection, so that a
 * release can still go out, and the reply is owed: it may still come. An
 * overlong reply has been read whole and keeps it too. Anything else (a read
 * error, end of stream inside the message) closes it. */
static int reply_failed(mfile* mf)
{
    remote_state& conn = mf->remote;
    const int err = errno;
    if (conn.no_answer) return connection_gave_no_answer(mf);
    if (conn.wait_gave_up) {
        conn.reply_owed++;
    } else if (err != EMSGSIZE) {
        close_remote_connection(mf);
    }
    return fail_errno(err);
}

/* Reads that drop what came before a request, at most. */
constexpr int kMaxDropReads = 8;

/* One request is outstanding at a time and the protocol has no tags, so
 * whatever came before a request is sent answers nothing (a copy of an
 * answer): it is dropped, the buffered bytes and what the socket holds now,
 * with one read that does not wait (more only while each read fills the
 * buffer, and never more than a few, so that a far end that floods the
 * connection cannot keep the request from going out). A reply that comes
 * after the request went out cannot be told from the request's own: a reply
 * still owed is read before (settle_owed_replies). A read that fails or
 * finds the end of the stream leaves that to the wait for the reply. */
static void drop_unrequested(mfile* mf)
{
    remote_state& conn = mf->remote;
    const int saved_errno = errno;
    if (connection_buffer(conn)) {
        errno = saved_errno;
        return;
    }
    long dropped = conn.rx_end - conn.rx_start;
    conn.rx_start = conn.rx_end = 0;
    ssize_t got = REMOTE_RX_BUF_SIZE;
    for (int reads = 0; reads < kMaxDropReads && got == REMOTE_RX_BUF_SIZE; ++reads) {
        got = recv(mf->sock_fd, conn.rx_buf, REMOTE_RX_BUF_SIZE, MSG_DONTWAIT);
        if (got > 0) dropped += got;
    }
    errno = saved_errno;
    if (dropped > 0)
        DBG_PRINTF("-D- Dropped %ld bytes from the remote server that answer no request\n",
                   dropped);
}

/* A request refused before anything left this host: neither the read nor
 * the write it carries was made on the device. */
static int request_not_sent(mfile* mf, int err)
{
    mf->read_unsent = 1;
    return write_not_sent(mf, err);
}

static int settle_owed_replies(mfile* mf, long long ends_ms, bool decides);

/* Whether the owed replies that come before a request's own, waited for before the request is
 * sent (settle_owed_replies), must be read before a semaphore's take or release can go on: for a
 * request whose reply decides, and over SSH for a write that frees a semaphore. They are waited
 * for until kSemaphoreReplyWaitMs after the ending signal (decided_wait_end), others
 * kSettleReplyWaitMs from now. */
static bool owed_decide(const mfile* mf)
{
    return reply_decides(mf) || (mf->write_frees_semaphore && mf->remote.over_ssh);
}

static long long owed_wait_end(const mfile* mf)
{
    const long long now = monotonic_ms();
    return owed_decide(mf) ? decided_wait_end(mf->remote, now, false) : now + kSettleReplyWaitMs;
}

/* Over a connection that is gone, or whose owed reply never came, nothing is
 * sent; a request whose sending failed may have reached the far end in part,
 * and counts as sent. Replies still owed are read first (settle_owed_replies);
 * but a write that frees a semaphore goes out over TCP at once, before them:
 * the far end answers one request at a time, in order, and carries the
 * release out once it has caught up, even when this end has given up by
 * then. Its read drops the owed replies before its own (remote_read). A
 * request of a release whose write must wait for its reply (a space
 * selection) is no such write: it waits for the owed replies first. */
int remote_write(mfile* mf, const char* text)
{
    if (!mf) return fail_errno(ENOTCONN);
    remote_state& conn = mf->remote;
    if (!conn.connected) return request_not_sent(mf, ENOTCONN);
    const bool before_owed =
        conn.reply_owed && !conn.over_ssh && mf->write_frees_semaphore && !reply_decides(mf);
    if (conn.reply_owed && !before_owed &&
        settle_owed_replies(mf, owed_wait_end(mf), owed_decide(mf)))
        return request_not_sent(mf, errno);
    /* Bytes that came before are an owed reply's while one is. */
    if (!conn.over_ssh && !conn.reply_owed) drop_unrequested(mf);
    set_settle_end(conn, 0, false);
    int rc = conn.over_ssh ? write_ssh_dl(mf, text) : writes(mf->sock_fd, text);
    if (rc < 0) {
        int err = errno;
        close_remote_connection(mf);
        errno = err;
        return rc;
    }
    conn.reply_deadline_ms = monotonic_ms() + kReplyBoundMs;
    return rc;
}

/* The plug-in's read of one message, on a thread of its own while this one
 * waits: its length with the message in buf, or -1 with errno. */
static int read_ssh_message(mfile* mf, char* buf, int size)
{
    /* The plug-in fills a buffer of its own size; the caller's may be smaller. */
    char* whole = (char*)calloc(1, SSH_READ_BUF_SIZE);
    if (!whole) return fail_errno(ENOMEM);
    if ((!mf->remote.ssh_read && ssh_read_start(mf)) || wait_for_reply(mf, ssh_read_fd(mf))) {
        free(whole);
        return -1;
    }
    if (ssh_read_finish(mf, whole) < 0) {
        const int err = errno;
        free(whole);
        close_remote_connection(mf);
        return fail_errno(err);
    }
    whole[SSH_READ_BUF_SIZE - 1] = '\0';
    size_t len = strlen(whole);
    if (len > (size_t)size - 1) {
        /* As over TCP: the start of the message, cut and terminated, so
         * that a caller who needs only its first letter still has it. */
        memcpy(buf, whole, (size_t)size - 1);
        buf[size - 1] = '\0';
        free(whole);
        return fail_errno(EMSGSIZE);
    }
    memcpy(buf, whole, len + 1);
    free(whole);
    return (int)len;
}

/* The replies owed to requests whose wait gave up (conn.reply_owed) may
 * still come, and the protocol has no tags: taken for a later request's
 * reply, they would shift every reply after. So they are read, in order,
 * and dropped, before the next request's own reply is: each until ends_ms,
 * or when 0, for kSettleReplyWaitMs from when its wait begins (within its
 * own request's bound); `decides` when they must be read before a
 * semaphore's take or release can go on. An empty message answers nothing,
 * and does not count as one. Over SSH the plug-in's read of an owed reply is still under way,
 * and the plug-in is not called again on the connection before that read has
 * ended. When a reply does not come the far end has stopped answering: the
 * connection is closed and nothing more is sent on it. 0, or -1 with
 * errno. */
static int settle_owed_replies(mfile* mf, long long ends_ms, bool decides)
{
    remote_state& conn = mf->remote;
    while (conn.reply_owed > 0) {
        set_settle_end(conn, ends_ms ? ends_ms : monotonic_ms() + kSettleReplyWaitMs, decides);
        char late[32];
        int rc;
        do {
            rc = conn.over_ssh ? read_ssh_message(mf, late, sizeof(late))
                               : read_connection_message(mf, late, sizeof(late));
            if (rc < 0 && errno == EMSGSIZE) rc = 1;
        } while (rc == 0);
        set_settle_end(conn, 0, false);
        if (rc < 0) {
            if (!conn.connected) return fail_errno(ETIMEDOUT);
            if (conn.no_answer) return connection_gave_no_answer(mf);
            close_remote_connection(mf);
            return fail_errno(ETIMEDOUT);
        }
        conn.reply_owed--;
        DBG_PRINTF("-D- Dropped a late reply of the remote server to an earlier request\n");
    }
    return 0;
}

int remote_read(mfile* mf, char* buf, int size)
{
    if (!mf || !mf->remote.connected) return fail_errno(ENOTCONN);
    if (!buf || size < 1) return fail_errno(EINVAL);
    remote_state& conn = mf->remote;
    conn.wait_gave_up = 0;
    if (!conn.reply_deadline_ms) conn.reply_deadline_ms = monotonic_ms() + kReplyBoundMs;
    /* Replies to earlier requests sent before this one's come first. */
    if (conn.reply_owed && settle_owed_replies(mf, 0, false)) return -1;
    const int rc = conn.over_ssh ? read_ssh_message(mf, buf, size)
                                 : read_connection_message(mf, buf, size);
    if (rc < 0) return conn.connected ? reply_failed(mf) : -1;
    /* An empty message answers nothing: the request keeps the bound it was given when it was
     * sent. A further message after a reply (a reply in pieces) has a bound of its own. */
    if (rc > 0) conn.reply_deadline_ms = monotonic_ms() + kReplyBoundMs;
    return rc;
}

/* Sends a request that fits one message: 0, or -1 with errno (EINVAL for
 * none, EMSGSIZE for one too long, which is not sent; else as remote_write). */
static int send_request(mfile* mf, const char* request)
{
    if (!request) return fail_errno(EINVAL);
    if (strlen(request) >= REMOTE_MSG_SIZE) return fail_errno(EMSGSIZE);
    return remote_write(mf, request) < 0 ? -1 : 0;
}

int remote_transact(mfile* mf, const char* request, char* reply, int reply_sz)
{
    if (send_request(mf, request)) return -1;
    return remote_read(mf, reply, reply_sz);
}

int remote_transact_brief(mfile* mf, const char* request, char* reply, int reply_sz)
{
    if (send_request(mf, request)) return -1;
    set_settle_end(mf->remote, monotonic_ms() + kSettleReplyWaitMs, false);
    const int rc = remote_read(mf, reply, reply_sz);
    set_settle_end(mf->remote, 0, false);
    return rc;
}

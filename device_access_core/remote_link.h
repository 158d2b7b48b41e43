/*
 * remote_link.h - the wire under the remote access protocol: NUL-terminated
 * text messages over a TCP connection or through the SSH plug-in, the TCP
 * helpers of both ends, and the connection log.
 */
#ifndef VEXIL_REMOTE_LINK_H
#define VEXIL_REMOTE_LINK_H

#include <stddef.h>

#include "mtcr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest message either way, its NUL included. */
#define REMOTE_MSG_SIZE 4123
/* The receive buffer of a TCP connection: a whole message and more, so that
 * a reply usually takes one read from the socket. */
#define REMOTE_RX_BUF_SIZE 8192

/* ---- TCP helpers ---- */

/* Connects to host (IPv4, by name or address) and port: the socket, or -1
 * with errno (EINVAL for a host that does not resolve). */
int open_cli_connection(const char* host, int port);
/* Server side: listens on the port (all IPv4 addresses) and forks one child
 * per accepted connection. Returns the connection in the child; the parent
 * keeps accepting and returns only on failure (-1). */
int open_serv_connection(int port);
/* Sends the text and its NUL, repeating partial writes: the bytes sent, or
 * -1. */
int writes(int fd, const char* text);
/* Sends exactly n bytes: n, or -1. */
int writen(int fd, const void* buf, size_t n);
/* Read one NUL-terminated message into buf (size bytes, NUL included):
 * tcp_reads with recv on a socket, reads with read on any descriptor. The
 * length of the text, or -1: a read error (errno), end of stream before the
 * NUL (ECONNRESET), or a message longer than the buffer (EMSGSIZE; the rest
 * of that message is read and dropped, so the next one starts clean). They
 * keep no state, so they read one byte at a time and never take a byte past
 * the NUL; a remote handle reads through its connection buffer instead
 * (remote_read). */
int tcp_reads(int fd, char* buf, int size);
int reads(int fd, char* buf, int size);

/* The connection log: lines on standard output while switched on (off at
 * start). */
void logset(int on);
void set_remote_log(int on);
void plog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* The number in "SSH_TIMEOUT", -1 when unset or not a number. */
int get_ssh_timeout_env_variable(void);

/* ---- the SSH plug-in (the handle's remote.ssh_ctx; remote_ssh.cpp) ---- */

/* Each calls one plug-in entry and returns its result; -1 with ENOTSUP when
 * the plug-in or the entry is missing. */
int set_up_ssh_client(mfile* mf, const char* host, int port);
int write_ssh_dl(mfile* mf, const char* text);
int read_ssh_dl(mfile* mf, char* buf);
int shut_down_ssh_dl(mfile* mf);
int add_remote_host(mfile* mf, const char* host);
int remove_remote_host(mfile* mf, const char* host);

/* ---- one message each way on a remote handle ---- */

/* Sends one message: its byte count, or negative. A failure closes the
 * connection. A reply still owed to an earlier request whose wait gave up is
 * waited for first, a bounded time (2 s; up to 10 s after the ending signal
 * before a request of a semaphore's take or release whose reply must be read,
 * mf->semaphore_reply, and over SSH before a write that frees a semaphore),
 * and dropped; when it does not come the connection is closed and nothing is
 * sent (-1, ETIMEDOUT, mf->write_unsent set). Over TCP a lone write that
 * frees a semaphore goes out at once instead, and its read drops the owed
 * replies first (remote_read).
 * Over TCP, whatever else came from the server before the message is sent
 * answers nothing and is dropped too (one request is outstanding at a
 * time). */
int remote_write(mfile* mf, const char* text);
/* Reads one message into buf (size bytes): its length, or negative. Replies
 * still owed to earlier requests, sent before this one's, are read first and
 * dropped, each waited for 2 s at most; when one does not come the
 * connection is closed (-1, ETIMEDOUT). Over TCP the socket is read in
 * pieces into the handle's connection buffer and the messages are split
 * there; bytes after the message's NUL wait there for the next call (the
 * next request drops them). Through the SSH plug-in its read runs on a
 * thread of its own while this one waits. A reply not whole 120 s after its
 * request was sent fails with ETIMEDOUT, says so on standard error, and
 * closes the connection; an empty message (0) does not move that bound, a
 * message with text gives a further one of its own. A wait cut short by an
 * ending signal under a hold (EINTR), or given up after one (ETIMEDOUT),
 * keeps the connection and leaves the reply owed. The reply of a request
 * that decides whose a semaphore is (mf->read_takes_semaphore,
 * mf->semaphore_reply) is not cut: it is waited for until 10 s after the
 * signal, and a wait still on 2 s after it says so once on standard error;
 * that of a write that frees one, 2 s more. A read error or end of
 * stream closes the connection; an overlong message does not (it has been
 * read whole): it fails with EMSGSIZE and buf holds its first size - 1
 * characters. */
int remote_read(mfile* mf, char* buf, int size);
/* One request and its reply: the reply's length, or -1 with errno (as
 * remote_write and remote_read; EMSGSIZE for a request that does not fit a
 * message, which is not sent). */
int remote_transact(mfile* mf, const char* request, char* reply, int reply_sz);
/* The same for a request whose reply matters little (the goodbye): the reply
 * is waited for 2 s at most, and one that does not come fails with
 * ETIMEDOUT and says nothing. */
int remote_transact_brief(mfile* mf, const char* request, char* reply, int reply_sz);
/* Closes the connection (SSH or TCP) without a word to the server and
 * releases its receive buffer: 0, or 1 when there was none. */
int close_remote_connection(mfile* mf);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_REMOTE_LINK_H */

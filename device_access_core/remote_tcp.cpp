/*
 * remote_tcp.cpp - the TCP connections under the remote access protocol: the
 * client's connection to a server, the server's accepting of clients (one
 * process per client), the settings read from the environment, and the
 * connection log.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_link.h"

// Process-wide switch read by plog; it starts off, so nothing is logged until logset or
// set_remote_log turns it on.
static int remote_log_on = 0;

// Any nonzero argument is stored as 1.
void logset(int on) { remote_log_on = on ? 1 : 0; }
void set_remote_log(int on) { logset(on); }

void plog(const char* fmt, ...)
{
    if (!remote_log_on) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Each message is flushed at once, so log lines appear as they happen even when standard
    // output is a pipe or file.
    fflush(stdout);
}

/* ---- TCP connections ---- */

int open_cli_connection(const char* host, int port)
{
    // The port must fit in 16 bits before the cast below; for example, 65536 would otherwise wrap
    // to port 0.
    if (!host || port <= 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // getaddrinfo's own error codes are not errno values, so any lookup failure is reported as
    // EINVAL; only the first IPv4 result is used.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in addr;
    memcpy(&addr, found->ai_addr, sizeof(addr));
    freeaddrinfo(found);
    addr.sin_port = htons((uint16_t)port);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, (struct sockaddr*)&addr, sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // close may overwrite errno, so the connect error is saved and restored for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int open_serv_connection(int port)
{
    // Ignoring SIGCHLD for the whole process lets the kernel reap each exited per-client child, so
    // none is left as a zombie.
    signal(SIGCHLD, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    int on = 1;
    // Lets the server bind its port again at once after a restart, while old connections still
    // linger.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (bind(listener, (struct sockaddr*)&addr, sizeof(addr)) < 0 || listen(listener, 1) < 0) {
        int err = errno;
        close(listener);
        errno = err;
        return -1;
    }
    // Only a forked child returns the accepted connection, one process per client; the parent
    // returns only when bind, listen or accept fails.
    for (;;) {
        plog("Waiting for connection on port %d\n", port);
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof(peer);
        int conn = accept(listener, (struct sockaddr*)&peer, &peer_len);
        if (conn < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(listener);
            errno = err;
            return -1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            char name[NI_MAXHOST];
            if (getnameinfo((struct sockaddr*)&peer, peer_len, name, sizeof(name), nullptr, 0,
                            NI_NAMEREQD) != 0)
                snprintf(name, sizeof(name), "????");
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
            plog("Accepted connection from host \"%s\" ", name);
            plog(" (%s)", text);
            plog(", port %d\n", ntohs(peer.sin_port));
            return conn;
        }
        /* The parent (also when the fork failed) goes back to listening. */
        close(conn);
    }
}

/* ---- process-wide settings ---- */

int get_ssh_timeout_env_variable(void)
{
    // Returns -1 when SSH_TIMEOUT is unset, empty, not wholly decimal, negative or above the int
    // range; for example, "30" gives 30 and "30s" gives -1.
    const char* text = getenv("SSH_TIMEOUT");
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || *end || value < 0 || value > 0x7fffffff) return -1;
    return (int)value;
}

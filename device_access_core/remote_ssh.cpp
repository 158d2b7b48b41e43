/*
 * remote_ssh.cpp - the SSH plug-in under a remote handle: its entry points,
 * each called as the plug-in gives it, and its read of one reply on a thread
 * of its own.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "mtcr_int.h"
#include "plugins.h"
#include "remote.h"
#include "remote_link.h"
#include "remote_link_int.h"

/* ---- entry points ---- */

template <typename Entry>
static Entry ssh_entry(mfile* mf, int slot, const char* name)
{
    if (!mf || !mf->remote.ssh_ctx) {
        printf("-E- Failed to load library: %s\n", "ssh_utility_wrapper");
        errno = ENOTSUP;
        return nullptr;
    }
    Entry entry = (Entry)mf->remote.ssh_ctx->entries[slot];
    if (!entry) {
        printf("-E- Failed to load function: %s\n", name);
        errno = ENOTSUP;
    }
    return entry;
}

template <typename Entry, typename... Args>
static int call_ssh(mfile* mf, int slot, const char* name, Args... args)
{
    Entry entry = ssh_entry<Entry>(mf, slot, name);
    if (!entry) return -1;
    DBG_PRINTF("-D- Calling %s\n", name);
    int rc;
    {
        connection_sigpipe_guard quiet;
        rc = entry(args...);
    }
    DBG_PRINTF("-D- %s return: %d\n", name, rc);
    return rc;
}

int set_up_ssh_client(mfile* mf, const char* host, int port)
{
    return call_ssh<f_set_up_client_connection>(mf, SSH_SLOT_SET_UP, "set_up_client_connection",
                                                host, port, mf ? &mf->remote.ssh_conn : nullptr);
}

int write_ssh_dl(mfile* mf, const char* text)
{
    return call_ssh<f_write_ssh>(mf, SSH_SLOT_WRITE, "write_ssh", text,
                                 mf ? mf->remote.ssh_conn : nullptr);
}

int read_ssh_dl(mfile* mf, char* buf)
{
    return call_ssh<f_read_ssh>(mf, SSH_SLOT_READ, "read_ssh", buf,
                                mf ? mf->remote.ssh_conn : nullptr);
}

int shut_down_ssh_dl(mfile* mf)
{
    return call_ssh<f_shut_down_ssh>(mf, SSH_SLOT_SHUT_DOWN, "shut_down_ssh",
                                     mf ? mf->remote.ssh_conn : nullptr);
}

int add_remote_host(mfile* mf, const char* host)
{
    return call_ssh<f_add_host>(mf, SSH_SLOT_ADD_HOST, "add_host", host);
}

int remove_remote_host(mfile* mf, const char* host)
{
    return call_ssh<f_remove_host>(mf, SSH_SLOT_REMOVE_HOST, "remove_host", host);
}

/* ---- the read on a thread of its own ---- */

/* One read_ssh under way. It has two owners while its thread runs, the
 * handle and the thread; the last to let it go frees it. The thread writes
 * the result under the lock and then makes the descriptor readable; a read
 * the handle gave up (orphaned) holds the plug-in's connection and the
 * plug-in, which its last owner shuts down and lets go. */
struct ssh_pending_read {
    std::mutex lock;
    int owners = 1;
    bool ended = false;
    bool orphaned = false;
    int done_fd = -1;
    f_read_ssh read = nullptr;
    void* conn = nullptr;
    struct tqcr_plugin_ctx* plugin = nullptr;
    int rc = -1;
    int err = 0;
    char buf[SSH_READ_BUF_SIZE];
};

static void let_go(ssh_pending_read* pending)
{
    bool last;
    {
        std::lock_guard<std::mutex> guard(pending->lock);
        last = --pending->owners == 0;
    }
    if (!last) return;
    if (pending->orphaned && pending->plugin) {
        auto shut_down = (f_shut_down_ssh)pending->plugin->entries[SSH_SLOT_SHUT_DOWN];
        if (shut_down) shut_down(pending->conn);
        tqcr_utils_free_dl_ctx(pending->plugin);
    }
    close(pending->done_fd);
    delete pending;
}

static void* read_thread(void* arg)
{
    ssh_pending_read* pending = (ssh_pending_read*)arg;
    /* The plug-in's buffer is filled outside the lock; the handle reads it only once ended is
     * set, under the lock. */
    const int rc = pending->read(pending->buf, pending->conn);
    const int err = errno;
    {
        std::lock_guard<std::mutex> guard(pending->lock);
        pending->rc = rc;
        pending->err = err;
        pending->ended = true;
    }
    const uint64_t one = 1;
    while (write(pending->done_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    let_go(pending);
    return nullptr;
}

int ssh_read_start(mfile* mf)
{
    f_read_ssh read = ssh_entry<f_read_ssh>(mf, SSH_SLOT_READ, "read_ssh");
    if (!read) return -1;
    ssh_pending_read* pending = new (std::nothrow) ssh_pending_read;
    if (!pending) return fail_errno(ENOMEM);
    pending->done_fd = eventfd(0, EFD_CLOEXEC);
    if (pending->done_fd < 0) {
        const int err = errno;
        delete pending;
        return fail_errno(err);
    }
    pending->read = read;
    pending->conn = mf->remote.ssh_conn;

    /* The thread starts with every signal blocked (it inherits the mask): signals stay the
     * caller's, and a SIGPIPE the plug-in raises there is the thread's and goes with it. */
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pending->owners = 2;
    const int started = pthread_create(&thread, &attr, read_thread, pending);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        /* Not read in this thread either: nothing would end that wait. */
        close(pending->done_fd);
        delete pending;
        return fail_errno(started);
    }
    DBG_PRINTF("-D- Calling %s\n", "read_ssh");
    mf->remote.ssh_read = pending;
    return 0;
}

int ssh_read_fd(const mfile* mf) { return mf->remote.ssh_read->done_fd; }

int ssh_read_finish(mfile* mf, char* whole)
{
    ssh_pending_read* pending = mf->remote.ssh_read;
    mf->remote.ssh_read = nullptr;
    int rc, err;
    {
        std::lock_guard<std::mutex> guard(pending->lock);
        rc = pending->ended ? pending->rc : -1;
        err = pending->ended ? pending->err : EIO;
        if (pending->ended && whole) memcpy(whole, pending->buf, SSH_READ_BUF_SIZE);
    }
    let_go(pending);
    DBG_PRINTF("-D- %s return: %d\n", "read_ssh", rc);
    errno = err;
    return rc;
}

void ssh_close(mfile* mf)
{
    ssh_pending_read* pending = mf->remote.ssh_read;
    mf->remote.ssh_read = nullptr;
    bool under_way = false;
    if (pending) {
        {
            std::lock_guard<std::mutex> guard(pending->lock);
            under_way = !pending->ended;
            if (under_way) {
                pending->orphaned = true;
                pending->plugin = mf->remote.ssh_ctx;
            }
        }
        let_go(pending);
    }
    if (under_way) {
        DBG_PRINTF("-D- The SSH connection is shut down once its read returns\n");
        mf->remote.ssh_ctx = nullptr;
    } else {
        shut_down_ssh_dl(mf);
    }
    mf->remote.ssh_conn = nullptr;
}

/*
 * mtcr_access.cpp - dword and block access to a device's CR space, routed by
 * the handle's access type through one table of transport operations.
 *
 * Dword operations return 4 on success and -1 with errno on failure. Block
 * operations return the bytes done (the full size on success, fewer when a
 * chunk failed) or -1 with errno. Dwords cross this interface in host order.
 * A transport without its own block access falls back to one dword access per
 * 4 bytes (mread_chunk_as_multi_mread4 / mwrite_chunk_as_multi_mwrite4). The
 * transports and their table are in mtcr_transports.cpp.
 */
#include <errno.h>
#include <stdio.h>

#include "gearbox.h"
#include "held_wait.h"
#include "icmd.h"
#include "mtcr_int.h"
#include "mtcr_transports.h"
#include "pci_ul.h"
#include "plugins.h"

enum { USB_WRITE_CHUNK = 64 };

/* ---- dispatch ---- */

static int is_switch_gearbox(const mfile* mf) { return mf->gearbox_kind == GEARBOX_KIND_SWITCH; }

static int is_ul_pci(const mfile* mf)
{
    return mf->ul_ctx &&
           (mf->access_type == ACCESS_PCI_MEMORY || mf->access_type == ACCESS_PCICONF);
}

/* A failed read says in read_unsent whether it is known not to have reached
 * the device, as a failed write says in write_unsent. */
int mread4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (!mf) return fail_errno(EINVAL);
    mf->read_unsent = 0;
    if (!value) return read_not_sent(mf, EINVAL);
    if (is_switch_gearbox(mf) && mf->address_space != 10 && mf->address_space != 266)
        return gearbox_mddt_crspace_access(mf, MACCESS_REG_METHOD_GET, value, offset, 4) == 0 ? 4 : 0;
    if (is_ul_pci(mf)) return mread4_ul(mf, offset, value);
    if (offset % 4) return read_not_sent(mf, EINVAL);
    const access_ops* ops = ops_of(mf);
    if (!ops || !ops->read4) return read_not_sent(mf, EOPNOTSUPP);
    return ops->read4(mf, offset, value);
}

/* A failed write says in write_unsent whether it is known not to have left
 * this host: only the transports that can tell set it; any other failure may
 * have reached the device. */
int mwrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (!mf) return fail_errno(EINVAL);
    mf->write_unsent = 0;
    if (is_switch_gearbox(mf) && mf->address_space != 10 && mf->address_space != 266) {
        const int rc = gearbox_mddt_crspace_access(mf, MACCESS_REG_METHOD_SET, &value, offset, 4);
        mf->write_unsent = 0; /* the tunnel's own writes tell nothing of this one's */
        return rc == 0 ? 4 : 0;
    }
    if (is_ul_pci(mf)) return mwrite4_ul(mf, offset, value);
    if (offset % 4) return write_not_sent(mf, EINVAL);
    const access_ops* ops = ops_of(mf);
    if (!ops || !ops->write4) return write_not_sent(mf, EOPNOTSUPP);
    return ops->write4(mf, offset, value);
}

/* The chunk size of a block loop; a transport that answers 0 or less would
 * never finish the block, so the block is refused with EINVAL. */
static int block_chunk(mfile* mf)
{
    int chunk = get_chunk_size(mf);
    return chunk > 0 ? chunk : fail_errno(EINVAL);
}

/* The gearbox tunnel moves a block chunk by chunk; a failed chunk ends the
 * block with 0. */
static int gearbox_block(mfile* mf, int method, unsigned int offset, uint32_t* data, int size)
{
    int chunk = block_chunk(mf);
    if (chunk < 0) return -1;
    for (int done = 0; done < size; done += chunk) {
        int len = size - done < chunk ? size - done : chunk;
        if (gearbox_mddt_crspace_access(mf, method, data + done / 4, offset + done, len) != 0) {
            printf("-E- Failed to write data block over MDDT.\n");
            return 0;
        }
    }
    return size;
}

/* A configuration-space block that the driver refused is read again, whole,
 * through a user-level handle of the same function (kept as child). Opening
 * that handle waits (the lock file, the window semaphore, the space probes):
 * under a hold with an ending signal waiting it is not begun (EINTR). */
static int pciconf_user_level_retry(mfile* mf, unsigned int offset, uint32_t* data, int size)
{
    if (HeldWait::Interrupted()) return fail_errno(EINTR);
    if (!mf->child) {
        if (!mf->dinfo) {
            errno = EINVAL;
            return -22;
        }
        char address[32];
        snprintf(address, sizeof(address), "%04x:%02x:%02x.%x", mf->dinfo->domain, mf->dinfo->bus,
                 mf->dinfo->dev, mf->dinfo->func);
        mf->child = mopen_ul(address);
        if (!mf->child) return -22;
        if (mf->icmd.opened) icmd_share_mailbox(mf->child, mf);
    }
    mf->child->address_space = mf->address_space;
    return mread4_block(mf->child, offset, data, size);
}

int mread4_block(mfile* mf, unsigned int offset, uint32_t* data, int byte_len)
{
    if (!mf || !data || byte_len < 0) return fail_errno(EINVAL);
    if (is_switch_gearbox(mf)) return gearbox_block(mf, MACCESS_REG_METHOD_GET, offset, data, byte_len);
    if (is_ul_pci(mf)) return mread4_block_ul(mf, offset, data, byte_len);
    if (mf->access_type == ACCESS_CABLE) {
        auto read_block = (f_mcables_read4_block)plugin_entry(mf, CABLE_SLOT_READ4_BLOCK);
        if (!read_block) return fail_errno(EOPNOTSUPP);
        return byte_len - read_block(mf, offset, data, byte_len);
    }
    const access_ops* ops = ops_of(mf);
    if (!ops || !ops->read_chunk) return fail_errno(EPERM);
    int chunk = block_chunk(mf);
    if (chunk < 0) return -1;
    for (int done = 0; done < byte_len; done += chunk) {
        /* Each chunk waits on its own; between them the block ends on a signal. */
        if (done && HeldWait::Interrupted()) {
            errno = EINTR;
            return done;
        }
        int len = byte_len - done < chunk ? byte_len - done : chunk;
        int rc = ops->read_chunk(mf, offset + done, data + done / 4, len);
        if (rc == len) continue;
        if (mf->access_type == ACCESS_PCICONF) return pciconf_user_level_retry(mf, offset, data, byte_len);
        return done;
    }
    return byte_len;
}

int mwrite4_block(mfile* mf, unsigned int offset, uint32_t* data, int byte_len)
{
    if (!mf || !data || byte_len < 0) return fail_errno(EINVAL);
    if (is_switch_gearbox(mf)) return gearbox_block(mf, MACCESS_REG_METHOD_SET, offset, data, byte_len);
    if (is_ul_pci(mf)) return mwrite4_block_ul(mf, offset, data, byte_len);
    if (mf->access_type == ACCESS_CABLE) {
        auto write_block = (f_mcables_write4_block)plugin_entry(mf, CABLE_SLOT_WRITE4_BLOCK);
        if (!write_block) return fail_errno(EOPNOTSUPP);
        return byte_len - write_block(mf, offset, data, byte_len);
    }
    const access_ops* ops = ops_of(mf);
    if (!ops || !ops->write_chunk) return fail_errno(EPERM);
    int chunk = block_chunk(mf);
    if (chunk < 0) return -1;
    if (is_usb_or_ndc(mf) && chunk > 4) chunk = USB_WRITE_CHUNK;
    for (int done = 0; done < byte_len; done += chunk) {
        if (done && HeldWait::Interrupted()) {
            errno = EINTR;
            return done;
        }
        int len = byte_len - done < chunk ? byte_len - done : chunk;
        int rc = ops->write_chunk(mf, offset + done, data + done / 4, len);
        if (rc != len) return done;
    }
    return byte_len;
}

/*
 * mtcr_transports.cpp - each transport's dword and block access to a
 * device's CR space, and the one table that names them by access type
 * (mtcr_transports.h); mtcr_access.cpp dispatches through it.
 *
 * Dword operations return 4 on success and -1 with errno on failure; a
 * failure known not to have reached the device says so in the handle
 * (write_not_sent, read_not_sent). Block chunks return the bytes done.
 */
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "device_bridge.h"
#include "gearbox.h"
#include "handle_services.h"
#include "held_wait.h"
#include "i2c_access.h"
#include "kernel_driver.h"
#include "mtcr_int.h"
#include "mtcr_transports.h"
#include "pci_ul.h"
#include "plugins.h"
#include "remote.h"
#include "tiles.h"
#include "vsec.h"

enum { DRIVER_BUFFER_MAX = 256, WA_MAX_READS = 0x1000000 };

/* Reads of the write confirm between two asks of its wait (held_wait.h):
 * about a millisecond of reads; once the wait has lasted that long each ask
 * pauses 1 ms, so that a device slow to confirm does not cost a whole CPU. */
enum { WA_READS_PER_ASK = 1024, WA_PAUSE_US = 1000 };

static volatile uint32_t* map_dword(const mfile* mf, unsigned int offset)
{
    return (volatile uint32_t*)((volatile uint8_t*)mf->map + offset);
}

/* ---- PCI memory (the mapped BAR) ---- */

/* The map must hold the whole dword: offset + 4 within the window. */
static int map_check(const mfile* mf, unsigned int offset)
{
    if (!mf->map) return fail_errno(EFAULT);
    if ((uint64_t)offset + 4 > mf->map_len) return fail_errno(EINVAL);
    return 0;
}

/* The confirm comes before a read, which it leaves unsent when it fails: it
 * ends (EINTR) when an ending signal waits behind a hold (not within an
 * access that takes or frees a semaphore), and says once, after 10 s, what it
 * waits for. */
int tarnel_wa_write_confirm(mfile* mf)
{
    mf->wa_counters[WA_CALLS]++;
    if (map_check(mf, mf->wa_sem_addr)) return -1;
    *map_dword(mf, mf->wa_sem_addr) = 0;
    uint64_t reads = 0;
    HeldWait wait(access_decides_semaphore(mf)); /* a release's own runs to its bound */
    for (;;) {
        uint32_t value = be32toh(*map_dword(mf, mf->wa_sem_addr));
        reads++;
        if (value == 0) break;
        if (reads >= WA_MAX_READS) {
            fprintf(stderr, "-D- tarnel WA addr %06x failed after %lu retries\n", mf->wa_sem_addr,
                    (unsigned long)WA_MAX_READS);
            return fail_errno(EIO);
        }
        if (reads % WA_READS_PER_ASK == 0 &&
            !wait.Next(
                [mf] {
                    char text[96];
                    snprintf(text, sizeof(text),
                             "the device to confirm a write at the workaround semaphore 0x%06x",
                             mf->wa_sem_addr);
                    return std::string(text);
                },
                WA_PAUSE_US))
            return fail_errno(EINTR);
    }
    if (reads > 1) {
        mf->wa_counters[WA_SLOW_CONFIRMS]++;
        if (reads - 1 > mf->wa_counters[WA_MAX_EXTRA_READS])
            mf->wa_counters[WA_MAX_EXTRA_READS] = reads - 1;
    }
    return 0;
}

static int pcimem_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (mf->tile_map.in_use && !is_offset_in_active_tile(mf, offset)) return 4;
    if (mf->via_vm) return mread4_vm(mf, offset, value);
    if (map_check(mf, offset)) return read_not_sent(mf, errno);
    if (!mf->is_local) {
        *value = *map_dword(mf, offset);
        return 4;
    }
    if (mf->wa_sem_addr && mf->wa_pending == 1) {
        if (tarnel_wa_write_confirm(mf)) return read_not_sent(mf, errno);
        mf->wa_pending = 0;
    }
    uint32_t raw = *map_dword(mf, offset);
    *value = mf->host_endian ? raw : be32toh(raw);
    return 4;
}

static int pcimem_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (mf->via_vm) return mwrite4_vm(mf, offset, value);
    if (map_check(mf, offset)) return write_not_sent(mf, errno);
    if (!mf->is_local) {
        *map_dword(mf, offset) = value;
        return 4;
    }
    *map_dword(mf, offset) = mf->host_endian ? value : htobe32(value);
    mf->wa_pending = 1;
    return 4;
}

/* ---- PCI BAR gateway inside the map ---- */

static int bargw_check(const mfile* mf)
{
    if (!mf->map || mf->bar_gw_offset == (uint32_t)-1) return fail_errno(EFAULT);
    if ((uint64_t)mf->bar_gw_offset + 8 > mf->map_len) return fail_errno(EINVAL);
    return 0;
}

static int bargw_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (bargw_check(mf)) return read_not_sent(mf, errno);
    if (flock_int_access(mf, mf->lock_fd, LOCK_EX)) {
        mf->read_unsent = 1;
        return 0;
    }
    *map_dword(mf, mf->bar_gw_offset + 4) = htobe32(offset ^ 0x80000000u);
    *value = be32toh(*map_dword(mf, mf->bar_gw_offset));
    if (flock_int_access(mf, mf->lock_fd, LOCK_UN)) return 0;
    return 4;
}

static int bargw_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (bargw_check(mf)) return write_not_sent(mf, errno);
    if (flock_int_access(mf, mf->lock_fd, LOCK_EX)) {
        mf->write_unsent = 1;
        return 0;
    }
    *map_dword(mf, mf->bar_gw_offset) = htobe32(value);
    *map_dword(mf, mf->bar_gw_offset + 4) = htobe32(offset);
    if (flock_int_access(mf, mf->lock_fd, LOCK_UN)) return 0;
    return 4;
}

/* ---- PCI configuration space through the kernel driver ---- */

/* Runs an addressed driver request; for hardware id 542 a failure moves the
 * address space by 256 (kept in the handle) and retries once. */
template <typename Request>
static int with_space_retry(mfile* mf, const char* request_name, Request request)
{
    int rc = request(mf->address_space);
    if (rc >= 0) return rc;
    DBG_PRINTF("%s ioctl failed when trying to access this space: %d. errno: %d\n", request_name,
               mf->address_space, errno);
    if (mf->hw_dev_id != 542) return rc;
    mf->address_space += mf->address_space < 256 ? 256 : -256;
    rc = request(mf->address_space);
    if (rc >= 0)
        DBG_PRINTF("%s ioctl successfully accessed this space: %d\n", request_name,
                   mf->address_space);
    return rc;
}

/* A request the driver refused before acting did not reach the device; any
 * other failure may have been carried out (kdrv_failed_unsent). With the
 * retry in another space, the request is unsent only when every try was.
 * `old_request()` serves the old driver, `new_request(space)` the new one: 4,
 * or -1 with the handle's unsent flag of the kind set. */
template <typename Old, typename New>
static int pciconf_request(mfile* mf, int is_read, const char* name, Old old_request,
                           New new_request)
{
    int unsent = 1;
    auto request = [&](int rc) {
        if (rc < 0 && !kdrv_failed_unsent(errno, is_read)) unsent = 0;
        return rc;
    };
    const int rc = mf->old_driver ? request(old_request())
                                  : with_space_retry(mf, name, [&](int space) {
                                        return request(new_request(space));
                                    });
    if (rc >= 0) return 4;
    *(is_read ? &mf->read_unsent : &mf->write_unsent) = unsent;
    return -1;
}

static int pciconf_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return pciconf_request(
        mf, 1, "PCICONF_READ4_NEW", [&] { return kdrv_old_read4(mf, offset, value); },
        [&](int space) { return kdrv_read4(mf, space, offset, value); });
}

static int pciconf_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    return pciconf_request(
        mf, 0, "PCICONF_WRITE4_NEW", [&] { return kdrv_old_write4(mf, offset, value); },
        [&](int space) { return kdrv_write4(mf, space, offset, value); });
}

/* ---- USB-to-I2C and NDC adapters, i2c-dev ---- */

/* Sets the device object's secondary address and address width from the
 * handle; the width is the length of the encoded address. */
static void adapter_prepare(mfile* mf, unsigned int offset)
{
    uint8_t encoded[4];
    int width = prepare_i2c_buf(encoded, (int)mf->i2c_addr_mode, offset);
    tqusb_update_slave_address(mf->i2c_secondary, mf->device);
    tqusb_set_i2c_address_width((uint32_t)width, mf->device);
}

/* A device object's failed operation that it knows never left this host (its
 * lock or its wait for room ended first, say) marks the access unsent. */
static int devobj_failed(int rc, int* unsent)
{
    if (rc < 0 && device_request_unsent()) *unsent = 1;
    return rc;
}

static int adapter_read(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    adapter_prepare(mf, offset);
    int rc = tqusb_read(offset, (uint32_t)len, data, mf->device);
    if (rc == -2) return -1;
    if (rc != 0) return devobj_failed(fail_errno(EIO), &mf->read_unsent);
    for (int i = 0; i < len / 4; ++i) data[i] = be32toh(data[i]);
    return len;
}

static int adapter_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return adapter_read(mf, offset, value, 4);
}

static int adapter_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    adapter_prepare(mf, offset);
    uint32_t be = htobe32(value);
    if (tqusb_write(offset, 4, &be, mf->device) != 0)
        return devobj_failed(fail_errno(EIO), &mf->write_unsent);
    return 4;
}

static void i2cdev_prepare(mfile* mf, unsigned int offset)
{
    uint8_t encoded[4];
    int width = prepare_i2c_buf(encoded, (int)mf->i2c_addr_mode, offset);
    i2c_update_secondary_address(mf->i2c_secondary, mf->device);
    i2c_set_i2c_address_width((uint32_t)width, mf->device);
}

static int i2cdev_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    i2cdev_prepare(mf, offset);
    int rc = config_space_access_read(offset, 4, value, mf->device);
    if (rc == 4) *value = be32toh(*value);
    return rc;
}

static int i2cdev_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    i2cdev_prepare(mf, offset);
    uint32_t be = htobe32(value);
    return config_space_access_write(offset, 4, &be, mf->device);
}

/* ---- device objects (switch OS, JTAG, InfiniBand, NicX) ---- */

static int devobj_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return devobj_failed(config_space_access_read(offset, 4, value, mf->device),
                         &mf->read_unsent);
}

static int devobj_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    return devobj_failed(config_space_access_write(offset, 4, &value, mf->device),
                         &mf->write_unsent);
}

static int devobj_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    return devobj_failed(config_space_access_read(offset, (uint32_t)len, data, mf->device),
                         &mf->read_unsent);
}

static int devobj_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    return devobj_failed(config_space_access_write(offset, (uint32_t)len, data, mf->device),
                         &mf->write_unsent);
}

/* ---- cable plug-in: cable and cable chip ---- */

template <typename Entry>
static Entry cable_entry(const mfile* mf, int slot)
{
    return (Entry)plugin_entry(mf, slot);
}

static int cable_read4_slot(mfile* mf, int slot, unsigned int offset, uint32_t* value)
{
    f_mcables_read4 read4 = cable_entry<f_mcables_read4>(mf, slot);
    if (!read4) return fail_errno(EOPNOTSUPP);
    return read4(mf, offset, value) == 0 ? 4 : fail_errno(EIO);
}

/* The plug-in's write result decides: 4 only when it reports success. */
static int cable_write4_slot(mfile* mf, int slot, unsigned int offset, uint32_t value)
{
    f_mcables_write4 write4 = cable_entry<f_mcables_write4>(mf, slot);
    if (!write4) return fail_errno(EOPNOTSUPP);
    int rc = write4(mf, offset, value);
    DBG_PRINTF("-D- cable write4 at 0x%x returned %d\n", offset, rc);
    return rc == 0 ? 4 : fail_errno(EIO);
}

static int cable_read4(mfile* mf, unsigned int o, uint32_t* v) { return cable_read4_slot(mf, CABLE_SLOT_READ4, o, v); }
static int cable_write4(mfile* mf, unsigned int o, uint32_t v) { return cable_write4_slot(mf, CABLE_SLOT_WRITE4, o, v); }
static int chip_read4(mfile* mf, unsigned int o, uint32_t* v) { return cable_read4_slot(mf, CABLE_SLOT_CHIP_READ4, o, v); }
static int chip_write4(mfile* mf, unsigned int o, uint32_t v) { return cable_write4_slot(mf, CABLE_SLOT_CHIP_WRITE4, o, v); }

static int chip_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    auto read_block = cable_entry<f_mcables_chip_read4_block>(mf, CABLE_SLOT_CHIP_READ4_BLOCK);
    if (!read_block) return fail_errno(EOPNOTSUPP);
    return read_block(mf, offset, data, len) == 0 ? len : fail_errno(EIO);
}

static int chip_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    auto write_block = cable_entry<f_mcables_chip_write4_block>(mf, CABLE_SLOT_CHIP_WRITE4_BLOCK);
    if (!write_block) return fail_errno(EOPNOTSUPP);
    return write_block(mf, offset, data, len) == 0 ? len : fail_errno(EIO);
}

/* ---- recovery (livefish) node: pread / pwrite ---- */

static int livefish_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    ssize_t rc = pread(mf->fd, value, 4, offset);
    return rc < 0 ? read_not_sent(mf, errno) : (int)rc;
}

static int livefish_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    ssize_t rc = pwrite(mf->fd, &value, 4, offset);
    if (rc == 4) return 4;
    return rc < 0 ? write_not_sent(mf, errno) : fail_errno(EIO);
}

static int livefish_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    return (int)pread(mf->fd, data, (size_t)len, offset);
}

static int livefish_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    return (int)pwrite(mf->fd, data, (size_t)len, offset);
}

/* ---- LPC ---- */

static int lpc_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return mread4_block(mf, offset, value, 4);
}

static int lpc_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    if (!lpc_in_region(mf, offset, len)) return fail_errno(EINVAL);
    return lpc_port_read(mf, offset, data, len);
}

static int lpc_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    if (!lpc_in_region(mf, offset, len)) return fail_errno(EINVAL);
    return lpc_port_write(mf, offset, data, len);
}

/* ---- block chunks of the PCI transports ---- */

static int pci_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    if (!mf->vsec_supported) return mread_chunk_as_multi_mread4(mf, offset, data, len);
    if (len > DRIVER_BUFFER_MAX) return fail_errno(ENOMEM);
    int rc = with_space_retry(mf, "PCICONF_READ4_BUFFER_EX", [&](int space) {
        return kdrv_read_buffer_ex(mf, space, offset, data, len);
    });
    if (rc != len) rc = kdrv_read_buffer_old(mf, mf->address_space, offset, data, len);
    return rc == len ? len : -1;
}

static int pciconf_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    if (!mf->vsec_supported) return mwrite_chunk_as_multi_mwrite4(mf, offset, data, len);
    if (len > DRIVER_BUFFER_MAX) return fail_errno(ENOMEM);
    int rc = with_space_retry(mf, "PCICONF_WRITE4_BUFFER", [&](int space) {
        return kdrv_write_buffer(mf, space, offset, data, len);
    });
    if (mf->via_vm) return rc != 0 ? -1 : len;
    return rc;
}

static int adapter_write_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    for (int i = 0; i < len / 4; ++i) data[i] = htobe32(data[i]);
    return mwrite64(mf, offset, data, len);
}

static int i2cdev_read_chunk(mfile* mf, unsigned int offset, uint32_t* data, int len)
{
    int rc = mread64(mf, offset, data, len);
    if (rc == len)
        for (int i = 0; i < len / 4; ++i) data[i] = be32toh(data[i]);
    return rc;
}

/* ---- the shared fallback: a block as single dwords ---- */

int mread_chunk_as_multi_mread4(mfile* mf, unsigned int offset, uint32_t* data, int size)
{
    if (size % 4) {
        DBG_PRINTF("failed to read block of size %d, from offset 0x%x\n", size, offset);
        return -1;
    }
    for (int i = 0; i < size / 4; ++i) {
        /* Each dword waits on its own; between them the chunk ends on a signal. */
        if (i && HeldWait::Interrupted()) return fail_errno(EINTR);
        if (mread4(mf, offset + 4 * i, &data[i]) != 4) return -1;
    }
    return size;
}

int mwrite_chunk_as_multi_mwrite4(mfile* mf, unsigned int offset, uint32_t* data, int size)
{
    if (size % 4) {
        DBG_PRINTF("failed to write block of size %d, from offset 0x%x\n", size, offset);
        return -1;
    }
    for (int i = 0; i < size / 4; ++i) {
        if (i && HeldWait::Interrupted()) return fail_errno(EINTR);
        if (mwrite4(mf, offset + 4 * i, data[i]) != 4) return -1;
    }
    return size;
}

/* ---- chunk sizes ---- */

/* Whether USB and NDC adapters take block reads; -1 until the first handle
 * that asks has probed it, then the same for every later handle. */
static int is_block_access_works = -1;

void reset_block_access_probe(void) { is_block_access_works = -1; }

static int pciconf_chunk(mfile* mf) { return mf->vsec_supported ? 256 : 4; }
static int ib_chunk(mfile* mf) { return get_ib_max_chunk_size(mf->device); }
static int adapter_chunk(mfile*) { return is_block_access_works == 1 ? 120 : 4; }

/* ---- the table ---- */

static const access_ops access_table[] = {
    /* type                read4           write4           read_chunk           write_chunk                    chunk */
    {ACCESS_PCI_MEMORY,  pcimem_read4,   pcimem_write4,   pci_read_chunk,      mwrite_chunk_as_multi_mwrite4, 256, nullptr},
    {ACCESS_PCICONF,     pciconf_read4,  pciconf_write4,  pci_read_chunk,      pciconf_write_chunk,           0,   pciconf_chunk},
    {ACCESS_PCI_BAR_GW,  bargw_read4,    bargw_write4,    pci_read_chunk,      mwrite_chunk_as_multi_mwrite4, 256, nullptr},
    {ACCESS_NICX,        devobj_read4,   devobj_write4,   pci_read_chunk,      mwrite_chunk_as_multi_mwrite4, 4,   nullptr},
    {ACCESS_REMOTE,      remote_read4,   remote_write4,   remote_read4_block_chunk, remote_write4_block_chunk, 512, nullptr},
    {ACCESS_SWITCH_OS,   devobj_read4,   devobj_write4,   devobj_read_chunk,   devobj_write_chunk,            4,   nullptr},
    {ACCESS_IB_INBAND,   devobj_read4,   devobj_write4,   devobj_read_chunk,   devobj_write_chunk,            0,   ib_chunk},
    {ACCESS_JTAG,        devobj_read4,   devobj_write4,   nullptr,             nullptr,                       4,   nullptr},
    {ACCESS_USB_I2C,     adapter_read4,  adapter_write4,  adapter_read,        adapter_write_chunk,           0,   adapter_chunk},
    {ACCESS_NDC,         adapter_read4,  adapter_write4,  adapter_read,        adapter_write_chunk,           0,   adapter_chunk},
    {ACCESS_DEV_I2C,     i2cdev_read4,   i2cdev_write4,   i2cdev_read_chunk,   adapter_write_chunk,           32,  nullptr},
    {ACCESS_CABLE,       cable_read4,    cable_write4,    nullptr,             nullptr,                       48,  nullptr},
    {ACCESS_CABLON_CHIP, chip_read4,     chip_write4,     chip_read_chunk,     chip_write_chunk,              64,  nullptr},
    {ACCESS_LIVEFISH,    livefish_read4, livefish_write4, livefish_read_chunk, livefish_write_chunk,          4,   nullptr},
    {ACCESS_LPC,         lpc_read4,      nullptr,         lpc_read_chunk,      lpc_write_chunk,               256, nullptr},
    {ACCESS_GEARBOX,     nullptr,        nullptr,         nullptr,             nullptr,                       256, nullptr},
};

const access_ops* ops_of(const mfile* mf)
{
    for (const access_ops& ops : access_table) {
        if (ops.type == mf->access_type) return &ops;
    }
    return nullptr;
}

int get_chunk_size(mfile* mf)
{
    if (!mf) return 4;
    if (is_block_access_works == -1) {
        if (is_gpu_device(mf->hw_dev_id)) {
            is_block_access_works = 0;
        } else {
            /* Provisional answer, so that the probe's own block read finds a
             * chunk size instead of probing again. */
            is_block_access_works = 1;
            if (is_usb_or_ndc(mf)) {
                uint32_t probe[2] = {0, 0};
                if (mread4_block(mf, 0xF0010, probe, 8) != 8 || probe[1] == 0xFFFFFFFFu)
                    is_block_access_works = 0;
            }
        }
    }
    if (mf->gearbox_line == 1 || mf->gearbox_mngr == 1) return mf->gearbox_kind == GEARBOX_KIND_I2C ? 64 : 256;
    const access_ops* ops = ops_of(mf);
    if (!ops) return 4;
    return ops->chunk_size_of ? ops->chunk_size_of(mf) : ops->chunk_size;
}

/*
 * rm_api.cpp - the resource-manager client's process-wide state, the layer's
 * start and end, allocation and freeing, object mappings and OS events.
 */
#include "rm_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "rm_internal.h"
#include "rm_nodes.h"
#include "rm_os.h"
#include "held_wait.h"

/* A request code must name its record: read-write, type 'F', the escape
 * number and the record's size. */
#define OB_CHECK(nr, record, size)                                                     \
    static_assert(sizeof(record) == (size) &&                                          \
                      OB_ESCAPE_CODE(nr, sizeof(record)) ==                            \
                          _IOC(_IOC_READ | _IOC_WRITE, 'F', (nr), (size)),             \
                  #record " is not the record of escape " #nr)

// The four most used request codes are pinned to literal values as well as derived. A change to
// OB_ESCAPE_CODE, or to the size of one of these records, therefore stops the build instead of
// silently changing the code sent to the driver.
static_assert(OB_ESCAPE_CODE(OB_ESC_CONTROL, sizeof(struct ob_escape_control)) == 0xC020462Au,
              "control request code");
static_assert(OB_ESCAPE_CODE(OB_ESC_ALLOC, sizeof(struct ob_escape_alloc)) == 0xC030462Bu,
              "allocation request code");
static_assert(OB_ESCAPE_CODE(OB_ESC_FREE, sizeof(struct ob_escape_free)) == 0xC0104629u,
              "free request code");
static_assert(OB_ESCAPE_CODE(OB_ESC_IOCTL_XFER, sizeof(struct ob_escape_xfer)) == 0xC01046D3u,
              "large-record transfer request code");
// Each OB_CHECK pins a record to its escape. The record must have the listed size, and
// OB_ESCAPE_CODE of that number and size must equal the read-write _IOC code of type 'F'. A field
// added to any record below changes its size and fails here.
OB_CHECK(OB_ESC_ALLOC, struct ob_escape_alloc_root, 32u);
OB_CHECK(OB_ESC_CHECK_VERSION_STR, struct ob_escape_check_version, 72u);
OB_CHECK(OB_ESC_REGISTER_FD, struct ob_escape_register_fd, 4u);
OB_CHECK(OB_ESC_STATUS_CODE, struct ob_escape_card_status, 12u);
OB_CHECK(OB_ESC_EXPORT_OBJECT_TO_FD, struct ob_escape_export_fd, 128u);
OB_CHECK(OB_ESC_GPU_VALUE, struct ob_escape_gpu_value, 8u);
OB_CHECK(OB_ESC_GPU_TABLE, struct ob_escape_gpu_table, 2600u);
OB_CHECK(OB_ESC_ALLOC_MEMORY64, struct ob_escape_alloc_memory64, 56u);
OB_CHECK(OB_ESC_ALLOC_OBJECT, struct ob_escape_alloc_object, 20u);
OB_CHECK(OB_ESC_CONFIG_GET, struct ob_escape_config_get, 20u);
OB_CHECK(OB_ESC_CONFIG_SET, struct ob_escape_config_set, 24u);
OB_CHECK(OB_ESC_DUP_OBJECT, struct ob_escape_dup_object, 28u);
OB_CHECK(OB_ESC_SHARE, struct ob_escape_share, 24u);
OB_CHECK(OB_ESC_CONFIG_GET_EX, struct ob_escape_config_ex, 32u);
OB_CHECK(OB_ESC_I2C_ACCESS, struct ob_escape_i2c_access, 32u);
OB_CHECK(OB_ESC_IDLE_CHANNELS, struct ob_escape_idle_channels, 56u);
OB_CHECK(OB_ESC_VID_HEAP_CONTROL, struct ob_escape_vid_heap_control, 184u);
OB_CHECK(OB_ESC_ACCESS_REGISTRY, struct ob_escape_registry, 72u);
OB_CHECK(OB_ESC_GET_EVENT_DATA, struct ob_escape_get_event_data, 16u);
OB_CHECK(OB_ESC_ALLOC_CONTEXT_DMA2, struct ob_escape_alloc_context_dma2, 56u);
OB_CHECK(OB_ESC_MAP_MEMORY_DMA, struct ob_escape_map_memory_dma, 56u);
OB_CHECK(OB_ESC_UNMAP_MEMORY_DMA, struct ob_escape_unmap_memory_dma, 48u);
OB_CHECK(OB_ESC_BIND_CONTEXT_DMA, struct ob_escape_bind_context_dma, 16u);
OB_CHECK(OB_ESC_ALLOC_OS_EVENT, struct ob_escape_os_event, 16u);
// obRmCards is filled by the driver in one escape, so the card record's size and the offsets of
// the fields read from it (gpu_id, words, minor) are fixed here.
static_assert(sizeof(struct ob_card_info) == 72 && offsetof(struct ob_card_info, gpu_id) == 12 &&
                  offsetof(struct ob_card_info, words) == 16 &&
                  offsetof(struct ob_card_info, minor) == 48,
              "card record");
// Pins the byte offset at which the allocation record carries the driver's status.
static_assert(offsetof(struct ob_escape_alloc, status) == 40, "allocation status");
// Fixes the offsets of the GPU table record's value array and status word inside its 2600 bytes.
static_assert(offsetof(struct ob_escape_gpu_table, values) == 32 &&
                  offsetof(struct ob_escape_gpu_table, status) == 2592,
              "GPU table record");
static_assert(offsetof(struct ob_escape_vid_heap_control, total) == 16 &&
                  offsetof(struct ob_escape_vid_heap_control, status) == 176,
              "heap-control record");

/* ---- process-wide state ---- */

extern "C" {
// Spin lock word: 0 means free and 1 means held. ob_spin_lock takes it around the reads and writes
// in this file of the control descriptor, the reference count, the card table, the device map, and
// the mapping and event lists.
volatile uint32_t obRmApiUnixLock = 0;
volatile uint32_t obRmApiMmapLock = 0;
// The control-file descriptor, -1 while the layer is not started; ObRmCheckVersion answers
// OB_ERR_INVALID_STATE while it is negative.
int obRmCtlFd = -1;
// One count for each successful init_api_layer. teardown_api_layer takes one away and closes the
// shared state at zero, and create_device refuses to work while the count is 0.
uint32_t obRmApiRefCount = 0;
struct ob_card_info obRmCards[OB_MAX_CARDS];
// One entry per card slot, indexed like obRmCards. Its refcount counts the device and subdevice
// mappings that point at it, and fd and numa.node are -1 when the entry is unused.
struct ob_device_mapping obRmDeviceMap[OB_MAX_CARDS];
// Head of a singly linked list of object mappings, newest first. ob_find_mapping_locked returns
// the first match, so the newest of two nodes with the same client and handle wins.
struct ob_object_mapping* obRmObjectMappings = nullptr;
// Holds what belongs to the control file rather than to one object: its memory mappings, and the
// OS events whose device has no mapping. An fd of -1 means it has no descriptor.
struct ob_object_mapping obRmControlMapping = {nullptr, 0, 0, 0, -1, nullptr, nullptr, nullptr, 0, 0};
}

namespace {

// Verbose output is on only when the first character of this variable is '1'. It is read again on
// each ob_print call, so a change at run time takes effect at once.
const char kVerboseVariable[] = "__RM_ENABLE_VERBOSE_OUTPUT";
// Its first character changes check_version: '1' sets the record's cmd to '1', '2' skips the check
// as passed, and any other character is reported and ignored.
const char kVersionVariable[] = "__RM_NO_VERSION_CHECK";

/* A plain ioctl escape without status word: 1 or -1 with errno. */
template <class Record>
int plain_escape(int fd, uint32_t escape_number, Record* record)
{
    // The request code comes from the escape number and sizeof(Record), so passing the wrong
    // record type changes the code sent, not just the size. The result is doIoctl's; no status
    // word in the record is examined.
    return doIoctl(fd, escape_number, sizeof(Record), OB_ESCAPE_CODE(escape_number, sizeof(Record)),
                   record);
}

// Runs with the Unix lock held. Each slot's open descriptor is closed before the entry is zeroed.
// fd and numa.node are then set to -1, because the 0 that memset leaves would read as a valid
// descriptor and node.
void reset_device_map_locked()
{
    for (struct ob_device_mapping& entry : obRmDeviceMap) {
        if (entry.fd >= 0)
            close_ctl_handle(entry.fd);
        memset(&entry, 0, sizeof(entry));
        entry.fd = -1;
        entry.numa.node = -1;
    }
}

// Frees the whole list and leaves the head null, so the owner can be reused or zeroed afterwards
// without a dangling pointer.
void free_events(struct ob_os_event** events)
{
    while (*events) {
        struct ob_os_event* next = (*events)->next;
        free(*events);
        *events = next;
    }
}

/* Unlinks and releases every mapping that `match` selects; Unix lock held. */
template <class Match>
void remove_mappings_locked(Match match)
{
    // Walks with a pointer to the link that reaches the current node, so removing the head and
    // removing an inner node are the same step.
    struct ob_object_mapping** link = &obRmObjectMappings;
    while (*link) {
        struct ob_object_mapping* mapping = *link;
        if (match(mapping)) {
            *link = mapping->next;
            ob_release_mapping_locked(mapping);
            free(mapping);
        } else {
            // The link moves only past a node that is kept, because after an unlink *link already
            // names the next node, which must be tested next. Example: with A, B and C where only
            // B matches, the loop tests A, unlinks B, then tests C through A's next.
            link = &mapping->next;
        }
    }
}

// The slot is the entry's index in obRmDeviceMap, found by pointer difference. A mapping without a
// device entry, such as one already released, gives OB_NO_SLOT.
int slot_of(const struct ob_object_mapping* mapping)
{
    if (!mapping || !mapping->device)
        return OB_NO_SLOT;
    return (int)(mapping->device - obRmDeviceMap);
}

} // namespace

extern "C" {

/* ---- locks, messages, errors ---- */

void ob_spin_lock(volatile uint32_t* lock)
{
    // An 8-bit counter: the thread makes 255 tries without pausing, sleeps 2 ms before the 256th,
    // and the increment then wraps the counter to 0 for a new round.
    uint8_t attempts = 0;
    for (;;) {
        if (attempts == 255)
            usleep(2000);
        attempts++;
        uint32_t expected = 0;
        // On success, acquire ordering makes visible the previous holder's writes, which the
        // release store in ob_spin_unlock published; a failed exchange needs no ordering. The lock
        // is not recursive: a thread that takes it again while holding it never returns.
        if (__atomic_compare_exchange_n(lock, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
    }
}

void ob_spin_unlock(volatile uint32_t* lock)
{
    // The release store publishes every write made under the lock to the next thread whose
    // exchange succeeds.
    __atomic_store_n(lock, 0u, __ATOMIC_RELEASE);
}

int ob_verbose(void)
{
    // Only the first character counts: "1" and "10" turn output on, while "true" and "" do not.
    const char* value = getenv(kVerboseVariable);
    return value && value[0] == '1';
}

void ob_print(const char* format, ...)
{
    if (!ob_verbose())
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// Turns the errno of a failed open or escape into a status. EINTR and EAGAIN become the retry
// status OB_ERR_TIMEOUT_RETRY, and any errno not listed, EIO for example, becomes
// OB_ERR_OPERATING_SYSTEM.
ObStatus errno_to_obos_status(int error)
{
    switch (error) {
    case EPERM:
    case EACCES: return OB_ERR_INSUFFICIENT_PERMISSIONS;
    case EINTR:
    case EAGAIN: return OB_ERR_TIMEOUT_RETRY;
    case ENXIO:
    case ENODEV: return OB_ERR_INVALID_DEVICE;
    case ENOMEM:
    case ENFILE: return OB_ERR_INSUFFICIENT_RESOURCES;
    case EINVAL: return OB_ERR_INVALID_ARGUMENT;
    default: return OB_ERR_OPERATING_SYSTEM;
    }
}

/* ---- escapes ---- */

/* A driver that answers busy is asked again for up to a day, counted on the
 * monotonic clock (a step of the wall clock neither ends nor stretches it):
 * after 100 ms while at most 3 whole seconds have passed, after 1 s until a
 * minute has, then after 10 s. That is the tool waiting on the driver, so
 * after 10 s the user is told so on standard error, once, whatever the
 * layer's verbose setting says. The pauses go in slices of at most 100 ms,
 * and an ending signal waiting behind a hold ends the wait at the next one:
 * OB_ERR_TIMEOUT, as at the day's end. */
ObStatus doApiEscape(int fd, uint32_t escape_number, uint32_t size, uint32_t request, void* record,
                     uint32_t status_offset)
{
    // The cap on one sleep, so that an ending signal is noticed within 100 ms even during a 10 s
    // pause.
    static const useconds_t kSliceUs = 100 * 1000;
    const auto what = [] { return std::string("the GPU driver answers that it is busy"); };
    HeldWait wait;
    for (;;) {
        // A failed ioctl is reported as OB_ERR_OPERATING_SYSTEM, without converting errno.
        if (doIoctl(fd, escape_number, size, request, record) < 0)
            return OB_ERR_OPERATING_SYSTEM;
        uint32_t status;
        memcpy(&status, static_cast<char*>(record) + status_offset, sizeof(status));
        // Any other status word, failures included, returns OB_OK. OB_OK here says only that the
        // escape went through and the driver stopped answering busy; the caller reads the driver's
        // answer from the record.
        if (status != OB_ERR_BUSY_RETRY)
            return OB_OK;
        const double elapsed = wait.Waited();
        if (elapsed >= 86400)
            return OB_ERR_TIMEOUT;
        // Example: after 3.9 s of waiting the next pause is 100 ms, at 4.0 s it is 1 s, and from
        // 60 s on it is 10 s.
        useconds_t pause = elapsed < 4 ? 100 * 1000 : elapsed < 60 ? 1000 * 1000 : 10 * 1000 * 1000;
        while (pause > 0) {
            // With a zero pause this only asks HeldWait whether to go on; a false answer ends the
            // wait as OB_ERR_TIMEOUT.
            if (!wait.Next(what, 0))
                return OB_ERR_TIMEOUT;
            const useconds_t slice = pause < kSliceUs ? pause : kSliceUs;
            usleep(slice);
            pause -= slice;
        }
    }
}

ObStatus ob_send_control(struct ob_escape_control* record)
{
    return ob_ctl_escape(OB_ESC_CONTROL, record);
}

ObStatus ob_control(uint32_t client, uint32_t object, uint32_t cmd, void* params, uint32_t size)
{
    // The record is zeroed so that fields not set here go to the driver as 0. params goes as a
    // 64-bit address: the buffer must hold size bytes and stay valid for the call, since callers
    // here read results back from it.
    struct ob_escape_control record = {};
    record.client = client;
    record.object = object;
    record.cmd = cmd;
    record.params = (uint64_t)(uintptr_t)params;
    record.params_size = size;
    return ob_send_control(&record);
}

/* ---- the layer's start and end ---- */

int ob_read_card_table_locked(void)
{
    static_assert(sizeof(obRmCards) == OB_MAX_CARDS * 72, "card table");
    // Fills all OB_MAX_CARDS records of obRmCards through obRmCtlFd in one escape, so the
    // descriptor must be set first. Returns 1 only when doIoctl reports success.
    return doIoctl(obRmCtlFd, OB_ESC_CARD_INFO, sizeof(obRmCards),
                   OB_ESCAPE_CODE(OB_ESC_CARD_INFO, sizeof(obRmCards)), obRmCards) > 0;
}

// Returns 1 when the versions are taken as matching, and 0 otherwise. The environment override is
// applied before skip_escape is looked at, so init_api_layer, which passes 1, still prints the
// message for an unknown value. With 0, the escape sends this library's version text, and any cmd
// set above, to the driver.
int check_version(int fd, int skip_escape)
{
    struct ob_escape_check_version record = {};
    strcpy(record.text, OB_RM_VERSION);
    const char* override_value = getenv(kVersionVariable);
    if (override_value && override_value[0] != '\0') {
        if (override_value[0] == '1')
            record.cmd = '1';
        else if (override_value[0] == '2')
            return 1;
        else
            ob_print("OMBRIX: Unknown '%s' override value '%c'\n", kVersionVariable,
                     override_value[0]);
    }
    if (skip_escape)
        return 1;
    // plain_escape returns 1 on success; any failure, an ioctl error included, counts as a
    // mismatch and leads to a message below.
    if (plain_escape(fd, OB_ESC_CHECK_VERSION_STR, &record) > 0)
        return 1;
    /* The driver's text is its own: end it inside the record before printing it. */
    record.text[OB_VERSION_TEXT_SIZE - 1] = '\0';
    // The record's text is printed, as the kernel module's version, only when reply is 1;
    // otherwise the message names only this library's version.
    if (record.reply == 1)
        ob_print("OMBRIX: API mismatch: the OMBRIX kernel module has version %s,\n"
                 "but this OMBRIX driver component has version %s.  Please make\n"
                 "sure that the kernel module and all OMBRIX driver components\n"
                 "have the same version.\n",
                 record.text, OB_RM_VERSION);
    else
        ob_print("OMBRIX: API mismatch: this OMBRIX driver component has version\n"
                 "%s, but the OMBRIX kernel module's version does not match.\n"
                 "Please make sure that the kernel module and all OMBRIX driver\n"
                 "components have the same version.\n",
                 OB_RM_VERSION);
    return 0;
}

// Takes one reference on the layer. The first caller does the whole start with the Unix lock held
// throughout, so callers on other threads spin until it has loaded the module, opened the control
// file and read the card table; later callers only count. Returns 1 with *status OB_OK, or 0 with
// the failure status.
int init_api_layer(ObStatus* status)
{
    ob_spin_lock(&obRmApiUnixLock);
    if (obRmApiRefCount != 0) {
        obRmApiRefCount++;
        ob_spin_unlock(&obRmApiUnixLock);
        *status = OB_OK;
        return 1;
    }
    reset_device_map_locked();
    const int verbose = ob_verbose();
    // ombrix_modprobe is tried first, and run_ombrix_modprobe only when that reports failure; the
    // start ends only if both fail.
    if (!ombrix_modprobe(verbose) && run_ombrix_modprobe(nullptr, nullptr, verbose) != 0) {
        ob_print("OMBRIX: failed to load the OMBRIX kernel module.\n");
        *status = OB_ERR_OPERATING_SYSTEM;
        ob_spin_unlock(&obRmApiUnixLock);
        return 0;
    }
    ObStatus created = create_device_file(OB_CTL_MINOR);
    if (created != OB_OK) {
        ob_print("OMBRIX: could not create the device file %s\n", OB_CTL_PATH);
        *status = created;
        ob_spin_unlock(&obRmApiUnixLock);
        return 0;
    }
    int error = 0;
    int fd = open_ctl_handle(&error, OB_CTL_PATH);
    // error is set by whichever of the two calls failed, and errno_to_obos_status turns it into
    // the returned status.
    if (fd < 0 || !setflag_on_ctl_handle(fd, &error)) {
        ob_print("OMBRIX: could not open the device file %s (%s).\n", OB_CTL_PATH,
                 strerror(error));
        close_ctl_handle(fd);
        *status = errno_to_obos_status(error);
        ob_spin_unlock(&obRmApiUnixLock);
        return 0;
    }
    // With skip_escape set, this only applies the environment override, and its result is ignored.
    // ObRmCheckVersion does the comparison with the driver later.
    check_version(fd, 1);
    struct ob_escape_memblock_size memblock = {};
    // The memory block size is sent only when read_memblock_size returns 0, and a failure of that
    // escape does not stop the start.
    if (read_memblock_size(&memblock.size) == 0)
        plain_escape(fd, OB_ESC_SET_MEMBLOCK_SIZE, &memblock);
    // Stored before the card table is read, because ob_read_card_table_locked goes through
    // obRmCtlFd; it is reset to -1 if that read fails.
    obRmCtlFd = fd;
    if (!ob_read_card_table_locked()) {
        close_ctl_handle(fd);
        obRmCtlFd = -1;
        *status = OB_ERR_OPERATING_SYSTEM;
        ob_spin_unlock(&obRmApiUnixLock);
        return 0;
    }
    /* Nothing of an earlier start is dropped unreleased: its pages would stay mapped. */
    ob_rm_unmap_all(&obRmControlMapping.mappings);
    free_events(&obRmControlMapping.events);
    // The memset clears the pointers just freed and also the fd, which is then set to the new
    // control descriptor. The reference is counted only after every step has succeeded.
    memset(&obRmControlMapping, 0, sizeof(obRmControlMapping));
    obRmControlMapping.fd = fd;
    obRmApiRefCount++;
    ob_spin_unlock(&obRmApiUnixLock);
    *status = OB_OK;
    return 1;
}

// Drops one reference; a call with the count already at 0 does nothing, so an extra teardown
// cannot wrap the count. At zero, the control file's mappings, descriptor and events go, along
// with every slot's descriptor. Object mappings on obRmObjectMappings are left to ObRmFree or
// ObRmApiInitialize.
void teardown_api_layer(void)
{
    ob_spin_lock(&obRmApiUnixLock);
    if (obRmApiRefCount > 0 && --obRmApiRefCount == 0) {
        /* Control-file memory is shared by every client: it goes with the last one. */
        ob_rm_unmap_all(&obRmControlMapping.mappings);
        close_ctl_handle(obRmCtlFd);
        obRmCtlFd = -1;
        obRmControlMapping.fd = -1;
        free_events(&obRmControlMapping.events);
        reset_device_map_locked();
    }
    ob_spin_unlock(&obRmApiUnixLock);
}

// Forces the layer back to its unstarted state, whatever the reference count: every object mapping
// is released and freed, descriptors are closed and the card table is zeroed. Object mappings are
// released first, while the device map is still intact, so each release lowers a live slot count
// before reset_device_map_locked clears the map.
ObStatus ObRmApiInitialize(void)
{
    ob_spin_lock(&obRmApiUnixLock);
    remove_mappings_locked([](const struct ob_object_mapping*) { return true; });
    ob_rm_unmap_all(&obRmControlMapping.mappings);
    free_events(&obRmControlMapping.events);
    reset_device_map_locked();
    close_ctl_handle(obRmCtlFd);
    obRmCtlFd = -1;
    obRmControlMapping.fd = -1;
    memset(obRmCards, 0, sizeof(obRmCards));
    obRmApiRefCount = 0;
    ob_spin_unlock(&obRmApiUnixLock);
    return OB_OK;
}

// The descriptor is copied under the lock and the escape is sent without it, so a slow driver call
// does not hold up other threads.
ObStatus ObRmCheckVersion(void)
{
    ob_spin_lock(&obRmApiUnixLock);
    const int fd = obRmCtlFd;
    ob_spin_unlock(&obRmApiUnixLock);
    if (fd < 0)
        return OB_ERR_INVALID_STATE;
    return check_version(fd, 0) ? OB_OK : OB_ERR_LIB_RM_VERSION_MISMATCH;
}

/* ---- object mappings and GPU files ---- */

struct ob_object_mapping* ob_find_mapping_locked(uint32_t client, uint32_t handle)
{
    // Returns the first, and so newest, mapping for this client and handle; the caller holds the
    // Unix lock.
    for (struct ob_object_mapping* m = obRmObjectMappings; m; m = m->next) {
        if (m->client == client && m->handle == handle)
            return m;
    }
    return nullptr;
}

struct ob_object_mapping* ob_find_mapping(uint32_t client, uint32_t handle)
{
    // The lock is held only for the search; the pointer is returned after the lock is dropped.
    ob_spin_lock(&obRmApiUnixLock);
    struct ob_object_mapping* mapping = ob_find_mapping_locked(client, handle);
    ob_spin_unlock(&obRmApiUnixLock);
    return mapping;
}

// Releases what a mapping holds but leaves the node itself, which the caller unlinks and frees.
// Called with the Unix lock held.
void ob_release_mapping_locked(struct ob_object_mapping* mapping)
{
    ob_rm_unmap_all(&mapping->mappings); /* takes the mapping lock itself */
    if (mapping->fd >= 0)
        close_ctl_handle(mapping->fd);
    mapping->fd = -1;
    free_events(&mapping->events);
    // The count is lowered only while it is positive, so an entry zeroed by
    // reset_device_map_locked is not driven below 0. Clearing device afterwards means a second
    // release leaves the slot alone.
    if (mapping->device && mapping->device->refcount > 0)
        mapping->device->refcount--;
    mapping->device = nullptr;
}

// Opens the GPU file of a card slot and registers it with the control file. The card record and
// control descriptor are copied under the lock, and the file is created and opened without it. On
// any failure *fd_out stays -1; on success the caller owns the descriptor.
ObStatus ob_open_gpu_file(uint32_t slot, int* fd_out)
{
    *fd_out = -1;
    if (slot >= OB_MAX_CARDS)
        return OB_ERR_INVALID_ARGUMENT;
    ob_spin_lock(&obRmApiUnixLock);
    const struct ob_card_info card = obRmCards[slot];
    const int ctl_fd = obRmCtlFd;
    ob_spin_unlock(&obRmApiUnixLock);

    ObStatus status = create_device_file(card.minor);
    if (status != OB_OK) {
        ob_print("OMBRIX: could not create file for device %u\n", card.minor);
        return status;
    }
    char path[OB_DEVICE_PATH_SIZE];
    get_device_file_path(path, card.minor);
    /* Asks again itself while the driver says EAGAIN or EINTR. */
    const int fd = ob_open_cloexec(path, O_RDWR);
    // ob_open_cloexec reports failure as a negative errno, hence -fd. Only EIO leads to asking the
    // control file about the card, by its domain, bus and slot.
    if (fd < 0) {
        ob_print("OMBRIX: could not open the device file %s (%s).\n", path, strerror(-fd));
        if (-fd != EIO)
            return errno_to_obos_status(-fd);
        struct ob_escape_card_status card_status = {};
        card_status.domain = card.domain;
        card_status.bus = card.bus;
        card_status.slot = card.slot;
        /* A card that reports no fault of its own leaves the failed open as it is. */
        if (plain_escape(ctl_fd, OB_ESC_STATUS_CODE, &card_status) < 0 || card_status.status == OB_OK)
            return OB_ERR_OPERATING_SYSTEM;
        return card_status.status;
    }
    // Registers the new descriptor against the control descriptor. If that escape fails, the file
    // is closed again and the failure becomes OB_ERR_GENERIC.
    struct ob_escape_register_fd registration = {ctl_fd};
    if (plain_escape(fd, OB_ESC_REGISTER_FD, &registration) < 0) {
        close_ctl_handle(fd);
        return OB_ERR_GENERIC;
    }
    *fd_out = fd;
    return OB_OK;
}

} /* extern "C" */

namespace {

/* The object mapping of a device or subdevice on a card slot, with its own
 * descriptor of the GPU file; pushed on the list only once it is complete,
 * and handed back in *made so that a refused allocation can undo exactly it. */
ObStatus create_device(uint32_t client, uint32_t parent, uint32_t handle, int slot,
                       struct ob_object_mapping** made)
{
    *made = nullptr;
    struct ob_object_mapping* mapping =
        static_cast<struct ob_object_mapping*>(calloc(1, sizeof(struct ob_object_mapping)));
    if (!mapping)
        return OB_ERR_INSUFFICIENT_RESOURCES;
    mapping->fd = -1;
    mapping->client = client;
    mapping->handle = handle;
    mapping->parent = parent;
    ob_spin_lock(&obRmApiUnixLock);
    // The started check is made under the lock, before the GPU file is opened. An unstarted layer,
    // or a slot outside 0..OB_MAX_CARDS-1, is refused as OB_ERR_INVALID_ARGUMENT with nothing
    // opened.
    const bool started = obRmApiRefCount != 0;
    ob_spin_unlock(&obRmApiUnixLock);
    if (!started || slot < 0 || slot >= OB_MAX_CARDS) {
        free(mapping);
        return OB_ERR_INVALID_ARGUMENT;
    }
    ObStatus status = ob_open_gpu_file((uint32_t)slot, &mapping->fd);
    if (status != OB_OK) {
        free(mapping);
        return status;
    }
    struct ob_device_mapping* entry = &obRmDeviceMap[slot];
    ob_spin_lock(&obRmApiUnixLock);
    memcpy(entry->words, obRmCards[slot].words, sizeof(entry->words));
    entry->minor = obRmCards[slot].minor;
    // The slot's reference is taken before the NUMA query, which runs without the lock, and is
    // given back if that query fails.
    entry->refcount++;
    ob_spin_unlock(&obRmApiUnixLock);
    status = numa_load_device_info(mapping->fd, &entry->numa);
    ob_spin_lock(&obRmApiUnixLock);
    if (status != OB_OK) {
        /* Undo what this mapping took: the slot's reference and the descriptor. */
        entry->refcount--;
        ob_spin_unlock(&obRmApiUnixLock);
        close_ctl_handle(mapping->fd);
        free(mapping);
        return status;
    }
    // Only a fully set-up mapping is linked, at the head of the list, so a search never finds one
    // without its device entry.
    mapping->device = entry;
    mapping->next = obRmObjectMappings;
    obRmObjectMappings = mapping;
    ob_spin_unlock(&obRmApiUnixLock);
    *made = mapping;
    return OB_OK;
}

/* Undoes one create_device: only that node goes, never an older object that
 * has the same client and handle. */
void remove_created_mapping(const struct ob_object_mapping* made)
{
    ob_spin_lock(&obRmApiUnixLock);
    // Matching by address means an older node with the same client and handle stays on the list.
    remove_mappings_locked([&](const struct ob_object_mapping* m) { return m == made; });
    ob_spin_unlock(&obRmApiUnixLock);
}

// Sends one allocation escape. *handle carries the requested handle in and is overwritten with the
// record's object only on OB_OK. params and access_rights go as 64-bit addresses, null included.
ObStatus send_alloc(uint32_t client, uint32_t parent, uint32_t* handle, uint32_t cls,
                    void* params, const void* access_rights)
{
    struct ob_escape_alloc record = {};
    record.client = client;
    record.parent = parent;
    record.object = *handle;
    record.cls = cls;
    record.params = (uint64_t)(uintptr_t)params;
    record.access_rights = (uint64_t)(uintptr_t)access_rights;
    ObStatus status = ob_ctl_escape(OB_ESC_ALLOC, &record);
    if (status == OB_OK)
        *handle = record.object;
    return status;
}

/* The 40-byte identity record of control 0x202: GPU id in, instances out. */
struct id_info {
    uint32_t gpu_id;
    uint32_t flags;
    uint32_t device_instance;
    uint32_t subdevice_instance;
    uint32_t rest[6];
};
static_assert(sizeof(id_info) == 40, "identity record");

// The client is both the client and the object of the control. The record is zeroed so that only
// gpu_id goes in, and true means only that the control returned OB_OK.
bool query_id_info(uint32_t client, uint32_t gpu_id, id_info* info)
{
    memset(info, 0, sizeof(*info));
    info->gpu_id = gpu_id;
    return ob_control(client, client, 0x202, info, sizeof(*info)) == OB_OK;
}

// Whether this mapping already lists an OS event with this descriptor; the caller holds the Unix
// lock.
bool event_registered_locked(const struct ob_object_mapping* mapping, int fd)
{
    for (const struct ob_os_event* e = mapping->events; e; e = e->next) {
        if (e->fd == fd)
            return true;
    }
    return false;
}


} // namespace

// In slot order, calls each for every card slot that is valid, whose GPU id appears in the list
// control 0x201 fills, and whose identity query succeeds; it stops at the first call that returns
// true. Each card record is copied under the lock and the controls run without it. A failed 0x201
// control returns its status; otherwise the result is OB_OK, matched or not.
ObStatus ob_scan_attached_gpus(
    uint32_t client, const std::function<bool(int, uint32_t, uint32_t, uint32_t)>& each)
{
    uint32_t attached[OB_MAX_CARDS];
    // Unused entries stay 0xFFFFFFFF, and that value is excluded when matching, so a card whose
    // GPU id is 0xFFFFFFFF is never taken as listed.
    memset(attached, 0xFF, sizeof(attached));
    const ObStatus status = ob_control(client, client, 0x201, attached, sizeof(attached));
    if (status != OB_OK)
        return status;
    for (int slot = 0; slot < OB_MAX_CARDS; slot++) {
        ob_spin_lock(&obRmApiUnixLock);
        const struct ob_card_info card = obRmCards[slot];
        ob_spin_unlock(&obRmApiUnixLock);
        if (!card.valid)
            continue;
        bool listed = false;
        for (uint32_t id : attached)
            listed = listed || (id == card.gpu_id && id != 0xFFFFFFFFu);
        if (!listed)
            continue;
        id_info info;
        // A slot whose identity query fails is skipped; the scan goes on.
        if (query_id_info(client, card.gpu_id, &info) &&
            each(slot, card.gpu_id, info.device_instance, info.subdevice_instance))
            break;
    }
    return OB_OK;
}

extern "C" {

// Returns the first slot, in slot order, whose GPU reports both instances. It returns OB_NO_SLOT
// when none does, and -1 when the attached-GPU control fails; callers treat anything outside
// 0..OB_MAX_CARDS-1 as no device.
int find_device_index(uint32_t client, uint32_t device_instance, uint32_t subdevice_instance)
{
    int found = OB_NO_SLOT;
    const ObStatus status = ob_scan_attached_gpus(
        client, [&](int slot, uint32_t, uint32_t device, uint32_t subdevice) {
            if (device != device_instance || subdevice != subdevice_instance)
                return false;
            found = slot;
            return true;
        });
    return status == OB_OK ? found : -1;
}

// Starts the layer (one reference) and asks the driver for a new client. The 32-byte record is
// read as words: doApiEscape watches word 7, at byte offset 28 (7 * 4), for busy, the same word
// holds the driver's answer, and word 2 holds the new client handle. Any failure gives back the
// reference just taken.
ObStatus ObRmAllocRoot(uint32_t* client)
{
    if (!client)
        return OB_ERR_INVALID_POINTER;
    ObStatus status;
    if (!init_api_layer(&status))
        return status;
    struct ob_escape_alloc_root record = {};
    status = doApiEscape(obRmCtlFd, OB_ESC_ALLOC, sizeof(record),
                         OB_ESCAPE_CODE(OB_ESC_ALLOC, sizeof(record)), &record,
                         7 * sizeof(uint32_t));
    if (status == OB_OK)
        status = record.words[7];
    if (status != OB_OK) {
        teardown_api_layer();
        return status;
    }
    *client = record.words[2];
    return OB_OK;
}

ObStatus ObRmAllocRootWithAccess(uint32_t* client, const void* access_rights)
{
    if (!client)
        return OB_ERR_INVALID_POINTER;
    ObStatus status;
    if (!init_api_layer(&status))
        return status;
    uint32_t handle = 0;
    // Client, parent, handle and class are all 0, and the handle the driver reports becomes the
    // new client.
    status = send_alloc(0, 0, &handle, 0, nullptr, access_rights);
    if (status != OB_OK) {
        teardown_api_layer();
        return status;
    }
    *client = handle;
    return OB_OK;
}

ObStatus ObRmAlloc(uint32_t client, uint32_t parent, uint32_t handle, uint32_t cls, void* params)
{
    // The address of the local copy is passed, so a handle the driver reports back is not returned
    // to the caller.
    return ObRmAllocWithAccess(client, parent, &handle, cls, params, nullptr);
}

// Prepares the client side by class before asking the driver. OS events need a descriptor already
// registered through ObRmAllocOsEvent. Devices and subdevices get an object mapping, with its own
// GPU file, first. Other classes may have a capability descriptor patched into their parameters.
ObStatus ObRmAllocWithAccess(uint32_t client, uint32_t parent, uint32_t* handle, uint32_t cls,
                             void* params, const void* access_rights)
{
    if (!handle)
        return OB_ERR_INVALID_POINTER;
    uint32_t* words = static_cast<uint32_t*>(params);
    switch (cls) {
    case OB_CLASS_OS_EVENT:
    case OB_CLASS_OS_EVENT_ALT: {
        if (!params)
            return OB_ERR_INVALID_ARGUMENT;
        uint64_t pointer;
        // params starts with the 64-bit address of an int that holds the event descriptor; memcpy
        // reads it whatever the buffer's alignment.
        memcpy(&pointer, params, sizeof(pointer));
        const int* fd_pointer = reinterpret_cast<const int*>((uintptr_t)pointer);
        if (!fd_pointer)
            return OB_ERR_INVALID_POINTER;
        const int fd = *fd_pointer;
        if (fd < 0)
            return OB_ERR_OPERATING_SYSTEM;
        ob_spin_lock(&obRmApiUnixLock);
        // The descriptor counts as registered if the control mapping, or any mapping of this
        // client, lists it; the search stops at the first hit.
        bool registered = event_registered_locked(&obRmControlMapping, fd);
        for (const struct ob_object_mapping* m = obRmObjectMappings; m && !registered; m = m->next)
            registered = m->client == client && event_registered_locked(m, fd);
        ob_spin_unlock(&obRmApiUnixLock);
        if (!registered)
            return OB_ERR_INVALID_OBJECT_PARENT;
        // The first 8 bytes of params are overwritten in place with the sign-extended descriptor:
        // descriptor 5 becomes the 64-bit value 5 where the address was, so the caller's buffer no
        // longer holds the pointer.
        const uint64_t value = (uint64_t)(int64_t)fd;
        memcpy(params, &value, sizeof(value));
        return send_alloc(client, parent, handle, cls, params, access_rights);
    }
    case OB_CLASS_DEVICE: {
        if (!params)
            return OB_ERR_INVALID_ARGUMENT;
        // words[0] is the device instance; the device is looked up as subdevice 0 of that
        // instance.
        const int slot = find_device_index(client, words[0], 0);
        if (slot < 0 || slot >= OB_MAX_CARDS)
            return OB_ERR_OPERATING_SYSTEM;
        if (*handle == 0)
            return OB_ERR_NOT_SUPPORTED;
        struct ob_object_mapping* made;
        // The mapping's parent is set to its own handle, which is how a device mapping is later
        // told apart from a subdevice mapping. It is created before the driver call and removed
        // again, by address, if the driver refuses.
        ObStatus status = create_device(client, *handle, *handle, slot, &made);
        if (status != OB_OK)
            return status;
        status = send_alloc(client, parent, handle, cls, params, access_rights);
        if (status != OB_OK)
            remove_created_mapping(made);
        return status;
    }
    case OB_CLASS_SUBDEVICE: {
        if (!params)
            return OB_ERR_INVALID_ARGUMENT;
        if (*handle == 0)
            return OB_ERR_NOT_SUPPORTED;
        ob_spin_lock(&obRmApiUnixLock);
        const struct ob_object_mapping* device = ob_find_mapping_locked(client, parent);
        // The parent must be a device mapping of this client, recognised by parent equal to
        // handle; its slot supplies the GPU id for the identity query.
        const bool is_device = device && device->parent == device->handle;
        const int parent_slot = is_device ? slot_of(device) : OB_NO_SLOT;
        const uint32_t gpu_id = parent_slot < OB_MAX_CARDS ? obRmCards[parent_slot].gpu_id : 0;
        ob_spin_unlock(&obRmApiUnixLock);
        if (!is_device)
            return OB_ERR_INVALID_OBJECT_PARENT;
        if (parent_slot >= OB_MAX_CARDS)
            return OB_ERR_INVALID_DEVICE;
        // words[0] is the subdevice index, checked against OB_MAX_SUBDEVICES before any control is
        // sent.
        if (words[0] >= OB_MAX_SUBDEVICES)
            return OB_ERR_INVALID_PARAMETER;
        id_info info;
        if (!query_id_info(client, gpu_id, &info))
            return OB_ERR_OPERATING_SYSTEM;
        // The subdevice's slot is the card that reports the parent's device instance together with
        // this subdevice index.
        const int slot = find_device_index(client, info.device_instance, words[0]);
        if (slot < 0 || slot >= OB_MAX_CARDS)
            return OB_ERR_OPERATING_SYSTEM;
        struct ob_object_mapping* made;
        ObStatus status = create_device(client, parent, *handle, slot, &made);
        if (status != OB_OK)
            return status;
        status = send_alloc(client, parent, handle, cls, params, access_rights);
        if (status != OB_OK)
            remove_created_mapping(made);
        return status;
    }
    default: {
        // Stays -1 when params is null. A descriptor patched into the parameters is closed after
        // the allocation, whatever its result.
        int cap_fd = -1;
        if (params) {
            ObStatus status = patch_alloc_params_with_capability_fd(client, parent, cls, words,
                                                                    &cap_fd);
            if (status != OB_OK)
                return status;
        }
        ObStatus status = send_alloc(client, parent, handle, cls, params, access_rights);
        close_ctl_handle(cap_fd);
        return status;
    }
    }
}

// Releases the object's memory mappings, then asks the driver to free the object. If the escape
// itself fails, its status is returned and the mapping list stays as it is. Otherwise the driver's
// own status from the record is returned, after the client-side cleanup has run.
ObStatus ObRmFree(uint32_t client, uint32_t parent, uint32_t object)
{
    ob_rm_release_object_mappings(client, parent, object);
    struct ob_escape_free record = {client, parent, object, 0};
    ObStatus status = ob_ctl_escape(OB_ESC_FREE, &record);
    if (status != OB_OK)
        return status;
    // Freeing the client itself drops all of its mappings and the layer reference its root
    // allocation took. Any other object drops its own mapping and those whose parent it is, one
    // level deep, so a subdevice goes with its device.
    if (object == client) {
        ob_spin_lock(&obRmApiUnixLock);
        remove_mappings_locked([&](const struct ob_object_mapping* m) { return m->client == client; });
        ob_spin_unlock(&obRmApiUnixLock);
        teardown_api_layer();
    } else {
        ob_spin_lock(&obRmApiUnixLock);
        // Nothing is removed when the object has no mapping of its own.
        if (ob_find_mapping_locked(client, object))
            remove_mappings_locked([&](const struct ob_object_mapping* m) {
                return m->client == client && (m->handle == object || m->parent == object);
            });
        ob_spin_unlock(&obRmApiUnixLock);
    }
    return record.status;
}

// Returns 0 for an object without a mapping. Otherwise the answer of control 0x800289, sent to the
// mapping's parent, is cached on the mapping, and the result is 1 when that answer is 2. A failed
// control is not cached, so the next call asks again.
int RmIsVgpuGuest(uint32_t client, uint32_t object)
{
    ob_spin_lock(&obRmApiUnixLock);
    const struct ob_object_mapping* m = ob_find_mapping_locked(client, object);
    const bool mapped = m != nullptr;
    const bool cached = mapped && m->vgpu_cached;
    const uint32_t value = cached ? m->vgpu_value : 0;
    const uint32_t device = mapped ? m->parent : 0;
    ob_spin_unlock(&obRmApiUnixLock);
    if (!mapped)
        return 0;
    if (cached)
        return value == 2;
    uint32_t answer = 0;
    // Sent without the lock, so the mapping is looked up again afterwards. If it was removed in
    // the meantime, the answer is returned without being stored.
    if (ob_control(client, device, 0x800289, &answer, sizeof(answer)) != OB_OK)
        return 0;
    ob_spin_lock(&obRmApiUnixLock);
    struct ob_object_mapping* again = ob_find_mapping_locked(client, object);
    if (again) {
        again->vgpu_cached = 1;
        again->vgpu_value = answer;
    }
    ob_spin_unlock(&obRmApiUnixLock);
    return answer == 2;
}

/* ---- OS events ---- */

ObStatus ObRmAllocOsEvent(uint32_t client, uint32_t device, int fd)
{
    ob_spin_lock(&obRmApiUnixLock);
    const struct ob_object_mapping* m = ob_find_mapping_locked(client, device);
    // The escape goes to the object's own GPU file when it has a mapping with an open descriptor,
    // and to the control file otherwise.
    const int target = (m && m->fd >= 0) ? m->fd : obRmCtlFd;
    ob_spin_unlock(&obRmApiUnixLock);
    struct ob_escape_os_event record = {client, device, fd, 0};
    ObStatus status = ob_escape_on(target, OB_ESC_ALLOC_OS_EVENT, &record);
    if (status != OB_OK)
        return status;
    // The event is recorded only after the driver has accepted it: on the object's mapping if
    // there still is one, else on the control mapping. This list is what ObRmAllocWithAccess
    // checks for OS-event classes.
    struct ob_os_event* event = static_cast<struct ob_os_event*>(calloc(1, sizeof(*event)));
    if (!event)
        return OB_ERR_NO_MEMORY;
    event->fd = fd;
    ob_spin_lock(&obRmApiUnixLock);
    struct ob_object_mapping* owner = ob_find_mapping_locked(client, device);
    if (!owner)
        owner = &obRmControlMapping;
    event->next = owner->events;
    owner->events = event;
    ob_spin_unlock(&obRmApiUnixLock);
    return OB_OK;
}

ObStatus ObRmFreeOsEvent(uint32_t client, uint32_t device, int fd)
{
    ob_spin_lock(&obRmApiUnixLock);
    struct ob_object_mapping* m = ob_find_mapping_locked(client, device);
    const int target = (m && m->fd >= 0) ? m->fd : obRmCtlFd;
    ob_spin_unlock(&obRmApiUnixLock);
    struct ob_escape_os_event record = {client, device, fd, 0};
    ObStatus status = ob_escape_on(target, OB_ESC_FREE_OS_EVENT, &record);
    ob_spin_lock(&obRmApiUnixLock);
    struct ob_object_mapping* owner = ob_find_mapping_locked(client, device);
    if (!owner)
        owner = &obRmControlMapping;
    // Only the first entry with this descriptor is removed, and it is removed whether or not the
    // driver's free succeeded; the escape's status is what is returned.
    for (struct ob_os_event** link = &owner->events; *link; link = &(*link)->next) {
        if ((*link)->fd == fd) {
            struct ob_os_event* gone = *link;
            *link = gone->next;
            free(gone);
            break;
        }
    }
    ob_spin_unlock(&obRmApiUnixLock);
    return status;
}

// Forgets every control-mapping event that uses the descriptor and then closes it, both under the
// lock, so no other thread sees it registered once it is closed. A negative descriptor is ignored.
void ob_close_export_fd(int fd)
{
    if (fd < 0)
        return;
    ob_spin_lock(&obRmApiUnixLock);
    for (struct ob_os_event** link = &obRmControlMapping.events; *link;) {
        if ((*link)->fd == fd) {
            struct ob_os_event* gone = *link;
            *link = gone->next;
            free(gone);
        } else {
            link = &(*link)->next;
        }
    }
    close_ctl_handle(fd);
    ob_spin_unlock(&obRmApiUnixLock);
}

} /* extern "C" */

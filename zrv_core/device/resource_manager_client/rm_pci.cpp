/*
 * rm_pci.cpp - PCI functions through sysfs: configuration-space reads, the
 * search for the driver's devices, rescans, the bridge above a function and
 * its PCI Express link.
 *
 * A configuration-space read that fails ends whatever walks the space: the
 * error is returned, never read as data. A bridge without a PCI Express
 * capability is refused before anything is written to it.
 */
#include "rm_os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "held_wait.h"
#include "pci_function.h"

namespace {

// Each entry in this directory is named as a function address "dddd:bb:dd.f" and holds that
// function's config and rescan files.
const char kDevicesDir[] = "/sys/bus/pci/devices";

// The capability pointer sits in the configuration header, and 0x10 is the PCI Express capability
// id; the three link offsets count from the start of that capability.
enum : uint16_t {
    kCapabilityPointer = 0x34,
    kCapabilityExpress = 0x10,
    kLinkCapabilities = 12,
    kLinkControl = 16,
    kLinkStatus = 18,
};
// Link Capabilities bit 20 says the link reports Data Link Layer Link Active, which is Link Status
// bit 13; Link Control bit 4 is Link Disable.
const uint32_t kLinkCapActiveReporting = 1u << 20;
const uint16_t kLinkControlDisable = 1u << 4;
const uint16_t kLinkStatusActive = 1u << 13;
// Bounds the walk of the capability list, so a list whose pointers loop still ends, with ENODEV.
const int kCapabilitySteps = 20;
const long kActiveWaitMs = 200;
const long kNoReportingWaitMs = 30;
const long kSettleWaitMs = 100;

void function_path(char* path, size_t size, const struct ob_pci_address* a, const char* file)
{
    // For example, domain 0, bus 3, device 0, function 1 and "config" give
    // "/sys/bus/pci/devices/0000:03:00.1/config".
    snprintf(path, size, "%s/%04x:%02x:%02x.%1u/%s", kDevicesDir, a->domain, a->bus, a->device,
             a->function, file);
}

/* Reads from `offset` until `size` bytes or the end of the file: 0 or errno. */
int read_at(const char* path, uint16_t offset, void* buffer, size_t size, size_t* count)
{
    *count = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    while (*count < size) {
        // Each read is placed at offset plus the bytes already read, so a short read resumes where
        // it stopped.
        const ssize_t n = pread(fd, static_cast<char*>(buffer) + *count, size - *count,
                                static_cast<off_t>(offset) + static_cast<off_t>(*count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        // At end of file the loop stops with *count below size and error 0; deciding whether that
        // is enough is left to the caller.
        if (n == 0)
            break;
        *count += static_cast<size_t>(n);
    }
    close(fd);
    return error;
}

/* Exactly `size` bytes of configuration space: 0, the read's errno, or EIO
 * when fewer came back. */
int read_exact(const struct ob_pci_address* a, uint16_t offset, void* buffer, size_t size)
{
    size_t count = 0;
    const int error = pci_sysfs_read_cfg(a, offset, buffer, size, &count);
    if (error != 0)
        return error;
    // For example, asking for 2 bytes and getting 1 back yields EIO rather than a half-filled
    // value.
    return count == size ? 0 : EIO;
}

int write_exact(const struct ob_pci_address* a, uint16_t offset, const void* buffer, size_t size)
{
    char path[PATH_MAX];
    function_path(path, sizeof(path), a, "config");
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    if (lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset))
        error = errno ? errno : EIO;
    size_t done = 0;
    while (error == 0 && done < size) {
        const ssize_t n = write(fd, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is also an error, so the loop cannot spin without progress.
        if (n <= 0) {
            error = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return error;
}

uint16_t le16(const uint8_t* p)
{
    // Configuration space is little-endian, so p[0] is the low byte whatever the host order.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool id_matches(int32_t wanted, uint16_t value)
{
    // Apart from -1, the wanted id is compared after truncation to 16 bits.
    return wanted == -1 || static_cast<uint16_t>(wanted) == value;
}

void sleep_ms(long ms)
{
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time still left in t, so after a signal the sleep resumes with only the
    // remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* The offset of the PCI Express capability: 0 and *offset, ENODEV when the
 * list has none, or the error of a read. */
int find_express_capability(const struct ob_pci_address* bridge, uint16_t* offset)
{
    uint8_t pointer = 0;
    int error = read_exact(bridge, kCapabilityPointer, &pointer, 1);
    if (error != 0)
        return error;
    for (int step = 0; step < kCapabilitySteps; step++) {
        // A pointer below 64 would land in the standard header, and one above 254 leaves no room
        // for an id byte and a next byte; either ends the list.
        if (pointer < 64 || pointer > 254)
            break;
        // The low two bits of a capability pointer are reserved and are cleared before use.
        pointer &= ~3u;
        uint8_t id = 0;
        if ((error = read_exact(bridge, pointer, &id, 1)) != 0)
            return error;
        if (id == kCapabilityExpress) {
            *offset = pointer;
            return 0;
        }
        // An id of 0xFF ends the walk rather than following a pointer read from a function that
        // returns all ones.
        if (id == 0xFF)
            break;
        // The next pointer is the byte after the id.
        if ((error = read_exact(bridge, static_cast<uint16_t>(pointer + 1), &pointer, 1)) != 0)
            return error;
    }
    return ENODEV;
}

}  // namespace

extern "C" {

int ob_parse_pci_address(const char* text, struct ob_pci_address* address)
{
    /* Fields of at most eight digits: a longer number fails rather than
     * wrapping into range. The function as every PCI address text's. */
    unsigned domain, bus, device, function;
    // %n is set only when the dot matched, and sscanf still returns 3 without it, so a head still
    // at -1 means the text had no dot.
    int head = -1;
    if (sscanf(text, "%8x:%8x:%8x.%n", &domain, &bus, &device, &head) != 3 || head < 0)
        return 0;
    const char* end = pci_scan_function(text + head, &function);
    // The function text must run to the end of the string; bus must fit 8 bits and device 5 bits.
    if (!end || *end != '\0' || bus > 0xFF || device > 0x1F)
        return 0;
    address->domain = domain;
    address->bus = static_cast<uint8_t>(bus);
    address->device = static_cast<uint8_t>(device);
    address->function = static_cast<uint8_t>(function);
    return 1;
}

int pci_sysfs_read_cfg(const struct ob_pci_address* address, uint16_t offset, void* buffer,
                       size_t size, size_t* count)
{
    char path[PATH_MAX];
    function_path(path, sizeof(path), address, "config");
    size_t got = 0;
    const int error = read_at(path, offset, buffer, size, &got);
    // count may be null when only the error matters.
    if (count)
        *count = got;
    return error;
}

int pci_enum_match_id(struct ob_pci_filter* filter)
{
    filter->count = 0;
    DIR* dir = opendir(kDevicesDir);
    if (!dir)
        return errno;
    int error = 0;
    while (const struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[PATH_MAX];
        snprintf(path, sizeof(path), "%s/%s/config", kDevicesDir, entry->d_name);
        uint8_t config[48];
        size_t count = 0;
        // Any read error ends the whole walk with that error, and the count so far is kept; an
        // entry shorter than 48 bytes is skipped.
        error = read_at(path, 0, config, sizeof(config), &count);
        if (error != 0)
            break;
        if (count < sizeof(config))
            continue;
        // Vendor is at 0, device at 2, subsystem ids at 44 and 46, and the word at 10 is subclass
        // plus class byte; for example mask 0xFF00 with value 0x0300 matches any function whose
        // class byte is 3.
        if (id_matches(filter->vendor, le16(config + 0)) &&
            id_matches(filter->device, le16(config + 2)) &&
            id_matches(filter->subsystem_vendor, le16(config + 44)) &&
            id_matches(filter->subsystem_device, le16(config + 46)) &&
            (le16(config + 10) & filter->class_mask) == filter->class_value)
            filter->count++;
    }
    closedir(dir);
    return error;
}

int pci_rescan(const struct ob_pci_address* address)
{
    char path[PATH_MAX];
    // An all-zero address stands for the bus-wide rescan, so function 0000:00:00.0 itself cannot
    // be rescanned alone.
    if (address->domain == 0 && address->bus == 0 && address->device == 0 && address->function == 0)
        snprintf(path, sizeof(path), "/sys/bus/pci/rescan");
    else
        function_path(path, sizeof(path), address, "rescan");
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    do
        n = write(fd, "1\n", 2);
    while (n < 0 && errno == EINTR);
    close(fd);
    // A failed or short write both come back as EIO.
    return n < 2 ? EIO : 0;
}

int pci_find_parent_bridge(const struct ob_pci_address* address, struct ob_pci_address* bridge)
{
    char path[PATH_MAX];
    // Resolving ".." gives the directory above the function, whose last component is the bridge's
    // address when one exists; any other name fails to parse and returns 2.
    function_path(path, sizeof(path), address, "..");
    char* resolved = realpath(path, NULL);
    if (!resolved)
        return errno;
    const char* slash = strrchr(resolved, '/');
    const int parsed = ob_parse_pci_address(slash ? slash + 1 : resolved, bridge);
    free(resolved);
    return parsed ? 0 : 2;
}

int pci_bridge_link_set_enable(const struct ob_pci_address* bridge, int enable)
{
    uint16_t cap = 0;
    int error = find_express_capability(bridge, &cap);
    if (error != 0)
        return error;

    uint8_t word[4];
    // Read-modify-write keeps every Link Control bit except Link Disable.
    if ((error = read_exact(bridge, static_cast<uint16_t>(cap + kLinkControl), word, 2)) != 0)
        return error;
    uint16_t control = le16(word);
    control = enable ? (control & ~kLinkControlDisable) : (control | kLinkControlDisable);
    word[0] = static_cast<uint8_t>(control);
    word[1] = static_cast<uint8_t>(control >> 8);
    if ((error = write_exact(bridge, static_cast<uint16_t>(cap + kLinkControl), word, 2)) != 0)
        return error;
    // Disabling returns at once, without waiting on the link.
    if (!enable)
        return 0;

    if ((error = read_exact(bridge, static_cast<uint16_t>(cap + kLinkCapabilities), word, 4)) != 0)
        return error;
    const uint32_t capabilities = static_cast<uint32_t>(word[0] | (word[1] << 8) | (word[2] << 16)) |
                                  (static_cast<uint32_t>(word[3]) << 24);
    // The Link Active bit is polled only when the bridge can report it; otherwise a fixed 30 ms
    // wait stands in.
    if (capabilities & kLinkCapActiveReporting) {
        HeldWait wait;
        for (;;) {
            if ((error = read_exact(bridge, static_cast<uint16_t>(cap + kLinkStatus), word, 2)) != 0)
                return error;
            if (le16(word) & kLinkStatusActive)
                break;
            // The waited time, scaled by 1000, is checked against 200 ms before each further wait,
            // so the status is always read at least once.
            if (wait.Waited() * 1000 > kActiveWaitMs)
                return ETIME;
            if (!wait.Next(1000))
                return EINTR;
        }
    } else {
        sleep_ms(kNoReportingWaitMs);
    }
    // Both paths end with a further 100 ms once the link is taken as up.
    sleep_ms(kSettleWaitMs);
    return 0;
}

}  /* extern "C" */

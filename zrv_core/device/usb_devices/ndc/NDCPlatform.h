/*
 * NDCPlatform.h - the bytes of the NDC adapter's protocol to and from its
 * character device, and the transaction they fill.
 */
#ifndef ZRV_CORE_DEVICE_USB_DEVICES_NDC_PLATFORM_H
#define ZRV_CORE_DEVICE_USB_DEVICES_NDC_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* One request and its response. */
struct sNDCHeaderTransaction {
    static constexpr uint32_t oResponseSize = 512;
    std::vector<uint8_t> request;
    uint8_t response[oResponseSize] = {};
    uint32_t received = 0; /* response bytes taken so far */
};

class NDCPlatform {
public:
    virtual ~NDCPlatform() = default;
    /* At most `count` bytes into the response at `offset`, waiting up to
     * `wait_ms` for the first of them: the byte count, 0 when none came, or
     * -1. The caller keeps offset + count within the response. */
    virtual int Read(sNDCHeaderTransaction& transaction, int count, uint32_t offset, int wait_ms) = 0;
    /* Discards whatever is unread, then writes the whole request, waiting
     * for room on the line up to `wait_ms` (the time the transaction has
     * left). A write error, or a line that takes nothing more within that
     * time, is only a warning: "<device file> write error: <reason>"; what
     * the line took of the request is then discarded from its output queue.
     * The bytes of the request the line took. */
    virtual size_t Write(sNDCHeaderTransaction& transaction, int wait_ms) = 0;
};

class NDCLinux : public NDCPlatform {
public:
    /* Opens the device file read-write, without waiting in its reads and
     * writes (they wait in poll, within their time); throws when it
     * cannot. */
    explicit NDCLinux(const std::string& file_name);
    ~NDCLinux() override;
    int Read(sNDCHeaderTransaction& transaction, int count, uint32_t offset, int wait_ms) override;
    size_t Write(sNDCHeaderTransaction& transaction, int wait_ms) override;

private:
    void DiscardInput();
    bool DiscardOutput();

    int m_fd = -1;
    std::string m_fileName;
};

#endif

/*
 * Simulated I2C adapter endpoints for tests. Two of them answer ioctls on a path through the ioctl
 * interposer: i2c-dev transfers go to the simulated targets, and usbdevfs requests go to the USB
 * adapter model. Each records what it handled and fails on demand through countdown fields that a
 * test sets. NdcLine links a path to the terminal side of a raw pseudo-terminal, and a thread on
 * the primary side feeds requests to the model and writes back its replies. The test-side controls
 * (settle, stall, stop_sending, resume) coordinate with that thread through the atomics stalled_
 * and quiet_: a control sets stalled_, then waits until quiet_ shows the thread has gone three
 * rounds without reading.
 */
#include "i2c_adapter_fronts.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "ioctl_interposer.h"

namespace vexil_test {

namespace {

// Sets errno and returns -1, the ioctl way of failing, so callers see a real error code.
int fail(int error) {
  errno = error;
  return -1;
}

// Whether every signal that can be blocked is blocked now.
bool all_signals_blocked() {
  // A null new set makes sigprocmask only report the current mask.
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  for (int s = 1; s < 32; ++s) {  // glibc keeps two real-time signals of its own unblocked
    if (s == SIGKILL || s == SIGSTOP) continue;
    if (!sigismember(&now, s)) return false;
  }
  return true;
}

}  // namespace

I2cDevNode::I2cDevNode(const std::string& path, vexil_sim::I2cTargets& bus) : bus_(bus) {
  set_ioctl_handler_for_path(path, [this](int, unsigned long request, void* arg) {
    if (request != I2C_RDWR) return fail(ENOTTY);
    // An injected failure rejects the whole transfer before any message reaches the bus, so
    // nothing is recorded for it.
    if (fail_transfers > 0) {
      --fail_transfers;
      return fail(EREMOTEIO);
    }
    auto* transfer = static_cast<i2c_rdwr_ioctl_data*>(arg);
    for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
      const i2c_msg& m = transfer->msgs[i];
      const bool read = m.flags & I2C_M_RD;
      const bool ack = read ? bus_.read(static_cast<uint8_t>(m.addr), m.buf, m.len)
                            : bus_.write(static_cast<uint8_t>(m.addr), m.buf, m.len);
      // The message is recorded before its acknowledgement is checked, so a NACKed message still
      // appears in messages, while the messages after it are never sent.
      messages.push_back({m.addr, read, std::vector<uint8_t>(m.buf, m.buf + m.len)});
      if (!ack) return fail(ENXIO);
    }
    return static_cast<int>(transfer->nmsgs);
  });
}

UsbAdapterNode::UsbAdapterNode(const std::string& path, vexil_sim::TqusbAdapterModel& adapter)
    : adapter_(adapter) {
  set_ioctl_handler_for_path(path, [this](int, unsigned long request, void* arg) -> int {
    // Every request except a control transfer is reported; the endpoint is 0 unless the request is
    // a bulk transfer.
    if (before_answer && request != USBDEVFS_CONTROL)
      before_answer(request, request == USBDEVFS_BULK ? static_cast<usbdevfs_bulktransfer*>(arg)->ep : 0);
    switch (request) {
      case USBDEVFS_CONTROL: {
        auto* control = static_cast<usbdevfs_ctrltransfer*>(arg);
        if (descriptor_failures > 0) {
          --descriptor_failures;
          return fail(EPIPE);
        }
        // Only a standard IN GET_DESCRIPTOR for the device descriptor is answered; any other
        // control request gets EINVAL.
        if (control->bRequestType != USB_DIR_IN || control->bRequest != USB_REQ_GET_DESCRIPTOR ||
            control->wValue != USB_DT_DEVICE << 8)
          return fail(EINVAL);
        usb_device_descriptor d = {};
        d.bLength = USB_DT_DEVICE_SIZE;
        d.bDescriptorType = USB_DT_DEVICE;
        d.idVendor = vendor;
        d.idProduct = product;
        // Copies no more than the caller asked for: wLength 8 gets the first 8 of the 18
        // descriptor bytes.
        const size_t n = std::min<size_t>(control->wLength, sizeof(d));
        memcpy(control->data, &d, n);
        return static_cast<int>(n);
      }
      case USBDEVFS_CLAIMINTERFACE:
        if (claim_failures > 0) {
          --claim_failures;
          return fail(EBUSY);
        }
        ++claims;
        return 0;
      case USBDEVFS_RELEASEINTERFACE:
        ++releases;
        return 0;
      case USBDEVFS_BULK: {
        auto* bulk = static_cast<usbdevfs_bulktransfer*>(arg);
        // Once false, this stays false, so a single bulk transfer made with a signal unblocked is
        // enough to show.
        signals_blocked_in_bulk = signals_blocked_in_bulk && all_signals_blocked();
        // Endpoint 2 (OUT) hands the request to the model and reports every byte as sent.
        if (bulk->ep == 2) {
          adapter_.request(static_cast<const uint8_t*>(bulk->data), bulk->len);
          return static_cast<int>(bulk->len);
        }
        if (bulk->ep != 0x84) return fail(EINVAL);
        // The timeout is recorded before any injected failure, so failed attempts are counted too.
        in_timeouts.push_back(bulk->timeout);
        if (bulk_in_failures > 0) {
          --bulk_in_failures;
          return fail(ETIMEDOUT);
        }
        // For example, a 5-byte reply with len 64 and one pending short reply of length 1 copies
        // only 1 byte.
        size_t n = std::min<size_t>(bulk->len, adapter_.reply().size());
        if (short_replies > 0) {
          --short_replies;
          n = std::min<size_t>(n, static_cast<size_t>(short_reply_length));
        }
        memcpy(bulk->data, adapter_.reply().data(), n);
        return static_cast<int>(n);
      }
      default:
        return fail(ENOTTY);
    }
  });
}

NdcLine::NdcLine(const std::string& link, vexil_sim::NdcAdapterModel& adapter) : adapter_(adapter) {
  char name[128];
  if (openpty(&primary_, &terminal_, name, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + strerror(errno));
  termios raw;
  tcgetattr(terminal_, &raw);
  // Raw mode passes bytes through unchanged, with no echo, line editing or character translation.
  cfmakeraw(&raw);
  tcsetattr(terminal_, TCSANOW, &raw);
  // Removes any leftover link first, so that symlink does not fail with EEXIST.
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0)
    throw std::runtime_error("symlink " + link + ": " + strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

NdcLine::~NdcLine() {
  // The thread is stopped and joined before the descriptors close, so serve never polls a closed
  // descriptor.
  stop_ = true;
  thread_.join();
  close(primary_);
  close(terminal_);
}

std::vector<std::vector<uint8_t>> NdcLine::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return adapter_.requests();
}

// Bytes written on the terminal side reach the primary side a little later: three quiet polls in
// a row (30 ms) count as nothing left.
bool NdcLine::settle() {
  // serve raises quiet_ on each empty 10 ms poll and zeroes it on data; 1000 rounds of 10 ms cap
  // the wait at about 10 s.
  quiet_ = 0;
  for (int i = 0; i < 1000 && quiet_ < 3; ++i) usleep(10000);
  return quiet_ >= 3;
}

// Fills the line from the device's side until it takes no more; nothing is read from it again.
// The terminal hands what it took on to the other side's buffer a little later, which makes room
// again: it is full once three rounds, 10 ms apart, found no room.
void NdcLine::stall() {
  stalled_ = true;
  quiet_ = 0;
  for (int i = 0; i < 1000 && quiet_ < 3; ++i) usleep(10000);  // the serving loop has let go
  // Non-blocking writes return -1 once the line is full instead of hanging.
  const int flags = fcntl(terminal_, F_GETFL);
  fcntl(terminal_, F_SETFL, flags | O_NONBLOCK);
  const uint8_t junk[4096] = {};
  for (int full = 0; full < 3; usleep(10000)) {
    bool took = false;
    while (write(terminal_, junk, sizeof(junk)) > 0) took = true;
    full = took ? 0 : full + 1;
  }
  fcntl(terminal_, F_SETFL, flags);
}

void NdcLine::take(size_t bytes) {
  uint8_t buffer[4096];
  pollfd ready = {primary_, POLLIN, 0};
  // Each poll waits up to 1 s, so if data stops arriving, fewer than `bytes` may be taken.
  while (bytes > 0 && poll(&ready, 1, 1000) == 1) {
    const ssize_t n = read(primary_, buffer, std::min(bytes, sizeof(buffer)));
    if (n <= 0) break;
    bytes -= static_cast<size_t>(n);
  }
}

void NdcLine::stop_sending() {
  stalled_ = true;
  quiet_ = 0;
  for (int i = 0; i < 1000 && quiet_ < 3; ++i) usleep(10000);  // the serving loop has let go
  termios flow;
  tcgetattr(terminal_, &flow);
  // With IXON set, the XOFF written from the primary side stops output on the terminal side.
  flow.c_iflag |= IXON;
  tcsetattr(terminal_, TCSANOW, &flow);
  const uint8_t xoff = 0x13;
  if (write(primary_, &xoff, 1) != 1) return;
  pollfd room = {terminal_, POLLOUT, 0};
  for (int i = 0; i < 1000 && poll(&room, 1, 0) == 1; ++i) usleep(10000);  // it has come
}

std::vector<uint8_t> NdcLine::resume() {
  std::vector<uint8_t> drained;
  uint8_t buffer[4096];
  // Three empty 10 ms polls in a row end the draining.
  for (int quiet = 0; quiet < 3;) {
    pollfd ready = {primary_, POLLIN, 0};
    const ssize_t n = poll(&ready, 1, 10) == 1 ? read(primary_, buffer, sizeof(buffer)) : 0;
    quiet = n > 0 ? 0 : quiet + 1;
    if (n > 0) drained.insert(drained.end(), buffer, buffer + n);
  }
  // stalled_ is cleared only after draining, so serve never feeds the drained bytes to the model.
  stalled_ = false;
  return drained;
}

void NdcLine::serve() {
  uint8_t buffer[512];
  while (!stop_) {
    // While stalled, serve reads nothing but still counts quiet_, which the stall waits use to see
    // that it has let go.
    if (stalled_) {
      ++quiet_;
      usleep(10000);
      continue;
    }
    pollfd ready = {primary_, POLLIN, 0};
    if (poll(&ready, 1, 10) <= 0) {
      ++quiet_;
      continue;
    }
    quiet_ = 0;
    const ssize_t n = read(primary_, buffer, sizeof(buffer));
    if (n <= 0) continue;
    std::vector<uint8_t> out;
    {
      // lock_ keeps this feed from overlapping requests() on the test thread.
      std::lock_guard<std::mutex> guard(lock_);
      out = adapter_.feed(buffer, static_cast<uint32_t>(n));
    }
    while (!out.empty() && hold_replies && !stop_) usleep(1000);
    // exchange(0) makes the delay one-shot: late_ms 35 delays only the next response, by 35 ms.
    if (!out.empty() && late_ms > 0) usleep(static_cast<useconds_t>(late_ms.exchange(0)) * 1000);
    for (size_t done = 0; done < out.size();) {
      const ssize_t w = write(primary_, out.data() + done, out.size() - done);
      // If a write fails or writes nothing, the rest of the response is dropped.
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace vexil_test

/*
 * Runs a loopback TCP server that answers NUL-terminated text requests by reading and writing a
 * SimulatedAdapter's spaces, with test hooks that replace, delay, hold or duplicate replies. The
 * constructor binds a socket and starts an accept thread, and each connection gets a worker
 * running serve. serve reads bytes until a NUL, builds the reply with answer under mutex_, lets
 * hold_back apply any matching HeldReply, then sends it. answer records every request, prefers an
 * injected reply, checks the configured minor version, then dispatches on the first character: I2C
 * requests go through i2c and i2c_gateway_command to the CR-space gateway, ICMD requests through
 * icmd. mutex_ and changed_ connect the workers to the test thread's await, let_go and stop calls.
 */
#include "remote_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vexil_sim {

namespace {

constexpr uint32_t kCableSize = 0x10000;
constexpr uint32_t kI2cBlockMax = 256;
constexpr uint32_t kI2cGateway = 0xF0180;           // gateway 0 of most adapters
constexpr uint32_t kI2cGatewayLarge = 0xF0800;      // ... of those with a table of their own
// Each gateway command gets this many status reads before i2c_gateway_command reports -1.
constexpr int kI2cGatewayPolls = 1000;
constexpr uint32_t kIcmdTicket = 0x5EEDu;
// Each ICMD command gets this many control reads before icmd answers with the timeout code.
constexpr int kIcmdPolls = 1000;

// ICMD status to the code the server reports (the client's error codes from 0x200 on).
uint32_t icmd_code(uint8_t status) {
  // Statuses 0 to 7 map through this table, and any larger status maps to 525.
  static const uint32_t codes[] = {0, 513, 514, 515, 516, 517, 526, 527};
  return status < 8 ? codes[status] : 525;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

bool bytes_of(const std::string& hex, std::vector<uint8_t>& out) {
  // An odd length cannot split into pairs, so it fails. An empty string succeeds with an empty
  // `out`.
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    unsigned long v = std::strtoul(pair, &end, 16);
    // A non-hex character stops strtoul early and leaves `end` on it, so the pair is rejected.
    if (*end) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool number(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal, so "16", "0x10" and "020" all
  // give 16. Trailing text or anything above 32 bits fails.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string hex32(uint32_t v) {
  char text[16];
  // Ten characters plus the NUL fit in the 16-byte buffer.
  std::snprintf(text, sizeof(text), "0x%08x", v);
  return text;
}

ScriptedReply say(const std::string& text) { return ScriptedReply{text, true, false}; }
const ScriptedReply kRefuse = say("E");

}  // namespace

struct RemoteServer::Session {
  uint16_t space = kSpaceCr;
  bool closing = false;
  bool twice = false;  // the answer being sent goes out twice
  bool late = false;   // the copy waits for the next request
  std::string copy;    // a late copy waiting for the next request
};

RemoteServer::RemoteServer(SimulatedAdapter& adapter, const RemoteServerConfig& config)
    : adapter_(adapter), config_(config), cable_(kCableSize, 0) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick an ephemeral port, which getsockname then reads back into `addr`.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      ::listen(listener_, 8) < 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    // errno is saved first because close may overwrite it before the message is built.
    const int err = errno;
    ::close(listener_);
    throw std::runtime_error("listen: " + std::string(std::strerror(err)));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RemoteServer::~RemoteServer() { stop(); }

std::string RemoteServer::device_name(const std::string& device) const {
  return "127.0.0.1:" + std::to_string(port_) + "," + device;
}

void RemoteServer::stop() {
  // exchange makes stop idempotent, so the destructor's call after an explicit stop does nothing.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The notify happens under the lock so that waiters in hold_back and await see stopping_ and
    // cannot miss the wakeup.
    changed_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting down each client socket unblocks its worker's recv. The workers are swapped out and
    // joined after the lock is released, because serve takes mutex_ on its way out and joining
    // under the lock would deadlock.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void RemoteServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is checked again under the lock so that no worker is added after stop has swapped
    // workers_ out.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RemoteServer::serve(int fd) {
  Session session;
  std::string request;
  while (!session.closing) {
    char c;
    // Reading one byte at a time keeps whatever follows a request's NUL in the socket for the next
    // loop.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c != '\0') {
      request += c;
      continue;
    }
    // The request is carried out before any hold, so a held reply's effect on the adapter has
    // already happened.
    const ScriptedReply reply = answer(session, request);
    const bool sent = hold_back(fd, request);
    request.clear();
    if (!sent) {
      // A reply that is never sent also cancels a close: the connection keeps reading until the
      // client goes.
      session.closing = false;
      continue;
    }
    std::string bytes = reply.text;
    if (reply.terminate) bytes += '\0';
    const std::string answer_bytes = bytes;
    // A late copy left over from the previous answer goes out just before this answer.
    bytes = session.copy + bytes;
    session.copy.clear();
    // With `late` the copy waits in session.copy for the next request; otherwise it goes straight
    // after this answer. For example, "O" plus NUL with twice and no late sends "O\0O\0".
    if (session.twice && session.late) session.copy = answer_bytes;
    else if (session.twice) bytes += answer_bytes;
    session.twice = false;
    // An empty text without a NUL, as for "i", sends nothing at all.
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
    if (reply.hang_up) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (*it == fd) {
      // The fd is removed under the lock before the notify, so await_clients_gone sees the
      // connection gone.
      open_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
  changed_.notify_all();
}

// Carries out the hold of a request that matches it: the signal, then the delay or the trickle.
// False when the reply is never to be sent.
bool RemoteServer::hold_back(int fd, const std::string& request) {
  // `held` is copied out under the lock, so the sleeps and waits below run without mutex_.
  HeldReply held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto matches = [&](const HeldReply& h) {
      const auto held_one = [&](const std::string& r) { return r.rfind(h.request, 0) == 0; };
      // requests_ already holds this request, so it counts itself. With request "R" and nth 2,
      // only the second request starting with "R" matches; later ones push the count past nth, so
      // each hold fires once.
      return !h.request.empty() && held_one(request) &&
             std::count_if(requests_.begin(), requests_.end(), held_one) == h.nth;
    };
    const auto it = std::find_if(held_.begin(), held_.end(), matches);
    if (it == held_.end()) return true;
    held = *it;
  }
  if (held.signal) {
    // The client may still be starting; its pid comes from the one who started it.
    for (int waited = 0; client_ == 0 && waited < 5000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (client_ != 0) ::kill(client_, held.signal);
  }
  if (held.until_let_go) {
    const auto until_let_go = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Each wait uses up one let_go call. Counting calls instead of waking only current waiters
      // means a let_go made before the hold is reached still releases it. stopping_ ends the wait
      // so stop can join the worker.
      changed_.wait(lock, [this] { return let_goes_ > lets_taken_ || stopping_; });
      ++lets_taken_;
    };
    until_let_go();
    if (held.lone_nul_first) {
      const char nul = '\0';
      // The lone NUL uses up the first let_go, and the reply proper waits for the next one.
      if (::send(fd, &nul, 1, MSG_NOSIGNAL) != 1) return false;
      until_let_go();
    }
    return true;
  }
  if (held.delay_ms < 0) {
    // At most a few minutes of bytes; the client going (or the server stopping) ends it sooner.
    constexpr int kTrickleBytes = 4000;
    // A trickle_ms of 0 sends nothing, and the reply is still never sent.
    for (int sent = 0; held.trickle_ms > 0 && sent < kTrickleBytes && !stopping_; ++sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(held.trickle_ms));
      if (::send(fd, &held.trickle_byte, 1, MSG_NOSIGNAL) != 1) break;
    }
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(held.delay_ms));
  return true;
}

void RemoteServer::hold_reply(const HeldReply& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the whole list and zeroing both counters discards let_go calls made for earlier
  // holds.
  held_.assign(1, held);
  let_goes_ = lets_taken_ = 0;
}

void RemoteServer::also_hold_reply(const HeldReply& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(held);
}

void RemoteServer::let_go() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++let_goes_;
  changed_.notify_all();
}

bool RemoteServer::await(const std::string& request, int times) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::count(requests_.begin(), requests_.end(), request) >= times;
  });
}

bool RemoteServer::await_clients_gone() const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_fds_.empty(); });
}

void RemoteServer::set_client(pid_t pid) { client_ = pid; }

int RemoteServer::count(const std::string& request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& r : requests_) n += r == request;
  return n;
}

void RemoteServer::inject(char command, const ScriptedReply& reply, int times, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  ScriptedReply own;
  own.own = true;
  // `after` placeholders marked `own` come first, so that many requests are answered normally
  // before the `times` scripted replies.
  for (int i = 0; i < after; ++i) injected_[command].push_back(own);
  for (int i = 0; i < times; ++i) injected_[command].push_back(reply);
}

bool RemoteServer::scripted(char command, ScriptedReply& reply) {
  auto it = injected_.find(command);
  if (it == injected_.end() || it->second.empty()) return false;
  reply = it->second.front();
  it->second.pop_front();
  // A placeholder is still popped and copied into `reply`, so its twice and late flags reach
  // answer even though the server answers itself.
  return !reply.own;
}

std::vector<std::string> RemoteServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RemoteServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int RemoteServer::count(char command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& r : requests_) n += !r.empty() && r[0] == command;
  return n;
}

int RemoteServer::forced_i2c_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forced_i2c_;
}

int RemoteServer::secondary_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secondary_;
}

std::vector<uint8_t> RemoteServer::cable_bytes(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The check is written this way so that address + length cannot overflow. For example, address
  // 0xFFF0 with length 0x20 exceeds 0x10000 - 0xFFF0 = 0x10 and yields an empty vector.
  if (address > kCableSize || length > kCableSize - address) return {};
  return std::vector<uint8_t>(cable_.begin() + address, cable_.begin() + address + length);
}

void RemoteServer::set_cable_bytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes that would land past the 64 KiB end are dropped rather than wrapped.
  for (size_t i = 0; i < bytes.size() && address + i < kCableSize; ++i)
    cable_[address + i] = bytes[i];
}

// The minor version a request needs; a server below it does not know the request.
int RemoteServer::minimum_minor(char command) const {
  switch (command) {
    case 'B':
    case 'U':
      return 2;
    case 'A':
      return 4;
    case 'I':
      return 5;
    case 'D':
      return 6;
    case 's':
      return 7;
    default:
      return 0;
  }
}

ScriptedReply RemoteServer::answer(Session& session, const std::string& request) {
  // The lock covers both the shared records and every adapter access made by the cases below.
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  const char command = request.empty() ? '\0' : request[0];
  ScriptedReply reply;
  if (scripted(command, reply)) {
    // A scripted reply to "C" still ends the session after it is sent.
    if (command == 'C') session.closing = true;
    return reply;
  }
  session.twice = reply.twice;
  session.late = reply.late;
  // An old server counts as minor 0, so every request with a minimum above 0 gets a bare "E".
  const int minor = config_.old_server ? 0 : config_.minor;
  if (minor < minimum_minor(command)) return kRefuse;
  const std::vector<std::string> words = split(request);
  uint32_t a = 0, b = 0, c = 0, d = 0;

  switch (command) {
    case 'V': {
      if (config_.old_server) return say("E unknown command");
      return say("O " + std::to_string(config_.major) + "." + std::to_string(config_.minor));
    }
    case 'i':
      if (words.size() == 2 && number(words[1], a)) forced_i2c_ = static_cast<int>(a);
      return ScriptedReply{"", false, false};  // no reply to this one
    case 'O': {
      // "O 0x%08x <device>": the device name is the rest after the width code and one blank.
      const size_t at = request.find(' ', 2);
      const std::string device = at == std::string::npos ? "" : request.substr(at + 1);
      if (!config_.device.empty() && device != config_.device) return say("E no such device");
      if (minor >= 4) return say(std::string("O ") + (config_.functional_vsc ? "1" : "0"));
      return say("O");
    }
    case 'C':
      session.closing = true;
      return say("O");
    case 'D':
      if (!adapter_.read_space(kSpaceCr, CrSpace::kHwIdAddress, a)) return kRefuse;
      return say("O " + hex32(a));
    case 'A':
      // The space is probed with a read at offset 0 before it is selected. session.space stays in
      // effect for this connection's later R, W, B and U requests.
      if (words.size() != 2 || !number(words[1], a) || a > 0xFFFF ||
          !adapter_.read_space(static_cast<uint16_t>(a), 0, b))
        return kRefuse;
      session.space = static_cast<uint16_t>(a);
      return say("O");
    case 'R':
      if (words.size() != 2 || !number(words[1], a) || !adapter_.read_space(session.space, a, b))
        return kRefuse;
      return say("O " + hex32(b));
    case 'W':
      if (words.size() != 3 || !number(words[1], a) || !number(words[2], b) ||
          !adapter_.write_space(session.space, a, b))
        return kRefuse;
      return say("O");
    case 'B': {
      // The length is in bytes and must be whole dwords. For example, "B 0x100 8" reads 0x100 and
      // 0x104.
      if (words.size() != 3 || !number(words[1], a) || !number(words[2], b) || b % 4) return kRefuse;
      std::string text = "O";
      for (uint32_t i = 0; i < b / 4; ++i) {
        if (!adapter_.read_space(session.space, a + 4 * i, c)) return kRefuse;
        text += " " + hex32(c);
      }
      return say(text);
    }
    case 'U': {
      if (words.size() < 3 || !number(words[1], a) || !number(words[2], b)) return kRefuse;
      const uint32_t whole = b / 4, tail = b % 4;
      // For example, b = 6 gives whole 1 and tail 2, so exactly five words are needed: the
      // command, address, length, one dword and the tail.
      if (words.size() != 3 + whole + (tail ? 1 : 0)) return kRefuse;
      for (uint32_t i = 0; i < whole; ++i) {
        if (!number(words[3 + i], c) || !adapter_.write_space(session.space, a + 4 * i, c))
          return kRefuse;
      }
      if (tail) {
        // The tail's bytes come last to first: as a number they are the dword's low bytes.
        const uint32_t at = a + 4 * whole;
        // tail is 1 to 3, so the mask is 0xFF, 0xFFFF or 0xFFFFFF. The dword's high bytes are kept
        // from a read-modify-write.
        const uint32_t mask = (1u << (8 * tail)) - 1;
        if (!number(words.back(), c) || c > mask || !adapter_.read_space(session.space, at, d) ||
            !adapter_.write_space(session.space, at, (d & ~mask) | c))
          return kRefuse;
      }
      return say("O");
    }
    case 's':
      if (words.size() != 2 || !number(words[1], a) || a > 0x7F) return kRefuse;
      secondary_ = static_cast<int>(a);
      return say("O");
    case 'r':
    case 'w': {
      // width, secondary, length, address [, bytes]
      if (words.size() < 5 || !number(words[1], d) || !number(words[2], a) || a > 0x7F ||
          !number(words[3], b) || !number(words[4], c) || b > kI2cBlockMax ||
          (d != 0 && d != 1 && d != 2 && d != 4))
        return kRefuse;
      std::vector<uint8_t> bytes(b, 0);
      if (command == 'w' &&
          (words.size() != 6 || !bytes_of(words[5], bytes) || bytes.size() != b))
        return kRefuse;
      if (!i2c(static_cast<uint8_t>(a), d, c, bytes, command == 'w')) return kRefuse;
      if (command == 'w') return say("O");
      // The read reply puts the byte count right after "O" with no blank, for example "O2 abcd".
      return say("O" + std::to_string(b) + " " + hex_of(bytes));
    }
    case 'S': {
      std::string text = "O";
      for (uint8_t secondary = 0; secondary < 128; ++secondary) {
        std::vector<uint8_t> probe(1);
        // The probe is a one-byte read with no offset bytes. Any secondary that acknowledges it is
        // listed.
        if (i2c(secondary, 0, 0, probe, false)) text += " " + std::to_string(secondary);
      }
      return say(text);
    }
    case 'x':
    case 'X': {
      // The bounds follow the same overflow-free form as cable_bytes.
      if (words.size() < 3 || !number(words[1], a) || !number(words[2], b) || a > kCableSize ||
          b > kCableSize - a)
        return kRefuse;
      if (command == 'x') {
        std::vector<uint8_t> bytes(cable_.begin() + a, cable_.begin() + a + b);
        return say("O 0x" + hex_of(bytes));
      }
      std::vector<uint8_t> bytes;
      if (words.size() != 4 || words[3].compare(0, 2, "0x") != 0 ||
          !bytes_of(words[3].substr(2), bytes) || bytes.size() != b)
        return kRefuse;
      std::copy(bytes.begin(), bytes.end(), cable_.begin() + a);
      return say("O");
    }
    case 'I':
      return say(icmd(request));
    default:
      return kRefuse;
  }
}

// "I 0x<opcode> 0x<size> W 0x<bytes>" or "... R": runs the command through the adapter's ICMD
// mailbox as a client of its spaces would - semaphore, buffer, opcode and busy bit, polling,
// status and syndrome, the buffer read back - and answers "O <hex>" or "E <code> [<syndrome>]".
std::string RemoteServer::icmd(const std::string& request) {
  const std::vector<std::string> words = split(request);
  uint32_t opcode = 0, size = 0, v = 0;
  if (words.size() < 4 || !number(words[1], opcode) || !number(words[2], size) ||
      opcode > 0xFFFF || (words[3] != "W" && words[3] != "R"))
    return "E 0x204 0x0";
  std::vector<uint8_t> bytes(size, 0);
  if (words[3] == "W") {
    if (words.size() != 5 || words[4].compare(0, 2, "0x") != 0 ||
        !bytes_of(words[4].substr(2), bytes) || bytes.size() != size)
      return "E 0x204 0x0";
  }
  // The minor is read from config_ directly. It is at least 5 here, because answer refuses "I"
  // below minor 5.
  const bool with_syndrome = config_.minor >= 6;
  auto error = [&](uint32_t code, uint32_t syndrome) {
    char text[48];
    if (with_syndrome)
      std::snprintf(text, sizeof(text), "E 0x%x 0x%x", code, syndrome);
    else
      std::snprintf(text, sizeof(text), "E 0x%x", code);
    return std::string(text);
  };

  // Writing a ticket and reading it back tests ownership: only a semaphore that was free keeps the
  // written value. Every return after this point calls release first.
  if (!adapter_.write_space(kSpaceSemaphore, 0, kIcmdTicket) ||
      !adapter_.read_space(kSpaceSemaphore, 0, v) || v != kIcmdTicket)
    return error(520, 0);  // the ICMD semaphore is held by someone else
  auto release = [&] { adapter_.write_space(kSpaceSemaphore, 0, 0); };

  const uint32_t dwords = (size + 3) / 4;
  if (words[3] == "W") {
    // Padding to whole dwords: a size of 6 gives 2 dwords and 8 bytes, with the last two zero. The
    // reply is cut back to 6 at the end.
    bytes.resize(dwords * 4, 0);
    for (uint32_t i = 0; i < dwords; ++i) {
      const uint8_t* p = bytes.data() + 4 * i;
      const uint32_t word = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      if (!adapter_.write_space(kSpaceIcmd, IcmdMailbox::kBufferAddress + 4 * i, word)) {
        release();
        return error(528, 0);  // larger than the mailbox
      }
    }
  }
  uint32_t ctrl = 0;
  adapter_.read_space(kSpaceIcmd, IcmdMailbox::kCtrlAddress, ctrl);
  // The opcode goes in bits 16 and up, bits 2 to 7 of the current control word are kept, bit 1 is
  // cleared, and bit 0 is set. Bit 0 is then polled until it clears.
  adapter_.write_space(kSpaceIcmd, IcmdMailbox::kCtrlAddress, opcode << 16 | (ctrl & 0xFCu) | 1u);
  int polls = 0;
  do {
    adapter_.read_space(kSpaceIcmd, IcmdMailbox::kCtrlAddress, ctrl);
  } while ((ctrl & 1u) && ++polls < kIcmdPolls);
  if (ctrl & 1u) {
    release();
    return error(521, 0);  // timed out
  }
  // A non-zero status in bits 8 to 15 means failure, and the syndrome register is read before the
  // semaphore is released.
  const uint8_t status = static_cast<uint8_t>(ctrl >> 8);
  if (status) {
    uint32_t syndrome = 0;
    adapter_.read_space(kSpaceIcmd, IcmdMailbox::kSyndromeAddress, syndrome);
    release();
    return error(icmd_code(status), syndrome);
  }
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < dwords; ++i) {
    if (!adapter_.read_space(kSpaceIcmd, IcmdMailbox::kBufferAddress + 4 * i, v)) {
      release();
      return error(528, 0);
    }
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  release();
  out.resize(size);
  return std::string(config_.icmd_reply_0x ? "O 0x" : "O ") + hex_of(out);
}

// One command of the I2C primary gateway: the result bits (7 done, 6 not acknowledged), -1 when
// the gateway does not answer or never finishes.
int RemoteServer::i2c_gateway_command(uint32_t gateway, uint32_t ctrl) {
  uint32_t status = 0;
  if (!adapter_.write_space(kSpaceCr, gateway, ctrl)) return -1;
  for (int polls = 0; polls < kI2cGatewayPolls; ++polls) {
    if (!adapter_.read_space(kSpaceCr, gateway, status)) return -1;
    // The command bits 29 to 31 are cleared once the command completes. Bits 16 to 18 then hold
    // the result, which is 7 for done and 6 for not acknowledged.
    if (!(status & 0xE0000000u)) return static_cast<int>((status >> 16) & 7);
  }
  return -1;
}

// The server's own client of the gateway: enable it, send the offset's `width` bytes (most
// significant first), move the data in pieces of up to 4 bytes, stop.
bool RemoteServer::i2c(uint8_t secondary, uint32_t width, uint32_t offset, std::vector<uint8_t>& bytes,
                       bool write) {
  uint32_t id = 0, enable = 0;
  if (!adapter_.read_space(kSpaceCr, CrSpace::kHwIdAddress, id)) return false;
  id &= 0xFFFF;
  // These hardware ids use the gateway table at kI2cGatewayLarge, and every other id uses
  // kI2cGateway.
  const bool large = id == 0x1FF || id == 0x209 || id == 0x20B || id == 0x247 || id == 0x249 || id == 0x24B;
  const uint32_t gw = large ? kI2cGatewayLarge : kI2cGateway;
  // Bit 22 at +12 is set while keeping the other enable bits. Without it, no command completes
  // with 7 or 6.
  if (!adapter_.read_space(kSpaceCr, gw + 12, enable) ||
      !adapter_.write_space(kSpaceCr, gw + 12, enable | 1u << 22))
    return false;
  auto transfer = [&](const uint8_t* out, uint8_t* in, uint32_t n) {
    uint32_t data = 0;
    // Bytes are packed from the most significant end, so {0x12, 0x34} becomes 0x12340000.
    for (uint32_t i = 0; out && i < n; ++i) data |= uint32_t(out[i]) << (24 - 8 * i);
    if (out && !adapter_.write_space(kSpaceCr, gw + 4, data)) return false;
    const uint32_t command = out ? 0x40000000u : 0x20000000u;
    // The command sits in bits 29 to 31 (2 for write, 1 for read), the count minus 1 in bits 22
    // and 23, and the secondary in the low bits. Only a result of 7 counts as success.
    if (i2c_gateway_command(gw, secondary | command | (n - 1) << 22) != 7) return false;
    if (in && !adapter_.read_space(kSpaceCr, gw + 4, data)) return false;
    for (uint32_t i = 0; in && i < n; ++i) in[i] = static_cast<uint8_t>(data >> (24 - 8 * i));
    return true;
  };
  uint8_t encoded[4];
  // The offset is sent most significant byte first. For example, width 2 with offset 0x1234 sends
  // 0x12 then 0x34.
  for (uint32_t i = 0; i < width; ++i) encoded[i] = static_cast<uint8_t>(offset >> (8 * (width - 1 - i)));
  bool ok = width == 0 || transfer(encoded, nullptr, width);
  for (size_t at = 0; ok && at < bytes.size(); at += 4) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(4, bytes.size() - at));
    ok = write ? transfer(bytes.data() + at, nullptr, n) : transfer(nullptr, bytes.data() + at, n);
  }
  // The stop command (3 in bits 29 to 31) is issued even after a failure, so the secondary's
  // offset state is reset. Its result is ignored.
  i2c_gateway_command(gw, secondary | 0x60000000u);
  return ok;
}

}  // namespace vexil_sim

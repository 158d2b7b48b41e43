// The test binary's own ioctl (and open, write, usleep, sleep, poll, pthread_create, the clock reads and
// sem_clockwait): registered handlers first, the real calls for everything else.
#include "ioctl_interposer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexil_test {
namespace {

using SharedHandler = std::shared_ptr<const IoctlHandler>;

// A descriptor whose path matched a path handler, kept with the file it was open on: later calls
// on it need no path lookup while it still refers to that file.
struct Resolved {
  // Device and inode as fstat gave them when the path matched; if the descriptor number is closed
  // and reused for another file, find_handler sees a different pair and looks the path up again.
  dev_t dev;
  ino_t ino;
  SharedHandler handler;
};

// Every handler table and counter sits behind one mutex. A descriptor's own handler wins over a
// path handler, and resolved caches path matches per descriptor. handled counts calls routed to
// any handler, and failed_opens counts opens refused through failing.
struct Registry {
  std::mutex lock;
  std::map<int, SharedHandler> by_fd;
  std::map<std::string, SharedHandler> by_path;
  std::map<std::string, SharedHandler> redirected;  // device node -> handler
  std::map<std::string, int> failing;               // device node -> errno of its opens
  std::map<int, Resolved> resolved;
  int handled = 0;
  int failed_opens = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: ioctl may run during exit
  return *r;
}

// Reads the /proc/self/fd link for the descriptor; readlink does not terminate its output, so the
// returned length builds the string. On failure the path is empty, and no by_path key matches it.
std::string fd_path(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

// The handler for a descriptor, or none; shared out so it runs without the lock held.
SharedHandler find_handler(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A handler set for the descriptor number needs no fstat or readlink.
  auto it = r.by_fd.find(fd);
  if (it != r.by_fd.end()) {
    r.handled++;
    return it->second;
  }
  // With no path handlers registered, other descriptors cost no system calls here.
  if (r.by_path.empty()) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  auto known = r.resolved.find(fd);
  // Only the same file under the same number reuses the cached handler.
  if (known != r.resolved.end() && known->second.dev == st.st_dev && known->second.ino == st.st_ino) {
    r.handled++;
    return known->second.handler;
  }
  // The link text must match exactly: for a memory file made by open_stand_in it reads
  // "/memfd:<name> (deleted)", which is the key redirect_opens_of_path registered.
  auto p = r.by_path.find(fd_path(fd));
  if (p == r.by_path.end()) return nullptr;
  r.resolved[fd] = Resolved{st.st_dev, st.st_ino, p->second};
  r.handled++;
  return p->second;
}

}  // namespace

// Replaces any handler under this number. It stays until clear_ioctl_handlers, even after the
// descriptor is closed and the number reused.
void set_ioctl_handler_for_fd(int fd, IoctlHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.by_fd[fd] = std::make_shared<const IoctlHandler>(std::move(handler));
}

void set_ioctl_handler_for_path(const std::string& path, IoctlHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.by_path[path] = std::make_shared<const IoctlHandler>(std::move(handler));
  // Cached matches are dropped so that a descriptor resolved earlier is matched again against the
  // new path table.
  r.resolved.clear();
}

// Both counters are reset as well, so handled_ioctl_calls and failed_opens count from this call.
void clear_ioctl_handlers() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.by_fd.clear();
  r.by_path.clear();
  r.redirected.clear();
  r.failing.clear();
  r.resolved.clear();
  r.handled = 0;
  r.failed_opens = 0;
}

int handled_ioctl_calls() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.handled;
}

// A memory file's name carries the node it stands for; '/' cannot be part of it.
const char kStandInPrefix[] = "vexil-node:";

// For example, node "/dev/a/b" becomes "vexil-node:!dev!a!b"; redirected_node turns it back.
std::string stand_in_name(const std::string& node) {
  std::string name = kStandInPrefix + node;
  for (char& c : name)
    if (c == '/') c = '!';
  return name;
}

// Both keys are needed: open_stand_in finds the node in redirected and creates the memory file,
// and ioctls on that file then reach the handler through its /proc link text in by_path.
void redirect_opens_of_path(const std::string& node, IoctlHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto shared = std::make_shared<const IoctlHandler>(std::move(handler));
  r.by_path["/memfd:" + stand_in_name(node) + " (deleted)"] = shared;
  r.redirected[node] = shared;
  r.resolved.clear();
}

void fail_opens_of_path(const std::string& node, int error) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // open_stand_in checks failing before redirected, so a node in both tables fails its opens.
  r.failing[node] = error;
}

int failed_opens() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.failed_opens;
}

// Undoes stand_in_name from the link text: "/memfd:vexil-node:!dev!x (deleted)" gives "/dev/x".
// Any other descriptor gives an empty string.
std::string redirected_node(int fd) {
  const std::string prefix = std::string("/memfd:") + kStandInPrefix;
  std::string path = fd_path(fd);
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  path = path.substr(prefix.size());
  const std::string deleted = " (deleted)";
  if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  for (char& c : path)
    if (c == '!') c = '/';
  return path;
}

// Counts this process's open descriptors whose link names such a memory file. The directory's "."
// and ".." entries are skipped.
int redirected_descriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && !redirected_node(atoi(e->d_name)).empty()) n++;
  closedir(dir);
  return n;
}

// -2: not redirected; else the stand-in descriptor (or -1 with errno).
int open_stand_in(const char* path, int flags) {
  // -2 sends a null path on to the real open.
  if (!path) return -2;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto failing = r.failing.find(path);
    if (failing != r.failing.end()) {
      r.failed_opens++;
      errno = failing->second;
      return -1;
    }
    // The lock is released before stat and memfd_create, which both run outside it.
    if (r.redirected.empty() || r.redirected.find(path) == r.redirected.end()) return -2;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;  // the node must exist: the client made it
  // Only O_CLOEXEC carries over, as MFD_CLOEXEC. The memory file is empty; it exists so that
  // ioctls on it can be routed by its name.
  return memfd_create(stand_in_name(path).c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
}

int real_clock_gettime(clockid_t clock, timespec* out) {
  using real_t = int (*)(clockid_t, timespec*);
  // RTLD_NEXT skips this file's clock_gettime, so the reading is never shifted; the lookup is made
  // once and kept.
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(clock, out);
}

long long real_monotonic_ns() {
  timespec now;
  real_clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The clocks as ShiftedClocks leaves them: monotonic readings run `monotonic_rate` times as fast
// from `rate_from_ns` on the real clock, and the wall clock reads `wall_step_s` off.
std::atomic<unsigned> monotonic_rate{1};
std::atomic<long long> rate_from_ns{0};
std::atomic<long> wall_step_s{0};
std::atomic<long long> monotonic_step_ns{0};
// What polls that found nothing ready added to the clocks in a RecordedPolls scope, and sleeps
// skipped in a SkippedSleeps scope whose time passes.
std::atomic<long long> polls_passed_ns{0};
std::atomic<long long> sleeps_passed_ns{0};

// Time added by polls and by skipped sleeps; shift and time() add it to every clock they touch.
long long passed_ns() { return polls_passed_ns + sleeps_passed_ns; }

bool is_monotonic(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_MONOTONIC_RAW ||
         clock == CLOCK_BOOTTIME;
}

// Wall clock: the step and passed time are added, with nanoseconds carried, e.g. tv_nsec 0.7 s
// plus 1.5 s passed gives +2 s and 0.2 s. Monotonic: with rate 100 and from at 10 s, a real
// reading of 10.1 s shows 10 + 0.1 × 100 = 20 s, plus passed time and step.
void shift(clockid_t clock, timespec* ts) {
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    const long long ns = ts->tv_nsec + passed_ns();
    ts->tv_sec += wall_step_s + ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
  } else if (is_monotonic(clock) &&
             (monotonic_rate != 1 || passed_ns() != 0 || monotonic_step_ns != 0)) {
    const long long read_ns = ts->tv_sec * 1000000000LL + ts->tv_nsec;
    const long long from = rate_from_ns;
    const long long ns = from + (read_ns - from) * monotonic_rate + passed_ns() + monotonic_step_ns;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
  }
}

// The real reading at which `clock`, as shift() leaves it, shows `ts`: a deadline read off the
// shifted clocks, as the kernel must see it.
void unshift(clockid_t clock, timespec* ts) {
  // The inverse of shift: with from at 10 s and rate 100, a shown 20 s gives 10 + 10 / 100 = 10.1
  // s real. The integer division drops fractions of a nanosecond.
  const long long shown = ts->tv_sec * 1000000000LL + ts->tv_nsec;
  long long ns = shown;
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    ns = shown - wall_step_s * 1000000000LL - passed_ns();
  } else if (is_monotonic(clock) &&
             (monotonic_rate != 1 || passed_ns() != 0 || monotonic_step_ns != 0)) {
    const long long from = rate_from_ns;
    ns = from + (shown - passed_ns() - monotonic_step_ns - from) / monotonic_rate;
  }
  // Other clocks keep ns equal to shown and are only split back into seconds and nanoseconds.
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

#ifdef VEXIL_PRELOAD_MONOTONIC_RATE
// In builds defining the macro, monotonic readings run fast from before main; the end of any
// ShiftedClocks scope sets the rate back to 1.
__attribute__((constructor)) void run_monotonic_clocks_fast() {
  rate_from_ns = real_monotonic_ns();
  monotonic_rate = VEXIL_PRELOAD_MONOTONIC_RATE;
}
#endif

std::atomic<bool> skipping_sleeps{false};
std::atomic<bool> sleeps_pass_time{false};
std::atomic<unsigned long long> skipped_us{0};
std::atomic<unsigned long> skipped_sleeps{0};
// The real wall second at which skipping began; time() counts skipped sleeps from it when they do
// not pass time.
std::atomic<time_t> skipping_from{0};

time_t real_time() {
  timespec now;
  real_clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::function<void(unsigned long long)> on_skipped_sleep;

// True means the caller returns at once without sleeping. The callback gets the running total in
// microseconds, not this sleep's length.
bool skip_sleep(unsigned long long us) {
  if (!skipping_sleeps) return false;
  skipped_us += us;
  ++skipped_sleeps;
  if (sleeps_pass_time) sleeps_passed_ns += static_cast<long long>(us) * 1000;
  if (on_skipped_sleep) on_skipped_sleep(skipped_us);
  return true;
}

// skipping_sleeps is set last, so a sleep skipped at once already finds the counters, callback and
// time setting in place.
SkippedSleeps::SkippedSleeps(std::function<void(unsigned long long)> on_sleep, bool time_passes) {
  skipped_us = 0;
  skipped_sleeps = 0;
  skipping_from = real_time();
  on_skipped_sleep = std::move(on_sleep);
  sleeps_passed_ns = 0;
  sleeps_pass_time = time_passes;
  skipping_sleeps = true;
}

// Skipping stops first. The counts stay readable until the next SkippedSleeps resets them.
SkippedSleeps::~SkippedSleeps() {
  skipping_sleeps = false;
  sleeps_pass_time = false;
  sleeps_passed_ns = 0;
  on_skipped_sleep = nullptr;
}

unsigned long long SkippedSleeps::asked_us() const { return skipped_us; }

unsigned long SkippedSleeps::sleeps() const { return skipped_sleeps; }

// rate_from_ns is taken from the real clock before the rate is set, so monotonic readings continue
// from the present reading and then run rate times as fast.
ShiftedClocks::ShiftedClocks(unsigned rate) {
  wall_step_s = 0;
  monotonic_step_ns = 0;
  rate_from_ns = real_monotonic_ns();
  monotonic_rate = rate;
}

// Monotonic readings return to the real clock plus passed time, without the speed-up gained inside
// the scope.
ShiftedClocks::~ShiftedClocks() {
  monotonic_rate = 1;
  wall_step_s = 0;
  monotonic_step_ns = 0;
}

// Steps accumulate within the scope; the destructor clears both.
void ShiftedClocks::step_wall_clock(long seconds) { wall_step_s += seconds; }

void ShiftedClocks::step_monotonic_clock(long seconds) {
  monotonic_step_ns += seconds * 1000000000LL;
}

std::atomic<bool> recording_polls{false};
// Polls asking these events answer at once with at_once_revents (answer_at_once).
std::atomic<short> at_once_events{0};
std::atomic<short> at_once_revents{0};
std::atomic<bool> polls_pass_time{false};
std::atomic<unsigned long> polls_made{0};
std::function<void(unsigned long)> on_recorded_poll;
std::mutex polls_lock;
std::vector<std::pair<int, int>> recorded_polls;  // first descriptor, time-out

// The array is not const: the C library declares poll's array write-only, and the compiler takes
// handing it on as read-only for a read of uninitialised memory.
void record_poll(pollfd* fds, nfds_t count, int timeout) {
  // Called before the poll runs. The callback gets 0 for the scope's first poll, 1 for the next,
  // and so on. Only the first descriptor is recorded, or -1 when there is none.
  if (!recording_polls) return;
  if (on_recorded_poll) on_recorded_poll(polls_made++);
  std::lock_guard<std::mutex> guard(polls_lock);
  recorded_polls.emplace_back(count && fds ? fds[0].fd : -1, timeout);
}

RecordedPolls::RecordedPolls(bool time_passes, std::function<void(unsigned long)> on_poll) {
  std::lock_guard<std::mutex> guard(polls_lock);
  recorded_polls.clear();
  polls_made = 0;
  on_recorded_poll = std::move(on_poll);
  polls_passed_ns = 0;
  polls_pass_time = time_passes;
  recording_polls = true;
}

RecordedPolls::~RecordedPolls() {
  recording_polls = false;
  at_once_events = 0;
  polls_pass_time = false;
  polls_passed_ns = 0;
  std::lock_guard<std::mutex> guard(polls_lock);
  on_recorded_poll = nullptr;
}

std::vector<int> RecordedPolls::timeouts(int fd) const {
  std::lock_guard<std::mutex> guard(polls_lock);
  std::vector<int> out;
  for (const auto& p : recorded_polls)
    if (p.first == fd) out.push_back(p.second);
  return out;
}

std::vector<int> RecordedPolls::timeouts() const {
  std::lock_guard<std::mutex> guard(polls_lock);
  std::vector<int> out;
  for (const auto& p : recorded_polls) out.push_back(p.second);
  return out;
}

long long RecordedPolls::passed_ms() const {
  return polls_passed_ns / 1000000;
}

// Lasts until the RecordedPolls scope ends; its destructor clears at_once_events.
void RecordedPolls::answer_at_once(short events, short revents) {
  at_once_revents = revents;
  at_once_events = events;
}

// Only the first descriptor's events are checked. The others get revents 0, and poll reports one
// ready descriptor.
bool poll_answered_at_once(pollfd* fds, nfds_t count) {
  if (!recording_polls || !count || !fds || !(fds[0].events & at_once_events)) return false;
  fds[0].revents = at_once_revents;
  for (nfds_t i = 1; i < count; ++i) fds[i].revents = 0;
  return true;
}

// With time passing: the poll made without waiting; when nothing was ready, its time-out passes.
bool poll_passing_time(pollfd* fds, nfds_t count, int timeout, int (*real)(pollfd*, nfds_t, int),
                       int& rc) {
  // Zero and negative (unbounded) time-outs go to the real poll. A 250 ms poll that finds nothing
  // ready returns at once and adds 250 ms to the clocks.
  if (!polls_pass_time || timeout <= 0) return false;
  rc = real(fds, count, 0);
  if (rc == 0) polls_passed_ns += timeout * 1000000LL;
  return true;
}

std::atomic<dev_t> zero_writes_device{0};

ZeroWrites::ZeroWrites(const std::string& path) {
  struct stat st;
  // Matched by device number, so any node for the same character device counts. A path that is not
  // a character device leaves the feature off.
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) zero_writes_device = st.st_rdev;
}

ZeroWrites::~ZeroWrites() { zero_writes_device = 0; }

bool write_takes_nothing(int fd) {
  struct stat st;
  // Zero-length writes do not come here; write passes them to the real call.
  return zero_writes_device != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == zero_writes_device;
}

std::atomic<int> thread_starts_to_fail{0};
std::atomic<int> thread_starts_failed{0};

FailedThreadStarts::FailedThreadStarts(int count) {
  thread_starts_failed = 0;
  thread_starts_to_fail = count;
}

FailedThreadStarts::~FailedThreadStarts() { thread_starts_to_fail = 0; }

int FailedThreadStarts::failed() const { return thread_starts_failed; }

// One of the calls a FailedThreadStarts fails, taken.
bool fail_thread_start() {
  // Decrements only while the count is positive, so concurrent starts fail at most the count
  // given. compare_exchange_weak reloads left when it loses a race.
  for (int left = thread_starts_to_fail; left > 0;) {
    if (thread_starts_to_fail.compare_exchange_weak(left, left - 1)) {
      ++thread_starts_failed;
      return true;
    }
  }
  return false;
}

}  // namespace vexil_test

extern "C" int usleep(useconds_t us) {
  if (vexil_test::skip_sleep(us)) return 0;
  using real_usleep_t = int (*)(useconds_t);
  static real_usleep_t real = reinterpret_cast<real_usleep_t>(dlsym(RTLD_NEXT, "usleep"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(us);
}

extern "C" unsigned int sleep(unsigned int seconds) {
  // Returns 0, the unslept count for a full sleep. Without a real sleep it returns all the
  // seconds.
  if (vexil_test::skip_sleep(seconds * 1000000ull)) return 0;
  using real_sleep_t = unsigned int (*)(unsigned int);
  static real_sleep_t real = reinterpret_cast<real_sleep_t>(dlsym(RTLD_NEXT, "sleep"));
  return real ? real(seconds) : seconds;
}

// While sleeps are skipped without passing time, the wall second is the start second plus the
// whole seconds asked for, so code waiting on time() still sees it advance.
extern "C" time_t time(time_t* out) {
  using vexil_test::skipped_us;
  // Skipped sleeps whose time passes are in passed_ns() already.
  const time_t now = (vexil_test::skipping_sleeps && !vexil_test::sleeps_pass_time
                          ? vexil_test::skipping_from + static_cast<time_t>(skipped_us / 1000000)
                          : vexil_test::real_time()) +
                     vexil_test::wall_step_s +
                     static_cast<time_t>(vexil_test::passed_ns() / 1000000000);
  if (out) *out = now;
  return now;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* out) {
  const int rc = vexil_test::real_clock_gettime(clock, out);
  // Shifts only successful readings; a failed read is returned untouched.
  if (rc == 0) vexil_test::shift(clock, out);
  return rc;
}

extern "C" int gettimeofday(struct timeval* out, void* zone) {
  (void)zone;  // obsolete, and never filled by Linux
  timespec now;
  // Goes through this file's clock_gettime, so it shows the same shifted wall clock as time() and
  // clock_gettime.
  const int rc = clock_gettime(CLOCK_REALTIME, &now);
  if (rc == 0) {
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
  }
  return rc;
}

namespace {

using real_open_t = int (*)(const char*, int, ...);

// Each symbol resolves its own real function, so open64 reaches the real open64.
int open_through(const char* symbol, const char* path, int flags, mode_t mode) {
  const int stand_in = vexil_test::open_stand_in(path, flags);
  if (stand_in != -2) return stand_in;
  real_open_t real = reinterpret_cast<real_open_t>(dlsym(RTLD_NEXT, symbol));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(path, flags, mode);
}

mode_t mode_argument(int flags, va_list ap) {
  // The mode argument is read only when O_CREAT or O_TMPFILE asks for it; it arrives promoted to
  // int.
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return open_through("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return open_through("open64", path, flags, mode);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // Every request's third argument is taken as one pointer and passed on as it is.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // The handler runs without the registry lock, holding its own reference to the handler, so it
  // may register or clear handlers and stays alive if cleared meanwhile.
  if (const auto handler = vexil_test::find_handler(fd)) return (*handler)(fd, request, arg);
  using real_ioctl_t = int (*)(int, unsigned long, ...);
  static real_ioctl_t real = reinterpret_cast<real_ioctl_t>(dlsym(RTLD_NEXT, "ioctl"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, arg);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  using real_write_t = ssize_t (*)(int, const void*, size_t);
  static real_write_t real = reinterpret_cast<real_write_t>(dlsym(RTLD_NEXT, "write"));
  // A positive count to the chosen device returns 0 bytes written.
  if (count > 0 && vexil_test::write_takes_nothing(fd)) return 0;
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, bytes, count);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  // Every poll is recorded, including those answered at once or passing time.
  vexil_test::record_poll(fds, count, timeout);
  using real_poll_t = int (*)(struct pollfd*, nfds_t, int);
  static real_poll_t real = reinterpret_cast<real_poll_t>(dlsym(RTLD_NEXT, "poll"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (vexil_test::poll_answered_at_once(fds, count)) return 1;
  int rc = 0;
  if (vexil_test::poll_passing_time(fds, count, timeout, real, rc)) return rc;
  return real(fds, count, timeout);
}

// A deadline taken from the clocks as this process reads them ends when those clocks reach it.
extern "C" int sem_clockwait(sem_t* semaphore, clockid_t clock, const struct timespec* until) {
  using real_t = int (*)(sem_t*, clockid_t, const struct timespec*);
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sem_clockwait"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  timespec deadline = *until;
  // The deadline was read off the shifted clocks: with ShiftedClocks(100), a deadline 1 s ahead
  // ends after about 10 ms real.
  vexil_test::unshift(clock, &deadline);
  return real(semaphore, clock, &deadline);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  // pthread_create returns its error rather than setting errno.
  if (vexil_test::fail_thread_start()) return EAGAIN;
  using real_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "pthread_create"));
  return real ? real(thread, attr, start, arg) : ENOSYS;
}

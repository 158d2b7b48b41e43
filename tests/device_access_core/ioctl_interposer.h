// An ioctl interposer for tests: the test binary defines ioctl itself, so production code keeps
// calling plain ioctl while a test answers the driver's requests. A handler is registered for one
// descriptor or for every descriptor opened on a path (matched through /proc/self/fd at the
// descriptor's first call, then by the file it refers to, so a busy descriptor costs no path
// lookup); every other call goes on to the real ioctl found with dlsym(RTLD_NEXT, "ioctl").
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vexil_test {

// Answers one request: the value ioctl returns (set errno yourself for -1).
using IoctlHandler = std::function<int(int fd, unsigned long request, void* arg)>;

void set_ioctl_handler_for_fd(int fd, IoctlHandler handler);
void set_ioctl_handler_for_path(const std::string& path, IoctlHandler handler);
void clear_ioctl_handlers();

// Opens of `node` (a device node a scenario made, with no kernel driver behind it) get a fresh
// memory file instead, and that descriptor's ioctls go to `handler`. The test binary's open()
// does the swap; every other path opens as usual. Cleared with the handlers.
void redirect_opens_of_path(const std::string& node, IoctlHandler handler);
// Opens of `node` fail with `error`, as a driver's open does when its device will not come up.
// Cleared with the handlers.
void fail_opens_of_path(const std::string& node, int error);
// Opens that fail_opens_of_path failed since the last clear_ioctl_handlers().
int failed_opens();
// The node a redirected descriptor was opened for, or "" for any other descriptor.
std::string redirected_node(int fd);
// How many descriptors of this process stand for redirected nodes.
int redirected_descriptors();

// Calls answered by a handler since the last clear_ioctl_handlers().
int handled_ioctl_calls();

// While one lives, usleep and sleep in this process return at once and only add up the time asked
// for, and time() is the whole second the scope began at plus the time asked for, so a test
// reaches the end of a bounded wait without sitting through its sleeps. Other sleeps, and these
// calls outside a scope, are real. `on_sleep`, when given, is called in the sleeping thread after
// each skipped sleep with the total asked for so far: a test acts at a moment of the wait. With
// `time_passes`, every clock as this process reads it (the monotonic ones and the wall clock, by
// clock_gettime, gettimeofday and time) moves on by each skipped sleep instead, as though it had
// been slept, and moves back to the host's when the scope ends.
class SkippedSleeps {
 public:
  explicit SkippedSleeps(std::function<void(unsigned long long asked_us)> on_sleep = nullptr,
                         bool time_passes = false);
  ~SkippedSleeps();
  SkippedSleeps(const SkippedSleeps&) = delete;
  SkippedSleeps& operator=(const SkippedSleeps&) = delete;
  // Microseconds asked for since the scope began.
  unsigned long long asked_us() const;
  // Sleeps asked for since the scope began.
  unsigned long sleeps() const;
};

// While one lives, the clocks as this process reads them (clock_gettime, gettimeofday, time) are
// off, the host's never touched: CLOCK_MONOTONIC and its kin run `monotonic_rate` times as fast as
// the real ones from the scope's start, and the wall clock moves when the test steps it, as an
// administrator or a time daemon would step the host's. A test built with
// VEXIL_PRELOAD_MONOTONIC_RATE runs its monotonic clocks that fast for the whole process, from
// load: preloaded into a program, a wait bound by time passed ends without that time passing.
// A deadline read off these clocks (sem_clockwait's) ends when they reach it.
class ShiftedClocks {
 public:
  explicit ShiftedClocks(unsigned monotonic_rate = 1);
  ~ShiftedClocks();
  ShiftedClocks(const ShiftedClocks&) = delete;
  ShiftedClocks& operator=(const ShiftedClocks&) = delete;
  // Moves the wall clock by `seconds`, forward or back, from now on.
  void step_wall_clock(long seconds);
  // Moves the monotonic clocks forward by `seconds` at once, as though that time had passed in
  // an instant: a test makes a wait last exactly so long by the clock it reads.
  void step_monotonic_clock(long seconds);
};

// While one lives, every poll() of this process is recorded with the time-out it asks for, then
// made as usual: a test checks how long a wait may block without timing it. With `time_passes`,
// a poll that finds nothing ready returns at once and the clocks as this process reads them (the
// monotonic ones and the wall clock) move on by its time-out, as though it had waited: a wait
// bound by time passed runs through in no time, slice by slice, whatever the load. `on_poll`,
// when given, is called in the polling thread before each poll with the number of polls made so
// far in the scope: a test acts at a moment of the wait (a step of the wall clock, an end for a
// wait that has none). The clocks move back to the host's when the scope ends.
class RecordedPolls {
 public:
  explicit RecordedPolls(bool time_passes = false,
                         std::function<void(unsigned long polls)> on_poll = nullptr);
  ~RecordedPolls();
  RecordedPolls(const RecordedPolls&) = delete;
  RecordedPolls& operator=(const RecordedPolls&) = delete;
  // The time-outs (ms) of the polls whose first descriptor was `fd`, in order; of every poll
  // without one.
  std::vector<int> timeouts(int fd) const;
  std::vector<int> timeouts() const;
  // With `time_passes`: the milliseconds the clocks moved on in the scope.
  long long passed_ms() const;
  // From now on in the scope, a poll whose first descriptor asks for `events` answers at once
  // with `revents` there, as a line in error or hung up does, without looking.
  void answer_at_once(short events, short revents);
};

// While one lives, the next `count` pthread_create calls of this process fail with EAGAIN, as they
// do when the process may start no more threads; every other call starts its thread as usual.
class FailedThreadStarts {
 public:
  explicit FailedThreadStarts(int count);
  ~FailedThreadStarts();
  FailedThreadStarts(const FailedThreadStarts&) = delete;
  FailedThreadStarts& operator=(const FailedThreadStarts&) = delete;
  // The calls failed since the scope began.
  int failed() const;
};

// While one lives, write() to the character device `path` names takes nothing and answers 0, as
// a driver that takes no byte yet reports no error does.
class ZeroWrites {
 public:
  explicit ZeroWrites(const std::string& path);
  ~ZeroWrites();
  ZeroWrites(const ZeroWrites&) = delete;
  ZeroWrites& operator=(const ZeroWrites&) = delete;
};

// Clears the handlers when it goes out of scope.
struct IoctlHandlerScope {
  IoctlHandlerScope() = default;
  IoctlHandlerScope(const IoctlHandlerScope&) = delete;
  IoctlHandlerScope& operator=(const IoctlHandlerScope&) = delete;
  ~IoctlHandlerScope() { clear_ioctl_handlers(); }
};

}  // namespace vexil_test

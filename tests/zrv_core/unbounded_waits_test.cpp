// Waits without a time limit: for the NicX server behind its mailbox file, for a named semaphore
// another process holds, for a GPU driver that answers busy or keeps saying "try again". Each runs
// in a process of its own inside a private namespace, on clocks that make its first ten seconds
// pass at once; it must say once what it waits for, then wait on, say nothing more, and end at
// once on Ctrl-C, also when the run holds the signals back (a semaphore held meanwhile).
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NicXDevice.h"
#include "device_bridge.h"
#include "fake_system.h"
#include "gpu_driver.h"
#include "i2c_adapter_fronts.h"
#include "ioctl_interposer.h"
#include "mtcr.h"
#include "rm_api.h"
#include "rm_client_scenario.h"
#include "rm_escapes.h"
#include "signal_hold.h"

namespace {

// What `fd` carries until `done` holds of it or the pipe ends; after `seconds` (real) it gives up.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, int seconds) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done(text) && std::chrono::steady_clock::now() < until) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Whether the child `pid` ends within `seconds` (real); its wait status in *status.
bool ended_within(pid_t pid, int seconds, int* status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(1000);
  }
  return true;
}

void read_a_word(const char* name) {
  mfile* mf = mopen(name);
  uint32_t word = 0;
  if (mf) mread4(mf, 0xF0014, &word);
}

// The NicX mailbox at the root of the scenario, its busy flag as given.
void mailbox(uint32_t busy) {
  vexil_test::make_writable("/");
  const zrv_core::sNicXMailbox box = {busy, 0, 0, 0};
  vexil_test::add_file(zrv_core::oNicXMailboxPath,
                       std::string(reinterpret_cast<const char*>(&box), sizeof box));
}

// What a wait counts its time by: the monotonic clock, or the sleeps it asks for (the wall clock).
enum Clock { kMonotonic, kSleeps };

// In the run's process, right before the access that waits: the clock `clock` runs fast from here
// to the run's end, and a byte goes to `moment` once the wait has lasted 30 s by it, by when a line
// said again every 10 s would have come again. A wait counted in sleeps then sleeps for good.
void run_fast(Clock clock, int moment) {
  const auto tell = [moment] {
    if (write(moment, "x", 1) != 1) _exit(3);
  };
  if (clock == kSleeps) {
    new vexil_test::SkippedSleeps([tell](unsigned long long asked_us) {
      if (asked_us < 30000000) return;
      tell();
      pause();
    });
    return;
  }
  new vexil_test::ShiftedClocks(1000);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::thread([start, tell] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // Ctrl-C is for the waiting thread
    for (timespec now = start; now.tv_sec - start.tv_sec < 30; clock_gettime(CLOCK_MONOTONIC, &now))
      usleep(1000);
    tell();
  }).detach();
}

using Fast = std::function<void()>;

struct UnboundedWait {
  const char* what;
  Clock clock;
  std::function<void()> elsewhere;        // in the scenario: what another process left
  std::function<void(const Fast&)> run;   // in the run's process: fast(), then the access
  std::string said;
  bool held = false;                      // the access runs inside a hold of the ending signals
};

// A GPU driver with one GPU, a client of it, and `fault` on the driver; then fast(), then `access`.
void on_gpu_driver(const Fast& fast, const std::function<void(vexil_sim::GpuDriver&)>& fault,
                   const std::function<void(uint32_t client)>& access) {
  vexil_sim::GpuDriver driver;
  driver.gpus = {vexil_sim::SimGpu{}};
  vexil_test::make_dirs("/dev/char");
  driver.install();
  uint32_t client = 0;
  if (ObRmAllocRoot(&client) != OB_OK) return;
  fault(driver);
  fast();
  access(client);
}

void gpu_control(uint32_t client) {
  uint32_t value = 0;
  ObRmControl(client, client, 0x1234, &value, 4);
}

const UnboundedWait kWaits[] = {
    {"no NicX server", kMonotonic, [] { vexil_test::make_writable("/"); },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "the NicX server has not answered the request in the mailbox /zrv_nicx_com"},
    {"NicX mailbox left busy", kMonotonic, [] { mailbox(1); },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "the NicX mailbox /zrv_nicx_com is busy with an earlier request that the NicX server has not "
     "answered"},
    {"NicX mailbox held by another client", kMonotonic,
     [] {
       mailbox(0);
       const int fd = open(zrv_core::oNicXMailboxPath, O_RDWR);  // kept open: the lock stays
       ASSERT_EQ(flock(fd, LOCK_EX), 0);
     },
     [](const Fast& fast) {
       fast();
       read_a_word("nicx0");
     },
     "another process holds the NicX mailbox /zrv_nicx_com, waiting for the NicX server"},
    {"adapter semaphore left taken", kMonotonic,
     [] {
       sem_t* taken = sem_open("tqusb_semaphore", O_CREAT, 0600, 1);
       ASSERT_NE(taken, SEM_FAILED);
       ASSERT_EQ(sem_wait(taken), 0);
     },
     [](const Fast& fast) {
       vexil_sim::I2cTargets bus;
       vexil_sim::TqusbAdapterModel usb(bus);
       vexil_test::add_file("/dev/tqusb-1", "");
       vexil_test::UsbAdapterNode node("/dev/tqusb-1", usb);
       setenv("USE_SEMAPHORE_TQUSB", "", 1);
       void* device = nullptr;
       if (init_device("/dev/tqusb-1", &device, 0, 0) != 512) return;
       fast();
       uint32_t serial = 0;
       tqusb_get_serial_number(&serial, device);
     },
     "the semaphore tqusb_semaphore is taken: another process holds it, or a killed run left it "
     "taken"},
    {"GPU driver busy", kMonotonic, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast, [](vexil_sim::GpuDriver& driver) { driver.busy_answers = INT_MAX; },
                     gpu_control);
     },
     "the GPU driver answers that it is busy", true},
    {"GPU driver refusing an escape for now", kMonotonic, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast,
                     [](vexil_sim::GpuDriver& driver) {
                       driver.refused_escapes = {OB_ESC_CONTROL};
                       driver.refusal_errno = EAGAIN;
                     },
                     gpu_control);
     },
     "the GPU driver keeps refusing escape 0x2A for now (Resource temporarily unavailable)", true},
    {"GPU driver refusing a GPU file's open for now", kMonotonic, [] {},
     [](const Fast& fast) {
       on_gpu_driver(fast,
                     [](vexil_sim::GpuDriver&) { vexil_test::fail_opens_of_path("/dev/ombrix0", EAGAIN); },
                     [](uint32_t client) { rm_test::open_device(&client); });
     },
     "the GPU driver keeps refusing the open of /dev/ombrix0 for now (Resource temporarily "
     "unavailable)",
     true},
};

TEST(UnboundedWaits, SayOnceWhatTheyWaitForAndEndOnCtrlC) {
  const auto a_line = [](const std::string& text) { return text.find('\n') != std::string::npos; };
  const auto anything = [](const std::string& text) { return !text.empty(); };
  const auto nothing = [](const std::string&) { return false; };
  for (const UnboundedWait& wait : kWaits) {
    SCOPED_TRACE(wait.what);
    VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&] {
      wait.elsewhere();
      int out[2], moment[2];
      ASSERT_EQ(pipe(out), 0);
      ASSERT_EQ(pipe(moment), 0);
      const pid_t run = fork();
      if (run == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        signal_hold hold = {};
        if (wait.held) signal_hold_take(&hold);
        wait.run([&] { run_fast(wait.clock, moment[1]); });
        signal_hold_give(&hold);  // a Ctrl-C held back acts here
        _exit(0);  // the wait ended
      }
      close(out[1]);
      close(moment[1]);
      std::string said = read_until(out[0], a_line, 10);
      EXPECT_TRUE(a_line(said)) << "said nothing: " << said;
      EXPECT_TRUE(anything(read_until(moment[0], anything, 10))) << "the wait did not go on";
      kill(run, SIGINT);
      said += read_until(out[0], nothing, 5);  // to its end
      EXPECT_EQ(said, "-W- Still waiting after 10 s: " + wait.said + ".\n");
      int status = 0;
      if (!ended_within(run, 5, &status)) {
        ADD_FAILURE() << "Ctrl-C did not end the wait";
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
      }
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    }));
  }
}

}  // namespace

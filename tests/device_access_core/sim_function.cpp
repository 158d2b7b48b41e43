/*
 * Builds a test harness around a simulated adapter served as a PCI function. run_with_sim_function
 * works inside a private namespace: it registers a fake PCI function at kSimAddress, builds and
 * prepares the adapter, serves it as that function's config file, and hands the running server to
 * the test body. run_step_in_child forks a child that opens the function through mopen and arms
 * the fault knobs relative to the server's current access count. The child sends those counters
 * over a pipe, so the parent can set them against the counters taken once the child has ended.
 */
#include "sim_function.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signal_hold.h"

namespace vexil_core_test {

std::string sim_config_path() { return std::string("/sys/bus/pci/devices/") + kSimAddress + "/config"; }

vexil_test::ScenarioResult run_with_sim_function(
    const SimOptions& options, const std::function<void(vexil_sim::FuseFunctionServer&)>& body) {
  vexil_test::ScenarioOptions scenario;
  scenario.timeout_seconds = options.timeout_seconds;
  return vexil_test::run_in_private_namespace(
      [&] {
        vexil_test::FakePciFunction fn;
        fn.address = kSimAddress;
        fn.device = options.config.device;
        vexil_test::add_pci_function(fn);
        vexil_sim::SimulatedAdapter adapter(options.config);
        adapter.set_knobs(options.knobs);
        if (options.prepare) options.prepare(adapter);
        vexil_sim::FuseFunctionServer server(adapter, sim_config_path());
        body(server);
        server.stop();
      },
      scenario);
}

StepEnd run_step_in_child(vexil_sim::FuseFunctionServer& server, const vexil_sim::FaultKnobs& knobs,
                          bool outer_hold, const std::function<void(mfile*)>& prepare,
                          const std::function<int(mfile*)>& step) {
  StepEnd end;
  int before[2];
  if (pipe(before) != 0) return end;
  const pid_t child = fork();
  if (child == 0) {
    close(before[0]);
    mfile* mf = mopen(kSimAddress);
    if (!mf) _exit(90);
    if (prepare) prepare(mf);
    signal_hold outer = {};
    if (outer_hold) signal_hold_take(&outer);
    vexil_sim::FaultKnobs set = knobs;
    const vexil_sim::AdapterStats now = server.stats();
    // signal_at_access is counted from the step's start, e.g. 3 with 120 accesses already counted
    // becomes 123.
    if (set.signal_at_access) set.signal_at_access += now.config_accesses;
    server.set_knobs(set);
    // The parent reads these counters into end.before. Exit codes 90 and 91 mark a failed open or
    // a failed pipe write.
    if (write(before[1], &now, sizeof(now)) != (ssize_t)sizeof(now)) _exit(91);
    close(before[1]);
    const int rc = step(mf);
    signal_hold_give(&outer);
    _exit(rc);
  }
  close(before[1]);
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&end.before);
  // Reads until the whole struct has arrived. EINTR retries, while end of file or any other error
  // stops with before only partly filled. A failed fork skips the loop.
  while (child > 0 && got < sizeof(end.before)) {
    const ssize_t n = read(before[0], into + got, sizeof(end.before) - got);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) got += (size_t)n;
  }
  close(before[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
  }
  end.after = server.stats();
  // Clears the knobs so that a later step starts without injected faults.
  server.set_knobs(vexil_sim::FaultKnobs{});
  return end;
}

}  // namespace vexil_core_test

/*
 * e2e_oldest_adapter_test.cpp - the tool against the oldest adapter (hardware
 * id 0x1F5), whose registers travel through the tools command interface:
 * the group commands work, the partition register is larger than its mailbox
 * carries and is refused before anything is sent. Locally through the FUSE
 * function, and over a remote server whose requests can be answered without
 * being carried out.
 */
#include "e2e_support.h"
#include "fake_system.h"
#include "remote_server.h"

namespace e2e {
namespace {

TEST(OldestAdapterProcess, GroupsWorkAndThePartitionRegisterIsRefused)
{
    AcceleratorSetup setup;
    setup.function.hw_id = 0x1F5;
    setup.limits.max_num_hxu_eug = 4;
    setup.limits.max_num_hxu_eu_partition = 2;
    const AcceleratorLimits limits = setup.limits;
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer& server) {
        expect_tool({"eu_group", "info", "-d", device}, eu_group_report(limits), 0);
        expect_tool({"eu_group", "create", "-d", device, "-n", "old", "-r", "2-4"},
                    "Group created successfully-\n" + group_text(1, "old", "2,3,4"), 0);
        expect_tool({"eu_group", "query", "-d", device},
                    "1) " + group_text(1, "old", "2,3,4") + "\nIn total there are 1 EU groups configured.\n", 0);
        expect_tool({"partition", "query", "-d", device, "-p", "1"}, "Error when querying partition id: 1.\n", 0);
        const AcceleratorCounts used = vexil_sim::accelerator_counts(server);
        EXPECT_TRANSACTIONS(used.eug, 2 * limits.max_num_hxu_eug, 1);
        EXPECT_EQ(used.partition.get + used.partition.set, 0u) << "refused unsent";
        EXPECT_EQ(server.stats().icmd_commands, 0u);
        EXPECT_GT(server.stats().hcr_commands, 0u);
    });
}

/* Each access asks the tools interface first whether it answers (a mailbox write). A probe the
 * interface refused with a status, or one whose HCR words were lost on the way (the write answered
 * but not carried out, so that the go bit ran the command the register held from before, a register
 * access whose modifier names no mailbox piece), says nothing of the id the access was for: the
 * command fails and leaves the adapter's groups as they were. The probe hit is the first after the
 * limits read that every command starts with. The partition register, larger than the interface
 * ever carries, stays refused unsent: no partition, exit 0. */
TEST(OldestAdapterRemote, ARefusedRouteProbeIsNoFreeId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "vexilctl only runs as root; run the suite as root";
    VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([] {
        vexil_sim::SimulatedAdapter adapter(vexil_sim::oldest_function());
        AcceleratorLimits limits;
        limits.max_num_hxu_eug = 4;
        limits.max_num_hxu_eu_partition = 2;
        std::shared_ptr<vexil_sim::Accelerator> accelerator;
        auto seed = [&] { /* a fresh model in the store: groups a and b only */
            accelerator = vexil_sim::Accelerator::install(adapter.registers(), limits);
            accelerator->add_group("a", {0, 1});
            accelerator->add_group("b", {2});
        };
        seed();
        vexil_sim::RemoteServerConfig config;
        config.minor = 5;
        vexil_sim::RemoteServer server(adapter, config);
        const std::string remote = server.device_name("tq4125_pciconf0");
        auto groups = [&] {
            std::string text;
            for (const auto& g : accelerator->groups())
                text += std::to_string(g.first) + ":" + g.second.name + " ";
            return text;
        };
        const std::string before = groups();
        auto over_tcp = [](const std::vector<std::string>& args) {
            test_process::options how;
            how.env = {{"SSH_TIMEOUT", "0"}};
            how.unset_env = {"ZRV_DEBUG"};
            return test_process::run(VEXILCTL_PATH, args, how);
        };

        /* What the limits read costs: HCR commands, and block writes (one per command). */
        uint64_t commands = adapter.stats().hcr_commands;
        const int writes = server.count('U');
        const test_process::result info = over_tcp({"eu_group", "info", "-d", remote});
        ASSERT_EQ(info.out, eu_group_report(limits)) << info.err;
        commands = adapter.stats().hcr_commands - commands;
        const int limit_writes = server.count('U') - writes;
        ASSERT_GT(commands, 0u);

        const struct {
            const char* what;
            uint8_t status; /* of the probe; 0: its HCR words answered but not written */
        } kinds[] = {{"status 2", 2}, {"status 4", 4}, {"status 9", 9}, {"probe's words lost", 0}};
        const std::vector<std::vector<std::string>> commands_run = {
            {"eu_group", "query", "-d", remote},
            {"eu_group", "destroy", "-d", remote, "-n", "a"},
            {"eu_group", "create", "-d", remote, "-n", "a", "-r", "6"},
            {"eu_group", "apply", "-d", remote, "-f", EXAMPLE_JSON},
        };
        for (const auto& kind : kinds) {
            for (const auto& args : commands_run) {
                SCOPED_TRACE(std::string(kind.what) + ": " + joined(args));
                seed();
                const uint64_t probe = adapter.stats().hcr_commands + commands + 1;
                if (kind.status) {
                    vexil_sim::FaultKnobs knobs;
                    knobs.hcr_status = kind.status;
                    knobs.hcr_status_at = probe;
                    adapter.set_knobs(knobs);
                } else {
                    server.inject('U', vexil_sim::ScriptedReply{"O"}, 1, limit_writes);
                }
                server.clear_requests();
                const test_process::result r = over_tcp(args);
                adapter.set_knobs(vexil_sim::FaultKnobs{});
                EXPECT_NE(r.exit_status, 0) << r.out << r.err;
                EXPECT_EQ(groups(), before) << r.out;
                EXPECT_GE(adapter.stats().hcr_commands, probe) << "the probe came";
                if (!kind.status) {
                    /* The write lost was the probe's: the HCR's seven words, mailbox write 0x70. */
                    std::vector<std::string> hcr_writes;
                    for (const std::string& request : server.requests())
                        if (request[0] == 'U')
                            hcr_writes.push_back(request);
                    ASSERT_GT(hcr_writes.size(), static_cast<size_t>(limit_writes));
                    const std::string& lost = hcr_writes[limit_writes];
                    EXPECT_EQ(lost.rfind("U 0x00080780 0x0000001c ", 0), 0u) << lost;
                    EXPECT_EQ(lost.substr(lost.size() - 11), " 0x00000070") << lost;
                }
            }
        }

        const test_process::result r = over_tcp({"partition", "query", "-d", remote});
        EXPECT_EQ(r.out, "In total there are 0 EU partitions configured.\n");
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }));
}

} // namespace
} // namespace e2e

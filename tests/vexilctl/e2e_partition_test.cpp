/*
 * e2e_partition_test.cpp - partition info, create, destroy and query run as
 * processes against the simulated adapter through the user-level PCI path.
 */
#include "e2e_support.h"

namespace e2e {
namespace {

const std::string failed = "EU partition creation failed.\n";
const std::string vhca_overlap =
    "There is an overlap of VHCA IDs between the VHCA IDs given and another existing EU partition. A VHCA's ID can "
    "belong at most to a single partition\n";
const std::string vhca_sum =
    "Error: Sum of requested VHCAs for the Partition exceeds the Max number of possible VHCAs that can be "
    "associated with a single EU Partition\n";

// Builds the argv of `partition create`, passing the three strings verbatim so tests can give
// unsorted lists and ranges such as "3,1-2" or "11,10" and check how the tool normalises them.
std::vector<std::string> create(const std::string& vhcas, const std::string& range, const std::string& groups)
{
    return {"partition", "create", "-d", device, "-v", vhcas, "-r", range, "-m", groups};
}

// Builds the argv of any other partition subcommand, with the options after the device; for
// example, sub("query", {"-p", "1"}) gives partition query -d device -p 1.
std::vector<std::string> sub(const std::string& what, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {"partition", what, "-d", device};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

AcceleratorSetup partition_adapter()
{
    AcceleratorSetup setup = small_adapter();
    // A VHCA limit of 3 lets a four-id request cross it while three ids still fit, which is the
    // boundary VhcaCountsUpToTheLimit checks.
    setup.limits.max_num_partition_vhca_id = 3;
    return setup;
}

/* "first,...,last" */
std::string id_list(unsigned first, unsigned last)
{
    std::string text;
    // Only the first id goes without a leading comma, so id_list(20, 23) gives "20,21,22,23"; when
    // first is greater than last the result is empty.
    for (unsigned id = first; id <= last; id++)
        text += (id == first ? "" : ",") + std::to_string(id);
    return text;
}

TEST(PartitionProcess, InfoPrintsThePartitionLimits)
{
    AcceleratorSetup setup;
    // Each limit gets a distinct value so every printed line can be traced to the field it comes
    // from.
    setup.limits.max_num_hxu_eug = 64;
    setup.limits.max_num_hxu_eu_per_group = 16;
    setup.limits.max_num_hxu_eu = 190;
    setup.limits.max_num_hxu_eu_partition = 8;
    setup.limits.max_num_partition_vhca_id = 256;
    RUN_WITH_ACCELERATOR(setup, [](FuseFunctionServer& server) {
        const AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        expect_tool(sub("info", {}),
                    "Max number of HXU EU partitions: 8\n"
                    "Max number of VHCAs associated with a single partition: 256\n"
                    "Max number of HXU EU groups: 64\n"
                    "Note- an allocation of a partition consumes from the number of HXU EU *groups* available "
                    "to create\n"
                    "Max number of HXU EUs available to use: 190\n",
                    0);
        const AcceleratorCounts used = vexil_sim::accelerator_counts(server) - before;
        // Info needs one read of the capabilities and touches no partition register at all.
        EXPECT_TRANSACTIONS(used.cap, 1, 0);
        EXPECT_TRANSACTIONS(used.partition, 0, 0);
    });
}

TEST(PartitionProcess, CreateQueryAndDestroy)
{
    const AcceleratorSetup setup = partition_adapter();
    const AcceleratorLimits limits = setup.limits;
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer& server) {
        // Judging by the create below, partition_text takes the id, the group count, the sorted
        // VHCA list, its length and the sorted EUs: "3,1-2" reads back as "1,2,3", "11,10" as
        // "10,11", and "-m 2" as 2 groups.
        const std::string first = partition_text(1, 2, "1,2,3", 3, "10,11");
        AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        expect_tool(create("3,1-2", "11,10", "2"), "Partition created successfully-\n" + first, 0);
        AcceleratorCounts used = vexil_sim::accelerator_counts(server) - before;
        EXPECT_TRANSACTIONS(used.cap, 1, 0);
        // The partition register is read twice and written once; the third argument counts the
        // writes, as the set field checked elsewhere shows.
        EXPECT_TRANSACTIONS(used.partition, 2, 1);
        EXPECT_TRANSACTIONS(used.eug, 8, 0);

        /* No per-group EU count for a partition: 21 EUs where a group may hold 16. */
        expect_tool(create("4", "20-40", "0"),
                    "Partition created successfully-\n" + partition_text(2, 0, "4", 1, id_list(20, 40)), 0);

        // The counts are taken again so only the query's own accesses are measured: one partition
        // read per configured partition and no group access.
        before = vexil_sim::accelerator_counts(server);
        expect_tool(sub("query", {}),
                    "1) " + first + "\n2) " + partition_text(2, 0, "4", 1, id_list(20, 40)) +
                        "\nIn total there are 2 EU partitions configured.\n",
                    0);
        used = vexil_sim::accelerator_counts(server) - before;
        EXPECT_TRANSACTIONS(used.partition, 2, 0);
        EXPECT_TRANSACTIONS(used.eug, 0, 0);

        // A single id prints just that partition, with no "1)" numbering and no total line.
        expect_tool(sub("query", {"-p", "1"}), first, 0);
        expect_tool(sub("destroy", {"-p", "2"}), "Partition with partition id: 2, was destroyed successfully\n", 0);
        // Id 2 is still inside the valid range after the destroy, so the empty slot gives an error
        // line but exit status 0.
        expect_tool(sub("query", {"--id_partition", "2"}), "Error when querying partition id: 2.\n", 0);
        // An id outside the range ends with status 255 and prints the partition report after the
        // error.
        expect_tool(sub("query", {"-p", "3"}),
                    "Error: partition ID given - 3 doesn't fit EU partitions ID range: 1 <= ID <= 2\n" +
                        partition_report(limits),
                    255);
        // Destroying the same id a second time fails with the hint about configured groups.
        expect_tool(sub("destroy", {"-p", "2"}),
                    "Error when trying to destroy EU partition id: 2.\n"
                    "Make sure no EU groups are configured on the partition. Terminating..\n",
                    255);
        expect_tool(sub("destroy", {"-p", "0"}),
                    "Error: partition ID given - 0 doesn't fit EU partitions ID range: 1 <= ID <= 2\n" +
                        partition_report(limits),
                    255);
    });
}

TEST(PartitionProcess, VhcaCountsUpToTheLimit)
{
    const AcceleratorSetup setup = partition_adapter();
    const AcceleratorLimits limits = setup.limits;
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer& server) {
        const AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        // Four ids exceed the limit of 3, and the tool refuses before any partition register
        // access, as the zero counts show.
        expect_tool(create("1-4", "0", "0"), vhca_sum + partition_report(limits) + failed, 255);
        const AcceleratorCounts used = vexil_sim::accelerator_counts(server) - before;
        EXPECT_TRANSACTIONS(used.partition, 0, 0) << "refused before the device opens";
        // Exactly three ids pass, so the limit is inclusive.
        expect_tool(create("1-3", "0", "0"), "Partition created successfully-\n" + partition_text(1, 0, "1,2,3", 3, "0"),
                    0);
    });
}

/* 256 ids travel with num_vhca_id 0 and every entry filled; a partition without ids (made by
 * another tool) reads back as 0 ids, so VHCA 0 stays free. */
TEST(PartitionProcess, TwoHundredFiftySixVhcaIdsAreKeptWhole)
{
    AcceleratorSetup setup = partition_adapter();
    setup.limits.max_num_partition_vhca_id = 256;
    setup.limits.max_num_hxu_eu_partition = 3;
    // Partition 1 is prepared with no VHCA ids and EU 7, and adding it must yield id 1.
    setup.prepare = [](vexil_sim::Accelerator& acc) { ASSERT_EQ(acc.add_partition({}, {7}, 0), 1); };
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer& server) {
        const std::string whole = partition_text(2, 0, id_list(0, 255), 256, "0");
        // All 256 ids 0 to 255 go into one partition and read back complete, with a count of 256
        // rather than 0.
        expect_tool(create("0-255", "0", "0"), "Partition created successfully-\n" + whole, 0);
        expect_tool(sub("query", {"-p", "2"}), whole, 0);
        // The partition without ids reads back with an empty list and a count of 0, so VHCA 0 is
        // not claimed by it.
        expect_tool(sub("query", {"-p", "1"}), partition_text(1, 0, "", 0, "7"), 0);

        const AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        expect_tool(create("255", "1", "0"), vhca_overlap + failed, 255);
        EXPECT_EQ((vexil_sim::accelerator_counts(server) - before).partition.set, 0u) << "refused by the tool";
        // VHCA 256 lies outside 0 to 255, so it does not overlap; it becomes partition 3, filling
        // the limit of 3.
        expect_tool(create("256", "1", "0"), "Partition created successfully-\n" + partition_text(3, 0, "256", 1, "1"),
                    0);
    });
}

TEST(PartitionProcess, AVhcaLimitBeyondTheRegisterIsRefused)
{
    AcceleratorSetup setup = partition_adapter();
    // A limit of 300 is above the 256 ids the previous test shows fitting, so even a one-id create
    // is refused.
    setup.limits.max_num_partition_vhca_id = 300;
    RUN_WITH_ACCELERATOR(setup, [](FuseFunctionServer&) {
        expect_tool(create("1", "0", "0"),
                    "Fatal error - the maximal possible number of VHCAs associated with a Partition, exceeds "
                    "register's memory capacity\n" + failed,
                    255);
    });
}

TEST(PartitionProcess, EveryPartitionIdInUseStopsBeforeTheGroupsAreRead)
{
    AcceleratorSetup setup = partition_adapter();
    setup.prepare = [](vexil_sim::Accelerator& acc) {
        ASSERT_EQ(acc.add_partition({1}, {1}, 0), 1);
        ASSERT_EQ(acc.add_partition({2}, {2}, 0), 2);
    };
    const AcceleratorLimits limits = setup.limits;
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer& server) {
        const AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        expect_tool(create("3", "3", "0"),
                    "Error: There are 2 EU partitions, can't exceed Max number of HXU EU partitions\n" +
                        partition_report(limits) + failed,
                    255);
        const AcceleratorCounts used = vexil_sim::accelerator_counts(server) - before;
        EXPECT_TRANSACTIONS(used.partition, 2, 0);
        EXPECT_TRANSACTIONS(used.eug, 0, 0);
    });
}

TEST(PartitionProcess, ReservedGroupsCountAgainstTheObjectLimit)
{
    AcceleratorSetup setup = partition_adapter();
    setup.prepare = [](vexil_sim::Accelerator& acc) {
        // The partition reserves 2 groups, so together with the three groups below the total is 1
        // + 2 + 3 = 6, as the message reports.
        ASSERT_EQ(acc.add_partition({1}, {30}, 2), 1);
        ASSERT_EQ(acc.add_group("a", {0}), 1);
        ASSERT_EQ(acc.add_group("b", {1}), 2);
        ASSERT_EQ(acc.add_group("c", {2}), 3);
    };
    const AcceleratorLimits limits = setup.limits;
    RUN_WITH_ACCELERATOR(setup, [&](FuseFunctionServer&) {
        expect_tool(create("2", "40", "2"),
                    "Error: There are total 6 EU Partition and Groups, request for 2 groups + new partition, "
                    "exceeds Max number of HXU EU groups\n" + partition_report(limits) + failed,
                    255);
        /* 1 + 5 + 65535 wraps to 0 in 16 bits; the sum must not. */
        expect_tool(create("2", "40", "65535"),
                    "Error: There are total 6 EU Partition and Groups, request for 65535 groups + new "
                    "partition, exceeds Max number of HXU EU groups\n" + partition_report(limits) + failed,
                    255);
        expect_tool(create("2", "40", "1"),
                    "Partition created successfully-\n" + partition_text(2, 1, "2", 1, "40"), 0);
    });
}

TEST(PartitionProcess, OverlapsAndAdapterRefusals)
{
    AcceleratorSetup setup = partition_adapter();
    setup.prepare = [](vexil_sim::Accelerator& acc) {
        // Partition 1 holds VHCAs 5, 1024 and 65535 and EUs 50 and 51, and reserves 1 group.
        ASSERT_EQ(acc.add_partition({5, 1024, 65535}, {50, 51}, 1), 1);
        // The "inside" group sits on EU 50 of the partition; the "outside" group sits on EU 1.
        ASSERT_NE(acc.add_group("inside", {50}, 1), 0);
        ASSERT_EQ(acc.add_group("outside", {1}), 2);
        acc.refuse_creates_after(0);
    };
    RUN_WITH_ACCELERATOR(setup, [](FuseFunctionServer& server) {
        const std::string eu_overlap =
            "There is an overlap of EUs between the mask given and another existing EU object (group/partition)\n";
        const AcceleratorCounts before = vexil_sim::accelerator_counts(server);
        // EU 1 belongs to the "outside" group and EU 51 to partition 1, so both creates are
        // refused as EU overlaps.
        expect_tool(create("6", "1", "0"), eu_overlap + failed, 255);
        expect_tool(create("6", "51", "0"), eu_overlap + failed, 255);
        /* Ids past the first 1024 overlap as well, up to the last one. */
        for (const char* vhcas : {"4-5", "1024", "65535"}) {
            SCOPED_TRACE(vhcas);
            expect_tool(create(vhcas, "60", "0"), vhca_overlap + failed, 255);
        }
        // None of the refusals above wrote the partition register.
        EXPECT_EQ((vexil_sim::accelerator_counts(server) - before).partition.set, 0u);
        expect_tool(create("6", "60", "0"), "Failed to access EU partition register.\n" + hint(8) + failed, 255);
        /* A CREATE answered without being carried out reads back as the request, with no id. */
        vexil_sim::FaultKnobs knobs;
        knobs.set_status = 0;
        server.set_knobs(knobs);
        expect_tool(create("6", "60", "0"), "Failed to access EU partition register.\n" + hint(8) + failed, 255);
        // The knobs are cleared so the following destroy and query see normal adapter answers.
        server.set_knobs(vexil_sim::FaultKnobs{});
        // Partition 1 still has the "inside" group configured on it, so its destroy fails.
        expect_tool(sub("destroy", {"-p", "1"}),
                    "Error when trying to destroy EU partition id: 1.\n"
                    "Make sure no EU groups are configured on the partition. Terminating..\n",
                    255);
        // After every refusal partition 1 reads back unchanged, still with 1 group.
        expect_tool(sub("query", {"-p", "1"}), partition_text(1, 1, "5,1024,65535", 3, "50,51"), 0);
    });
}

} // namespace
} // namespace e2e

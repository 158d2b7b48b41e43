/*
 * e2e_gpu_test.cpp - the group commands, run in this process, through a GPU
 * pass-through name: the simulated GPU driver (behind the ioctl interposer,
 * in a private namespace) carries every register to the accelerator. A
 * driver status that is none of the device's answers never makes an id free.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "accelerator.h"
#include "capture_stdout.h"
#include "eu_group.h"
#include "fake_system.h"
#include "gpu_driver.h"
#include "utility_functions.h"

namespace {

const char* const gpu = "gpu0pxuc";

/* With groups a (id 1) and b (id 2), one access of the group register
 * answered with a driver failure: the GET of id 1, or the DESTROY of id 1
 * that an apply sends first. Each command fails and changes nothing: no
 * listing short of a, no "No group with name", no second a; the next query
 * lists both. */
TEST(GpuPassThrough, ADriverFailureOfOneAccessIsNoFreeId)
{
    const uint32_t driver_failures[] = {0x65, 0x66, 0x59, 0xffff, 0x1b};
    const struct {
        const char* what;
        uint8_t method;
        std::function<int()> run;
    } commands[] = {
        {"query", vexil_sim::kMethodGet, [] { return eu_group_query(gpu, QUERY_ALL_IDS, NULL); }},
        {"query --id_group 1", vexil_sim::kMethodGet, [] { return eu_group_query(gpu, 1, NULL); }},
        {"destroy -n a", vexil_sim::kMethodGet, [] { return eu_group_destroy(gpu, 0, "a", 1); }},
        {"create -n a -r 5", vexil_sim::kMethodGet,
         [] {
             char range[] = "5";
             memset(global_member_mask, 0, sizeof global_member_mask);
             EXPECT_EQ(parse_member_mask(range, given_member_mask, EU_MASK_WORDS), 0);
             return eu_group_create(gpu, "a");
         }},
        {"apply", vexil_sim::kMethodSet,
         [] {
             char json[] = "{\"eu_groups\": [{\"name\": \"c\", \"range\": \"6\"}]}";
             FILE* file = fmemopen(json, strlen(json), "r");
             const int rc = eu_group_apply(gpu, file);
             fclose(file);
             return rc;
         }},
    };
    VEXIL_EXPECT_SCENARIO(vexil_test::run_in_private_namespace([&] {
        vexil_sim::GpuDriver driver;
        driver.gpus = {vexil_sim::SimGpu{}};
        vexil_test::make_dirs("/dev/char");
        driver.install();
        vexil_sim::AcceleratorLimits limits;
        limits.max_num_hxu_eug = 4;
        limits.max_num_hxu_eu_partition = 0; /* the partition register is past the control's area */
        for (uint32_t status : driver_failures) {
            for (const auto& command : commands) {
                SCOPED_TRACE(::testing::Message() << command.what << ", driver status 0x" << std::hex << status);
                vexil_sim::RegisterStore registers;
                auto accelerator = vexil_sim::Accelerator::install(registers, limits);
                ASSERT_EQ(accelerator->add_group("a", {0}), 1);
                ASSERT_EQ(accelerator->add_group("b", {1}), 2);
                driver.registers = &registers;
                ASSERT_EQ(extract_nic_cap_ext_reg(gpu, REPORT_NONE), 0);
                driver.failed_register = {vexil_sim::kRegNicHxuEug, command.method, 1, status};
                StdoutCapture out;
                const int rc = command.run();
                const std::string printed = out.finish();
                EXPECT_EQ(rc, -1) << printed;
                EXPECT_EQ(printed.find("No group with name"), std::string::npos) << printed;
                EXPECT_EQ(printed.find("In total"), std::string::npos) << printed;
                EXPECT_EQ(accelerator->groups().size(), 2u) << printed;
                EXPECT_EQ(accelerator->groups().begin()->second.name, "a") << printed;
                driver.failed_register = {};
                StdoutCapture again;
                EXPECT_EQ(eu_group_query(gpu, QUERY_ALL_IDS, NULL), 0);
                EXPECT_NE(again.finish().find("In total there are 2 EU groups configured.\n"), std::string::npos);
            }
        }
    }));
}

} // namespace

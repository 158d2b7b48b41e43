/*
 * eu_records.cpp - the open device of an operation, group names and EU lists
 * as the registers carry them, and the partition walk shared by the group
 * operations.
 */
#include "eu_records.h"

#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "lock_files.h"

/* Long enough for another command's whole apply over the largest group
 * limit to end, in time passed. */
static const unsigned long writer_lock_wait_us = 60000000;

bool device_session::open(const char* device)
{
    // Closing first means reopening a session releases its earlier handle and lock instead of
    // leaking them.
    close();
    mf_ = mopen(device);
    if (mf_ == nullptr) {
        print_inaccessible(device);
        return false;
    }
    return true;
}

bool device_session::open_for_writing(const char* device)
{
    if (!open(device))
        return false;
    // The lock is taken only after the device is open, because the lock file is made from the open
    // handle.
    create_adapter_lock_file(mf_, LOCK_KIND_EU_OBJECTS, &lock_);
    if (flock_wait(lock_, LOCK_EX, writer_lock_wait_us) == 0)
        return true;
    printf("Timed out waiting for another process changing EU groups/partitions of device: %s\n", device);
    // On timeout the handle is closed as well, so a false result leaves nothing open.
    close();
    return false;
}

void device_session::close()
{
    // The lock is released before the handle is closed. Resetting mf_ to null lets the destructor
    // call close again after an explicit close without calling mclose twice.
    close_lock_pair(&lock_);
    if (mf_ != nullptr)
        mclose(mf_);
    mf_ = nullptr;
}

void print_inaccessible(const char* device)
{
    printf("Inaccessible/no privileges/invalid device: %s\n", device);
}

void eug_name_to_words(const char* name, uint32_t words[4])
{
    uint8_t bytes[EU_GROUP_NAME_BYTES] = {0};
    // Copying stops at the terminator or at 16 bytes, whichever comes first; the zero-filled bytes
    // pad the rest.
    for (unsigned i = 0; i < EU_GROUP_NAME_BYTES && name[i] != '\0'; i++)
        bytes[i] = static_cast<uint8_t>(name[i]);
    for (unsigned i = 0; i < 4; i++)
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                   uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
}

void eug_words_to_name(const uint32_t words[4], char name[EU_GROUP_NAME_BYTES + 1])
{
    for (unsigned i = 0; i < EU_GROUP_NAME_BYTES; i++)
        name[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
    name[EU_GROUP_NAME_BYTES] = '\0';
}

bool eug_name_equals(const eug_record& group, const char* name)
{
    char held[EU_GROUP_NAME_BYTES + 1];
    eug_words_to_name(group.eug_name, held);
    return strncmp(held, name, EU_GROUP_NAME_BYTES) == 0;
}

void print_member_eus(const uint32_t* member_mask)
{
    // Example: with max_num_hxu_eu 40, last_word is 1 and EUs 0 to 63 are tested. The clamp keeps
    // reads inside the mask's EU_MASK_WORDS words.
    unsigned last_word = max_num_hxu_eu / 32;
    if (last_word >= EU_MASK_WORDS)
        last_word = EU_MASK_WORDS - 1;
    const char* separator = "";
    for (unsigned eu = 0; eu < 32 * (last_word + 1); eu++) {
        if (member_mask[eu / 32] >> (eu % 32) & 1u) {
            printf("%s%u", separator, eu);
            // The separator is empty before the first EU printed, so the list has no leading
            // comma.
            separator = ",";
        }
    }
}

void add_to_global_member_mask(const uint32_t* member_mask)
{
    for (unsigned w = 0; w < EU_MASK_WORDS; w++)
        global_member_mask[w] |= member_mask[w];
}

bool access_leaves_id_unknown(int rc, bool in_band)
{
    // This is the range of register status codes. The host's own route refusals fall inside it,
    // which is why they need the in-band test.
    const bool register_status = rc >= ME_REG_ACCESS_BAD_STATUS_ERR && rc < ME_ICMD_STATUS_CR_FAIL;
    const bool route_refusal = rc == ME_REG_ACCESS_SIZE_EXCCEEDS_LIMIT || rc == ME_REG_ACCESS_NOT_SUPPORTED;
    // Example: NOT_SUPPORTED out of band gives false, so the id counts as free and a walk goes on.
    // In band the same code gives true and the walk stops.
    return rc != ME_OK && (!register_status || rc == ME_REG_ACCESS_DEV_BUSY || (in_band && route_refusal));
}

bool access_leaves_id_unknown(mfile* mf, int rc)
{
    uint32_t flags = 0;
    // When the device flags cannot be read, the handle is treated as out of band.
    const bool in_band = mget_mdevs_flags(mf, &flags) == 0 && (flags & (DEVFLAG_IB | DEVFLAG_OBL)) != 0;
    return access_leaves_id_unknown(rc, in_band);
}

int get_group(mfile* mf, eug_record& group, uint16_t id)
{
    // The id is written into the record before the GET, because the request is keyed by it.
    group.eug_id = id;
    const int rc = reg_access_nic_hxu_eug(mf, MACCESS_REG_METHOD_GET, &group);
    // Example: asking for id 3 and getting a reply that names id 2 returns -1, even though the
    // access itself returned ME_OK.
    return rc == ME_OK && group.eug_id != id ? -1 : rc;
}

int get_partition(mfile* mf, partition_record& partition, uint16_t id)
{
    partition.eu_partition_id = id;
    const int rc = reg_access_nic_hxu_eu_partition(mf, MACCESS_REG_METHOD_GET, &partition);
    return rc == ME_OK && partition.eu_partition_id != id ? -1 : rc;
}

bool collect_partition_reservations(mfile* mf, uint32_t* reserved)
{
    *reserved = 0;
    partition_record partition;
    memset(&partition, 0, sizeof partition);
    // If the walk stops early, reserved holds only the partitions read so far, and false is
    // returned.
    return scan_partitions(mf, partition, [reserved](const partition_record& found) {
        add_to_global_member_mask(found.member_mask);
        *reserved += uint32_t(found.max_num_eug) + 1;
        return true;
    });
}

int create_group_record(mfile* mf, eug_record& request)
{
    const int rc = reg_access_nic_hxu_eug(mf, MACCESS_REG_METHOD_SET, &request);
    // Example: with a limit of 8, a reply id of 0 or 9 makes an ME_OK access return -1.
    const bool named = request.eug_id >= 1 && request.eug_id <= max_num_hxu_eu_group;
    return rc == ME_OK && !named ? -1 : rc;
}

int create_partition_record(mfile* mf, partition_record& request)
{
    const int rc = reg_access_nic_hxu_eu_partition(mf, MACCESS_REG_METHOD_SET, &request);
    const bool named = request.eu_partition_id >= 1 && request.eu_partition_id <= max_num_hxu_eu_partition;
    return rc == ME_OK && !named ? -1 : rc;
}

int destroy_group_id(mfile* mf, uint16_t id)
{
    eug_record request;
    memset(&request, 0, sizeof request);
    // Starting from a zeroed record means only the id and the DESTROY operation are sent.
    request.eug_id = id;
    request.operation = EU_OP_DESTROY;
    return reg_access_nic_hxu_eug(mf, MACCESS_REG_METHOD_SET, &request);
}

void print_object_limit_hint(void)
{
    printf("Make sure the sum of EU groups + partitions + each partition's max_num_eug, doesn't "
           "exceed %u HXU EU objects allowed\n",
           max_num_hxu_eu_group);
}

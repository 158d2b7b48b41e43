/*
 * Keys.cpp - the tool's configuration file, the subnet manager's
 * configuration and its GUID-to-LID and GUID-to-key caches.
 */
#include "Keys.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "IBLog.h"
#include "zrv_core_utils/regular_file/RegularFile.h"
#include "zrv_core_utils/zrv_config_parser/ZrvConfigParser.h"

namespace zrv_core {

static const char* const oSource = "zrv_core/device/ib/Keys";

namespace {

/* The most of the subnet manager's files that is read. Its caches hold one
 * line of about 40 characters per port: a line for each of the 49151 unicast
 * LIDs of a subnet is about 2 MiB, and the bound leaves room for eight times
 * that. */
const size_t oMaxSubnetFileBytes = 16u << 20;

/* A number with base detection (0x hexadecimal, 0 octal, decimal);
 * trailing text after the digits is ignored. False when no digit. */
bool Convert(const std::string& text, uint64_t& value)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long converted = strtoull(start, &end, 0);
    if (end == start || errno == ERANGE) return false;
    value = converted;
    return true;
}

/* The text before the first blank, and the rest after it. */
void SplitFirst(const std::string& line, std::string& first, std::string& rest)
{
    const size_t blank = line.find(' ');
    first = line.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

/* The whole file into `lines`, when it is a regular file within the bound.
 * Otherwise false and the failure's text: `notOpened` followed by the path
 * when nothing opens, else the line that refuses the file (a link to a
 * device, a FIFO or a directory is never read, nor a file past the bound). */
bool ReadWhole(const std::string& path, const char* notOpened, std::istringstream& lines,
               std::string& failure)
{
    std::string text;
    const eRegularFile read = ReadRegularFile(path, oMaxSubnetFileBytes, text);
    if (read == eRegularFile::Read) {
        lines.str(text);
        return true;
    }
    failure = read == eRegularFile::NotOpened ? notOpened + path
                                              : RegularFileRefusal(path, read, oMaxSubnetFileBytes);
    return false;
}

std::string ValueOf(const std::string& line)
{
    const size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

}  // namespace

BaseKey::BaseKey(const std::string& suffix, const std::string& enable_keyword)
    : m_keyFileSuffix(suffix), m_enableKeyword(enable_keyword)
{
}

bool BaseKey::FileExists(const std::string& path)
{
    return !(access(path.c_str(), R_OK) != 0 && errno == ENOENT);
}

uint64_t BaseKey::GetKey(const std::string& lid_text, bool read_sm_configuration)
{
    ParseZRVConfigurationFile();
    if (m_enabled) {
        if (read_sm_configuration) ParseSMConfigurationFile();
        if (m_key == 0) ExtractKey(lid_text);
    }
    return m_key;
}

void BaseKey::ParseZRVConfigurationFile()
{
    const std::string path = oZrvConfigurationFile;
    if (!FileExists(path)) {
        IB_LOG(Debug, "No " + path + ": " + m_enableKeyword + " lookup is off");
        m_enabled = false;
        return;
    }
    ConfigFile file;
    if (!file.Open(path)) {
        if (!file.NotRegular()) IB_FAIL("Failed to open ZRV configuration file: " + path);
        /* A device, a FIFO or a directory holds no keys, as a missing file. */
        IB_LOG(Debug, path + " is not a regular file: " + m_enableKeyword + " lookup is off");
        m_enabled = false;
        return;
    }
    std::string line;
    while (file.ReadLine(line)) {
        if (line.find(m_enableKeyword) != std::string::npos) {
            m_enabled = ValueOf(line) == "yes";
            if (!m_enabled) break;
        } else if (line.find("sm_config_dir") != std::string::npos) {
            const std::string value = ValueOf(line);
            if (m_enabled && !value.empty()) {
                m_topologyDirectory = value;
                IB_LOG(Info, "Open SM topology path is set to " + value);
            }
        } else if (line.find("sm_conf_file_path") != std::string::npos) {
            const std::string value = ValueOf(line);
            if (m_enabled && !value.empty()) {
                m_smConfigurationFile = value;
                IB_LOG(Info, "Open SM Config directory is set to " + value);
            }
        }
    }
}

void BaseKey::ParseSMConfigurationFile()
{
    std::istringstream file;
    std::string failure;
    if (!ReadWhole(m_smConfigurationFile, "Failed to open OpenSM configuration file: ", file, failure))
        IB_FAIL(failure);
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("m_key") == std::string::npos) continue;
        std::string name, value;
        SplitFirst(line, name, value);
        uint64_t key = 0;
        if (Convert(value, key)) m_key = key;
        return;
    }
}

void BaseKey::ExtractKey(const std::string& lid_text)
{
    m_guid2LidFile = m_topologyDirectory + "/guid2lid";
    m_keyFile = m_topologyDirectory + m_keyFileSuffix;
    uint64_t lid = 0;
    Convert(lid_text, lid);

    std::istringstream lids;
    std::string failure;
    if (!ReadWhole(m_guid2LidFile, "Failed to open Guid2Lid file: ", lids, failure)) IB_FAIL(failure);
    std::string guid, line;
    bool found = false;
    while (!found && std::getline(lids, line)) {
        if (line.empty()) continue;
        std::string first, rest, low_text, high_text;
        SplitFirst(line, first, rest);
        SplitFirst(rest, low_text, high_text);
        uint64_t low = 0, high = 0;
        if (!Convert(low_text, low) || !Convert(high_text, high)) continue;
        if (low <= lid && lid <= high) {
            guid = first;
            found = true;
        }
    }
    if (!found) IB_FAIL("Failed to parse GUID2Lid file: " + m_guid2LidFile);

    if (!FileExists(m_keyFile)) {
        IB_LOG(Warning, "Unable to find Guid2Key file: " + m_keyFile);
        return;
    }
    std::istringstream keys;
    if (!ReadWhole(m_keyFile, "Failed to open Guid2Key file: ", keys, failure)) IB_FAIL(failure);
    while (std::getline(keys, line)) {
        if (line.empty()) continue;
        std::string first, rest;
        SplitFirst(line, first, rest);
        if (first != guid) continue;
        uint64_t key = 0;
        if (!Convert(rest, key)) IB_FAIL("Bad key for GUID " + guid + " in Guid2Key file: " + m_keyFile);
        m_key = key;
        return;
    }
    IB_FAIL("Failed to parse GUID2Key file: " + m_keyFile);
}

}  // namespace zrv_core

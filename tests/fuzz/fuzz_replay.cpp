// Replays the kept inputs of one fuzz target through its entry point, so that
// the normal and sanitizer builds run every input that once failed.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file())
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay_file(const fs::path& file)
{
    /* Named on standard error first, so that a crash shows which input it was. */
    fprintf(stderr, "replaying %s\n", file.c_str());
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0) << file;
}

void replay(const fs::path& dir)
{
    for (const fs::path& file : inputs_in(dir))
        replay_file(file);
}

TEST(FuzzReplay, Regressions)
{
    if (inputs_in(FUZZ_REGRESSIONS_DIR).empty())
        GTEST_SKIP() << "no regression inputs in " << FUZZ_REGRESSIONS_DIR;
    replay(FUZZ_REGRESSIONS_DIR);
}

/* The fuzzer reads the corpus and writes what it finds while the inputs run: whatever a target does
 * at its first input must leave /tmp, where a corpus may be, and the inputs' directory in sight. */
TEST(FuzzReplay, TheFirstInputHidesNoCorpus)
{
    const std::vector<fs::path> seeds = inputs_in(FUZZ_SEEDS_DIR);
    if (seeds.empty())
        GTEST_SKIP() << "no seeds in " << FUZZ_SEEDS_DIR;
    struct stat before, after;
    ASSERT_EQ(stat("/tmp", &before), 0);
    replay_file(seeds.front());
    ASSERT_EQ(stat("/tmp", &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev) << "/tmp is another file system now";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(inputs_in(FUZZ_SEEDS_DIR), seeds);
}

TEST(FuzzReplay, Seeds)
{
    if (inputs_in(FUZZ_SEEDS_DIR).empty())
        GTEST_SKIP() << "no seeds in " << FUZZ_SEEDS_DIR;
    replay(FUZZ_SEEDS_DIR);
}

} // namespace

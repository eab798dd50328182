// Every input kept in the media fuzzer's corpus (its seeds, and what a run
// found that joined them), replayed through the same reading path in the
// main build: the clips are read whole, and no input makes more video than
// its pictures allow.

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MediaFuzzRun.h"

namespace {

// The service's memory limit, as the fuzzer has it too (MediaFuzzRun.h):
// set before any test runs.
const bool kMemoryLimited = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long dataKb = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmData:", 0) == 0) dataKb = strtoull(line.c_str() + 7, nullptr, 10);
    }
    const rlim_t bytes = static_cast<rlim_t>((dataKb + kMediaFuzzMemoryMiB * 1024) * 1024);
    const struct rlimit limit = {bytes, bytes};
    return dataKb > 0 && setrlimit(RLIMIT_DATA, &limit) == 0;
}();

std::vector<std::string> corpus() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(OKU_MEDIA_CORPUS)) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

MediaFuzzResult replay(const std::string& name) {
    std::ifstream in(std::string(OKU_MEDIA_CORPUS) + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return runMediaInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(MediaCorpus, EveryInputStaysWithinWhatItsPicturesAllow) {
    ASSERT_TRUE(kMemoryLimited);
    const std::vector<std::string> names = corpus();
    ASSERT_GE(names.size(), 18u);
    for (const std::string& name : names) {
        const MediaFuzzResult result = replay(name);
        EXPECT_LE(result.videoBytes, result.allowedVideoBytes) << name;
    }
}

TEST(MediaCorpus, GoodClipsAreReadWholeAndDamagedOnesAsFarAsTheyGo) {
    struct Row {
        const char* name;
        bool opened;
        long long minPictures;
        long long maxPictures;
    };
    // The clips hold 4 pictures at 10 per second; the seek into the middle
    // decodes the last 2 again.
    const Row rows[] = {
        {"clip.mp4", true, 6, 6},        {"clip.ts", true, 6, 6},  {"clip.mkv", true, 6, 6},
        {"no-mdat.mp4", true, 0, 0},     {"timescale-zero.mp4", true, 0, 6},
        {"cut.ts", true, 0, 6},
        // The others' seek lands where each container's index puts the key
        // frame at or before the middle: one to three pictures again.
        {"clip-nelly.flv", true, 5, 7},  {"clip.avi", true, 5, 7},       {"clip-frag.mp4", true, 5, 7},
        {"clip-ac3.mkv", true, 5, 7},    {"clip.mpg", true, 5, 7},       {"clip-pcm.mov", true, 5, 7},
        // Refused at its header's allocation, as the service refuses it, and
        // for its declared duration.
        {"samples-beyond-memory.mp4", false, 0, 0}, {"fragment-300-years-on.mp4", false, 0, 0},
        // Sound no encoder takes ends the run at its first frame.
        {"pcm-at-0-hz.mkv", true, 0, 1},
    };
    for (const Row& row : rows) {
        const MediaFuzzResult result = replay(row.name);
        EXPECT_EQ(row.opened, result.opened) << row.name;
        EXPECT_GE(result.pictures, row.minPictures) << row.name;
        EXPECT_LE(result.pictures, row.maxPictures) << row.name;
        if (row.minPictures > 0) {
            EXPECT_GT(result.videoBytes, 0) << row.name;
        }
    }
}

}  // namespace

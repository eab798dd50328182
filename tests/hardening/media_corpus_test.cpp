// Every input kept in the media fuzzer's corpus (its seeds, and what a run
// found that joined them), replayed through the same reading path in the
// main build: the clips are read whole, and no input makes more video than
// its pictures allow.

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MediaFuzzRun.h"

namespace {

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
    const std::vector<std::string> names = corpus();
    ASSERT_GE(names.size(), 9u);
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

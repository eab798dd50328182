// The way to a seek's position decodes only the pictures later ones are
// built on: the pictures from the position on must be those of a decode of
// every picture, pixel for pixel, and those of ffmpeg's own decode after
// the same seek. Sources with pictures shown after later ones (B-frames) of
// three codecs, a seek into the middle of a long key-frame gap.

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "E2eSupport.h"
#include "ffmpeg/Demuxer.h"

namespace {

using android::transcoder_client::Demuxer;
using android::transcoder_client::FrameSink;
using namespace oku_test;

constexpr int kPictures = 24;
constexpr int64_t kTargetUs = 3500000;  // key frames at 0 and 5 s
constexpr int64_t kFrameUs = 1000000 / 30 + 1;  // the clips' 30 a second

struct Picture {
    int64_t positionUs;
    std::string md5;
};

// The md5 of a picture's planes packed without padding, as ffmpeg's framemd5
// of rawvideo has it.
std::string md5Of(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    std::vector<uint8_t> packed(size > 0 ? size : 0);
    if (size <= 0 || av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format,
                                             frame->width, frame->height, 1) < 0) {
        return "unpacked";
    }
    uint8_t sum[16];
    av_md5_sum(sum, packed.data(), size);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

class Collect : public FrameSink {
public:
    std::vector<Picture> pictures;
    int onVideoFrame(AVFrame* frame, int64_t positionUs) override {
        pictures.push_back({positionUs, md5Of(frame)});
        return static_cast<int>(pictures.size()) < kPictures ? 0 : AVERROR_EXIT;
    }
    int onAudioFrame(AVFrame*, int64_t) override { return 0; }
};

struct Decoded {
    std::vector<Picture> pictures;
    long long picturesDecoded = 0;  // since the seek, those dropped too
};

Decoded decodeAfterSeek(const std::string& path, bool skipPreroll) {
    Decoded out;
    Demuxer demuxer;
    if (demuxer.open(path.c_str()) != 0 || demuxer.openDecoders() != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    demuxer.setSkipPreroll(skipPreroll);
    if (demuxer.seek(kTargetUs) != 0) {
        ADD_FAILURE() << "cannot seek in " << path;
        return out;
    }
    const long long before = demuxer.picturesDecoded();
    Collect sink;
    int status = 0;
    while (status >= 0) status = demuxer.decodeNext(sink);
    EXPECT_EQ(status, AVERROR_EXIT) << path << ": ended before " << kPictures << " pictures";
    out.pictures = sink.pictures;
    out.picturesDecoded = demuxer.picturesDecoded() - before;
    return out;
}

// ffmpeg's pictures from the same seek, every one decoded.
std::vector<Picture> ffmpegAfterSeek(const std::string& path) {
    std::vector<Picture> pictures;
    const Outcome run = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-ss",
                                    std::to_string(kTargetUs / 1e6), "-i", path, "-map", "0:v", "-frames:v",
                                    std::to_string(kPictures), "-fps_mode", "passthrough", "-c:v", "rawvideo",
                                    "-f", "framemd5", "-"});
    EXPECT_EQ(run.status, 0) << firstLines(run.err);
    size_t at = 0;
    while (at < run.out.size()) {
        size_t end = run.out.find('\n', at);
        if (end == std::string::npos) end = run.out.size();
        const std::string line = run.out.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t hash = line.rfind(',');
        if (hash != std::string::npos) pictures.push_back({-1, trimmed(line.substr(hash + 1))});
    }
    return pictures;
}

struct Source {
    const char* name;
    const char* file;
    std::vector<std::string> codec;  // ffmpeg's options for the video
};

const std::vector<Source> kSources = {
    // x264's defaults: B-frames, some of them references (pyramid).
    {"h264", "h264_b.mp4", {"-c:v", "libx264", "-preset", "medium", "-g", "150", "-keyint_min", "150",
                            "-sc_threshold", "0"}},
    {"hevc", "hevc_b.mp4", {"-c:v", "libx265", "-x265-params", "keyint=150:min-keyint=150:scenecut=0:log-level=error"}},
    {"mpeg2", "mpeg2_b.mkv", {"-c:v", "mpeg2video", "-b:v", "4M", "-bf", "2", "-g", "150", "-sc_threshold", "1000000000"}},
};

TEST(Preroll, PicturesAfterASeekAreThoseOfAFullDecode) {
    const std::string folder = scratchRoot("/tmp/oku-preroll-tests");
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        const std::string path = folder + "/" + source.file;
        std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=640x360:rate=30,noise=alls=8:allf=t", "-t", "6",
                                         "-pix_fmt", "yuv420p"};
        make.insert(make.end(), source.codec.begin(), source.codec.end());
        make.push_back(path);
        const Outcome made = runProgram(make);
        ASSERT_EQ(made.status, 0) << firstLines(made.err);

        const Decoded full = decodeAfterSeek(path, false);
        const Decoded skipping = decodeAfterSeek(path, true);
        const std::vector<Picture> ffmpeg = ffmpegAfterSeek(path);
        ASSERT_EQ(full.pictures.size(), static_cast<size_t>(kPictures));
        ASSERT_EQ(skipping.pictures.size(), static_cast<size_t>(kPictures));
        ASSERT_EQ(ffmpeg.size(), static_cast<size_t>(kPictures));
        EXPECT_GE(full.pictures.front().positionUs, kTargetUs);
        EXPECT_LT(full.pictures.front().positionUs, kTargetUs + kFrameUs);
        for (int i = 0; i < kPictures; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(skipping.pictures[i].positionUs, full.pictures[i].positionUs);
            EXPECT_EQ(skipping.pictures[i].md5, full.pictures[i].md5);
            EXPECT_EQ(full.pictures[i].md5, ffmpeg[i].md5);
        }
        // The skipping did happen: the gap's unreferenced pictures were not
        // decoded (a third of 105 or more with two B-frames in three).
        EXPECT_LT(skipping.picturesDecoded, full.picturesDecoded - 30)
            << skipping.picturesDecoded << " decoded against " << full.picturesDecoded;
        ::testing::Test::RecordProperty(std::string(source.name) + "_decoded_skipping_full",
                                        std::to_string(skipping.picturesDecoded) + "/" +
                                            std::to_string(full.picturesDecoded));
    }
}

}  // namespace

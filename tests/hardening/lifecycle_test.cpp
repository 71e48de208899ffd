// SPDX-License-Identifier: MIT
// One lifecycle for every component family: the same sequence (an Open that fails, a write, an
// Open, a write, Close, a write, Open again, a write) over the encoder, the decoder, the audio
// input components, the speaker and the overlay. After a failed Open and after Close every write
// returns the failure value, logs a line, and nothing reaches the output (no coded frame, no
// delivered frame, no queued byte, no drawn pixel); an Open after Close works fully or fails.
#include "audio/audio_test_support.h"
#include "codec/codec_test_util.h"
#include "overlay/overlay_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

// A component family under the sequence. Open/Write/Close act on the component the last Open
// chose: families whose Open can only fail through their construction (a parameter object of
// another class, a missing device) fail on a second component built that way.
struct subject {
    virtual ~subject() = default;
    virtual int OpenFailing() = 0;
    virtual int Open() = 0;
    virtual int Write() = 0;
    virtual int Close() = 0;
    // What reached the output so far (frames coded or delivered, bytes queued, frames drawn),
    // once the executor has run.
    virtual std::size_t Output() = 0;
};

struct family {
    const char* name;
    std::function<std::unique_ptr<subject>()> make;
    int accepted;       // what a write returns while open
    bool produces;      // an accepted write shows in Output()
    int reopened;       // Open after Close: 1 works, 0 refused
};

std::shared_ptr<qv_media_frame> pcm_frame() { return host_frame(std::vector<uint8_t>(320, 0x10)); }

// Encoder: format 99 fails, G.711 opens.
struct encoder_subject : subject {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    collector<qv_aenc_frame> out;
    t_media_encode_param ep = encode_param(99, AUDIO_FRAME_FORMAT_PCM, 0);
    std::shared_ptr<qv_aenc_param> param = std::make_shared<qv_aenc_param>(ex, &ep, nullptr, out.callback());
    std::shared_ptr<qv_aenc_ctx> c = std::make_shared<qv_aenc_ctx>(param, 1, 0);
    ~encoder_subject() override { ex->Shutdown(); }
    int OpenFailing() override {
        param->m_EncodeParam.v_FrameFormat = static_cast<e_audio_frame_format>(99);
        return c->Open();
    }
    int Open() override {
        param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW0;
        return c->Open();
    }
    int Write() override { return c->WriteFrame(pcm_frame()); }
    int Close() override { return c->Close(false); }
    std::size_t Output() override {
        ex->Drain();
        return out.size();
    }
};

// Decoder: source format 99 fails, G.711 opens.
struct decoder_subject : subject {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    collector<qv_adec_frame> out;
    t_media_encode_param ep = encode_param(AUDIO_FRAME_FORMAT_PCM, 99, 0);
    std::shared_ptr<qv_adec_param> param = std::make_shared<qv_adec_param>(ex, &ep, nullptr, out.callback());
    std::shared_ptr<qv_adec_ctx> c = std::make_shared<qv_adec_ctx>(param, 1, 0);
    ~decoder_subject() override { ex->Shutdown(); }
    int OpenFailing() override {
        param->m_EncodeParam.v_SrcFrameFormat = static_cast<e_audio_frame_format>(99);
        return c->Open();
    }
    int Open() override {
        param->m_EncodeParam.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
        return c->Open();
    }
    int Write() override { return c->WriteFrame(host_frame(std::vector<uint8_t>(160, 0xFF))); }
    int Close() override { return c->Close(false); }
    std::size_t Output() override {
        ex->Drain();
        return out.size();
    }
};

class other_param : public qv_asio_media_mgr_param {
public:
    using qv_asio_media_mgr_param::qv_asio_media_mgr_param;
};

// The capture outlets and the capture device: Open fails on a component built from another
// parameter class (or, for the device, on a device index that does not exist).
template <class Component>
struct input_subject : subject {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    ai_sink sink;
    std::shared_ptr<qv_ai_param> param =
        std::make_shared<qv_ai_param>(ex, make_property(1), sink.callback(), 0x1u, nullptr);
    std::shared_ptr<Component> good;
    std::shared_ptr<Component> bad;
    std::shared_ptr<Component> c;
    explicit input_subject(int device = 0) {
        good = std::make_shared<Component>(param, 1, device);
        bad = std::make_shared<Component>(std::make_shared<other_param>(ex), 2, device);
    }
    // Handlers still queued keep their component, and it its parameters and their executor.
    ~input_subject() override {
        good->Close(false);
        ex->Shutdown();
    }
    int OpenFailing() override {
        c = bad;
        return c->Open();
    }
    int Open() override {
        c = good;
        return c->Open();
    }
    int Write() override {
        t_pcm_raw_param pcm = make_pcm(8000, 1);
        unsigned long long pts = 5;
        return c->WriteFrame(std::make_shared<qv_ai_frame>(320, 0, 0, 1, pts, &pcm));
    }
    int Close() override { return c->Close(false); }
    std::size_t Output() override {
        ex->Drain();
        return sink.count.load();
    }
};

// The speaker: Open fails on a device index that does not exist. Output is the bytes waiting
// in the queue, which only a running stream drains (an accepted write is told by its result).
struct speaker_subject : subject {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    ao_sink sink;
    std::shared_ptr<qv_ao_param> param =
        std::make_shared<qv_ao_param>(ex, make_pcm(8000, 1), make_property(1), sink.callback());
    std::shared_ptr<qv_ao_ctx> good = std::make_shared<qv_ao_ctx>(param, 1, card().playback_device());
    std::shared_ptr<qv_ao_ctx> bad = std::make_shared<qv_ao_ctx>(param, 2, 9999);
    std::shared_ptr<qv_ao_ctx> c;
    ~speaker_subject() override {
        good->Close(false);
        ex->Shutdown();
    }
    int OpenFailing() override {
        c = bad;
        return c->Open();
    }
    int Open() override {
        c = good;
        return c->Open();
    }
    int Write() override {
        const std::vector<short> pcm = interleaved(160, 1);
        return c->Write(pcm.data(), 320, nullptr);
    }
    int Close() override { return c->Close(false); }
    std::size_t Output() override { return c->m_spAudioHw->GetStats().v_PlaybackQueuedBytes; }
};

// The overlay: a missing, a truncated and a not-a-font file fail (while another component of
// the process has a font open), the test font opens. Output counts the frames drawn into.
struct overlay_subject : subject {
    std::string badFile;
    std::shared_ptr<qv_overlay_config> other = std::make_shared<qv_overlay_config>(nullptr, 24u);
    std::shared_ptr<qv_overlay_ctx> opener = std::make_shared<qv_overlay_ctx>(other, 9, 0);
    std::shared_ptr<qv_overlay_config> config = std::make_shared<qv_overlay_config>(nullptr, 24u);
    std::shared_ptr<qv_overlay_ctx> c = std::make_shared<qv_overlay_ctx>(config, 1, 0);
    std::size_t drawn = 0;
    explicit overlay_subject(std::string file) : badFile(std::move(file)) {
        other->m_strFontFile = QV_TEST_FONT_FILE;
        EXPECT_EQ(opener->Open(), 1);  // the process has a font
        std::vector<t_media_spss_rect> regions{text_region()};
        EXPECT_EQ(c->Ioctl(0, &regions), 0);
    }
    static t_media_spss_rect text_region() {
        t_media_spss_rect r;
        r.v_X = 20;
        r.v_Y = 100;
        r.v_Color = 0x00FFFF00;
        r.v_Text = "lifecycle";
        return r;
    }
    int OpenFailing() override {
        config->m_strFontFile = badFile;
        return c->Open();
    }
    int Open() override {
        config->m_strFontFile = QV_TEST_FONT_FILE;
        return c->Open();
    }
    int Write() override {
        auto frame = make_frame(320, 64, 30);
        const std::vector<uint8_t> before = frame->picture();
        const int result = c->WriteFrame(frame);
        if (frame->picture() != before) ++drawn;
        return result;
    }
    int Close() override { return c->Close(false); }
    std::size_t Output() override { return drawn; }
};

// Font files an overlay Open must refuse: missing, unreadable (a directory: a file without read
// permission is readable to root), cut short, not a font.
struct bad_fonts {
    std::string dir;
    bad_fonts() {
        char name[] = "/tmp/qv_lifecycle_XXXXXX";
        dir = mkdtemp(name);
        write(dir + "/truncated.ttf", std::string(read(QV_TEST_FONT_FILE), 0, 2000));
        write(dir + "/text.ttf", "not a font, only words\n");
        mkdir((dir + "/unreadable.ttf").c_str(), 0700);
    }
    ~bad_fonts() {
        for (const char* f : {"/truncated.ttf", "/text.ttf", "/unreadable.ttf"}) std::remove((dir + f).c_str());
        rmdir(dir.c_str());
    }
    static std::string read(const std::string& path) {
        std::string bytes;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
            std::fclose(f);
        }
        return bytes;
    }
    static void write(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

bad_fonts& fonts() {
    static bad_fonts f;
    return f;
}

std::vector<family> families() {
    return {
        {"encoder", [] { return std::make_unique<encoder_subject>(); }, 320, true, 1},
        {"decoder", [] { return std::make_unique<decoder_subject>(); }, 160, true, 1},
        {"ai_ctx", [] { return std::make_unique<input_subject<qv_ai_ctx>>(); }, 0, true, 1},
        {"ai_pcm", [] { return std::make_unique<input_subject<qv_ai_pcm>>(); }, 0, true, 0},
        {"ai_device",
         [] { return std::make_unique<input_subject<qv_ai_device>>(card().capture_device()); }, -1, false, 1},
        {"ao", [] { return std::make_unique<speaker_subject>(); }, 320, false, 1},
        {"overlay, missing font", [] { return std::make_unique<overlay_subject>("/nonexistent/font.ttf"); }, 0,
         true, 1},
        {"overlay, unreadable font",
         [] { return std::make_unique<overlay_subject>(fonts().dir + "/unreadable.ttf"); }, 0, true, 1},
        {"overlay, truncated font",
         [] { return std::make_unique<overlay_subject>(fonts().dir + "/truncated.ttf"); }, 0, true, 1},
        {"overlay, not a font", [] { return std::make_unique<overlay_subject>(fonts().dir + "/text.ttf"); }, 0,
         true, 1},
    };
}

}  // namespace

TEST(Lifecycle, EveryFamilyRefusesWritesAfterAFailedOpenAndAfterClose) {
    ASSERT_TRUE(card().ok());
    for (const family& f : families()) {
        SCOPED_TRACE(f.name);
        log_capture log;
        std::unique_ptr<subject> s = f.make();

        // A refused write: the failure value, a line, nothing out.
        auto refused = [&](const char* step) {
            SCOPED_TRACE(step);
            const std::size_t lines = log.lines().size();
            const std::size_t out = s->Output();
            EXPECT_EQ(s->Write(), -1);
            EXPECT_EQ(s->Output(), out);
            EXPECT_GT(log.lines().size(), lines);
        };
        auto accepted = [&](const char* step) {
            SCOPED_TRACE(step);
            const std::size_t out = s->Output();
            EXPECT_EQ(s->Write(), f.accepted);
            if (f.produces) {
                EXPECT_EQ(s->Output(), out + 1);
            }
        };

        EXPECT_EQ(s->OpenFailing(), 0);
        refused("after the failed Open");
        ASSERT_EQ(s->Open(), 1);
        accepted("open");
        EXPECT_EQ(s->Close(), 1);
        refused("after Close");
        EXPECT_EQ(s->Open(), f.reopened);
        if (f.reopened == 1) {
            accepted("reopened");
        } else {
            refused("Open after Close refused");
        }
        s->Close();
    }
}

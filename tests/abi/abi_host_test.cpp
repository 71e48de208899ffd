// SPDX-License-Identifier: MIT
// The library's interface as a host sees it through libqv_media itself: classes the host derives
// from, objects that cross the library's boundary in both directions and are cast on the other
// side, and the symbols a host can and cannot find.
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_platform.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <vector>

using namespace qv::media;

namespace {

// A host's own component: built on the library's base classes and their virtual tables.
class host_component : public qv_media_dev_base {
public:
    using qv_media_dev_base::qv_media_dev_base;
    int Open() override { return 1; }
    int Close(bool) override { return 1; }
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override { return spFrame ? 7 : -1; }
};

// A host's parameter class derived from the encoder's: the encoder's checked downcast, made
// inside the library, must recognise it.
class host_aenc_param : public qv_aenc_param {
public:
    using qv_aenc_param::qv_aenc_param;
    int m_nHostTag = 42;
};

// A host's encoder with one operation of its own.
class host_encoder : public qv_aenc_ctx {
public:
    using qv_aenc_ctx::qv_aenc_ctx;
    int Start() override { return 5; }
};

std::shared_ptr<qv_executor> executor() { return std::make_shared<qv_executor>(); }

}  // namespace

TEST(AbiHost, DerivedComponentUsesTheLibrarysBaseAndCastsBack) {
    auto param = std::make_shared<qv_asio_media_mgr_param>(executor());
    auto component = std::make_shared<host_component>(param, 9, 3);
    std::shared_ptr<qv::asio::qv_stream_base> base = component;
    EXPECT_EQ(base->GetId(), 9);
    EXPECT_EQ(base->Flush(), 1);                 // the library's default
    EXPECT_EQ(component->Ioctl(0, nullptr), -1);  // the library's default
    EXPECT_EQ(component->Start(), -1);
    EXPECT_EQ(component->GetChannel(), 3);
    EXPECT_EQ(std::dynamic_pointer_cast<host_component>(base), component);
    EXPECT_EQ(std::dynamic_pointer_cast<qv_media_dev_base>(base)->WriteFrame(
                  std::make_shared<qv_media_frame>()), 7);
}

TEST(AbiHost, FramesAndParametersCrossTheBoundaryAndCastOnTheOtherSide) {
    auto exec = executor();
    t_media_encode_param ep;
    ep.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW0;
    std::vector<std::shared_ptr<qv_media_frame>> results;
    auto param = std::make_shared<host_aenc_param>(
        exec, &ep, std::make_shared<tag_qv_media_property>(),
        [&results](int, std::shared_ptr<qv_aenc_frame> f, void*) {
            results.push_back(f);
            return 0;
        });
    auto encoder = std::make_shared<host_encoder>(param, 1, 0);
    // Open succeeds only if the library recognised the host's class as a qv_aenc_param.
    ASSERT_EQ(encoder->Open(), 1);
    EXPECT_EQ(encoder->Start(), 5);

    std::vector<unsigned char> pcm(320, 0);
    auto in = std::make_shared<qv_aenc_frame>(pcm.data(), static_cast<unsigned>(pcm.size()));
    EXPECT_EQ(encoder->WriteFrame(in), 320);
    exec->Drain();
    ASSERT_EQ(results.size(), 1u);
    // A frame the library made, recognised here.
    auto coded = std::dynamic_pointer_cast<qv_aenc_frame>(results[0]);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->m_spFrame->m_nLength, 160u);
    EXPECT_EQ(std::dynamic_pointer_cast<qv_adec_frame>(results[0]), nullptr);
    EXPECT_EQ(encoder->Close(false), 1);
}

TEST(AbiHost, ExceptionsOfTheLibraryAreCaughtByTheirTypeHere) {
    t_media_encode_param ep;
    ep.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
    auto param = std::make_shared<qv_aenc_param>(executor(), &ep,
                                                 std::make_shared<tag_qv_media_property>(),
                                                 qv_aenc_param::callback_t());
    qv_aenc_ctx unowned(param, 1, 0);  // not owned by a shared pointer
    ASSERT_EQ(unowned.Open(), 1);
    std::vector<unsigned char> pcm(32, 0);
    EXPECT_THROW(unowned.WriteFrame(std::make_shared<qv_aenc_frame>(pcm.data(), 32u)),
                 std::bad_weak_ptr);
}

#if defined(QV_ABI_TEST_SHARED)
TEST(AbiHost, ThePublicApiIsExportedAndNothingElse) {
    // Looked up by their mangled names in the loaded libqv_media.
    struct row {
        const char* symbol;
        bool exported;
    };
    const row rows[] = {
        {"_Z19x_log_set_thresholdi", true},
        {"_ZN2qv5media18nv12_nearest_scaleEPhS1_iiii", true},
        {"_ZTIN2qv5media17qv_media_dev_baseE", true},       // typeinfo
        {"_ZTVN2qv5media11qv_aenc_ctxE", true},             // vtable
        {"_ZN2qv5media6detail13set_font_fileEPKc", false},  // test hooks
        {"_ZN2qv5media6detail16reset_font_cacheEv", false},
        {"_ZN4asio6detail14do_throw_errorERKSt10error_code", false},  // asio's own code
    };
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.symbol);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, r.symbol) != nullptr, r.exported);
    }
    dlclose(self);
}
#endif

// SPDX-License-Identifier: MIT
// A host file that includes every component family's header, and not the platform header that
// brings asio: it builds without asio and can still make an executor and run work on it.
#include <qv/media/qv_acodec.h>
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_font_cache.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_nv12.h>
#include <qv/media/qv_overlay.h>
#include <qv/media/qv_overlay_config.h>
#include <qv/media/qv_overlay_types.h>
#include <qv/media/qv_platform_base.h>
#include <qv/media/qv_time_ctx.h>

#if defined(ASIO_VERSION)
#error "a component header includes asio: only <qv/media/qv_platform.h> may"
#endif

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qv::media;

TEST(LightHost, CodesOnAnExecutorWithoutAsioInTheHostsFile) {
    auto exec = std::make_shared<qv_executor>();
    t_media_encode_param ep;
    ep.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
    unsigned decoded = 0;
    auto param = std::make_shared<qv_adec_param>(
        exec, &ep, std::make_shared<tag_qv_media_property>(),
        [&decoded](int, std::shared_ptr<qv_adec_frame> f, void*) {
            decoded += f->m_spFrame->m_nLength;
            return 0;
        });
    auto decoder = std::make_shared<qv_adec_ctx>(param, 1, 0);
    ASSERT_EQ(decoder->Open(), 1);
    const std::vector<unsigned char> coded(160, 0xFF);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(decoder->WriteFrame(std::make_shared<qv_adec_frame>(coded.data(), 160u)), 160);
    }
    // Run by the executor's own helpers: on this thread, then on a thread it starts.
    exec->Drain();
    EXPECT_EQ(decoded, 3u * 320u);
    ASSERT_TRUE(exec->StartThreads(1));
    ASSERT_EQ(decoder->WriteFrame(std::make_shared<qv_adec_frame>(coded.data(), 160u)), 160);
    exec->StopThreads();  // finishes what was posted
    EXPECT_EQ(decoded, 4u * 320u);
}

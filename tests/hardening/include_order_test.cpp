// SPDX-License-Identifier: MIT
// The library's platform header included before any standard header. asio picks the allocator
// of its handler memory (aligned_alloc/free or operator new/delete) from a macro of the standard
// library's configuration header; if that header has not been seen when asio is configured, a
// file makes other choices than the library did, and a handler allocated by one inline copy is
// freed by the other (an alloc-dealloc mismatch under AddressSanitizer).
#include <qv/media/qv_platform.h>

// The build pins the choice (ASIO_DISABLE_STD_ALIGNED_ALLOC); without the pin, the header must
// still let asio see the standard library's configuration first.
#if defined(ASIO_DISABLE_STD_ALIGNED_ALLOC) && defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "asio uses aligned_alloc although the build pins operator new"
#elif !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC) && !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "asio was configured before the standard library's configuration header was seen"
#endif

#include <qv/media/qv_audio_codec.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qv::media;

TEST(IncludeOrder, HandlersPostedFromTheLibraryRunAndAreFreedHere) {
    // Handlers are allocated inside the library (the decoder's strand) and recycled or freed by
    // this file's copy of asio when the executor runs them on this thread.
    auto executor = std::make_shared<qv_executor>();
    t_media_encode_param ep;
    ep.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
    unsigned decoded = 0;
    auto param = std::make_shared<qv_adec_param>(
        executor, &ep, std::make_shared<tag_qv_media_property>(),
        [&decoded](int, std::shared_ptr<qv_adec_frame> f, void*) {
            decoded += f->m_spFrame->m_nLength;
            return 0;
        });
    auto decoder = std::make_shared<qv_adec_ctx>(param, 1, 0);
    ASSERT_EQ(decoder->Open(), 1);
    const std::vector<unsigned char> coded(160, 0xFF);
    for (int i = 0; i < 8; ++i) {
        decoder->WriteFrame(std::make_shared<qv_adec_frame>(coded.data(), unsigned(coded.size())));
        executor->Drain();
    }
    EXPECT_EQ(decoded, 8u * 320u);
    decoder->Close(false);
    executor->Shutdown();
}

// SPDX-License-Identifier: MIT
// The small conveniences of the interface, used as a host uses them through libqv_media: named
// Ioctl commands, time stamps passed as temporaries, and a host buffer wrapped in a frame
// without a copy.
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace qv::media;

namespace {

// Ioctl takes its operand as a void pointer. Here the number itself travels in the pointer's bits,
// so no object stands behind it.
void* arg(uintptr_t value) { return reinterpret_cast<void*>(value); }

// The braces zero every field that is not set below. 800 frames at 8000 Hz make a buffer of 100
// ms.
t_pcm_raw_param mono_pcm() {
    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = 8000;
    pcm.v_FramesPerBuffer = 800;
    pcm.v_SampleFormat = PSF_INT16;
    pcm.v_Channels = 1;
    return pcm;
}

}  // namespace

TEST(Conveniences, CaptureIoctlCommandsByName) {
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 2;
    auto param = std::make_shared<qv_ai_param>(std::make_shared<qv_executor>(), property,
                                               qv_ai_callback(), 0u, nullptr);
    auto device = std::make_shared<qv_ai_device>(param, 1, 0);

    // The command goes in through the device and is checked through param, which the test still
    // shares with it.
    EXPECT_EQ(device->Ioctl(QV_AI_IOCTL_ENABLE_CH, arg(5)), 0);
    EXPECT_TRUE(param->IsChEnabled(5));
    EXPECT_EQ(device->Ioctl(QV_AI_IOCTL_DISABLE_CH, arg(5)), 0);
    EXPECT_FALSE(param->IsChEnabled(5));

    // The operand packs a pair: the key from bit 8 up, the value below it. (1 << 8) | 4 is 260,
    // stored as key 1 with value 4.
    EXPECT_EQ(device->Ioctl(QV_AI_IOCTL_SETUP_MAP, arg((1u << 8) | 4u)), 0);
    ASSERT_TRUE(param->GetChMap());
    EXPECT_EQ(param->GetChMap()->count(1), 1u);
    EXPECT_EQ(param->GetChMap()->find(1)->second, 4u);
    EXPECT_EQ(device->Ioctl(QV_AI_IOCTL_SETUP_MAP, arg(QV_AI_IOCTL_MAP_REMOVE | (1u << 8) | 4u)), 0);
    // A null map counts as empty here, so the check holds whether removing the last pair leaves an
    // empty map or none.
    EXPECT_EQ(param->GetChMap() ? param->GetChMap()->count(1) : 0u, 0u);
}

TEST(Conveniences, OverlayIoctlCommandsByName) {
    auto config = std::make_shared<qv_overlay_config>(std::make_shared<qv_executor>(), 24u);
    auto overlay = std::make_shared<qv_overlay_ctx>(config, 1, 0);
    std::vector<t_media_spss_rect> regions(2);
    regions[0].v_Text = "front door";
    regions[1].v_Type = SPSS_TYPE_LINES;
    // This command's operand is a real address, that of the host's vector. The size is asserted
    // next because element 0 is read further down.
    ASSERT_EQ(overlay->Ioctl(QV_OVERLAY_IOCTL_SET_REGIONS, &regions), 0);
    ASSERT_EQ(overlay->GetRegions().size(), 2u);

    t_media_spss_update update;
    update.v_Index = 0;
    update.v_Hide = true;
    update.v_Text = "garden";
    EXPECT_EQ(overlay->Ioctl(QV_OVERLAY_IOCTL_UPDATE_REGION, &update), 0);
    EXPECT_FALSE(overlay->GetRegions()[0]->IsShow());
    // With two regions the valid indexes are 0 and 1, so 2 is the first one out of range and the
    // update is refused.
    update.v_Index = 2;
    EXPECT_EQ(overlay->Ioctl(QV_OVERLAY_IOCTL_UPDATE_REGION, &update), -1);
}

TEST(Conveniences, TimeStampsMayBeTemporariesAndGiveTheSameRecords) {
    const t_pcm_raw_param pcm = mono_pcm();
    unsigned long long stamp = 123456789ull;
    // A non-const lvalue (the reference overload) and a temporary (the const one).
    qv_ai_frame fromLvalue(320, 9, 2, 7, stamp, &pcm);
    qv_ai_frame fromTemporary(320, 9, 2, 7, 123456789ull, &pcm);
    ASSERT_TRUE(fromLvalue.m_spInfo && fromTemporary.m_spInfo);
    // memcmp covers the whole record, padding included, so the two overloads must leave
    // byte-identical memory and not merely equal fields.
    EXPECT_EQ(std::memcmp(fromLvalue.m_spInfo.get(), fromTemporary.m_spInfo.get(),
                          sizeof(t_media_frame_info)), 0);
    EXPECT_EQ(fromTemporary.m_spInfo->v_TimeStamp, 123456789ull);
    EXPECT_EQ(fromTemporary.m_spFrame->m_nLength, 320u);
    fromTemporary.SetupFrameInfo(3, 8, 42ull, &pcm);
    EXPECT_EQ(fromTemporary.m_spInfo->v_TimeStamp, 42ull);
    EXPECT_EQ(fromTemporary.m_spInfo->v_Channel, 3u);

    const unsigned char pcmBytes[4] = {1, 2, 3, 4};
    qv_ao_frame play(pcmBytes, 4, 777ull, AUDIO_FRAME_FORMAT_PCM);
    EXPECT_EQ(play.m_spInfo->v_TimeStamp, 777ull);
    EXPECT_EQ(std::memcmp(play.m_spFrame->m_spBuffer.get(), pcmBytes, 4), 0);
    play.SetupFrameInfo(5ull, AUDIO_FRAME_FORMAT_G711_LAW0);
    EXPECT_EQ(play.m_spInfo->v_TimeStamp, 5ull);
    EXPECT_EQ(play.m_spInfo->v_FrameFormat, uint32_t{AUDIO_FRAME_FORMAT_G711_LAW0});
    // The lvalue went in through a non-const reference, which would let the constructor change the
    // caller's variable.
    EXPECT_EQ(stamp, 123456789ull);  // only read
}

TEST(Conveniences, WrappedHostBufferIsCodedInPlaceAndOutlivesTheHostsReference) {
    auto exec = std::make_shared<qv_executor>();
    t_media_encode_param ep;
    ep.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
    std::vector<unsigned char> coded;
    auto param = std::make_shared<qv_aenc_param>(
        exec, &ep, std::make_shared<tag_qv_media_property>(),
        [&coded](int, std::shared_ptr<qv_aenc_frame> f, void*) {
            const unsigned char* p = f->m_spFrame->m_spBuffer.get();
            coded.assign(p, p + f->m_spFrame->m_nLength);
            return 0;
        });
    // The encoder has to be owned by a shared pointer: WriteFrame on one that is not throws
    // std::bad_weak_ptr.
    auto encoder = std::make_shared<qv_aenc_ctx>(param, 1, 0);
    ASSERT_EQ(encoder->Open(), 1);

    // The host's storage: 160 silent samples, wrapped as the header shows.
    auto storage = std::make_shared<std::vector<unsigned char>>(320, 0);
    const unsigned char* hostBytes = storage->data();
    auto payload = std::make_shared<qv::asio::qv_frame>();
    // The aliasing constructor points at the bytes but shares ownership of the whole vector. The
    // vector must not grow afterwards, since a reallocation would leave this pointer dangling.
    payload->m_spBuffer = std::shared_ptr<unsigned char>(storage, storage->data());
    payload->m_nLength = payload->m_nSize = static_cast<uint32_t>(storage->size());
    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spFrame = payload;
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    EXPECT_EQ(frame->m_spFrame->m_spBuffer.get(), hostBytes);  // no copy

    std::weak_ptr<std::vector<unsigned char>> watch = storage;
    ASSERT_EQ(encoder->WriteFrame(frame), 320);
    // All three go, because frame holds payload and payload's buffer holds the vector. One left
    // behind would satisfy the next check by itself and fail the one after Drain.
    storage.reset();
    frame.reset();
    payload.reset();
    EXPECT_FALSE(watch.expired());  // the posted handler holds the storage
    exec->Drain();
    EXPECT_TRUE(watch.expired());
    // 320 bytes are 160 samples of 16 bits, and each is coded to one byte.
    EXPECT_EQ(coded, std::vector<unsigned char>(160, 0xFF));  // mu-law silence
}

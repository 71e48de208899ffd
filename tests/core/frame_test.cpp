// SPDX-License-Identifier: MIT
// Frames, records and parameter bases.
#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace qv::media;

namespace {
// The sized and copying constructions as the frame classes expose them.
struct sample_frame : qv_media_frame {
    explicit sample_frame(unsigned n) { InitSized(n); }
    sample_frame(const void* data, unsigned n) { InitCopy(data, n); }
};
}  // namespace

TEST(Frame, NewFrameIsEmpty) {
    qv_frame f;
    EXPECT_EQ(f.m_spBuffer, nullptr);
    EXPECT_EQ(f.m_nLength, 0u);
    EXPECT_EQ(f.m_nSize, 0u);
    qv_media_frame mf;
    EXPECT_EQ(mf.m_spFrame, nullptr);
    EXPECT_EQ(mf.m_spInfo, nullptr);
}

TEST(Frame, ResizeReplacesTheArrayAndKeepsTheOldOneForItsOwners) {
    qv_frame f;
    // A new frame has a null buffer (see the test above), so the non-null check after this call
    // shows that Resize allocates even for a size of zero.
    f.Resize(0);
    EXPECT_NE(f.m_spBuffer, nullptr);  // a valid zero-length array
    EXPECT_EQ(f.m_nLength, 0u);
    EXPECT_EQ(f.m_nSize, 0u);

    f.Resize(16);
    std::memset(f.m_spBuffer.get(), 0xAB, 16);
    // The length is set by hand because Resize leaves it at 0. With 16 stored here, the later
    // check for 0 proves that Resize(64) resets it.
    f.m_nLength = 16;
    // This second owner takes the count to 2. Resize(64) then drops the frame's share and
    // allocates anew, so the old and the new array end with a count of 1 each.
    std::shared_ptr<unsigned char> old = f.m_spBuffer;
    EXPECT_EQ(old.use_count(), 2);
    f.Resize(64);
    EXPECT_NE(f.m_spBuffer, old);
    EXPECT_EQ(f.m_spBuffer.use_count(), 1);
    EXPECT_EQ(f.m_nLength, 0u);
    EXPECT_EQ(f.m_nSize, 64u);
    EXPECT_EQ(old.use_count(), 1);
    EXPECT_EQ(old.get()[15], 0xAB);  // still alive for its last owner
}

TEST(Frame, SizedAndCopyingConstruction) {
    sample_frame sized(320);
    ASSERT_NE(sized.m_spFrame, nullptr);
    ASSERT_NE(sized.m_spInfo, nullptr);
    EXPECT_EQ(sized.m_spFrame->m_nLength, 0u);
    EXPECT_EQ(sized.m_spFrame->m_nSize, 320u);

    const unsigned char data[5] = {1, 2, 3, 4, 5};
    sample_frame copy(data, 5);
    EXPECT_EQ(copy.m_spFrame->m_nLength, 5u);
    EXPECT_EQ(copy.m_spFrame->m_nSize, 5u);
    EXPECT_EQ(std::memcmp(copy.m_spFrame->m_spBuffer.get(), data, 5), 0);

    // The pointer is valid and only the count is zero, so the outcome depends on the count alone.
    sample_frame none(data, 0);
    EXPECT_EQ(none.m_spFrame->m_nLength, 0u);
    EXPECT_EQ(none.m_spFrame->m_nSize, 0u);
}

TEST(Frame, RecordDefaults) {
    t_media_frame_info info;
    EXPECT_EQ(info.v_Size, 80u);
    EXPECT_EQ(info.v_TimeStamp, 0u);
    EXPECT_EQ(info.v_Width, 1280u);
    EXPECT_EQ(info.v_Height, 720u);
    EXPECT_EQ(info.v_Sequence, 0u);
    EXPECT_EQ(info.v_Channel, 1u);
    EXPECT_EQ(info.v_Reserved, 0u);
    EXPECT_EQ(info.v_MediaType, 0u);
    EXPECT_EQ(info.v_Command, MEDIA_FRAME_COMMAND_DATA);
    EXPECT_EQ(info.v_FrameFormat, 0u);
    for (uint32_t w : info.v_FormatParam) EXPECT_EQ(w, 0u);
    // The size the record reports in v_Size has to match its real size, so a field added to the
    // structure must be reflected in both checks.
    EXPECT_EQ(sizeof(info), 80u);

    t_media_encode_param ep;
    EXPECT_EQ(ep.v_MediaType, 0u);
    EXPECT_FALSE(static_cast<bool>(ep.v_Callback));

    tag_qv_media_property prop;
    // Reading through unsigned char may alias any object, so the writes to the fields below show
    // through this pointer. The two checks pin the fields to byte offsets 4 and 21.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&prop);
    prop.v_ChannelNo = 9;
    prop.v_ChannelCount = 2;
    EXPECT_EQ(bytes[4], 9);
    EXPECT_EQ(bytes[21], 2);
}

TEST(Frame, EnumerationValues) {
    // The enumerators are compared with literal numbers, not with each other, so inserting or
    // reordering one fails here.
    EXPECT_EQ(AUDIO_FRAME_FORMAT_AMR, 1u);
    EXPECT_EQ(AUDIO_FRAME_FORMAT_G711_LAW0, 2u);
    EXPECT_EQ(AUDIO_FRAME_FORMAT_G711_LAW1, 3u);
    EXPECT_EQ(AUDIO_FRAME_FORMAT_G726, 4u);
    EXPECT_EQ(AUDIO_FRAME_FORMAT_PCM, 6u);
    EXPECT_EQ(MEDIA_FRAME_COMMAND_DRAINED, 2u);
    EXPECT_EQ(sizeof(e_audio_frame_format), 4u);
    EXPECT_EQ(sizeof(e_media_frame_command), 4u);
}

TEST(Param, BaseConstructionStoresTheExecutorOnly) {
    auto ex = std::make_shared<qv_executor>();
    auto p = std::make_shared<qv_asio_media_mgr_param>(ex);
    EXPECT_EQ(p->m_spExecutor, ex);
    EXPECT_EQ(p->m_pUser, nullptr);
    // The callbacks are joined with ||, so a single non-empty one makes the expression true and
    // fails the check.
    EXPECT_FALSE(p->m_fnSimple0 || p->m_fnSimple1 || p->m_fnSimple2);
    EXPECT_FALSE(p->m_fnParam0 || p->m_fnParam1 || p->m_fnParam2 || p->m_fnParam3);
}

// SPDX-License-Identifier: MIT
// The echo canceller when the near end runs ahead of the far end (the capture stream started
// first, a playback underrun, or two sound cards whose clocks differ): near-end blocks that wait
// for far-end partners must stay bounded, or memory and the delay of the cleaned audio grow for
// as long as the call lasts.
#include <qv/media/qv_audio_aec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace qv::media;

// Every capture buffer adds ten near-end blocks and every pairing takes as many as there are
// far-end blocks, so with the near end at twice the far end's rate the waiting blocks would grow
// by ten per far-end buffer, without end; the canceller keeps at most 500 ms of them.
TEST(EchoBacklog, NearEndBacklogStaysBoundedWhenTheFarEndIsSlower) {
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<short> buffer(800, 100);  // one 100 ms callback of mono samples
    std::shared_ptr<qv_frame> out;
    unsigned most = 0;
    unsigned cleaned = 0;
    for (int i = 0; i < 200; ++i) {  // 40 s of capture, 20 s of playback
        aec.DealEcho_AiProcess(out, buffer.data(), 1600);
        aec.DealEcho_BufferFarend(buffer.data(), 1600);
        if (aec.DealEcho_AiProcess(out, buffer.data(), 1600) == 0) cleaned += out->m_nLength;
        most = std::max(most, aec.GetQueueFrameSamplesNum(true));
    }
    // 500 ms of blocks wait at most, plus the buffer just pushed.
    EXPECT_LE(most, 60u);
    // Every far-end buffer still pairs whole: 20 s of cleaned audio for 20 s of playback.
    EXPECT_EQ(cleaned, 200u * 1600u);
    aec.Close();
}

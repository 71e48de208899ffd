// The echo canceller when the near end runs ahead of the far end (the capture stream started
// first, a playback underrun, or two sound cards whose clocks differ): near-end blocks that wait
// for far-end partners must stay bounded, or memory and the delay of the cleaned audio grow for
// as long as the call lasts.
#include <qv/media/qv_audio_aec.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qv::media;

// Disabled until the canceller bounds its near-end backlog: today every capture buffer adds ten
// near-end blocks and every pairing takes as many as there are far-end blocks, so with the near
// end at twice the far end's rate the backlog grows by ten blocks per far-end buffer, without end.
TEST(EchoBacklog, DISABLED_NearEndBacklogStaysBoundedWhenTheFarEndIsSlower) {
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<short> buffer(800, 100);  // one 100 ms callback of mono samples
    std::shared_ptr<qv_frame> out;
    unsigned most = 0;
    for (int i = 0; i < 200; ++i) {  // 40 s of capture, 20 s of playback
        aec.DealEcho_AiProcess(out, buffer.data(), 1600);
        aec.DealEcho_BufferFarend(buffer.data(), 1600);
        aec.DealEcho_AiProcess(out, buffer.data(), 1600);
        most = std::max(most, aec.GetQueueFrameSamplesNum(true));
    }
    // A bound of a few callbacks' worth of blocks (here: one second).
    EXPECT_LE(most, 100u);
    aec.Close();
}

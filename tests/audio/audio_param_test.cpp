// SPDX-License-Identifier: MIT
// Audio parameters and frames: mask and map operations, echo settings, the fixed PCM fields, and
// the records that the frame constructors fill.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qv::media;
using qv::test::log_capture;
using qv::test::make_pcm;
using qv::test::make_property;

namespace {

// Builds audio parameters, frames and hardware streams directly and compares their public fields,
// return values and log lines with fixed expectations. Capture cases mostly start from make_ai,
// which gives each object its own executor, so no state passes from one case to the next through
// it. Channel maps are read as snapshots and flattened by entries, so that order and duplicates
// can be compared. Where log lines are counted, the log_capture is created before the calls under
// test, because it has to be in place when they log.
std::shared_ptr<qv_ai_param> make_ai(unsigned channels, unsigned mask = 0,
                                     std::shared_ptr<t_qv_ch_map> map = nullptr) {
    return std::make_shared<qv_ai_param>(std::make_shared<qv_executor>(), make_property(channels),
                                         nullptr, mask, std::move(map));
}

// A null map and an empty one both come out as an empty list, so a test that must tell them apart
// checks GetChMap itself. Iteration order is kept, which lets the comparison see where a duplicate
// sits.
std::vector<std::pair<unsigned, unsigned>> entries(const std::shared_ptr<const t_qv_ch_map>& m) {
    if (!m) return {};
    return std::vector<std::pair<unsigned, unsigned>>(m->begin(), m->end());
}

}  // namespace

TEST(AudioParam, CaptureDefaultsAreFixedAndChannelCountIsThreeBits) {
    // 0xFA is 1111 1010 in binary; its low three bits are 010, so the higher bits are dropped and
    // 2 channels remain. The mask 0x5 (channels 0 and 2) has to be stored unchanged.
    auto p = std::make_shared<qv_ai_param>(std::make_shared<qv_executor>(), make_property(0xFA),
                                           nullptr, 0x5u, nullptr);
    EXPECT_EQ(p->m_stPcmParam.v_SampleRate, 8000);
    EXPECT_EQ(p->m_stPcmParam.v_FramesPerBuffer, 800);
    EXPECT_EQ(p->m_stPcmParam.v_SampleFormat, PSF_INT16);
    EXPECT_EQ(p->m_stPcmParam.v_Channels, 2u);  // 0xFA & 7
    EXPECT_EQ(p->m_nChMask.load(), 0x5u);
    EXPECT_FALSE(p->m_bEchoCancellation);
    EXPECT_EQ(p->m_nEchoMode, 3);
    EXPECT_FALSE(p->GetChMap());
}

TEST(AudioParam, PlaybackOverridesFormatAndBufferSizeOnly) {
    t_pcm_raw_param pcm = make_pcm(16000, 2);
    pcm.v_FramesPerBuffer = 160;
    pcm.v_SampleFormat = static_cast<e_pcm_sample_format>(5);
    // The property says one channel and the PCM record says two. The expected 2 shows that
    // playback takes its count from the record, while the 160 frames and format 5 set above must
    // not survive.
    qv_ao_param p(std::make_shared<qv_executor>(), pcm, make_property(1), nullptr);
    EXPECT_EQ(p.m_stPcmParam.v_SampleRate, 16000);
    EXPECT_EQ(p.m_stPcmParam.v_Channels, 2u);
    EXPECT_EQ(p.m_stPcmParam.v_FramesPerBuffer, 800);
    EXPECT_EQ(p.m_stPcmParam.v_SampleFormat, PSF_INT16);
}

TEST(AudioParam, MaskBitsOutsideTheWordChangeNothing) {
    log_capture logs;
    auto p = make_ai(1, 0x1u);
    // Shifting a 32-bit word by 32 or by -1 is undefined in C++, so a channel number has to be
    // range-checked before it becomes a bit.
    p->EnableCh(32);
    p->DisableCh(-1);
    EXPECT_EQ(p->m_nChMask.load(), 0x1u);
    // From 0x00000001, setting bit 31 gives 0x80000001, and clearing bit 0 then leaves 0x80000000.
    // The log lines counted below show both steps.
    p->EnableCh(31);
    p->DisableCh(0);
    EXPECT_EQ(p->m_nChMask.load(), 0x80000000u);
    EXPECT_TRUE(p->IsChEnabled(31));
    EXPECT_FALSE(p->IsChEnabled(0));
    EXPECT_FALSE(p->IsChEnabled(40));
    EXPECT_EQ(logs.count(600, "EnableCh", "After Enable CH 31 =>80000001"), 1u);
    EXPECT_EQ(logs.count(600, "DisableCh", "After Disable CH 0 =>80000000"), 1u);
    // An ignored request is logged too, with the mask as it stood at that moment: still 00000001.
    EXPECT_EQ(logs.count(600, "EnableCh", "After Enable CH 32 =>00000001"), 1u);
}

TEST(AudioParam, SetupMapAddsInOrderAndRemovesTheFirstMatch) {
    auto p = make_ai(2);
    // The last argument selects the action: false adds the pair, true removes it.
    p->SetupMap(0, 2, false);
    p->SetupMap(0, 5, false);
    p->SetupMap(0, 2, false);  // duplicate kept, after the others
    p->SetupMap(1, 1, false);
    using v = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(entries(p->GetChMap()), (v{{0, 2}, {0, 5}, {0, 2}, {1, 1}}));
    // Held across the removals below. If SetupMap edited the shared map in place, this snapshot
    // would lose its entry too, so a change has to publish a new map.
    auto before = p->GetChMap();
    p->SetupMap(1, 7, true);  // not there: unchanged
    EXPECT_EQ(entries(p->GetChMap()), entries(before));
    // The two (0, 2) entries are equal, so only the remaining order tells which one went: removing
    // the later one would leave (0, 2) before (0, 5).
    p->SetupMap(0, 2, true);  // first (0, 2) goes
    EXPECT_EQ(entries(p->GetChMap()), (v{{0, 5}, {0, 2}, {1, 1}}));
    // A snapshot handed out earlier never changes.
    EXPECT_EQ(entries(before), (v{{0, 2}, {0, 5}, {0, 2}, {1, 1}}));
}

TEST(AudioParam, TheCallersMapIsCopiedAtConstruction) {
    auto map = std::make_shared<t_qv_ch_map>();
    map->emplace(0u, 3u);
    // The test keeps its own reference to the map, so the size would become 2 after the next
    // emplace if the parameters shared the object.
    auto p = make_ai(1, 0, map);
    map->emplace(0u, 4u);  // later changes of the caller's object do not reach the stream
    ASSERT_TRUE(p->GetChMap());
    EXPECT_EQ(p->GetChMap()->size(), 1u);
    p->SetChMap(nullptr);
    EXPECT_FALSE(p->GetChMap());
    EXPECT_EQ(p->AcquireChMap(), nullptr);
    // Follows an acquire that returned null, so the pair must also work with no map set.
    p->ReleaseChMap();
}

TEST(AudioParam, SetupEchoCancellation) {
    // Enabling needs exactly one channel among the counts tried; 0 and 2 are refused and leave the
    // defaults. Modes 0 and 4 are stored as given, while -1 and 7 fall back to 3 and still
    // succeed. Disabling skips the channel check, so two channels succeed there, without a log
    // line and with the mode left at 3.
    struct {
        unsigned channels;
        bool enable;
        short mode;
        bool result;
        bool enabled;
        short storedMode;
        const char* log;
    } cases[] = {
        {1, true, 0, true, true, 0, "qv_ai: setup echo cancellation suc!echoMode:0"},
        {1, true, 4, true, true, 4, "qv_ai: setup echo cancellation suc!echoMode:4"},
        {1, true, -1, true, true, 3, "qv_ai: setup echo cancellation suc!echoMode:3"},
        {1, true, 7, true, true, 3, "qv_ai: setup echo cancellation suc!echoMode:3"},
        {2, true, 1, false, false, 3, "qv_ai: echo not support channel:2"},
        {0, true, 1, false, false, 3, "qv_ai: echo not support channel:0"},
        {2, false, 1, true, false, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channels << " mode " << c.mode);
        log_capture logs;
        // A new object for each row means that a stored mode of 3 after a refusal is the untouched
        // default. The log capture already exists here, so the row expecting no lines covers
        // construction as well.
        auto p = make_ai(c.channels);
        EXPECT_EQ(p->SetupEchoCancellation(c.enable, c.mode), c.result);
        EXPECT_EQ(p->m_bEchoCancellation, c.enabled);
        EXPECT_EQ(p->m_nEchoMode, c.storedMode);
        if (c.log != nullptr) {
            EXPECT_EQ(logs.count(c.result ? 600 : 300, "SetupEchoCancellation", c.log), 1u);
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST(AudioFrames, CaptureFrameRecord) {
    t_pcm_raw_param pcm = make_pcm(8000, 3);
    unsigned long long pts = 123456789ull;
    // The size, extra value, channel and sequence all differ, so swapped arguments would show up
    // in the fields below.
    qv_ai_frame f(320, 9, 5, 42, pts, &pcm);
    ASSERT_TRUE(f.m_spFrame && f.m_spFrame->m_spBuffer);
    EXPECT_EQ(f.m_spFrame->m_nLength, 320u);
    EXPECT_EQ(f.m_spFrame->m_nSize, 320u);
    EXPECT_EQ(f.m_nExtra, 9u);
    const t_media_frame_info& i = *f.m_spInfo;
    EXPECT_EQ(i.v_Size, 80u);
    EXPECT_EQ(i.v_TimeStamp, pts);
    EXPECT_EQ(i.v_Width, 0u);
    EXPECT_EQ(i.v_Height, 0u);
    EXPECT_EQ(i.v_Sequence, 42u);
    EXPECT_EQ(i.v_Channel, 5u);
    EXPECT_EQ(i.v_MediaType, 4u);
    EXPECT_EQ(i.v_Command, MEDIA_FRAME_COMMAND_DATA);
    EXPECT_EQ(i.v_FrameFormat, static_cast<uint32_t>(AUDIO_FRAME_FORMAT_PCM));
    // Words 0 to 2 are the PCM record (rate and frames per buffer share word 0), the rest 0.
    EXPECT_EQ(i.v_FormatParam[0], 8000u | (800u << 16));
    EXPECT_EQ(i.v_FormatParam[1], 0u);
    EXPECT_EQ(i.v_FormatParam[2], 3u);
    // The OR of the three words is zero only if each of them is zero.
    EXPECT_EQ(i.v_FormatParam[3] | i.v_FormatParam[4] | i.v_FormatParam[5], 0u);
    // The payload is writable over its whole size (ASan checks the bounds).
    std::memset(f.m_spFrame->m_spBuffer.get(), 0x7F, 320);

    // A payload larger than one block takes its own buffer.
    qv_ai_frame big(4000, 0, 1, 1, pts, nullptr);
    EXPECT_EQ(big.m_spFrame->m_nSize, 4000u);
    std::memset(big.m_spFrame->m_spBuffer.get(), 0, 4000);
    // Without a PCM record the format words stay zero; the null pointer is accepted.
    EXPECT_EQ(big.m_spInfo->v_FormatParam[0], 0u);
}

TEST(AudioFrames, CaptureFramePartsOutliveTheFrame) {
    t_pcm_raw_param pcm = make_pcm(8000, 1);
    unsigned long long pts = 1;
    std::shared_ptr<unsigned char> bytes;
    std::shared_ptr<t_media_frame_info> info;
    {
        // The frame dies at the end of this block. Its buffer and info record are separately
        // shared, so the copies taken here must keep them alive.
        auto f = std::make_shared<qv_ai_frame>(320, 0, 1, 7, pts, &pcm);
        bytes = f->m_spFrame->m_spBuffer;
        info = f->m_spInfo;
    }
    bytes.get()[319] = 1;  // still owned
    EXPECT_EQ(info->v_Sequence, 7u);
}

TEST(AudioFrames, PlaybackFrames) {
    unsigned char pcm[320];
    // The value wraps after 255, so byte 300 holds 44. The varied pattern lets the comparison
    // catch shifted or partly copied data.
    for (unsigned i = 0; i < sizeof(pcm); ++i) pcm[i] = static_cast<unsigned char>(i);
    unsigned long long pts = 777;
    qv_ao_frame data(pcm, 320, pts, AUDIO_FRAME_FORMAT_PCM);
    EXPECT_EQ(data.m_spFrame->m_nLength, 320u);
    EXPECT_EQ(data.m_spFrame->m_nSize, 320u);
    EXPECT_EQ(std::memcmp(data.m_spFrame->m_spBuffer.get(), pcm, 320), 0);
    EXPECT_EQ(data.m_spInfo->v_Channel, 0u);
    EXPECT_EQ(data.m_spInfo->v_Width, 0u);
    EXPECT_EQ(data.m_spInfo->v_Height, 0u);
    EXPECT_EQ(data.m_spInfo->v_TimeStamp, 777u);
    EXPECT_EQ(data.m_spInfo->v_FrameFormat, static_cast<uint32_t>(AUDIO_FRAME_FORMAT_PCM));
    EXPECT_EQ(data.m_spInfo->v_MediaType, 4u);

    // A command frame has no payload, so code receiving one must check m_spFrame before using it.
    // Its record carries 1280 by 720, where the data frame above has zeros.
    qv_ao_frame end(MEDIA_FRAME_COMMAND_DRAINED);
    EXPECT_FALSE(end.m_spFrame);
    EXPECT_EQ(end.m_spInfo->v_Command, MEDIA_FRAME_COMMAND_DRAINED);
    EXPECT_EQ(end.m_spInfo->v_Channel, 0u);
    EXPECT_EQ(end.m_spInfo->v_MediaType, 4u);
    EXPECT_EQ(end.m_spInfo->v_Width, 1280u);
    EXPECT_EQ(end.m_spInfo->v_Height, 720u);
}

TEST(AudioHw, AndroidInputFunctionsReturnFixedValues) {
    int status = 99;
    int dummy = 0;
    // A null handle and a pointer to an unrelated int must give the same answers, so the results
    // cannot depend on what the handle refers to.
    void* handles[] = {nullptr, &dummy};
    for (void* h : handles) {
        EXPECT_EQ(qv::ai::qv_ai_init(nullptr), 0);
        // Reset to 99 before the call, so a 0 afterwards proves that the function wrote the
        // status.
        status = 99;
        EXPECT_EQ(qv::ai::qv_ai_is_ready(h, status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(qv::ai::qv_ai_start(h), 0);
        EXPECT_EQ(qv::ai::qv_ai_stop(h, true), 0);
        status = 99;
        EXPECT_EQ(qv::ai::qv_ai_is_stoped(h, status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(qv::ai::qv_ai_release(h, false), 0);
    }
}

TEST(AudioHw, StreamOperationsBeforeOpenDoNotReachPortAudio) {
    // PortAudio is not initialised in this process: any call into it would fail differently.
    log_capture logs;
    auto ai = std::make_shared<qv_audio_hw>(1, make_ai(1), 0);
    auto ao = std::make_shared<qv_audio_hw>(
        2, std::make_shared<qv_ao_param>(std::make_shared<qv_executor>(), make_pcm(8000, 1),
                                         make_property(1), nullptr),
        0);
    // Both directions must treat these calls as harmless when Open has not run: each returns 0,
    // and the empty log shows that no error path was taken.
    for (qv_audio_hw* hw : {ai.get(), ao.get()}) {
        EXPECT_EQ(hw->Start(), 0);
        EXPECT_EQ(hw->Stop(), 0);
        EXPECT_EQ(hw->IsActive(), 0);
        EXPECT_EQ(hw->Close(), 0);
        EXPECT_FALSE(hw->IsAndroidAi());
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST(AudioHw, OpenRefusesDeviceMinusOneAndMissingParameters) {
    log_capture logs;
    auto ai = std::make_shared<qv_audio_hw>(1, make_ai(1), -1);
    auto ao = std::make_shared<qv_audio_hw>(
        2, std::make_shared<qv_ao_param>(std::make_shared<qv_executor>(), make_pcm(8000, 1),
                                         make_property(1), nullptr),
        -1);
    EXPECT_EQ(ai->Open(), 0);
    EXPECT_EQ(ao->Open(), 0);
    // Capture and playback use the same message, so the two refused opens add up to 2.
    EXPECT_EQ(logs.count(300, "Open", "Error: input device error."), 2u);
    // The null pointer is typed to select the capture constructor; construction succeeds, and the
    // missing parameters are reported only by Open.
    auto none = std::make_shared<qv_audio_hw>(3, std::shared_ptr<qv_ai_param>(), 0);
    EXPECT_EQ(none->Open(), 0);
    EXPECT_EQ(logs.count(300, "Open", "Error: no audio parameters."), 1u);
    EXPECT_EQ(none->Write("ab", 2), -1);
    // Both buffers are null although 800 frames are announced, so the callback has to return
    // before touching them.
    EXPECT_EQ(none->OnEvent(nullptr, nullptr, 800, nullptr, 0), 0);
}

TEST(AudioHw, GetFormatAlwaysAnswersInt16) {
    log_capture logs;
    qv_audio_hw hw(1, make_ai(1), 0);
    EXPECT_EQ(hw.get_format(PSF_INT16), static_cast<unsigned long>(paInt16));
    // Checked before the unsupported format is tried, since the capture keeps its lines and that
    // call adds one.
    EXPECT_TRUE(logs.lines().empty());
    // An unsupported format is reported, but the caller still gets a usable PortAudio format
    // rather than an error value.
    EXPECT_EQ(hw.get_format(static_cast<e_pcm_sample_format>(3)), static_cast<unsigned long>(paInt16));
    EXPECT_EQ(logs.count(300, "get_format", "ONLY PSF_INT16 IS SUPPORTED"), 1u);
    EXPECT_EQ(hw.m_nSampleBytes, 2u);
}

TEST(AudioHw, ChannelForwardersReachTheCaptureParameters) {
    // The test and the stream share this object, so changes made through hw can be read back from
    // p.
    auto p = make_ai(2, 0);
    qv_audio_hw hw(1, p, 0);
    hw.EnableCh(4);
    hw.SetupMap(1, 4, false);
    EXPECT_TRUE(p->IsChEnabled(4));
    ASSERT_TRUE(p->GetChMap());
    // The map is keyed by the first argument of SetupMap, so the entry is found under 1, not 4.
    EXPECT_EQ(p->GetChMap()->count(1u), 1u);
    hw.DisableCh(4);
    EXPECT_FALSE(p->IsChEnabled(4));
    // A playback stream has no channel controls; the forwarders do nothing there.
    qv_audio_hw ao(2, std::make_shared<qv_ao_param>(std::make_shared<qv_executor>(),
                                                    make_pcm(8000, 1), nullptr, nullptr),
                   0);
    // There is no state to compare here; the test requires only that the calls return normally,
    // even with a null property.
    ao.EnableCh(1);
    ao.SetupMap(0, 1, false);
    ao.DisableCh(1);
}

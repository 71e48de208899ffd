// SPDX-License-Identifier: MIT
// The input components (qv_ai_ctx, qv_ai_device, qv_ai_pcm) and the output component
// (qv_ao_ctx), without sound hardware.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>

#include "audio/audio_hw_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qv::media;
using qv::test::ai_sink;
using qv::test::log_capture;
using qv::test::make_pcm;
using qv::test::make_property;

namespace {

// A sibling of qv_ai_param and qv_ao_param that adds nothing to the base. Components accept it at
// construction, because they take the base type, but cannot use it as their own parameter class.
class other_param : public qv_asio_media_mgr_param {
public:
    using qv_asio_media_mgr_param::qv_asio_media_mgr_param;
};

// The channel decides whether a qv_ai_ctx takes the frame, and seq lets a test tell afterwards
// which frames came through. The time stamp is the same for all, since no test here reads it.
std::shared_ptr<qv_ai_frame> ai_frame(unsigned channel, unsigned seq = 1) {
    t_pcm_raw_param pcm = make_pcm(8000, 1);
    unsigned long long pts = 5;
    return std::make_shared<qv_ai_frame>(320, 0, channel, seq, pts, &pcm);
}

// The executor gets no threads, so posted deliveries wait until a test calls Drain. That makes the
// point of delivery exact: a test can stop or close an outlet between the post and the callback.
struct outlet_rig {
    outlet_rig()
        : executor(std::make_shared<qv_executor>()),
          param(std::make_shared<qv_ai_param>(executor, make_property(2), sink.callback(), 0x3u,
                                              nullptr)) {
        // The outlet hands this pointer back as the callback's last argument, which the first test
        // checks.
        param->m_pUser = &sink;
    }
    // Declaration order matters: param is built from executor and sink, so both must come before
    // it. It also means that sink is destroyed last, after the param that holds its callback.
    ai_sink sink;
    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_ai_param> param;
};

}  // namespace

TEST(AudioInputCtx, EmitsOnlyItsChannelWhileStarted) {
    outlet_rig rig;
    // 31 is the id that the callback receives, and 2 is the one channel this outlet lets through.
    auto ctx = std::make_shared<qv_ai_ctx>(rig.param, 31, 2);
    EXPECT_EQ(ctx->Open(), 1);
    // A taken frame and a skipped one both return 0, so the return value cannot tell them apart.
    // The sink's count after Drain does.
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 1)), 0);
    EXPECT_EQ(ctx->WriteFrame(ai_frame(1, 2)), 0);  // other channel
    EXPECT_EQ(ctx->WriteFrame(nullptr), 0);
    unsigned long long pts = 0;
    EXPECT_EQ(ctx->WriteFrame(std::make_shared<qv_ao_frame>(nullptr, 0, pts, AUDIO_FRAME_FORMAT_PCM)), 0);
    EXPECT_EQ(rig.sink.count.load(), 0u);  // nothing inline
    rig.executor->Drain();
    auto got = rig.sink.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 31);
    EXPECT_EQ(got[0].user, &rig.sink);
    EXPECT_EQ(got[0].frame->m_spInfo->v_Sequence, 1u);

    // Stopped: dropped. A frame posted before Stop is still delivered.
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 3)), 0);
    EXPECT_EQ(ctx->Stop(), 0);
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 4)), 0);
    rig.executor->Drain();
    // Frame 3 was posted before Stop and arrives. Frame 4 was written while stopped and does not,
    // so the count goes from 1 to 2.
    EXPECT_EQ(rig.sink.count.load(), 2u);
    EXPECT_EQ(ctx->Start(), 0);
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 5)), 0);
    EXPECT_EQ(ctx->Close(false), 1);
    // Closed: refused. A frame posted before Close is still delivered.
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 6)), -1);
    rig.executor->Drain();
    got = rig.sink.snapshot();
    ASSERT_EQ(got.size(), 3u);
    // The frames delivered so far are 1, 3 and 5, so index 2 holds sequence 5. Frame 7 after the
    // reopening makes four.
    EXPECT_EQ(got[2].frame->m_spInfo->v_Sequence, 5u);
    // Open after Close opens it again.
    EXPECT_EQ(ctx->Open(), 1);
    EXPECT_EQ(ctx->WriteFrame(ai_frame(2, 7)), 0);
    rig.executor->Drain();
    EXPECT_EQ(rig.sink.count.load(), 4u);
}

TEST(AudioInputCtx, StubsAndCallbackFailures) {
    log_capture logs;
    outlet_rig rig;
    auto ctx = std::make_shared<qv_ai_ctx>(rig.param, 1, 1);
    EXPECT_EQ(ctx->Write("x", 1, nullptr), -1);
    EXPECT_EQ(logs.count(300, "Write", "NOT SUPPORTED"), 1u);
    EXPECT_EQ(ctx->Config(nullptr), -1);
    EXPECT_EQ(logs.count(300, "Config", "NOT DONE"), 1u);
    EXPECT_EQ(ctx->Ioctl(0, nullptr), -1);
    // The callback is replaced after the outlet was built, so this also shows that the outlet uses
    // the one in the shared param and not one taken at construction.
    rig.param->m_fnCallback = [](int, std::shared_ptr<qv_ai_frame>, void*) -> int {
        throw std::runtime_error("full");
    };
    ctx->WriteFrame(ai_frame(1));
    // Drained before the callback is cleared, so that the first frame meets the throwing callback
    // and the second an empty one.
    rig.executor->Drain();
    rig.param->m_fnCallback = nullptr;
    ctx->WriteFrame(ai_frame(1));
    // Calling an empty std::function throws std::bad_function_call. The outlet must catch and log
    // it, or it would leave Drain and end up in the thread that runs the executor.
    EXPECT_NO_THROW(rig.executor->Drain());
    EXPECT_EQ(logs.count(300, "EmitCallback", "exception full"), 1u);
    EXPECT_EQ(logs.count(300, "EmitCallback", "exception bad_function_call"), 1u);
}

TEST(AudioInputCtx, NotSharedOwnedThrowsBadWeakPtr) {
    outlet_rig rig;
    qv_ai_ctx ctx(rig.param, 1, 1);
    EXPECT_EQ(ctx.WriteFrame(ai_frame(2)), 0);  // refused before the self reference is taken
    // Channel 1 matches, so the outlet needs a shared_ptr to itself for the posted task. An object
    // on the stack has no such owner, and shared_from_this throws.
    EXPECT_THROW(ctx.WriteFrame(ai_frame(1)), std::bad_weak_ptr);
}

TEST(AudioInputPcm, EmitsEveryChannelUntilClosed) {
    log_capture logs;
    outlet_rig rig;
    auto pcm = std::make_shared<qv_ai_pcm>(rig.param, 41, 0);
    EXPECT_EQ(pcm->Open(), 1);
    EXPECT_EQ(pcm->WriteFrame(ai_frame(0)), 0);
    // Channel 7 is neither the constructor's 0 nor in the rig's mask 0x3, yet it passes: this
    // outlet filters by neither.
    EXPECT_EQ(pcm->WriteFrame(ai_frame(7)), 0);
    rig.executor->Drain();
    EXPECT_EQ(rig.sink.count.load(), 2u);

    // No frame, or one of another class: refused.
    EXPECT_EQ(pcm->WriteFrame(nullptr), -1);
    unsigned long long pts = 0;
    EXPECT_EQ(pcm->WriteFrame(std::make_shared<qv_ao_frame>(nullptr, 0, pts, AUDIO_FRAME_FORMAT_PCM)), -1);
    EXPECT_EQ(logs.count(300, "WriteFrame", "dynamic_pointer_cast failed"), 1u);  // one line a second

    // The closed state is checked again at delivery. In qv_ai_ctx, by contrast, a frame posted
    // before Close still arrives.
    EXPECT_EQ(pcm->WriteFrame(ai_frame(3)), 0);  // posted, then closed: not delivered
    EXPECT_EQ(pcm->Close(true), 1);
    EXPECT_EQ(pcm->WriteFrame(ai_frame(3)), -1);
    EXPECT_EQ(pcm->WriteFrame(nullptr), -1);
    EXPECT_EQ(pcm->Open(), 0);  // does not reopen, and says so
    EXPECT_EQ(pcm->WriteFrame(ai_frame(3)), -1);
    rig.executor->Drain();
    EXPECT_EQ(rig.sink.count.load(), 2u);
    // The first refusal after Close, and the first after the refused Open, log at once.
    EXPECT_EQ(logs.count(300, "WriteFrame", "frame refused: closed"), 2u);
    EXPECT_EQ(logs.count(300, "Open", "closed: the outlet does not reopen"), 1u);
}

TEST(AudioInputPcm, KeepsItselfAliveForPostedFrames) {
    outlet_rig rig;
    auto pcm = std::make_shared<qv_ai_pcm>(rig.param, 41, 0);
    pcm->WriteFrame(ai_frame(1));
    std::weak_ptr<qv_ai_pcm> weak = pcm;
    pcm.reset();
    // The test's own reference is gone, so what keeps the outlet alive is the posted task. Drain
    // runs and releases it, and the outlet goes with it.
    EXPECT_FALSE(weak.expired());
    rig.executor->Drain();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(rig.sink.count.load(), 1u);
}

TEST(AudioInputPcm, Stubs) {
    log_capture logs;
    outlet_rig rig;
    auto pcm = std::make_shared<qv_ai_pcm>(rig.param, 1, 0);
    EXPECT_EQ(pcm->Write("x", 1, nullptr), -1);
    // Start and Stop report success though they just log, while Write and Config return -1. Frames
    // are therefore not held back by Stop here, as they are in qv_ai_ctx.
    EXPECT_EQ(pcm->Start(), 0);
    EXPECT_EQ(pcm->Stop(), 0);
    EXPECT_EQ(pcm->Config(nullptr), -1);
    EXPECT_EQ(logs.count(300, "Write", "NOT DONE"), 1u);
    EXPECT_EQ(logs.count(300, "Start", "NOT DONE"), 1u);
    EXPECT_EQ(logs.count(300, "Stop", "NOT DONE"), 1u);
    EXPECT_EQ(logs.count(300, "Config", "NOT DONE"), 1u);
}

TEST(AudioInputDevice, IoctlCommands) {
    outlet_rig rig;
    auto dev = std::make_shared<qv_ai_device>(rig.param, 1, -1);
    // Ioctl takes a void*, and these commands read the number from the pointer value itself, so
    // nothing is dereferenced.
    auto arg = [](long v) { return reinterpret_cast<void*>(v); };
    // The input channel is in bits 8 and up and the output channel in the low byte: (2 << 8) | 3 =
    // 0x203 maps input 2 to output 3. Bit 16 turns the same pair into a removal, 0x10203.
    const long add23 = (2 << 8) | 3;
    const long remove23 = add23 | (1 << 16);
    EXPECT_EQ(dev->Ioctl(3, arg(add23)), 0);
    // The rig passed a null map, so this checks that one exists after the command. It is an ASSERT
    // because the next lines dereference it.
    ASSERT_TRUE(rig.param->GetChMap());
    EXPECT_EQ(rig.param->GetChMap()->count(2u), 1u);
    EXPECT_EQ(rig.param->GetChMap()->find(2u)->second, 3u);
    EXPECT_EQ(dev->Ioctl(3, arg(remove23)), 0);
    EXPECT_EQ(rig.param->GetChMap()->count(2u), 0u);
    // Command 0 enables a channel and command 1 disables one. The mask goes from 0x3 to 0x23 with
    // channel 5, then to 0x22 without channel 0.
    EXPECT_EQ(dev->Ioctl(0, arg(5)), 0);
    EXPECT_TRUE(rig.param->IsChEnabled(5));
    EXPECT_EQ(dev->Ioctl(1, arg(0)), 0);
    EXPECT_FALSE(rig.param->IsChEnabled(0));
    const uint32_t mask = rig.param->m_nChMask.load();
    // Commands other than 0, 1 and 3 must fail without side effects, so the mask and the map are
    // compared afterwards.
    EXPECT_EQ(dev->Ioctl(2, arg(5)), -1);
    EXPECT_EQ(dev->Ioctl(4, arg(5)), -1);
    EXPECT_EQ(rig.param->m_nChMask.load(), mask);
    EXPECT_EQ(rig.param->GetChMap()->size(), 0u);
}

TEST(AudioInputDevice, StubsAndClosedStream) {
    log_capture logs;
    outlet_rig rig;
    auto dev = std::make_shared<qv_ai_device>(rig.param, 1, -1);
    // A host that writes every frame to the capture device gets one line a second, not one a frame.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(dev->WriteFrame(ai_frame(0)), -1);
    EXPECT_EQ(logs.count(300, "WriteFrame", "NOT SUPPORT"), 1u);
    EXPECT_EQ(dev->Write("x", 1, nullptr), -1);
    EXPECT_EQ(logs.count(300, "Write", "NOT SUPPORTED"), 1u);
    EXPECT_EQ(dev->Start(), 0);
    EXPECT_EQ(dev->Stop(), 0);
    EXPECT_EQ(dev->Config(nullptr), -1);
    EXPECT_EQ(logs.count(300, "Start", "NOT DONE"), 1u);
    EXPECT_EQ(logs.count(300, "Stop", "NOT DONE"), 1u);
    EXPECT_EQ(dev->Open(), 0);  // device -1
    EXPECT_EQ(logs.count(300, "Open", "Error: input device error."), 1u);
    // With no stream open, Close returns 0, while Flush still returns 1.
    EXPECT_EQ(dev->Close(false), 0);
    EXPECT_EQ(dev->Flush(), 1);
}

TEST(AudioComponents, ParametersOfAnotherClassAreRefused) {
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    auto wrong = std::make_shared<other_param>(executor);
    // Construction does not fail with the wrong class. The refusal shows in the later calls, so a
    // caller has to check what Open returns.
    auto ctx = std::make_shared<qv_ai_ctx>(wrong, 1, 0);
    auto pcm = std::make_shared<qv_ai_pcm>(wrong, 2, 0);
    auto dev = std::make_shared<qv_ai_device>(wrong, 3, 0);
    auto ao = std::make_shared<qv_ao_ctx>(wrong, 4, 0);
    EXPECT_EQ(ctx->Open(), 0);
    EXPECT_EQ(pcm->Open(), 0);
    EXPECT_EQ(dev->Open(), 0);
    EXPECT_EQ(ao->Open(), 0);
    // The outlet and the frame are both on channel 0, so -1 comes from the parameter; a mere
    // channel mismatch would return 0.
    EXPECT_EQ(ctx->WriteFrame(ai_frame(0)), -1);
    EXPECT_EQ(pcm->WriteFrame(ai_frame(0)), -1);
    EXPECT_EQ(dev->Ioctl(0, nullptr), -1);
    EXPECT_EQ(ao->Write("ab", 2, nullptr), -1);
    EXPECT_EQ(dev->Close(false), 0);
    EXPECT_EQ(ao->Close(false), 1);
    // No refused call may have posted a task.
    EXPECT_EQ(executor->Drain(), 0u);
    EXPECT_GE(logs.count(300, "Open", ""), 4u);
}

TEST(AudioOutputCtx, WritesGoToThePlaybackQueue) {
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    // Device -1 gives no stream, so nothing takes bytes out of the queue and its size can be
    // checked exactly.
    auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
    // The queue belongs to the component's m_spAudioHw, so this reference is valid while ao lives.
    auto& queue = *ao->m_spAudioHw->m_aoQueue;
    unsigned char pcm[320] = {1, 2, 3};
    unsigned long long pts = 9;
    // Before Open: queued, to play once the stream runs.
    EXPECT_EQ(ao->WriteFrame(std::make_shared<qv_ao_frame>(pcm, 320, pts, AUDIO_FRAME_FORMAT_PCM)), 320);
    EXPECT_EQ(queue.Size(), 320u);
    EXPECT_EQ(ao->Write(pcm, 100, nullptr), 100);
    EXPECT_EQ(ao->Stop(), 0);
    EXPECT_EQ(ao->Write(pcm, 100, nullptr), -1);
    EXPECT_EQ(ao->WriteFrame(std::make_shared<qv_ao_frame>(pcm, 320, pts, AUDIO_FRAME_FORMAT_PCM)), -1);
    // 320 + 100 = 420: the two writes refused after Stop added nothing, and Stop did not empty the
    // queue. The two bytes after Start make 422.
    EXPECT_EQ(queue.Size(), 420u);
    EXPECT_EQ(ao->Start(), 0);
    EXPECT_EQ(ao->Write(pcm, 2, nullptr), 2);
    EXPECT_EQ(queue.Size(), 422u);
}

TEST(AudioOutputCtx, FramesWithoutUsablePayloadAreRefused) {
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
    EXPECT_EQ(ao->WriteFrame(nullptr), -1);
    EXPECT_EQ(ao->WriteFrame(std::make_shared<qv_ao_frame>(MEDIA_FRAME_COMMAND_DRAINED)), -1);
    // A frame object is present here, but it was never given a buffer.
    auto noBuffer = std::make_shared<qv_media_frame>();
    noBuffer->m_spFrame = std::make_shared<qv_frame>();
    EXPECT_EQ(ao->WriteFrame(noBuffer), -1);
    auto overlong = std::make_shared<qv_media_frame>();
    overlong->m_spFrame = std::make_shared<qv_frame>();
    overlong->m_spFrame->Resize(8);
    // The length claims 64 bytes in a buffer of 8. Copying by length alone would read 56 bytes
    // past the end.
    overlong->m_spFrame->m_nLength = 64;
    EXPECT_EQ(ao->WriteFrame(overlong), -1);
    EXPECT_EQ(logs.count(300, "WriteFrame", "beyond its size"), 1u);
    // Any frame class with a payload plays: only the bytes count.
    overlong->m_spFrame->m_nLength = 8;
    EXPECT_EQ(ao->WriteFrame(overlong), 8);
    // Exactly the last frame's 8 bytes: the refused frames left nothing in the queue.
    EXPECT_EQ(ao->m_spAudioHw->m_aoQueue->Size(), 8u);
}

TEST(AudioOutputCtx, StubsAndClosedStream) {
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
    EXPECT_EQ(ao->Config(nullptr), -1);
    EXPECT_EQ(logs.count(300, "Config", "NOT DONE"), 1u);
    EXPECT_EQ(ao->Ioctl(0, nullptr), -1);
    EXPECT_EQ(ao->Open(), 0);  // device -1
    // Close returns 1 even though no stream was opened, where qv_ai_device returns 0.
    EXPECT_EQ(ao->Close(false), 1);
}

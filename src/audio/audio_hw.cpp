// SPDX-License-Identifier: MIT
// The audio hardware stream: construction, the PortAudio stream's lifecycle, the callback
// trampoline, the small forwarders, the Android input stubs and the host's PortAudio scope.
// The capture side is in audio_capture.cpp, the playback side in audio_playback.cpp and the
// echo hooks in the echo file.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_queue.h"
#include "audio/audio_hw_state.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace qv {
namespace ai {

int qv_ai_init(tag_qv_AudioInputParm*) { return 0; }
int qv_ai_is_ready(void*, int& status) {
    status = 0;
    return 1;
}
int qv_ai_start(void*) { return 0; }
int qv_ai_stop(void*, bool) { return 0; }
int qv_ai_is_stoped(void*, int& status) {
    status = 0;
    return 0;
}
int qv_ai_release(void*, bool) { return 0; }

}  // namespace ai

namespace media {

// The library-wide echo state: empty at load. Every access to m_aec is in the echo file.
std::shared_ptr<qv_audio_aec> qv_audio_hw::m_aec;
std::atomic<bool> qv_audio_hw::m_bDealAoEchoFlag{false};

namespace {

uint32_t PropertyChannelNo(const std::shared_ptr<tag_qv_media_property>& property) {
    return property ? property->v_ChannelNo : 0u;
}

std::shared_ptr<unsigned char> ZeroedBytes(int n) {
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0u;
    return std::shared_ptr<unsigned char>(new unsigned char[size](),
                                          std::default_delete<unsigned char[]>());
}

// Frames per PortAudio buffer: 20, 40 or 100 ms of capture blocks (160, 320 or 800 frames at
// 8000 Hz, 320, 640 or 1600 at 16000 Hz); a playback stream takes 160, 320 or 800 at any rate,
// and at 16000 Hz also 640 or 1600. Any other value is logged and opened as the 100 ms
// (playback: 800) buffer.
unsigned long FramesPerBufferOf(const t_pcm_raw_param& pcm, bool bCapture) {
    const unsigned block = bCapture ? CaptureBlockFrames(pcm.v_SampleRate) : 160u;
    const unsigned frames = pcm.v_FramesPerBuffer;
    if (frames == block || frames == 2 * block || frames == 5 * block) return frames;
    if (!bCapture && pcm.v_SampleRate == 16000 && (frames == 640 || frames == 1600)) return frames;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "Error: %u frames per buffer, opened with %u", frames, 5 * block);
    return 5 * block;
}

uint32_t LatencyUs(const PaStreamInfo* info, bool bCapture) {
    if (info == nullptr) return 0;
    const double seconds = bCapture ? info->inputLatency : info->outputLatency;
    if (!(seconds > 0.0) || seconds > 10.0) return 0;
    return static_cast<uint32_t>(seconds * 1e6);
}

// PortAudio keeps process-wide state (its list of open streams, the host API's device
// handles) that its open and close calls change without a lock of their own, so streams opened
// or closed on different host threads at once could corrupt it. Every such call of this library
// is made under this lock. Host threads only: the stream callbacks never take it, and no stop of
// a stream is made under it (a stop may wait for a stalled source). Recursive, because replacing
// a stream handle inside a locked section may close the old one.
std::recursive_mutex& pa_api_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// How long a Stop or Close waits for a stream to stop before it leaves the stop to finish on
// its own, and how long PrepareTerminate waits by default for the stops so left.
constexpr auto kStopWait = std::chrono::milliseconds(600);

void CloseStoppedStream(PaStream* stream) {
    PaError err;
    {
        std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
        err = Pa_CloseStream(stream);
    }
    if (err != paNoError) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close", "Error: Pa_CloseStream returned %s", Pa_GetErrorText(err));
    }
}

// Host thread, no callback inside afterwards: the callback no longer reaches the stream object.
// An exchange, not a store, so that the count's load cannot pass it (see PublishChMap).
void DetachCallback(qv_pa_stream_ctx& ctx) {
    (void)ctx.m_pTarget.exchange(nullptr, std::memory_order_seq_cst);
    while (ctx.m_nInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// True when the stream has had no callback for four buffers and a bit: its source has stalled,
// and a stop would wait for it.
bool CallbackStalled(const qv_pa_stream_ctx& ctx) {
    const uint64_t last = ctx.m_nLastCallbackUs.load(std::memory_order_relaxed);
    const uint64_t now = qv::osal::get_tick_us64();
    return now > last && now - last > 4ull * ctx.m_nPeriodUs + 100000u;
}

// The stop threads of the process. A stream's stop waits for its callback thread, which a
// stalled source holds in ALSA's read with cancellation disabled: no PortAudio call can end it,
// and Pa_Terminate would wait for the same thread (or free the stream under the stop). So every
// stop thread is counted here until it is done with PortAudio, and PrepareTerminate waits for
// the count to reach 0. Never freed: a stop thread left running at exit may still reach it.
struct stop_registry {
    std::mutex lock;
    std::condition_variable idle;
    unsigned nRunning = 0;  // stop threads not yet done with PortAudio
    bool bLeft = false;     // PrepareTerminate gave up: a stop that returns late touches nothing
};

stop_registry& stops() {
    static stop_registry* registry = new stop_registry;
    return *registry;
}

}  // namespace

// One stop (or abort) of one stream, run on a thread of its own so that the host's wait for it
// has a deadline. The host and the stop thread meet only here, under `lock`.
struct qv_stop_job {
    std::mutex lock;
    std::condition_variable done;
    bool bAbort = false;
    bool bDone = false;       // the stop returned
    PaError err = paNoError;  // what it returned
    bool bClose = false;      // a Close stopped waiting: the stop thread closes the stream
};

namespace {

// The stop thread. What it holds it owns (the job, and the callback's context, which PortAudio
// may call back into until the stream is stopped and closed); it lets both go before it leaves
// the count, so that once the count is 0 no stop thread holds anything of the library.
void RunStop(PaStream* stream, std::shared_ptr<qv_stop_job> spJob, std::shared_ptr<qv_pa_stream_ctx> spCtx) {
    const PaError err = spJob->bAbort ? Pa_AbortStream(stream) : Pa_StopStream(stream);
    bool bClose;
    {
        std::lock_guard<std::mutex> g(spJob->lock);
        spJob->bDone = true;
        spJob->err = err;
        bClose = spJob->bClose;
    }
    spJob->done.notify_all();
    spJob.reset();
    stop_registry& reg = stops();
    if (bClose) {
        bool bLeft;
        {
            std::lock_guard<std::mutex> g(reg.lock);
            bLeft = reg.bLeft;
        }
        // Left at terminate: the process is on its way out; the stream stays as it is.
        if (!bLeft) {
            CloseStoppedStream(stream);
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "Close", "a stalled stream has stopped late and is closed");
        }
    }
    spCtx.reset();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        --reg.nRunning;
    }
    reg.idle.notify_all();
}

// Starts a stop of `stream` on its own thread; null when no thread could be made.
std::shared_ptr<qv_stop_job> StartStop(PaStream* stream, const std::shared_ptr<qv_pa_stream_ctx>& spCtx, bool bAbort) {
    std::shared_ptr<qv_stop_job> spJob;
    try {
        spJob = std::make_shared<qv_stop_job>();
    } catch (const std::exception&) {
        return nullptr;
    }
    spJob->bAbort = bAbort;
    stop_registry& reg = stops();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        ++reg.nRunning;
    }
    try {
        std::thread(RunStop, stream, spJob, spCtx).detach();
    } catch (const std::exception&) {
        {
            std::lock_guard<std::mutex> g(reg.lock);
            --reg.nRunning;
        }
        reg.idle.notify_all();
        return nullptr;
    }
    return spJob;
}

// Waits for the job at most kStopWait: true when the stop has returned.
bool WaitForStop(qv_stop_job& job) {
    std::unique_lock<std::mutex> g(job.lock);
    return job.done.wait_for(g, kStopWait, [&] { return job.bDone; });
}

const char* StopName(bool bAbort) { return bAbort ? "Pa_AbortStream" : "Pa_StopStream"; }

// The stop that a Stop left running, if any (taken out of the context: this caller waits for it).
std::shared_ptr<qv_stop_job> TakeStopJob(qv_pa_stream_ctx& ctx) {
    std::lock_guard<std::mutex> g(ctx.m_stopLock);
    return std::move(ctx.m_spStop);
}

// Stops `stream` (abort when its callback has stalled) and closes it. The stop runs on its own
// thread; when it has not returned after kStopWait (also a stop that a Stop left running) the
// callback is detached from the stream object and that thread closes the stream whenever the
// stop returns (a late callback then asks PortAudio to end the stream). So this returns within
// kStopWait and a bit, and afterwards no callback touches the stream object.
void StopAndCloseStream(PaStream* stream, const std::shared_ptr<qv_pa_stream_ctx>& spCtx) {
    if (spCtx) spCtx->m_bStopRequested.store(true, std::memory_order_seq_cst);
    std::shared_ptr<qv_stop_job> spJob = spCtx ? TakeStopJob(*spCtx) : nullptr;
    if (!spJob) {
        if (Pa_IsStreamStopped(stream) == 1) {
            CloseStoppedStream(stream);
            return;
        }
        const bool abort = spCtx && CallbackStalled(*spCtx);
        spJob = StartStop(stream, spCtx, abort);
        if (!spJob) {
            // No thread to be had: stop here, however long it takes.
            (void)(abort ? Pa_AbortStream(stream) : Pa_StopStream(stream));
            CloseStoppedStream(stream);
            return;
        }
    }
    bool bDone = WaitForStop(*spJob);
    if (!bDone) {
        if (spCtx) DetachCallback(*spCtx);
        std::lock_guard<std::mutex> g(spJob->lock);
        bDone = spJob->bDone;  // it may have returned meanwhile
        if (!bDone) spJob->bClose = true;  // under the lock: the stop thread sees it when it returns
    }
    if (bDone) {
        if (spJob->err != paNoError && spJob->err != paStreamIsStopped) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close", "Error: %s returned %s", StopName(spJob->bAbort),
                      Pa_GetErrorText(spJob->err));
        }
        CloseStoppedStream(stream);
        return;
    }
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close",
              "Error: the stream did not stop within %d ms (source stalled); it is closed when it stops",
              static_cast<int>(kStopWait.count()));
}

// The release action of a stream handle: stops and closes it.
struct qv_pa_stream_release {
    bool bAndroid;
    std::shared_ptr<qv_pa_stream_ctx> spCtx;
    void operator()(void* handle) const {
        if (handle == nullptr) return;
        if (bAndroid) {
            qv::ai::qv_ai_release(handle, false);
            return;
        }
        StopAndCloseStream(static_cast<PaStream*>(handle), spCtx);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

qv_audio_hw::qv_audio_hw(int id, std::shared_ptr<qv_ai_param> param, int device)
    : m_nId(id),
      m_spAiParam(std::move(param)),
      m_aoQueue(new qv_audio_hw_queue()),
      m_nDevice(device),
      m_upCapture(new qv_audio_hw_capture()) {
    if (m_spAiParam) m_nChannelNo = PropertyChannelNo(m_spAiParam->m_spProperty);
    // A staging block and frame pools exist from construction, so that the capture side never
    // meets a missing buffer; Open replaces them for the channel count and routing it opens with.
    m_upCapture->m_nBlockFrames = CaptureBlockFrames(m_spAiParam ? m_spAiParam->m_stPcmParam.v_SampleRate : 0u);
    m_nStagingBytes = static_cast<int>(CaptureChannels() * m_nSampleBytes * m_upCapture->m_nBlockFrames);
    m_spStaging = ZeroedBytes(m_nStagingBytes);
    MakeCapturePools();
}

qv_audio_hw::qv_audio_hw(int id, std::shared_ptr<qv_ao_param> param, int device)
    : m_nId(id),
      m_spAoParam(std::move(param)),
      m_aoQueue(new qv_audio_hw_queue()),
      m_nDevice(device),
      m_upCapture(new qv_audio_hw_capture()) {
    if (m_spAoParam) m_nChannelNo = PropertyChannelNo(m_spAoParam->m_spProperty);
}

qv_audio_hw::~qv_audio_hw() {
    // The stream goes first: releasing the handle stops and closes the stream, and afterwards no
    // callback, which uses the staging buffer, the queue and the pools, touches this object.
    std::shared_ptr<void> stream = TakeStream();
    stream.reset();
    ForgetEcho();
}

const t_pcm_raw_param* qv_audio_hw::PcmRecord() const {
    if (m_spAiParam) return &m_spAiParam->m_stPcmParam;
    if (m_spAoParam) return &m_spAoParam->m_stPcmParam;
    return nullptr;
}

unsigned qv_audio_hw::CaptureChannels() const {
    return m_spAiParam ? static_cast<unsigned>(m_spAiParam->m_stPcmParam.v_Channels) : 0u;
}

unsigned qv_audio_hw::PlaybackChannels() const {
    const unsigned ch = m_spAoParam ? static_cast<unsigned>(m_spAoParam->m_stPcmParam.v_Channels) : 1u;
    return ch > 0 ? ch : 1u;
}

// Host thread, no callback running: pools for 2 s of frames in flight plus a quarter more that
// the host may hold, at the routing of this moment, up to eight frames per block (a routing that
// posts more frames, now or later, is served by the heap for what the pools lack). The previous
// pools go when their last frame does.
void qv_audio_hw::MakeCapturePools() {
    qv_audio_hw_capture& cap = *m_upCapture;
    const unsigned perBlock = std::min(kMaxPooledFramesPerBlock, std::max(1u, FramesPerBlock()));
    cap.m_nFramesPerBlock = perBlock;
    cap.m_spFramePool = std::make_shared<qv_ai_frame_pool>(std::size_t(kInFlightBlocks + kInFlightBlocks / 4) * perBlock,
                                                           cap.m_nBlockFrames * m_nSampleBytes);
    cap.m_spHandlerPool = qv_block_pool::Make(kHandlerBlockBytes, std::size_t(kInFlightBlocks) * perBlock + 16);
}

t_audio_hw_stats qv_audio_hw::GetStats() const {
    t_audio_hw_stats st;
    st.v_PlaybackQueuedBytes = static_cast<uint32_t>(m_aoQueue->Size());
    st.v_PlaybackBoundBytes = static_cast<uint32_t>(m_aoQueue->m_ring.Capacity());
    st.v_PlaybackRefusedWrites = m_aoQueue->m_nRefusedWrites.load(std::memory_order_relaxed);
    st.v_PlaybackRefusedBytes = m_aoQueue->m_nRefusedBytes.load(std::memory_order_relaxed);
    st.v_PlaybackDroppedEvents = m_aoQueue->m_nDroppedEvents.load(std::memory_order_relaxed);
    const qv_audio_hw_capture& cap = *m_upCapture;
    st.v_CaptureFramesInFlight = static_cast<uint32_t>(cap.m_spHandlerPool ? cap.m_spHandlerPool->Outstanding() : 0u);
    st.v_CaptureDroppedFrames = cap.m_nDroppedFrames.load(std::memory_order_relaxed);
    st.v_CaptureDroppedBlocks = cap.m_nDroppedBlocks.load(std::memory_order_relaxed);
    st.v_PoolMisses = (cap.m_spFramePool ? cap.m_spFramePool->Misses() : 0u) +
                      (cap.m_spHandlerPool ? cap.m_spHandlerPool->Misses() : 0u) + m_aoQueue->m_spEventPool->Misses();
    return st;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

std::shared_ptr<void> qv_audio_hw::TakeStream() {
    std::lock_guard<std::mutex> guard(m_hostLock);
    m_spStreamCtx.reset();
    return std::move(m_spStream);
}

int qv_audio_hw::Open() {
    const t_pcm_raw_param* pcm = PcmRecord();
    if (pcm == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: no audio parameters.");
        return 0;
    }
    const bool bCapture = m_spAiParam != nullptr;
    if (m_nDevice == -1) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: input device error.");
        return 0;
    }
    if (bCapture && !IsCaptureSampleRate(pcm->v_SampleRate)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: capture sample rate %u not supported (8000 or 16000).",
               static_cast<unsigned>(pcm->v_SampleRate));
        return 0;
    }
    const unsigned channels = pcm->v_Channels;
    QV_LOG(QV_LOG_LEVEL_INFO, "Open Channel ANDROID:%d Cnt:%d", m_bAndroidAi ? 1 : 0,
           static_cast<int>(channels));
    if (!bCapture) {
        // The playback ring is made here at the latest (a Write before Open may have made it).
        std::lock_guard<std::mutex> writers(m_aoQueue->m_writerLock);
        if (!EnsurePlaybackRing()) return 0;
    }

    const PaSampleFormat format = get_format(pcm->v_SampleFormat);
    std::unique_lock<std::recursive_mutex> paGuard(pa_api_lock());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(m_nDevice);
    if (info == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: no PortAudio device %d.", m_nDevice);
        return 0;
    }

    PaStreamParameters params;
    std::memset(&params, 0, sizeof(params));
    params.device = m_nDevice;
    params.channelCount = static_cast<int>(channels);
    params.sampleFormat = format;
    params.suggestedLatency = info->defaultLowInputLatency;
    params.hostApiSpecificStreamInfo = nullptr;

    const unsigned long framesPerBuffer = FramesPerBufferOf(*pcm, bCapture);
    std::shared_ptr<qv_pa_stream_ctx> spCtx;
    try {
        spCtx = std::make_shared<qv_pa_stream_ctx>(this);
        MakeErrorEvent(*spCtx);
    } catch (const std::bad_alloc&) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: no memory for the stream's events");
        return 0;
    }
    if (pcm->v_SampleRate > 0) {
        spCtx->m_nPeriodUs = static_cast<uint32_t>(uint64_t(framesPerBuffer) * 1000000u / pcm->v_SampleRate);
    }
    PaStream* handle = nullptr;
    const PaError err = Pa_OpenStream(&handle, bCapture ? &params : nullptr,
                                      bCapture ? nullptr : &params,
                                      static_cast<double>(pcm->v_SampleRate),
                                      framesPerBuffer, paClipOff, &qv_audio_hw::StreamCallback,
                                      spCtx.get());
    // The latency the stream reports stamps the echo canceller's blocks where a callback's
    // time record has no time (echo file).
    const PaStreamInfo* streamInfo = err == paNoError ? Pa_GetStreamInfo(handle) : nullptr;
    const uint32_t latencyUs = LatencyUs(streamInfo, bCapture);
    // PortAudio tells when the stream has ended, whoever ended it (see StreamFinished).
    if (err == paNoError) (void)Pa_SetStreamFinishedCallback(handle, &qv_audio_hw::StreamFinished);
    paGuard.unlock();
    if (err != paNoError) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: Pa_OpenStream returned %s", Pa_GetErrorText(err));
        return 0;
    }

    // A stream opened before is stopped and closed first (its callback ends there, or is detached
    // from this object), so the staging buffer and the pools are never replaced under a running
    // callback.
    std::shared_ptr<void> previous = TakeStream();
    previous.reset();
    m_nStreamLatencyUs = latencyUs;
    // The end-of-playback frame exists before the stream runs, so that the event that follows a
    // device error does not allocate (no callback runs here: the previous stream has ended).
    if (!bCapture && !m_spEndFrame) {
        try {
            m_spEndFrame = std::make_shared<qv_ao_frame>(MEDIA_FRAME_COMMAND_DRAINED);
        } catch (const std::bad_alloc&) {
            // the callback tries again when the event is due
        }
    }
    if (bCapture) {
        m_upCapture->m_nBlockFrames = CaptureBlockFrames(pcm->v_SampleRate);
        m_nStagingBytes = static_cast<int>(channels * m_nSampleBytes * m_upCapture->m_nBlockFrames);
        m_spStaging = ZeroedBytes(m_nStagingBytes);
        MakeCapturePools();
    }
    m_nPending = 0;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        m_spStream = std::shared_ptr<void>(handle, qv_pa_stream_release{m_bAndroidAi, spCtx});
        m_spStreamCtx = spCtx;
    }
    (void)Start();
    if (bCapture && m_spAiParam->m_bEchoCancellation) SetupEcho();
    return 1;
}

int qv_audio_hw::Close() {
    int result = 0;
    // Taken out first, so that IsActive on another host thread answers 0 from here on; releasing
    // it stops and closes the stream within a second (see the release action).
    std::shared_ptr<void> stream = TakeStream();
    if (stream) {
        stream.reset();
        result = 1;
    }
    ReleaseEcho();
    return result;
}

int qv_audio_hw::Start() {
    std::shared_ptr<void> stream;
    std::shared_ptr<qv_pa_stream_ctx> spCtx;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
        spCtx = m_spStreamCtx;
        // A start counts as a callback for the stall detection of a later Close.
        if (spCtx) spCtx->m_nLastCallbackUs.store(qv::osal::get_tick_us64(), std::memory_order_relaxed);
    }
    if (!stream) return 0;
    if (spCtx) {
        // A stop that gave up waiting may still be inside PortAudio: starting now would race it.
        std::lock_guard<std::mutex> g(spCtx->m_stopLock);
        if (spCtx->m_spStop) {
            std::lock_guard<std::mutex> gj(spCtx->m_spStop->lock);
            if (!spCtx->m_spStop->bDone) {
                QV_LOG(QV_LOG_LEVEL_ERROR, "Error: the stream is still stopping (source stalled); not started");
                return 0;
            }
        }
        spCtx->m_spStop.reset();
        spCtx->m_bStopRequested.store(false, std::memory_order_seq_cst);
    }
    int err;
    if (m_bAndroidAi) {
        err = qv::ai::qv_ai_start(stream.get());
    } else {
        std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
        err = Pa_StartStream(static_cast<PaStream*>(stream.get()));
    }
    if (spCtx && err >= 0) spCtx->m_bStarted.store(true, std::memory_order_seq_cst);
    if (err == 0) return 1;
    QV_LOG(QV_LOG_LEVEL_ERROR, "Error: Pa_StartStream returned %d", err);
    return err > 0 ? 1 : 0;
}

int qv_audio_hw::Stop() {
    const int result = StopStream();
    // A stopped playback stream plays nothing, as after a callback that found nothing to play:
    // clear the far-end flag, or a mono capture with echo cancellation would drop every buffer
    // while its near-end blocks pile up waiting for far-end audio. Its callback has ended (the
    // stream is stopped), so nothing sets the flag again behind this store.
    if (m_spAoParam) DealEcho_AoIdle();
    return result;
}

// Without the process-wide lock: a stop waits for the stream's callback thread, which a stalled
// source may hold up, and other streams' Open and Close must not wait for that. The stop runs on
// its own thread (as Close's does) and is waited for at most kStopWait; one that has not
// returned by then stays with the stream, and the next Stop or Close waits for it again.
int qv_audio_hw::StopStream() {
    std::shared_ptr<void> stream;
    std::shared_ptr<qv_pa_stream_ctx> spCtx;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
        spCtx = m_spStreamCtx;
    }
    if (!stream) return 0;
    PaStream* handle = static_cast<PaStream*>(stream.get());
    int err;
    if (m_bAndroidAi || !spCtx) {
        err = m_bAndroidAi ? qv::ai::qv_ai_stop(stream.get(), false) : Pa_StopStream(handle);
    } else {
        spCtx->m_bStopRequested.store(true, std::memory_order_seq_cst);
        spCtx->m_bStarted.store(false, std::memory_order_seq_cst);
        std::shared_ptr<qv_stop_job> spJob = TakeStopJob(*spCtx);
        if (!spJob) spJob = StartStop(handle, spCtx, CallbackStalled(*spCtx));
        if (!spJob) {
            err = Pa_StopStream(handle);  // no thread to be had: stop here, however long it takes
        } else if (!WaitForStop(*spJob)) {
            {
                std::lock_guard<std::mutex> g(spCtx->m_stopLock);
                spCtx->m_spStop = spJob;
            }
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Stop",
                      "Error: the stream did not stop within %d ms (source stalled); the stop goes on",
                      static_cast<int>(kStopWait.count()));
            return 0;
        } else {
            err = spJob->err;
        }
    }
    if (err == 0) return 1;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Stop", "Error: Pa_StopStream returned %d", err);
    return err > 0 ? 1 : 0;
}

int qv_audio_hw::IsActive() {
    std::shared_ptr<void> stream;
    std::shared_ptr<qv_pa_stream_ctx> spCtx;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
        spCtx = m_spStreamCtx;
    }
    if (!stream) return 0;
    // A stream whose end was reported is over, even while PortAudio's thread is still winding
    // down (the finished callback runs before the stream reads inactive).
    if (spCtx && spCtx->m_bReported.load(std::memory_order_seq_cst)) return 0;
    if (!m_bAndroidAi) {
        const int active = Pa_IsStreamActive(static_cast<PaStream*>(stream.get())) == 1 ? 1 : 0;
        // Started, never asked to stop, and yet not running: it ended without a word from
        // PortAudio's finished callback (or before it came), which reports nothing twice.
        if (active == 0 && spCtx && spCtx->m_bStarted.load(std::memory_order_seq_cst) &&
            !spCtx->m_bStopRequested.load(std::memory_order_seq_cst)) {
            ReportStreamEnd(*spCtx, AUDIO_DEVICE_ERROR_INACTIVE, "IsActive");
        }
        return active;
    }
    int status = 0;
    const int ready = qv::ai::qv_ai_is_ready(stream.get(), status);
    if (ready == 0) QV_LOG(QV_LOG_LEVEL_ERROR, "Error: qv_ai_is_ready: %d", status);
    return ready;
}

// ---------------------------------------------------------------------------------------------
// Callback

int qv_audio_hw::paCallback(const void* input, void* output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags,
                            void* userData) {
    // Nothing may unwind into PortAudio's C code: an allocation failure while cutting frames
    // drops the rest of this buffer.
    try {
        return static_cast<qv_audio_hw*>(userData)->OnEvent(input, output, frameCount, timeInfo,
                                                           statusFlags);
    } catch (const std::exception& e) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "OnEvent", "exception %s", e.what());
        return paContinue;
    }
}

// The callback PortAudio is given: the stream context's target, unless a Close has detached it.
int qv_audio_hw::StreamCallback(const void* input, void* output, unsigned long frameCount,
                                const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags,
                                void* userData) {
    qv_pa_stream_ctx* ctx = static_cast<qv_pa_stream_ctx*>(userData);
    ctx->m_nInside.fetch_add(1, std::memory_order_seq_cst);
    qv_audio_hw* hw = ctx->m_pTarget.load(std::memory_order_seq_cst);
    int result = paAbort;  // detached: end the stream, touch nothing
    if (hw != nullptr) {
        ctx->m_nLastCallbackUs.store(qv::osal::get_tick_us64(), std::memory_order_relaxed);
        result = paCallback(input, output, frameCount, timeInfo, statusFlags, hw);
        // Any result but continue ends the stream: the finished callback reports why.
        if (result != paContinue) ctx->m_nEndResult.store(result, std::memory_order_relaxed);
    }
    ctx->m_nInside.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

// PortAudio's stream-finished callback: the stream has become inactive, whoever ended it. In
// ALSA it runs on the stream's callback thread as that thread ends; elsewhere it may run inside
// a stop call. An end the host asked for (Stop, Close, a replacing Open) reports nothing, nor does
// one after Close detached the stream object; any other is reported once (ReportStreamEnd only
// posts: no wait, no lock, no allocation).
void qv_audio_hw::StreamFinished(void* userData) {
    qv_pa_stream_ctx* ctx = static_cast<qv_pa_stream_ctx*>(userData);
    if (ctx == nullptr || ctx->m_bStopRequested.load(std::memory_order_seq_cst)) return;
    ctx->m_nInside.fetch_add(1, std::memory_order_seq_cst);
    qv_audio_hw* hw = ctx->m_pTarget.load(std::memory_order_seq_cst);
    if (hw != nullptr && !ctx->m_bStopRequested.load(std::memory_order_seq_cst)) {
        const bool bByCallback = ctx->m_nEndResult.load(std::memory_order_relaxed) != 0;
        hw->ReportStreamEnd(*ctx, bByCallback ? AUDIO_DEVICE_ERROR_CALLBACK : AUDIO_DEVICE_ERROR_ENDED, "OnEvent");
    }
    ctx->m_nInside.fetch_sub(1, std::memory_order_seq_cst);
}

// Host thread, at Open: the device-error frame of the stream and the memory of its handler, so
// that the report allocates nothing.
void qv_audio_hw::MakeErrorEvent(qv_pa_stream_ctx& ctx) {
    if (m_spAiParam) {
        const unsigned long long pts = 0;
        ctx.m_spAiError = std::make_shared<qv_ai_frame>(0u, 0u, 0u, 0u, pts, &m_spAiParam->m_stPcmParam);
        if (ctx.m_spAiError->m_spFrame) ctx.m_spAiError->m_spFrame->m_nLength = 0;
        ctx.m_spAiError->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_DEVICE_ERROR;
    } else if (m_spAoParam) {
        ctx.m_spAoError = std::make_shared<qv_ao_frame>(MEDIA_FRAME_COMMAND_DEVICE_ERROR);
    }
    ctx.m_spEventPool = qv_block_pool::Make(256, 1);
}

namespace {

const char* EndReasonText(e_audio_device_error reason) {
    switch (reason) {
    case AUDIO_DEVICE_ERROR_CALLBACK: return "its callback could not go on";
    case AUDIO_DEVICE_ERROR_INACTIVE: return "found stopped";
    default: return "device lost or failed";
    }
}

}  // namespace

// The stream ended without being asked to: one log line and one device-error event per Open,
// then, on a playback stream with audio played or queued since the last end-of-playback event,
// that event (the host waiting for it is not left waiting). The callback thread (finished
// callback) or a host thread (IsActive), never both: the first to set m_bReported reports.
void qv_audio_hw::ReportStreamEnd(qv_pa_stream_ctx& ctx, e_audio_device_error reason, const char* func) {
    if (ctx.m_bReported.exchange(true, std::memory_order_seq_cst)) return;
    const bool bCapture = m_spAiParam != nullptr;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, func, "Error: the %s stream %d (device %d) has ended: %s",
                bCapture ? "capture" : "playback", m_nId, m_nDevice, EndReasonText(reason));
    if (bCapture && ctx.m_spAiError && m_spAiParam->m_spExecutor) {
        ctx.m_spAiError->m_spInfo->v_FormatParam[0] = reason;
        auto handler = [spParam = m_spAiParam, spFrame = ctx.m_spAiError, id = m_nId]() {
            qv_invoke_guarded("OnEvent", "exception %s", spParam->m_fnCallback, id, spFrame, spParam->m_pUser);
        };
        ::asio::post(m_spAiParam->m_spExecutor->GetIoContext(), qv_make_pooled_handler(std::move(handler), ctx.m_spEventPool));
    } else if (!bCapture && ctx.m_spAoError && m_spAoParam && m_spAoParam->m_spExecutor) {
        ctx.m_spAoError->m_spInfo->v_FormatParam[0] = reason;
        auto handler = [spParam = m_spAoParam, spFrame = ctx.m_spAoError, id = m_nId]() {
            qv_invoke_guarded("OnEvent", "exception %s", spParam->m_fnCallback, id, spFrame, spParam->m_pUser);
        };
        ::asio::post(m_spAoParam->m_spExecutor->GetIoContext(), qv_make_pooled_handler(std::move(handler), ctx.m_spEventPool));
        // The stream's callback has ended: its idle count and playing flag are free to reset.
        if (m_bPlaying.load(std::memory_order_relaxed) || m_aoQueue->Size() > 0) {
            m_nIdleCount = 0;
            PostEndOfPlayback();
        }
    }
}

int qv_audio_hw::OnEvent(const void* input, void* output, unsigned long frameCount,
                         const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags) {
    if (input != nullptr) {
        return OnCapture(static_cast<const short*>(input), frameCount, timeInfo, statusFlags);
    }
    if (output != nullptr) return OnPlayback(output, frameCount, timeInfo, statusFlags);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Small operations

bool qv_audio_hw::IsAndroidAi() { return m_bAndroidAi; }

unsigned long qv_audio_hw::get_format(e_pcm_sample_format format) {
    // Always 2; written only when it differs, because a second Open runs this while the first
    // stream's callback still reads the value.
    if (m_nSampleBytes != 2) m_nSampleBytes = 2;
    if (format != PSF_INT16) QV_LOG(QV_LOG_LEVEL_ERROR, "ONLY PSF_INT16 IS SUPPORTED");
    return paInt16;
}

void qv_audio_hw::StepIndex() { m_nFrameSeq += 1; }

void qv_audio_hw::EnableCh(int ch) {
    if (m_spAiParam) m_spAiParam->EnableCh(ch);
}

void qv_audio_hw::DisableCh(int ch) {
    if (m_spAiParam) m_spAiParam->DisableCh(ch);
}

void qv_audio_hw::SetupMap(int in, int out, bool bRemove) {
    if (m_spAiParam) m_spAiParam->SetupMap(in, out, bRemove);
}

// ---------------------------------------------------------------------------------------------
// qv_portaudio_scope

qv_portaudio_scope::qv_portaudio_scope() : m_nError(Pa_Initialize()) {
    if (m_nError != paNoError) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: Pa_Initialize returned %s", Pa_GetErrorText(m_nError));
        return;
    }
    // PortAudio runs again: stops left running at an earlier terminate may close their streams.
    stop_registry& reg = stops();
    std::lock_guard<std::mutex> g(reg.lock);
    reg.bLeft = false;
}

qv_portaudio_scope::~qv_portaudio_scope() {
    if (m_nError != paNoError) return;
    if (PrepareTerminate(static_cast<unsigned>(kStopWait.count())) == 1) Pa_Terminate();
}

int qv_portaudio_scope::PrepareTerminate(unsigned waitMs) {
    stop_registry& reg = stops();
    std::unique_lock<std::mutex> g(reg.lock);
    if (reg.idle.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return reg.nRunning == 0; })) return 1;
    reg.bLeft = true;
    const unsigned running = reg.nRunning;
    g.unlock();
    QV_LOG(QV_LOG_LEVEL_ERROR,
           "Error: %u stream stop(s) still wait for a stalled source after %u ms: PortAudio must not be "
           "terminated; they are left to end on their own",
           running, waitMs);
    return 0;
}

int qv_portaudio_scope::FindDevice(const char* name, bool bInput) {
    if (name == nullptr) return -1;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->name == nullptr) continue;
        const int channels = bInput ? info->maxInputChannels : info->maxOutputChannels;
        if (channels > 0 && std::strstr(info->name, name) != nullptr) return i;
    }
    return -1;
}

}  // namespace media
}  // namespace qv

// The audio hardware stream: construction, the PortAudio stream's lifecycle, the callback
// trampoline, the small forwarders, the Android input stubs and the host's PortAudio scope.
// The capture side is in audio_capture.cpp, the playback side in audio_playback.cpp and the
// echo hooks in the echo file.
#include <qv/media/qv_audio_hw.h>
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

constexpr unsigned kBlockFrames = 160;

uint32_t PropertyChannelNo(const std::shared_ptr<tag_qv_media_property>& property) {
    return property ? property->v_ChannelNo : 0u;
}

std::shared_ptr<unsigned char> ZeroedBytes(int n) {
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0u;
    return std::shared_ptr<unsigned char>(new unsigned char[size](),
                                          std::default_delete<unsigned char[]>());
}

// Frames per PortAudio buffer: 160, 320 or 800 (20, 40 or 100 ms at 8000 Hz); any other value
// is logged and opened as 800.
unsigned long FramesPerBufferOf(const t_pcm_raw_param& pcm) {
    const unsigned frames = pcm.v_FramesPerBuffer;
    if (frames == 160 || frames == 320 || frames == 800) return frames;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "Error: %u frames per buffer, opened with 800", frames);
    return 800;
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

// How long a Close waits for a stream to stop before it leaves the stop to finish on its own.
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
void DetachCallback(qv_pa_stream_ctx& ctx) {
    ctx.m_pTarget.store(nullptr, std::memory_order_seq_cst);
    while (ctx.m_nInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// True when the stream has had no callback for four buffers and a bit: its source has stalled,
// and a stop would wait for it.
bool CallbackStalled(const qv_pa_stream_ctx& ctx) {
    const uint64_t last = ctx.m_nLastCallbackUs.load(std::memory_order_relaxed);
    const uint64_t now = qv::osal::get_tick_us64();
    return now > last && now - last > 4ull * ctx.m_nPeriodUs + 100000u;
}

// Stops `stream` (abort when its callback has stalled) and closes it. The stop runs on its own
// thread; when it has not finished after kStopWait the callback is detached from the stream
// object and that thread closes the stream whenever the stop returns (a late callback then asks
// PortAudio to end the stream). So this returns within kStopWait and a bit, and afterwards no
// callback touches the stream object.
void StopAndCloseStream(PaStream* stream, const std::shared_ptr<qv_pa_stream_ctx>& spCtx) {
    if (Pa_IsStreamStopped(stream) == 1) {
        CloseStoppedStream(stream);
        return;
    }
    const bool abort = spCtx && CallbackStalled(*spCtx);
    struct stop_state {
        std::mutex lock;
        std::condition_variable done;
        bool bDone = false;       // the stop returned
        bool bAbandoned = false;  // Close stopped waiting: the stopper closes the stream
    };
    auto spState = std::make_shared<stop_state>();
    // The stop holds the callback's context: the stream may call back until it has stopped.
    auto stop = [stream, abort, spState, spCtx] {
        const PaError err = abort ? Pa_AbortStream(stream) : Pa_StopStream(stream);
        if (err != paNoError) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close", "Error: %s returned %s",
                      abort ? "Pa_AbortStream" : "Pa_StopStream", Pa_GetErrorText(err));
        }
        bool bLeft;
        {
            std::lock_guard<std::mutex> g(spState->lock);
            spState->bDone = true;
            bLeft = spState->bAbandoned;
        }
        spState->done.notify_all();
        // Left to finish here: nobody waits any more, so this thread closes the stream.
        if (bLeft) {
            CloseStoppedStream(stream);
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "Close", "a stalled stream has stopped late and is closed");
        }
    };
    std::thread stopper;
    try {
        stopper = std::thread(stop);
    } catch (const std::exception&) {
        stop();  // no thread to be had: stop here, however long it takes
        CloseStoppedStream(stream);
        return;
    }
    bool bDone;
    {
        std::unique_lock<std::mutex> g(spState->lock);
        bDone = spState->done.wait_for(g, kStopWait, [&] { return spState->bDone; });
        if (!bDone) {
            if (spCtx) DetachCallback(*spCtx);
            spState->bAbandoned = true;  // under the lock: the stopper sees it when it returns
        }
    }
    if (bDone) {
        stopper.join();
        CloseStoppedStream(stream);
        return;
    }
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close",
              "Error: the stream did not stop within %d ms (source stalled); it is closed when it stops",
              static_cast<int>(kStopWait.count()));
    stopper.detach();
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
    m_nStagingBytes = static_cast<int>(CaptureChannels() * m_nSampleBytes * kBlockFrames);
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
    cap.m_spFramePool = std::make_shared<qv_ai_frame_pool>(std::size_t(kInFlightBlocks + kInFlightBlocks / 4) * perBlock);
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

    const unsigned long framesPerBuffer = FramesPerBufferOf(*pcm);
    auto spCtx = std::make_shared<qv_pa_stream_ctx>(this);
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
    if (bCapture) {
        m_nStagingBytes = static_cast<int>(channels * m_nSampleBytes * kBlockFrames);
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
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
        // A start counts as a callback for the stall detection of a later Close.
        if (m_spStreamCtx) m_spStreamCtx->m_nLastCallbackUs.store(qv::osal::get_tick_us64(), std::memory_order_relaxed);
    }
    if (!stream) return 0;
    int err;
    if (m_bAndroidAi) {
        err = qv::ai::qv_ai_start(stream.get());
    } else {
        std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
        err = Pa_StartStream(static_cast<PaStream*>(stream.get()));
    }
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
// source may hold up, and other streams' Open and Close must not wait for that.
int qv_audio_hw::StopStream() {
    std::shared_ptr<void> stream;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
    }
    if (!stream) return 0;
    const int err = m_bAndroidAi ? qv::ai::qv_ai_stop(stream.get(), false)
                                 : Pa_StopStream(static_cast<PaStream*>(stream.get()));
    if (err == 0) return 1;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Stop", "Error: Pa_StopStream returned %d", err);
    return err > 0 ? 1 : 0;
}

int qv_audio_hw::IsActive() {
    std::shared_ptr<void> stream;
    {
        std::lock_guard<std::mutex> guard(m_hostLock);
        stream = m_spStream;
    }
    if (!stream) return 0;
    if (!m_bAndroidAi) return Pa_IsStreamActive(static_cast<PaStream*>(stream.get())) == 1 ? 1 : 0;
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
    }
    ctx->m_nInside.fetch_sub(1, std::memory_order_seq_cst);
    return result;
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
    }
}

qv_portaudio_scope::~qv_portaudio_scope() {
    if (m_nError == paNoError) Pa_Terminate();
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

// The audio hardware stream: construction, the PortAudio stream's lifecycle, the callback
// trampoline, the small forwarders, the Android input stubs and the host's PortAudio scope.
// The capture side is in audio_capture.cpp, the playback side in audio_playback.cpp and the
// echo hooks in the echo file.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_queue.h"

#include <portaudio.h>

#include <cstring>
#include <exception>
#include <mutex>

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
// handles) that its open, start, stop and close calls change without a lock of their own, so
// streams opened or closed on different host threads at once could corrupt it. Every such call
// of this library is made under this lock. Host threads only: the stream callbacks never take
// it (a Stop or Close holding it waits for a running callback, which never waits for it).
// Recursive, because replacing a stream handle inside a locked section closes the old one.
std::recursive_mutex& pa_api_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// The release action of a stream handle: closes it (PortAudio stops a running stream first).
struct qv_pa_stream_release {
    bool bAndroid;
    void operator()(void* handle) const {
        if (handle == nullptr) return;
        if (bAndroid) {
            qv::ai::qv_ai_release(handle, false);
            return;
        }
        PaError err;
        {
            std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
            err = Pa_CloseStream(static_cast<PaStream*>(handle));
        }
        if (err != paNoError) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Close", "Error: Pa_CloseStream returned %s",
                      Pa_GetErrorText(err));
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

qv_audio_hw::qv_audio_hw(int id, std::shared_ptr<qv_ai_param> param, int device)
    : m_nId(id),
      m_spAiParam(std::move(param)),
      m_aoQueue(new qv_audio_hw_queue()),
      m_nDevice(device) {
    if (m_spAiParam) m_nChannelNo = PropertyChannelNo(m_spAiParam->m_spProperty);
    // A staging block exists from construction, so that the capture side never meets a missing
    // buffer; Open replaces it with a fresh one for the channel count it opens with.
    m_nStagingBytes = static_cast<int>(CaptureChannels() * m_nSampleBytes * kBlockFrames);
    m_spStaging = ZeroedBytes(m_nStagingBytes);
}

qv_audio_hw::qv_audio_hw(int id, std::shared_ptr<qv_ao_param> param, int device)
    : m_nId(id),
      m_spAoParam(std::move(param)),
      m_aoQueue(new qv_audio_hw_queue()),
      m_nDevice(device) {
    if (m_spAoParam) m_nChannelNo = PropertyChannelNo(m_spAoParam->m_spProperty);
}

qv_audio_hw::~qv_audio_hw() {
    // The stream goes first: releasing the handle closes the stream, and PortAudio returns from
    // that only when the callback, which uses the staging buffer and the queue, has finished.
    m_spStream.reset();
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

// ---------------------------------------------------------------------------------------------
// Lifecycle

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

    PaStream* handle = nullptr;
    const PaError err = Pa_OpenStream(&handle, bCapture ? &params : nullptr,
                                      bCapture ? nullptr : &params,
                                      static_cast<double>(pcm->v_SampleRate),
                                      FramesPerBufferOf(*pcm), paClipOff, &qv_audio_hw::paCallback,
                                      this);
    // The latency the stream reports stamps the echo canceller's blocks where a callback's
    // time record has no time (echo file).
    const PaStreamInfo* streamInfo = err == paNoError ? Pa_GetStreamInfo(handle) : nullptr;
    paGuard.unlock();
    if (err != paNoError) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: Pa_OpenStream returned %s", Pa_GetErrorText(err));
        return 0;
    }

    // Replacing the handle closes a stream opened before (its callback ends there), so the
    // staging buffer below is never replaced under a running callback.
    m_spStream = std::shared_ptr<void>(handle, qv_pa_stream_release{m_bAndroidAi});
    m_nStreamLatencyUs = LatencyUs(streamInfo, bCapture);
    if (bCapture) {
        m_nStagingBytes = static_cast<int>(channels * m_nSampleBytes * kBlockFrames);
        m_spStaging = ZeroedBytes(m_nStagingBytes);
    }
    m_nPending = 0;
    (void)Start();
    if (bCapture && m_spAiParam->m_bEchoCancellation) SetupEcho();
    return 1;
}

int qv_audio_hw::Close() {
    int result = 0;
    if (m_spStream) {
        if (IsActive() != 0) (void)Stop();
        m_spStream.reset();
        result = 1;
    }
    ReleaseEcho();
    return result;
}

int qv_audio_hw::Start() {
    if (!m_spStream) return 0;
    std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
    const int err = m_bAndroidAi ? qv::ai::qv_ai_start(m_spStream.get())
                                 : Pa_StartStream(static_cast<PaStream*>(m_spStream.get()));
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

int qv_audio_hw::StopStream() {
    if (!m_spStream) return 0;
    std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
    const int err = m_bAndroidAi ? qv::ai::qv_ai_stop(m_spStream.get(), false)
                                 : Pa_StopStream(static_cast<PaStream*>(m_spStream.get()));
    if (err == 0) return 1;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Stop", "Error: Pa_StopStream returned %d", err);
    return err > 0 ? 1 : 0;
}

int qv_audio_hw::IsActive() {
    if (!m_spStream) return 0;
    if (!m_bAndroidAi) {
        std::lock_guard<std::recursive_mutex> guard(pa_api_lock());
        return Pa_IsStreamActive(static_cast<PaStream*>(m_spStream.get())) == 1 ? 1 : 0;
    }
    int status = 0;
    const int ready = qv::ai::qv_ai_is_ready(m_spStream.get(), status);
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

// The audio hardware stream: one PortAudio stream in one direction (capture or playback), the
// capture framing, the playback buffer and the hooks into echo cancellation.
//
// Threads:
//  - host threads (through qv_ai_device / qv_ao_ctx): constructor, Open, Close, Start, Stop,
//    IsActive, Write, EnableCh, DisableCh, SetupMap, destructor. Open/Close/Start/Stop of one
//    stream are not called concurrently with each other.
//  - PortAudio's callback thread of the stream: paCallback -> OnEvent and everything it calls
//    (CrackOneFrame, PostFrame, the echo hooks). The callback never blocks, never takes a lock of
//    this library and never calls the host. It hands frames and the end-of-playback event to the
//    host only by asio::post onto the io context of the parameter object's executor; that post
//    is the one place where the callback enters another library's synchronisation (asio's
//    scheduler takes its internal lock for the few instructions of queueing the handler). It
//    never waits for the host and never runs host code.
//  - Write may be called from several host threads at once; each thread's bytes stay in order.
//  - Write may be called from several host threads at once: writers take a host-side lock among
//    themselves (never the callback) and append whole frames to a bounded ring made once; the
//    callback drains it without a lock. A write that does not fit, or is not whole frames, is
//    refused whole (-1, logged at most once per second, counted in GetStats).
//  - The PortAudio calls that open or close a stream (and read device information) are made under
//    one process-wide host-side lock (PortAudio keeps its list of open streams without one), so
//    streams may be opened and closed on different host threads at once. Stopping a stream never
//    holds it, so a stream that is slow to stop never delays another stream's Open or Close.
//    Callbacks never take it.
//  - Stop and Close run PortAudio's stop on a thread of their own and wait for it at most 600 ms,
//    so they return within a second even when the stream's source has stalled (a stream whose
//    callback has stopped coming is aborted). A Stop that gives up returns 0 and leaves the stop
//    running; the next Stop or Close waits for that same stop again. A Close that gives up
//    detaches the callback from this object first and leaves the stop thread to close the stream
//    when the stop returns, so no callback touches the stream object once Close (or the
//    destructor) returns. Every such stop thread is counted process-wide:
//    qv_portaudio_scope::PrepareTerminate waits for them before PortAudio is terminated.
//  - A stream that ends without being asked to (PortAudio's stream-finished callback, a callback
//    result other than continue, or IsActive finding it stopped while it should run) is reported
//    once per Open: a log line, and a frame whose v_Command is MEDIA_FRAME_COMMAND_DEVICE_ERROR
//    (v_FormatParam[0]: e_audio_device_error) posted to the parameter object's callback on its
//    executor. On a playback stream with audio played or queued since the last end-of-playback
//    event, the end-of-playback event follows it. The finished callback runs on PortAudio's
//    callback thread: the frame and the handler's memory are made at Open, so it only posts.
//  - The capture callback posts each frame to the executor; at most 2 s of frames per stream may
//    be waiting there (posted, not yet delivered). Beyond that whole blocks are dropped, counted
//    and logged at most once per second; their sequence numbers are used up, so the host sees the
//    gap. Frames and their handlers come from pools made at Open: the callbacks do not allocate
//    in steady state.
//
// The library never initialises or terminates PortAudio: the host does, for example with a
// qv_portaudio_scope that lives longer than every stream.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_frame.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// PortAudio's callback time record (portaudio.h); only pointers to it appear here.
struct PaStreamCallbackTimeInfo;

namespace qv {
namespace ai {

// The record of the Android input path. No function of this library reads it.
struct tag_qv_AudioInputParm;

// The Android input path. In this build these hold no state and return fixed values.
QV_MEDIA_API int qv_ai_init(tag_qv_AudioInputParm* param);     // 0
QV_MEDIA_API int qv_ai_is_ready(void* handle, int& status);    // status = 0, returns 1
QV_MEDIA_API int qv_ai_start(void* handle);                    // 0
QV_MEDIA_API int qv_ai_stop(void* handle, bool bForce);        // 0
QV_MEDIA_API int qv_ai_is_stoped(void* handle, int& status);   // status = 0, returns 0
QV_MEDIA_API int qv_ai_release(void* handle, bool bForce);     // 0

}  // namespace ai

namespace media {

class qv_audio_aec;        // the echo canceller (its own header, echo cancellation)
struct qv_audio_hw_queue;  // the bounded playback ring (private)
struct qv_audio_hw_capture;  // capture frame pools and the in-flight bound (private)
struct qv_pa_stream_ctx;   // what the PortAudio callback is registered with (private)

// Why a stream ended without being asked to: v_FormatParam[0] of a device-error frame.
enum e_audio_device_error : uint32_t {
    AUDIO_DEVICE_ERROR_ENDED = 1,     // PortAudio ended the stream: the device was lost or failed
    AUDIO_DEVICE_ERROR_CALLBACK = 2,  // the stream's callback ended it (a buffer it could not use)
    AUDIO_DEVICE_ERROR_INACTIVE = 3,  // IsActive found it stopped with no word from PortAudio
};

// Queue depths and what the bounds refused or dropped, for a host's statistics. Any thread.
struct t_audio_hw_stats {
    uint32_t v_PlaybackQueuedBytes = 0;    // bytes waiting in the playback ring
    uint32_t v_PlaybackBoundBytes = 0;     // its size (0 before the first Open or Write)
    uint64_t v_PlaybackRefusedWrites = 0;  // writes refused: ring full or not whole frames
    uint64_t v_PlaybackRefusedBytes = 0;
    uint64_t v_PlaybackDroppedEvents = 0;  // end-of-playback events dropped: executor stalled
    uint32_t v_CaptureFramesInFlight = 0;  // frames posted to the executor, not yet delivered
    uint64_t v_CaptureDroppedFrames = 0;   // frames dropped by the in-flight bound
    uint64_t v_CaptureDroppedBlocks = 0;   // blocks (sequence numbers) dropped by it
    uint64_t v_PoolMisses = 0;             // frames or handlers the pools had no room for (heap)
};

class QV_MEDIA_API qv_audio_hw {
public:
    // A capture stream.
    qv_audio_hw(int id, std::shared_ptr<qv_ai_param> param, int device);
    // A playback stream.
    qv_audio_hw(int id, std::shared_ptr<qv_ao_param> param, int device);
    // Stops and releases a stream that is still open before the staging buffer and the queue go.
    virtual ~qv_audio_hw();
    qv_audio_hw(const qv_audio_hw&) = delete;
    qv_audio_hw& operator=(const qv_audio_hw&) = delete;

    // Playback: queues `len` bytes. Returns the number of bytes queued, -1 when refused (capture
    // stream, no data) or when the queue could not take them (nothing queued then).
    virtual int Write(const void* data, unsigned len);
    // Opens and starts the stream: 1, or 0 on failure (logged).
    virtual int Open();
    // Stops (if active) and releases the stream: 1 if one was open, else 0. Returns within 600 ms
    // and a bit, also when the source has stalled. Always drops the library-wide echo canceller.
    virtual int Close();
    // 1 started; 0 failed, no stream, or a stop that gave up waiting still runs (logged).
    virtual int Start();
    // 1 stopped; 0 failed, no stream, or not stopped within 600 ms (logged; the stop goes on).
    virtual int Stop();
    // 1 running, else 0. A stream found stopped that should run is reported as a device error.
    virtual int IsActive();

    // PortAudio stream callback; user data is the stream. Returns OnEvent's result.
    static int paCallback(const void* input, void* output, unsigned long frameCount,
                          const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags,
                          void* userData);
    // Callback body: capture side when `input` is set (0, or -1 for a buffer at an odd address),
    // else playback side when `output` is set (0). Callback thread (or a test driving it).
    int OnEvent(const void* input, void* output, unsigned long frameCount,
                const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags);

    bool IsAndroidAi();
    // PortAudio sample format of `format`: always paInt16 (other formats are logged).
    unsigned long get_format(e_pcm_sample_format format);
    void StepIndex();  // m_nFrameSeq += 1 (callback thread)

    // Channel controls, forwarded to the capture parameters (ignored on a playback stream).
    void EnableCh(int ch);
    void DisableCh(int ch);
    void SetupMap(int in, int out, bool bRemove);

    // Capture side (callback thread): cut one block of `count` frames into per-channel frames
    // through the map and mask, and post one frame.
    void CrackOneFrame(const short* block, unsigned long count, unsigned long long& pts);
    void PostFrame(unsigned int in, unsigned int out, unsigned int step, const short* block,
                   unsigned long count, unsigned long long& pts);

    // Echo hooks. Defined only in the echo file (everything that touches m_aec lives there):
    // DealEcho_AoBuffer from the playback side with every buffer that played queued data, with
    // the callback's time record (its DAC time stamps the far end; a DAC time equal to the
    // callback's time has the stream's output latency added) and status flags (an underflow is
    // a break of the far end's clock);
    // DealEcho_AoIdle from a playback callback that played nothing and from a playback Stop;
    // GetAecData from the capture side of a mono stream, with the buffer's ADC time (0: none)
    // and status flags (an overflow is a break of the near end's clock);
    // SetupEcho from a capture Open with echo cancellation enabled; ReleaseEcho from every Close
    // (it ends the canceller only for the capture stream that made it or the playback stream
    // it takes its far end from); ForgetEcho from the destructor (a capture stream that made the
    // canceller ends it, a far-end playback stream stops being the far end).
    void DealEcho_AoBuffer(short* samples, unsigned bytes);
    void DealEcho_AoBuffer(short* samples, unsigned bytes, const PaStreamCallbackTimeInfo* timeInfo);
    void DealEcho_AoBuffer(short* samples, unsigned bytes, const PaStreamCallbackTimeInfo* timeInfo,
                           unsigned long statusFlags);
    void DealEcho_AoIdle();
    int DealEcho_AiBuffer(std::shared_ptr<qv_frame>& out, short* samples, unsigned bytes);
    int DealEcho_AiBuffer(std::shared_ptr<qv_frame>& out, short* samples, unsigned bytes,
                          uint64_t adcUs);
    int GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                   unsigned long frameCount);
    int GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                   unsigned long frameCount, uint64_t adcUs);
    int GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                   unsigned long frameCount, uint64_t adcUs, unsigned long statusFlags);
    void SetupEcho();
    void ReleaseEcho();
    void ForgetEcho();

    // The latency PortAudio reported for the open stream (Pa_GetStreamInfo: input latency of a
    // capture stream, output latency of a playback stream), in microseconds; 0 before Open.
    uint32_t GetLatencyUs() const { return m_nStreamLatencyUs; }

    // Queue depths and drop counts: any thread, though not while Open runs (it replaces the
    // capture pools whose misses are counted).
    t_audio_hw_stats GetStats() const;

    // Library-wide echo state. m_aec: replaced by a capture Open (host thread), emptied by the
    // Close of that capture stream or of the playback stream it takes its far end from (host
    // thread). The callbacks never read m_aec itself: SetupEcho/ReleaseEcho publish
    // the canceller to them separately (without a lock on their side), so a host that assigns
    // m_aec directly changes nothing the callbacks use until the next Open or Close.
    static std::shared_ptr<qv_audio_aec> m_aec;
    // The far end is playing: written by the playback callback, read by the capture callback.
    static std::atomic<bool> m_bDealAoEchoFlag;

    // Members. Unless noted, written by host threads only while no callback runs (constructor,
    // Open before the stream starts) and otherwise owned by the callback thread.
    int m_nId;                                 // component id, first argument of posted callbacks
    std::shared_ptr<qv_ai_param> m_spAiParam;  // capture parameters (empty on playback)
    std::shared_ptr<qv_ao_param> m_spAoParam;  // playback parameters (empty on capture)
    std::shared_ptr<qv_ao_frame> m_spEndFrame;  // callback: end-of-playback frame, made once
    std::shared_ptr<void> m_spStream;  // host: PortAudio stream handle; released by Pa_CloseStream
    std::unique_ptr<qv_audio_hw_queue> m_aoQueue;  // host threads enqueue, callback dequeues
    int m_nDevice;                     // PortAudio device index, -1 none
    uint32_t m_nSampleBytes = 2;       // bytes per sample; always 2, read by the callback
    uint32_t m_nChannelNo = 0;         // channel number in the statistics line
    uint32_t m_nFrameSeq = 0;          // callback: capture block sequence
    uint32_t m_nMaxFrames = 0;         // callback: statistics
    uint32_t m_nMinFrames = 0;         // callback: statistics
    uint32_t m_nMinIntervalUs = 0;     // callback: statistics
    uint32_t m_nMaxIntervalUs = 0;     // callback: statistics
    uint64_t m_nLastAdcTimeUs = 0;     // callback: statistics
    uint32_t m_nOverflowCount = 0;     // callback: statistics
    uint32_t m_nUnderflowCount = 0;    // callback: statistics
    uint32_t m_nLastStatsTick = 0;     // callback: statistics
    std::shared_ptr<unsigned char> m_spStaging;  // host makes at Open, callback fills
    uint32_t m_nPending = 0;           // callback: frames in the staging buffer (host resets at Open)
    uint64_t m_nFramePts = 0;          // callback: time stamp of the next block, microseconds
    int m_nStagingBytes = 0;           // host sets at Open: staging size in bytes
    std::atomic<bool> m_bPlaying{false};  // Write clears (host), callback sets/clears; relaxed
    uint32_t m_nIdleCount = 0;         // callback: empty playback callbacks counted
    int m_nAecPrevResult = -1;         // callback (capture echo hook)
    int m_nAecResult = -1;             // callback (capture echo hook)
    bool m_bAndroidAi = false;         // never set by this library
    uint32_t m_nStreamLatencyUs = 0;   // host sets at Open (before the stream starts); callback reads

private:
    static int StreamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags,
                              void* userData);
    static void StreamFinished(void* userData);
    void MakeErrorEvent(qv_pa_stream_ctx& ctx);
    void ReportStreamEnd(qv_pa_stream_ctx& ctx, e_audio_device_error reason, const char* func);
    std::shared_ptr<void> TakeStream();
    void MakeCapturePools();
    unsigned FramesPerBlock() const;
    bool AdmitBlock(unsigned frames);
    unsigned PlaybackFrameBytes() const;
    std::size_t PlaybackBoundBytes() const;
    bool EnsurePlaybackRing();
    int StopStream();
    int OnCapture(const short* input, unsigned long frameCount,
                  const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags);
    int OnPlayback(void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo* timeInfo,
                   unsigned long statusFlags);
    void UpdateCallbackStats(unsigned long frameCount, uint64_t nowUs);
    void StageFrames(const short* input, unsigned long frames, uint32_t atFrame);
    void CountCaptureFlags(unsigned long statusFlags);
    void LogStatsIfDue();
    void PostEndOfPlayback();
    unsigned CaptureChannels() const;
    unsigned PlaybackChannels() const;
    const t_pcm_raw_param* PcmRecord() const;

    std::unique_ptr<qv_audio_hw_capture> m_upCapture;  // see audio_hw_state.h
    std::shared_ptr<qv_pa_stream_ctx> m_spStreamCtx;   // host makes at Open; the callback's context
    std::mutex m_hostLock;  // host threads: m_spStream and m_spStreamCtx are swapped under it
};

// Initialises PortAudio for its lifetime (Pa_Initialize / Pa_Terminate), for hosts and tests.
// The library itself never initialises PortAudio. Host thread; keep it alive longer than every
// stream. An ALSA configuration that the host wants PortAudio to see (ALSA_CONFIG_PATH) must be in
// the environment before the scope is made.
class QV_MEDIA_API qv_portaudio_scope {
public:
    qv_portaudio_scope();
    ~qv_portaudio_scope();
    qv_portaudio_scope(const qv_portaudio_scope&) = delete;
    qv_portaudio_scope& operator=(const qv_portaudio_scope&) = delete;

    // True when Pa_Initialize succeeded (a failure is logged with PortAudio's error text).
    bool IsOk() const { return m_nError == 0; }
    int GetError() const { return m_nError; }
    // Index of the first device whose name contains `name` and that has input (bInput) or output
    // channels; -1 when there is none or PortAudio is not initialised.
    static int FindDevice(const char* name, bool bInput);

    // Before PortAudio is terminated (the destructor calls it; a host that calls Pa_Terminate
    // itself calls it first). Waits up to `waitMs` for every stop that a Stop or Close left
    // running on its own thread. 1: none runs, Pa_Terminate is safe. 0 (logged): some stream's
    // source is still stalled, and terminating PortAudio would wait for it for ever (or free the
    // stream under its stop); do not call Pa_Terminate. Those stops are then left as they are:
    // whenever one returns it touches nothing more, so the process can exit. The destructor
    // waits 600 ms and leaves PortAudio initialised when this returns 0. Host thread.
    static int PrepareTerminate(unsigned waitMs = 600);

private:
    int m_nError;
};

}  // namespace media
}  // namespace qv

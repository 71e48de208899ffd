// The echo canceller: lifecycle, queues, block cutting, pairing and the AECM calls.
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/audio_aec_queues.h"

#include <algorithm>
#include <cstddef>

namespace qv {
namespace media {

namespace {

constexpr unsigned kMaxPairsPerCall = 10;
// At most this many near-end blocks wait for a partner: 500 ms, the longest delay a pair can be
// given. The surplus rule of the pairing trims only bytes not yet cut into blocks, so when the
// capture side runs ahead of the far end (two sound-card clocks, a playback stream that falls
// behind) the waiting blocks, and with them memory and the lag of the cleaned audio, would grow
// without end; the oldest beyond this bound are dropped instead.
constexpr unsigned kMaxNearEndBlocks = 50;
constexpr unsigned kOutFrameBlocks = 30;

// Takes up to maxBytes bytes out of a byte queue and drops them. Works through a small stack
// buffer, so discarding allocates nothing, whatever the amount.
void discard_bytes(moodycamel::ConcurrentQueue<uint8_t>& queue, std::size_t maxBytes) {
    uint8_t sink[512];
    while (maxBytes > 0) {
        const std::size_t got = queue.try_dequeue_bulk(sink, std::min(maxBytes, sizeof(sink)));
        if (got == 0) break;
        maxBytes -= got;
    }
}

void discard_blocks(moodycamel::ConcurrentQueue<std::shared_ptr<qv_media_frame>>& queue) {
    std::shared_ptr<qv_media_frame> block;
    while (queue.try_dequeue(block)) block.reset();
}

// Drops up to `count` of the oldest blocks; returns how many went.
unsigned discard_oldest_blocks(moodycamel::ConcurrentQueue<std::shared_ptr<qv_media_frame>>& queue,
                               unsigned count) {
    unsigned dropped = 0;
    std::shared_ptr<qv_media_frame> block;
    while (dropped < count && queue.try_dequeue(block)) {
        block.reset();
        ++dropped;
    }
    return dropped;
}

const int16_t* samples_of(const qv_media_frame& block) {
    return reinterpret_cast<const int16_t*>(block.m_spFrame->m_spBuffer.get());
}

// A block the library can hand to AECM: payload and record present.
bool is_whole(const std::shared_ptr<qv_media_frame>& block) {
    return block && block->m_spFrame && block->m_spFrame->m_spBuffer && block->m_spInfo;
}

}  // namespace

qv_audio_aec::qv_audio_aec(unsigned short sampleRate, short echoMode)
    : m_bRunning(false),
      m_nSampleBytes(2),
      m_nSampleRate(sampleRate),
      m_stAecmConfig{1, echoMode},
      m_nFrameBytes(0),
      m_upQueues(new t_queues()) {
    QV_LOG_AS(QV_LOG_LEVEL_INFO, "qv_audio_aec", "qv_aec cfg:sampleRate:%u,echoMode:%d",
              static_cast<unsigned>(sampleRate), static_cast<int>(echoMode));
}

qv_audio_aec::~qv_audio_aec() {
    m_spAecm.reset();
    DataReset();
    m_spOutFrame.reset();
    // the queues go last, with any block still in them
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int qv_audio_aec::Open() {
    DataReset();
    if (m_nSampleRate != 16000 && m_nSampleRate != 8000) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec aec param error!sampleRate:%u ->8k or 16k",
                  static_cast<unsigned>(m_nSampleRate));
        return 0;
    }
    void* instance = WebRtcAecm_Create();
    if (instance == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Aecm_Create failed!");
        return 0;
    }
    m_spAecm = std::shared_ptr<void>(instance, WebRtcAecm_Free);
    if (WebRtcAecm_Init(instance, m_nSampleRate) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Vad_Init failed!");
        m_spAecm.reset();
        return 0;
    }
    const AecmConfig config{m_stAecmConfig.cngMode, m_stAecmConfig.echoMode};
    if (WebRtcAecm_set_config(instance, config) != 0) {  // AECM accepts echo modes 0 to 4
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Vad_set_mode failed!");
        m_spAecm.reset();
        return 0;
    }
    m_bRunning = true;
    m_nFrameBytes = m_nSampleBytes * std::min<uint32_t>(m_nSampleRate / 100u, 160u);
    QV_LOG_AS(QV_LOG_LEVEL_INFO, "Open",
              "qv_aec open suc,mode:%d[0,4] sampleRate:%u(8k or 16k) samples:%zu",
              static_cast<int>(m_stAecmConfig.echoMode), static_cast<unsigned>(m_nSampleRate),
              static_cast<std::size_t>(m_nFrameBytes));
    auto outFrame = std::make_shared<qv_frame>();
    outFrame->Resize(kOutFrameBlocks * m_nFrameBytes);
    m_spOutFrame = std::move(outFrame);
    return 1;
}

int qv_audio_aec::Close() {
    m_bRunning = false;
    m_spAecm.reset();
    DataReset();
    return 1;
}

int qv_audio_aec::Start() {
    m_bRunning = true;
    return 1;
}

int qv_audio_aec::Stop() {
    m_bRunning = false;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Queue state

unsigned qv_audio_aec::GetFrameSamplesNum(bool bAi) {
    if (m_nFrameBytes == 0) return 0;
    auto& bytes = bAi ? m_upQueues->m_AiDataQueue : m_upQueues->m_AoDataQueue;
    return static_cast<unsigned>(bytes.size_approx() / m_nFrameBytes);
}

unsigned qv_audio_aec::GetQueueFrameSamplesNum(bool bAi) {
    auto& blocks = bAi ? m_upQueues->mm_AiFrameQueue : m_upQueues->mm_AoFrameQueue;
    return static_cast<unsigned>(blocks.size_approx());
}

int qv_audio_aec::DataReset() {
    discard_bytes(m_upQueues->m_AoDataQueue, m_upQueues->m_AoDataQueue.size_approx());
    discard_bytes(m_upQueues->m_AiDataQueue, m_upQueues->m_AiDataQueue.size_approx());
    discard_blocks(m_upQueues->mm_AoFrameQueue);
    discard_blocks(m_upQueues->mm_AiFrameQueue);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Bytes in, blocks out

int qv_audio_aec::PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount) {
    auto& bytes = bAi ? m_upQueues->m_AiDataQueue : m_upQueues->m_AoDataQueue;
    auto& blocks = bAi ? m_upQueues->mm_AiFrameQueue : m_upQueues->mm_AoFrameQueue;
    const char* name = bAi ? "m_AiDataQueue" : "m_AoDataQueue";

    // Null samples cannot be queued: treated as a failed enqueue.
    bool queued = byteCount == 0;
    if (!queued && samples != nullptr) {
        queued = bytes.enqueue_bulk(reinterpret_cast<const uint8_t*>(samples), byteCount);
    }

    // Cut every whole block now waiting, also after a failed enqueue.
    const unsigned n = GetFrameSamplesNum(bAi);
    for (unsigned i = 0; i < n; ++i) {
        auto block = std::make_shared<qv_media_frame>();
        block->m_spFrame = std::make_shared<qv_frame>();
        block->m_spFrame->Resize(m_nFrameBytes);
        const std::size_t got = bytes.try_dequeue_bulk(block->m_spFrame->m_spBuffer.get(),
                                                       m_nFrameBytes);
        if (got != m_nFrameBytes) {  // the bytes it took are lost
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "PushFrameSamplesData", "qv_aec: %s try_dequeue_bulk Failed",
                      name);
            continue;
        }
        block->m_spFrame->m_nLength = m_nFrameBytes;
        auto info = std::make_shared<t_media_frame_info>();
        info->v_Size = 80;
        info->v_TimeStamp = qv::osal::get_tick_us64();
        block->m_spInfo = std::move(info);
        blocks.enqueue(std::move(block));  // a failed enqueue just releases the block
    }

    if (!queued) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "PushFrameSamplesData", "qv_aec: %s enqueue_bulk Failed", name);
        return -3;
    }
    return 0;
}

std::shared_ptr<qv_media_frame> qv_audio_aec::PopFrameSamplesData(bool bAi) {
    auto& blocks = bAi ? m_upQueues->mm_AiFrameQueue : m_upQueues->mm_AoFrameQueue;
    std::shared_ptr<qv_media_frame> block;
    if (!blocks.try_dequeue(block) || !block) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "PopFrameSamplesData",
                  bAi ? "qv_aec: mm_AiFrameQueue try_dequeue_bulk Failed"
                      : "qv_aec: mm_AoFrameQueue try_dequeue_bulk Failed");
        return nullptr;
    }
    return block;
}

// ---------------------------------------------------------------------------------------------
// Pairing

int qv_audio_aec::DealEchoAoAiFrameData(std::shared_ptr<qv_frame>& out) {
    // Without an instance (never opened, or closed) there is nothing to run the blocks through.
    if (!m_spAecm || !m_spOutFrame) return -2;

    unsigned ai = GetQueueFrameSamplesNum(true);
    if (ai == 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec:vl_AiSamplesNum:%zu error!",
                  static_cast<std::size_t>(0));
        return 2;
    }
    if (ai > kMaxNearEndBlocks) {
        const unsigned dropped =
            discard_oldest_blocks(m_upQueues->mm_AiFrameQueue, ai - kMaxNearEndBlocks);
        ai -= dropped;
        QV_LOG_AS(QV_LOG_LEVEL_WARN, "DealEchoAoAiFrameData",
                  "qv_aec: near-end ahead of far end, dropped %u oldest blocks", dropped);
    }
    auto& aiBytes = m_upQueues->m_AiDataQueue;
    const unsigned ao = GetQueueFrameSamplesNum(false);
    if (ao == 0) {  // near-end blocks stay; the bytes not yet cut go
        discard_bytes(aiBytes, aiBytes.size_approx());
        return 3;
    }
    if (ai > ao + 2) {
        discard_bytes(aiBytes, static_cast<std::size_t>(ai - ao - 2) * m_nSampleBytes * m_nFrameBytes);
    }

    const unsigned pairs = std::min({GetQueueFrameSamplesNum(true), GetQueueFrameSamplesNum(false),
                                     kMaxPairsPerCall});
    if (pairs == 0) return -1;

    uint32_t filled = 0;
    const int result = ProcessPairs(pairs, filled);
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec: deal error:%d", result);
        m_spOutFrame->m_nLength = 0;
        DataReset();
        return result;
    }
    m_spOutFrame->m_nLength = filled;
    out = m_spOutFrame;
    return 0;
}

// Runs `pairs` pairs, oldest first: each far-end block goes to AECM just before its near-end
// partner is processed into the output frame at `filled`. 0, -2 for a missing block, or AECM's
// code when it refuses a far-end block. Blocks taken are released on every path.
int qv_audio_aec::ProcessPairs(unsigned pairs, uint32_t& filled) {
    void* instance = m_spAecm.get();
    auto* outSamples = reinterpret_cast<int16_t*>(m_spOutFrame->m_spBuffer.get());
    for (unsigned i = 0; i < pairs; ++i) {
        std::shared_ptr<qv_media_frame> far = PopFrameSamplesData(false);
        if (!is_whole(far)) return -2;
        const uint64_t farUs = far->m_spInfo->v_TimeStamp;
        const int32_t r = WebRtcAecm_BufferFarend(instance, samples_of(*far),
                                                  far->m_spFrame->m_nLength / m_nSampleBytes);
        far.reset();
        if (r != 0) return r;

        std::shared_ptr<qv_media_frame> near = PopFrameSamplesData(true);
        if (!is_whole(near)) return -2;
        const uint32_t nearBytes = near->m_spFrame->m_nLength;
        if (nearBytes > m_spOutFrame->m_nSize - filled) return -2;  // never for blocks cut here
        const int16_t delay = aec_pair_delay_ms(near->m_spInfo->v_TimeStamp, farUs);
        // A delay AECM finds out of range makes it report -1, yet it still processes the block.
        (void)WebRtcAecm_Process(instance, samples_of(*near), nullptr,
                                 outSamples + filled / m_nSampleBytes, nearBytes / m_nSampleBytes,
                                 delay);
        filled += nearBytes;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Entry points

int qv_audio_aec::DealEcho_BufferFarend(short* samples, unsigned byteCount) {
    if (!m_spAecm || samples == nullptr) return -1;
    return PushFrameSamplesData(false, samples, byteCount);
}

int qv_audio_aec::DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples,
                                     unsigned byteCount) {
    if (!m_spAecm || samples == nullptr) return -2;
    const int pushed = PushFrameSamplesData(true, samples, byteCount);
    if (pushed != 0) return pushed;
    return DealEchoAoAiFrameData(out);
}

}  // namespace media
}  // namespace qv

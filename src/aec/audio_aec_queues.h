// The canceller's four lock-free queues and the pairing delay rule. Private to the library (and
// its white-box tests): the queue library is not part of the public include path.
#pragma once

#include <qv/media/qv_audio_aec.h>

#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>
#include <memory>

namespace qv {
namespace media {

struct qv_audio_aec::t_queues {
    moodycamel::ConcurrentQueue<uint8_t> m_AoDataQueue;  // far-end bytes not yet cut into blocks
    moodycamel::ConcurrentQueue<uint8_t> m_AiDataQueue;  // near-end bytes not yet cut into blocks
    moodycamel::ConcurrentQueue<std::shared_ptr<qv_media_frame>> mm_AoFrameQueue;  // far-end blocks
    moodycamel::ConcurrentQueue<std::shared_ptr<qv_media_frame>> mm_AiFrameQueue;  // near-end blocks
};

// The delay handed to AECM for one pair: near-end minus far-end cut time in whole milliseconds,
// truncated toward zero, clamped to -500..500. A far-end block cut after its partner gives a
// negative delay, passed on as it is.
inline int16_t aec_pair_delay_ms(uint64_t nearUs, uint64_t farUs) {
    const int64_t diffUs = static_cast<int64_t>(nearUs - farUs);
    int64_t ms = diffUs / 1000;  // integer division truncates toward zero
    if (ms > 500) ms = 500;
    if (ms < -500) ms = -500;
    return static_cast<int16_t>(ms);
}

}  // namespace media
}  // namespace qv

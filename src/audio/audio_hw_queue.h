// The playback byte queue of a playback stream (private to the library).
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>

namespace qv {
namespace media {

// Lock-free multi-producer queue of raw 16-bit sample bytes. Each writing thread is its own
// implicit producer; the playback callback is the only consumer.
struct qv_audio_hw_queue {
    moodycamel::ConcurrentQueue<uint8_t> m_queue;
};

}  // namespace media
}  // namespace qv

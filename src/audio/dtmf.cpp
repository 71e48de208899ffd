// SPDX-License-Identifier: MIT
// DTMF detection (spandsp's dtmf_rx) and generation (spandsp's dtmf_tx) for 8000 and 16000 Hz
// PCM; 16000 Hz audio goes through speexdsp's resampler to and from the 8000 Hz the spandsp
// routines work at.
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_dtmf.h>
#include <qv/media/qv_platform.h>

#include "audio/speex_resampler.h"
#include "overlay/rate_limit.h"

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qv {
namespace media {

namespace {

constexpr unsigned kDetectorRate = 8000;
// spandsp's receiver works in blocks of 102 samples and confirms a state change at the end of a
// block: a tone after two whole blocks of it, its end after one whole block without it.
constexpr unsigned kBlock = 102;
constexpr unsigned kStartLatency = 2 * kBlock + kBlock / 2;  // confirmation to tone start, mean
constexpr unsigned kEndCorrection = kBlock;                  // added to spandsp's on-to-off span
// The resampler's quality: 3 for the detector (speech band only), 5 for generated tones.
constexpr int kDetectorQuality = 3;
constexpr int kGeneratorQuality = 5;
// The longest tone the generator renders (its buffer is sized for it once).
constexpr unsigned kMaxToneMs = 10000;

bool ValidRate(unsigned rate) { return rate == 8000 || rate == 16000; }

using resampler_ptr = detail::speex_resampler_ptr;

// Power of a tone pair whose tones are at `low` and `low + twist` dBm0, as an RFC 4733 volume.
uint8_t PairVolume(int low, int twist) {
    const double p = std::pow(10.0, low / 10.0) + std::pow(10.0, (low + twist) / 10.0);
    const long v = std::lround(-10.0 * std::log10(p));
    return static_cast<uint8_t>(std::min(63L, std::max(0L, v)));
}

}  // namespace

int qv_dtmf_event_code(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit == '*') return 10;
    if (digit == '#') return 11;
    if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
    if (digit >= 'a' && digit <= 'd') return 12 + (digit - 'a');
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Detector

qv_dtmf_param::qv_dtmf_param(std::shared_ptr<qv_executor> spExecutor, callback_t callback,
                             unsigned sampleRate)
    : qv_asio_media_mgr_param(std::move(spExecutor)),
      m_fnCallback(std::move(callback)),
      m_nSampleRate(sampleRate) {}

struct qv_dtmf_ctx::t_detector {
    struct rx_deleter {
        void operator()(dtmf_rx_state_t* s) const { dtmf_rx_free(s); }
    };
    std::unique_ptr<dtmf_rx_state_t, rx_deleter> rx;
    resampler_ptr down;  // 16000 -> 8000 Hz; null at 8000 Hz
    unsigned rate = kDetectorRate;
    int16_t scratch[kBlock];  // a chunk at the detector's rate

    // Clock: input samples so far, and the anchor (input position, microseconds) of the last
    // frame that carried a time stamp.
    uint64_t inPos = 0;
    uint64_t anchorPos = 0;
    uint64_t anchorUs = 0;
    // The detector's own position (samples at 8000 Hz fed to dtmf_rx) and the block boundary
    // the chunk being fed ends in (where a confirmation reported during it happened).
    uint64_t rxPos = 0;
    uint64_t confirmPos = 0;

    // The digit sounding, if any.
    t_dtmf_event current;
    bool inDigit = false;

    // Microseconds of a position at the detector's rate.
    uint64_t TimeOfRx(uint64_t pos8k) const {
        // The resampler delays what it hands on by its output latency (at the detector's rate).
        uint64_t latency = down ? static_cast<uint64_t>(speex_resampler_get_output_latency(down.get())) : 0;
        const uint64_t p = pos8k > latency ? pos8k - latency : 0;
        const uint64_t inputPos = p * rate / kDetectorRate;
        if (inputPos >= anchorPos) return anchorUs + (inputPos - anchorPos) * 1000000ULL / rate;
        const uint64_t back = (anchorPos - inputPos) * 1000000ULL / rate;
        return anchorUs > back ? anchorUs - back : 0;
    }
};

qv_dtmf_ctx::qv_dtmf_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spParam(std::dynamic_pointer_cast<qv_dtmf_param>(spParam)) {}

qv_dtmf_ctx::~qv_dtmf_ctx() = default;

int qv_dtmf_ctx::Open() {
    if (!m_spParam) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: the parameter object is not a qv_dtmf_param");
        return 0;
    }
    if (!m_spParam->m_spExecutor) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: no executor");
        return 0;
    }
    const unsigned rate = m_spParam->m_nSampleRate;
    if (!ValidRate(rate)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: DTMF detection at %u Hz is not supported (8000, 16000)", rate);
        std::lock_guard<std::mutex> guard(m_lock);
        m_upDetector.reset();
        return 0;
    }
    auto detector = std::make_unique<t_detector>();
    detector->rate = rate;
    detector->rx.reset(dtmf_rx_init(nullptr, nullptr, nullptr));
    if (!detector->rx) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: dtmf_rx_init failed");
        return 0;
    }
    dtmf_rx_set_realtime_callback(detector->rx.get(), &qv_dtmf_ctx::OnTone, this);
    if (rate != kDetectorRate) {
        detector->down = detail::make_speex_resampler(rate, kDetectorRate, kDetectorQuality);
        if (!detector->down) return 0;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_upDetector = std::move(detector);
    QV_LOG(QV_LOG_LEVEL_INFO, "DTMF detector open at %u Hz", rate);
    return 1;
}

int qv_dtmf_ctx::Close(bool) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_upDetector.reset();
    return 1;
}

int qv_dtmf_ctx::Write(const void*, unsigned, void*) {
    QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Write", "NOT SUPPORTED");
    return -1;
}

t_dtmf_stats qv_dtmf_ctx::GetStats() const {
    t_dtmf_stats s;
    s.v_Digits = m_nDigits.load();
    s.v_EventsDropped = m_nDropped.load();
    s.v_FramesRefused = m_nRefused.load();
    return s;
}

int qv_dtmf_ctx::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    const qv_frame* payload = spFrame ? spFrame->m_spFrame.get() : nullptr;
    if (!payload || !payload->m_spBuffer || payload->m_nLength == 0 || (payload->m_nLength & 1u) != 0 ||
        payload->m_nLength > payload->m_nSize) {
        m_nRefused.fetch_add(1);
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame",
                       "DTMF frame refused: %s (length %u, size %u)",
                       !payload || !payload->m_spBuffer ? "no payload"
                       : payload->m_nLength == 0        ? "empty"
                       : (payload->m_nLength & 1u) != 0 ? "odd length"
                                                        : "length above size",
                       payload ? payload->m_nLength : 0u, payload ? payload->m_nSize : 0u);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    t_detector* d = m_upDetector.get();
    if (!d) {
        m_nRefused.fetch_add(1);
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "DTMF frame refused: the detector is not open");
        return -1;
    }
    const uint64_t ts = spFrame->m_spInfo ? spFrame->m_spInfo->v_TimeStamp : 0;
    if (ts != 0) {
        d->anchorPos = d->inPos;
        d->anchorUs = ts;
    }
    const auto* samples = reinterpret_cast<const int16_t*>(payload->m_spBuffer.get());
    const unsigned count = payload->m_nLength / 2;
    unsigned done = 0;
    while (done < count) {
        // One chunk at the detector's rate, at most one block long, so that a state change the
        // receiver confirms while scanning it happened at the one block boundary inside it.
        const int16_t* chunk = samples + done;
        unsigned chunkLen = 0;
        if (!d->down) {
            chunkLen = std::min(count - done, kBlock - static_cast<unsigned>(d->rxPos % kBlock));
            done += chunkLen;
        } else {
            spx_uint32_t in = std::min(count - done, 2 * kBlock);
            spx_uint32_t out = kBlock - static_cast<unsigned>(d->rxPos % kBlock);
            speex_resampler_process_int(d->down.get(), 0, samples + done, &in, d->scratch, &out);
            done += in;
            chunk = d->scratch;
            chunkLen = out;
            if (in == 0 && out == 0) break;  // cannot happen with a valid resampler; never spin
        }
        if (chunkLen == 0) continue;
        d->confirmPos = (d->rxPos / kBlock + 1) * kBlock;
        dtmf_rx(d->rx.get(), chunk, static_cast<int>(chunkLen));
        d->rxPos += chunkLen;
    }
    d->inPos += count;
    return static_cast<int>(payload->m_nLength);
}

void qv_dtmf_ctx::OnTone(void* user, int code, int level, int delay) {
    // On the scanning thread, inside dtmf_rx, with m_lock held by WriteFrame.
    auto* self = static_cast<qv_dtmf_ctx*>(user);
    t_detector* d = self->m_upDetector.get();
    if (!d) return;
    const uint32_t rate = d->rate;
    if (code != 0) {
        if (d->inDigit) {
            // A new digit without a gap the receiver saw: end the previous one first.
            t_dtmf_event end = d->current;
            end.v_End = 1;
            self->PostEvent(end);
        }
        t_dtmf_event ev;
        ev.v_Digit = static_cast<char>(code);
        const int eventCode = qv_dtmf_event_code(ev.v_Digit);
        ev.v_EventCode = static_cast<uint8_t>(eventCode < 0 ? 0 : eventCode);
        ev.v_Volume = static_cast<uint8_t>(std::min(63, std::max(0, -level)));
        ev.v_SampleRate = rate;
        const uint64_t start = d->confirmPos > kStartLatency ? d->confirmPos - kStartLatency : 0;
        ev.v_TimeStamp = d->TimeOfRx(start);
        d->current = ev;
        d->inDigit = true;
        self->m_nDigits.fetch_add(1);
        self->PostEvent(ev);
    } else if (d->inDigit) {
        t_dtmf_event end = d->current;
        end.v_End = 1;
        const uint64_t span8k = static_cast<uint64_t>(delay > 0 ? delay : 0) + kEndCorrection;
        end.v_Duration = static_cast<uint32_t>(span8k * rate / kDetectorRate);
        d->inDigit = false;
        self->PostEvent(end);
    }
}

void qv_dtmf_ctx::PostEvent(const t_dtmf_event& event) {
    auto frame = std::make_shared<qv_dtmf_frame>();
    frame->m_stEvent = event;
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spInfo->v_TimeStamp = event.v_TimeStamp;
    frame->m_spInfo->v_Width = 0;
    frame->m_spInfo->v_Height = 0;
    frame->m_spInfo->v_Channel = static_cast<uint32_t>(m_nChannel);
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(m_eventLock);
        const unsigned pending = m_nPending.load();
        if (pending >= kMaxPendingEvents) {
            m_nDropped.fetch_add(1);
            QV_LOG_LIMITED(QV_LOG_LEVEL_WARN, "PostEvent",
                           "DTMF event dropped: %u events wait for the executor (%u dropped in all)",
                           kMaxPendingEvents, m_nDropped.load());
            return;
        }
        m_arrEvents[(m_nEventHead + pending) % kMaxPendingEvents] = std::move(frame);
        m_nPending.store(pending + 1);
        post = !m_bDrainPosted;
        m_bDrainPosted = true;
    }
    if (post) {
        PostWork<qv_dtmf_ctx>(m_spParam->m_spExecutor->GetIoContext(), &qv_dtmf_ctx::Deliver,
                              std::shared_ptr<qv_dtmf_frame>());
    }
}

void qv_dtmf_ctx::Deliver(std::shared_ptr<qv_dtmf_frame>) {
    // The one drain: delivers the queued events in the order they were found, including those
    // queued while it runs.
    for (;;) {
        std::shared_ptr<qv_dtmf_frame> frame;
        {
            std::lock_guard<std::mutex> guard(m_eventLock);
            if (m_nPending.load() == 0) {
                m_bDrainPosted = false;
                return;
            }
            frame = std::move(m_arrEvents[m_nEventHead]);
            m_nEventHead = (m_nEventHead + 1) % kMaxPendingEvents;
            m_nPending.fetch_sub(1);
        }
        qv_invoke_guarded("Deliver", "exception %s", m_spParam->m_fnCallback, GetId(), std::move(frame),
                          m_spParam->m_pUser);
    }
}

// ---------------------------------------------------------------------------------------------
// Generator

struct qv_dtmf_generator::t_impl {
    struct tx_deleter {
        void operator()(dtmf_tx_state_t* s) const { dtmf_tx_free(s); }
    };
    std::unique_ptr<dtmf_tx_state_t, tx_deleter> tx;
    std::vector<int16_t> tone8k;  // the current digit's tone at 8000 Hz
    std::vector<int16_t> tone;    // the current digit's tone at the output rate
    bool rendered = false;        // tone holds m_tones.front()'s tone
};

qv_dtmf_generator::qv_dtmf_generator(unsigned sampleRate) : m_nRate(sampleRate) {
    if (!ValidRate(sampleRate)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: DTMF generation at %u Hz is not supported (8000, 16000)", sampleRate);
        return;
    }
    auto impl = std::make_unique<t_impl>();
    impl->tx.reset(dtmf_tx_init(nullptr));
    if (!impl->tx) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: dtmf_tx_init failed");
        return;
    }
    m_upImpl = std::move(impl);
}

qv_dtmf_generator::~qv_dtmf_generator() = default;

bool qv_dtmf_generator::IsValid() const { return m_upImpl != nullptr; }

int qv_dtmf_generator::Put(const char* digits, unsigned onMs, unsigned offMs, int levelDbm0) {
    if (!m_upImpl) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Put", "DTMF digits refused: the generator is not valid");
        return -1;
    }
    if (!digits || !*digits) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Put", "DTMF digits refused: no digits");
        return -1;
    }
    if (onMs < 40 || onMs > kMaxToneMs || offMs < 40 || offMs > kMaxToneMs || levelDbm0 < -50 ||
        levelDbm0 > 0) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Put",
                       "DTMF digits refused: tone %u ms, gap %u ms, level %d dBm0 (40 to %u ms, -50 to 0 dBm0)",
                       onMs, offMs, levelDbm0, kMaxToneMs);
        return -1;
    }
    const size_t n = std::strlen(digits);
    for (size_t i = 0; i < n; ++i) {
        if (qv_dtmf_event_code(digits[i]) < 0) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Put", "DTMF digits refused: '%c' (0x%02x) is not a DTMF digit",
                           digits[i] >= 0x20 && digits[i] < 0x7f ? digits[i] : '?',
                           static_cast<unsigned>(static_cast<unsigned char>(digits[i])));
            return -1;
        }
    }
    if (m_tones.size() + n > kMaxQueuedDigits) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Put", "DTMF digits refused: %zu queued, %zu more exceed %u",
                       m_tones.size(), n, kMaxQueuedDigits);
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = digits[i];
        if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
        m_tones.push_back({c, onMs * (m_nRate / 1000), offMs * (m_nRate / 1000), levelDbm0});
    }
    return static_cast<int>(n);
}

uint64_t qv_dtmf_generator::PendingSamples() const {
    uint64_t total = 0;
    for (const t_tone& t : m_tones) total += t.onSamples + t.offSamples;
    return total > m_nPos ? total - m_nPos : 0;
}

int qv_dtmf_generator::Generate(int16_t* out, unsigned samples, t_dtmf_event* event) {
    if (!m_upImpl || (!out && samples > 0)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Generate", "DTMF generation refused: %s",
                       m_upImpl ? "no output buffer" : "the generator is not valid");
        return -1;
    }
    t_impl& impl = *m_upImpl;
    if (event) *event = t_dtmf_event{};
    unsigned written = 0;
    unsigned digitSamples = 0;
    while (written < samples) {
        if (m_tones.empty()) {
            std::fill(out + written, out + samples, int16_t{0});
            break;
        }
        const t_tone& t = m_tones.front();
        if (!impl.rendered) {
            // Render the whole tone once: spandsp makes it at 8000 Hz, speexdsp brings it to the
            // output rate. Both buffers keep their capacity for the next digit.
            const unsigned on8k = t.onSamples * kDetectorRate / m_nRate;
            impl.tone8k.assign(on8k, 0);
            dtmf_tx_set_level(impl.tx.get(), t.level, 2);
            dtmf_tx_set_timing(impl.tx.get(), static_cast<int>(t.onSamples * 1000 / m_nRate), 0);
            dtmf_tx_put(impl.tx.get(), &t.digit, 1);
            const int made = dtmf_tx(impl.tx.get(), impl.tone8k.data(), static_cast<int>(on8k));
            (void)made;  // a shorter tone leaves silence at its end
            if (m_nRate == kDetectorRate) {
                impl.tone = impl.tone8k;
            } else {
                impl.tone.assign(t.onSamples, 0);
                resampler_ptr up = detail::make_speex_resampler(kDetectorRate, m_nRate, kGeneratorQuality);
                if (up) {
                    spx_uint32_t in = on8k;
                    spx_uint32_t outLen = t.onSamples;
                    speex_resampler_process_int(up.get(), 0, impl.tone8k.data(), &in, impl.tone.data(), &outLen);
                }
            }
            impl.rendered = true;
        }
        const unsigned total = t.onSamples + t.offSamples;
        const unsigned n = std::min(samples - written, total - m_nPos);
        const unsigned toneEnd = t.onSamples;
        const bool toneInBlock = m_nPos < toneEnd;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned p = m_nPos + i;
            out[written + i] = p < toneEnd ? impl.tone[p] : int16_t{0};
        }
        if (event && toneInBlock) {
            event->v_Digit = t.digit;
            event->v_EventCode = static_cast<uint8_t>(qv_dtmf_event_code(t.digit));
            event->v_Volume = PairVolume(t.level, 2);
            event->v_SampleRate = m_nRate;
            event->v_Duration = std::min(toneEnd, m_nPos + n);
            event->v_End = (m_nPos + n >= toneEnd) ? 1 : 0;
        }
        m_nPos += n;
        written += n;
        digitSamples += n;
        if (m_nPos >= total) {
            m_tones.pop_front();
            m_nPos = 0;
            impl.rendered = false;
        }
    }
    return static_cast<int>(digitSamples);
}

std::shared_ptr<qv_ao_frame> qv_dtmf_generator::NextFrame(t_dtmf_event* event) {
    if (!m_upImpl || m_tones.empty()) return nullptr;
    int16_t pcm[16000 / 50];
    const unsigned samples = m_nRate / 50;
    if (Generate(pcm, samples, event) < 0) return nullptr;
    return std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm), samples * 2,
                                         0ULL, AUDIO_FRAME_FORMAT_PCM);
}

}  // namespace media
}  // namespace qv

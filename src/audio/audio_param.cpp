// SPDX-License-Identifier: MIT
// Audio parameters and frames.
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_state.h"

#include <cstring>
#include <thread>

namespace qv {
namespace media {

namespace {

// The capture defaults: 8000 Hz, 800 frames per buffer (100 ms), 16-bit samples.
constexpr uint16_t kCaptureSampleRate = 8000;
constexpr uint16_t kFramesPerBuffer = 800;
// Used twice: as the echo mode of a new qv_ai_param, and as the substitute when
// SetupEchoCancellation is given a mode outside 0 to 4.
constexpr short kDefaultEchoMode = 3;

// A captured frame's metadata record and a block's worth of samples in one allocation: one
// 20 ms block of one channel at 8000 Hz (320 bytes) or at 16000 Hz (640 bytes). The constructor
// leaves the samples uninitialised: they are overwritten at once.
template <unsigned Bytes>
struct t_ai_frame_block_of {
    t_ai_frame_block_of() {}  // user-provided: make_shared does not clear the samples
    t_media_frame_info info;
    unsigned char bytes[Bytes];
};
using t_ai_frame_block = t_ai_frame_block_of<qv_ai_frame_pool::kPooledBytes>;
using t_ai_wide_frame_block = t_ai_frame_block_of<qv_ai_frame_pool::kWidePooledBytes>;
// The largest payload that the qv_ai_frame constructor places in one block with its record;
// anything larger gets a separately sized buffer.
constexpr unsigned kInlinePayloadBytes = qv_ai_frame_pool::kWidePooledBytes;

// The PCM record as the three words it occupies in v_FormatParam; padding bytes read as 0.
void CopyPcmWords(uint32_t* words, const t_pcm_raw_param* pcm) {
    // Zeroed first, so a null `pcm` yields all-zero words. The fields are then copied one at a
    // time, because copying the whole struct would also carry over its indeterminate padding
    // bytes.
    unsigned char bytes[sizeof(t_pcm_raw_param)] = {};
    if (pcm != nullptr) {
        std::memcpy(bytes + offsetof(t_pcm_raw_param, v_SampleRate), &pcm->v_SampleRate, 2);
        std::memcpy(bytes + offsetof(t_pcm_raw_param, v_FramesPerBuffer), &pcm->v_FramesPerBuffer, 2);
        std::memcpy(bytes + offsetof(t_pcm_raw_param, v_SampleFormat), &pcm->v_SampleFormat, 4);
        // The channel bit-field's whole byte, host bits included.
        std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(pcm) + 8, 1);
    }
    // The destination must have room for sizeof(t_pcm_raw_param) bytes. Going through memcpy
    // avoids reading the struct through a uint32_t pointer, which would break the aliasing rules.
    std::memcpy(words, bytes, sizeof(bytes));
}

void FillCaptureInfo(t_media_frame_info& info, unsigned channel, unsigned seq, uint64_t pts,
                     const t_pcm_raw_param* pcm) {
    // The block constructor does not clear the record and pooled memory is reused, so the whole
    // record is reset here. Without this, fields not assigned below could keep values from an
    // earlier frame.
    info = t_media_frame_info();
    info.v_Size = 80;
    info.v_TimeStamp = pts;
    info.v_Width = 0;
    info.v_Height = 0;
    info.v_Sequence = seq;
    info.v_Channel = channel;
    info.v_MediaType = 4;
    info.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    CopyPcmWords(info.v_FormatParam, pcm);
}

// Points the payload's buffer and the info at one record block `record`, filled for the frame.
template <class Block>
void AttachRecord(std::shared_ptr<Block> record, qv_frame& payload,
                  std::shared_ptr<t_media_frame_info>& spInfo, unsigned channel, unsigned seq,
                  uint64_t pts, const t_pcm_raw_param* pcm) {
    // Both results are aliasing pointers: they point inside the block but share ownership of all
    // of it. A consumer that keeps only the samples therefore keeps the record's memory alive too,
    // and the block is released only when both pointers and their copies are gone.
    FillCaptureInfo(record->info, channel, seq, pts, pcm);
    payload.m_spBuffer = std::shared_ptr<unsigned char>(record, record->bytes);
    t_media_frame_info* pInfo = &record->info;
    spInfo = std::shared_ptr<t_media_frame_info>(std::move(record), pInfo);
}

// Shifting a 32-bit value by a negative count or by 32 and more is undefined, so EnableCh and
// DisableCh test the channel here before they build a mask bit.
bool InMaskRange(int ch) { return ch >= 0 && ch < 32; }

// 20, 40 or 100 ms at `rate` (160, 320 or 800 frames at 8000 Hz; 320, 640 or 1600 at 16000 Hz):
// the callback sizes capture framing and echo pairing are made for.
bool IsSupportedFramesPerBuffer(unsigned nFrames, unsigned rate) {
    const unsigned block = CaptureBlockFrames(rate);
    // One, two or five blocks are the only accepted sizes. SetSampleRate depends on these same
    // multiples when it converts a buffer size to another rate.
    if (nFrames == block || nFrames == 2 * block || nFrames == 5 * block) return true;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "SetFramesPerBuffer",
              "frames per buffer %u not supported (%u, %u or %u)", nFrames, block, 2 * block,
              5 * block);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// qv_ai_param

qv_ai_param::qv_ai_param(std::shared_ptr<qv_executor> spExecutor,
                         std::shared_ptr<tag_qv_media_property> spProperty,
                         qv_ai_callback fnCallback, unsigned int nChMask,
                         std::shared_ptr<t_qv_ch_map> spChMap)
    : qv_asio_media_mgr_param(std::move(spExecutor)),
      m_spProperty(std::move(spProperty)),
      m_fnCallback(std::move(fnCallback)),
      m_stPcmParam(),
      m_nChMask(nChMask),
      m_bEchoCancellation(false),
      m_nEchoMode(kDefaultEchoMode) {
    m_stPcmParam.v_SampleRate = kCaptureSampleRate;
    m_stPcmParam.v_FramesPerBuffer = kFramesPerBuffer;
    m_stPcmParam.v_SampleFormat = PSF_INT16;
    // Only the low three bits of the count are kept, so 2 stays 2 while 8 would be stored as 0.
    // Without a property the count is 0, and SetupEchoCancellation then refuses to enable, since
    // it requires exactly one channel.
    m_stPcmParam.v_Channels = m_spProperty ? (m_spProperty->v_ChannelCount & 0x7u) : 0u;
    if (spChMap) {
        // A private copy, so that later changes the caller makes to its own map cannot reach a
        // callback that is reading this one.
        m_spChMap = std::make_shared<const t_qv_ch_map>(*spChMap);
        // No callback can hold an older snapshot during construction, so a store is enough and the
        // wait in PublishChMap is not needed.
        m_pChMapView.store(m_spChMap.get());
    }
}

qv_ai_param::~qv_ai_param() = default;

bool qv_ai_param::IsChEnabled(unsigned int ch) const {
    // The range test must come first, because the shift is undefined from 32 upwards; such
    // channels read as disabled. With a mask of 0x5, channels 0 and 2 are enabled. Relaxed order
    // suffices as the mask publishes no other data.
    return ch < 32 && (m_nChMask.load(std::memory_order_relaxed) & (1u << ch)) != 0;
}

void qv_ai_param::EnableCh(int ch) {
    uint32_t mask = m_nChMask.load(std::memory_order_relaxed);
    // The atomic OR keeps concurrent changes to other channels from being lost. It returns the
    // mask from before the change, so the bit is added again for the log: enabling channel 2 on
    // 0x1 returns 0x1 and logs 00000005. A channel out of range changes nothing and logs the
    // current mask.
    if (InMaskRange(ch)) mask = m_nChMask.fetch_or(1u << ch, std::memory_order_relaxed) | (1u << ch);
    QV_LOG(QV_LOG_LEVEL_INFO, "After Enable CH %d =>%08X", ch, mask);
}

void qv_ai_param::DisableCh(int ch) {
    uint32_t mask = m_nChMask.load(std::memory_order_relaxed);
    if (InMaskRange(ch)) {
        // As in EnableCh, the old mask is returned, so the bit is cleared a second time for the
        // log: disabling channel 0 on 0x5 logs 00000004.
        mask = m_nChMask.fetch_and(~(1u << ch), std::memory_order_relaxed) & ~(1u << ch);
    }
    QV_LOG(QV_LOG_LEVEL_INFO, "After Disable CH %d =>%08X", ch, mask);
}

// Changes the map by copy and replace: a published snapshot is never edited, because a callback
// may be reading it without a lock. The write lock is held from the copy to the publication;
// otherwise two writers could start from the same snapshot and one change would be lost.
void qv_ai_param::SetupMap(int in, int out, bool bRemove) {
    // Negative numbers are not refused but converted, so -1 becomes the key 4294967295 where
    // unsigned has 32 bits.
    const unsigned key = static_cast<unsigned>(in);
    const unsigned value = static_cast<unsigned>(out);
    std::lock_guard<std::mutex> writer(m_mapWriteLock);
    auto next = m_spChMap ? std::make_shared<t_qv_ch_map>(*m_spChMap)
                          : std::make_shared<t_qv_ch_map>();
    if (!bRemove) {
        next->emplace(key, value);  // after any entries with the same key
    } else {
        auto range = next->equal_range(key);
        // Removes one matching pair at most: from 1→2, 1→3, 1→2, removing (1, 2) leaves 1→3, 1→2.
        // The loop must stop after the erase, which invalidates `it`. If nothing matches, an equal
        // copy is still published.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == value) {
                next->erase(it);
                break;
            }
        }
    }
    PublishChMap(std::move(next));
}

void qv_ai_param::SetChMap(std::shared_ptr<const t_qv_ch_map> map) {
    std::shared_ptr<const t_qv_ch_map> next;
    // Copied before the lock is taken, which keeps the locked section short. A null `map` leaves
    // `next` null and so removes the mapping: AcquireChMap then returns null.
    if (map) next = std::make_shared<const t_qv_ch_map>(*map);
    std::lock_guard<std::mutex> writer(m_mapWriteLock);
    PublishChMap(std::move(next));
}

std::shared_ptr<const t_qv_ch_map> qv_ai_param::GetChMap() const {
    std::lock_guard<std::mutex> writer(m_mapWriteLock);
    // The caller shares ownership of the snapshot, so it stays valid after a later SetupMap or
    // SetChMap but does not show their changes. It is null when no map is set.
    return m_spChMap;
}

// The caller must hold m_mapWriteLock. It must not be between AcquireChMap and ReleaseChMap on the
// same thread, because the wait below would then never see the reader count reach zero.
void qv_ai_param::PublishChMap(std::shared_ptr<const t_qv_ch_map> next) {
    // Keeps the old map alive across the exchange and the wait; assigning over m_spChMap directly
    // could free it while a callback is still reading it through the raw pointer.
    std::shared_ptr<const t_qv_ch_map> previous = std::move(m_spChMap);
    m_spChMap = std::move(next);
    // A callback that entered before the store may still read the previous snapshot; once the
    // reader count has been seen at zero after the store, none can. The store is an exchange: a
    // read-modify-write keeps the count's load after it also where a plain seq_cst store and load
    // may pass each other (qemu-user runs aarch64's stlr/ldar on x86-64 without that order).
    (void)m_pChMapView.exchange(m_spChMap.get(), std::memory_order_seq_cst);
    while (m_nChMapReaders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    // The old map is given up here, on the writer's thread, so a callback never has to free it. It
    // lives on if a caller of GetChMap still holds it.
    previous.reset();
}

const t_qv_ch_map* qv_ai_param::AcquireChMap() const noexcept {
    // The count must rise before the pointer is loaded. In the opposite order a writer could see
    // zero readers between the two steps and free the map that was just loaded.
    m_nChMapReaders.fetch_add(1, std::memory_order_seq_cst);
    // May be null when no map is set. The count has been raised even then, so each call needs a
    // matching ReleaseChMap.
    return m_pChMapView.load(std::memory_order_seq_cst);
}

void qv_ai_param::ReleaseChMap() const noexcept {
    // The pointer from AcquireChMap must not be used after this, since a waiting writer may free
    // the map as soon as the count is zero.
    m_nChMapReaders.fetch_sub(1, std::memory_order_seq_cst);
}

bool qv_ai_param::SetupEchoCancellation(bool bEnable, short nMode, e_echo_canceller eCanceller) {
    // The canceller is checked only when enabling, so a call that disables accepts any value. An
    // unknown canceller also switches off cancellation that was already on.
    if (bEnable && eCanceller != ECHO_CANCELLER_AECM && eCanceller != ECHO_CANCELLER_APM) {
        m_bEchoCancellation = false;
        QV_LOG(QV_LOG_LEVEL_ERROR, "qv_ai: echo canceller %d unknown", static_cast<int>(eCanceller));
        return false;
    }
    const bool ok = SetupEchoCancellation(bEnable, nMode);
    // Stored only once enabling has succeeded; a refused or disabling call keeps the earlier
    // choice.
    if (ok && bEnable) m_eEchoCanceller = eCanceller;
    return ok;
}

bool qv_ai_param::SetFramesPerBuffer(unsigned nFrames) {
    // Sizes are judged against the current rate, with 8000 Hz assumed if the stored rate is not a
    // capture rate. At 16000 Hz, 1600 is accepted but 800 is refused, and a refusal leaves the old
    // size in place.
    const unsigned rate = IsCaptureSampleRate(m_stPcmParam.v_SampleRate) ? m_stPcmParam.v_SampleRate
                                                                          : kCaptureSampleRate;
    if (!IsSupportedFramesPerBuffer(nFrames, rate)) return false;
    m_stPcmParam.v_FramesPerBuffer = static_cast<uint16_t>(nFrames);
    return true;
}

bool qv_ai_param::SetSampleRate(unsigned nRate) {
    if (!IsCaptureSampleRate(nRate)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "capture sample rate %u not supported (8000 or 16000)", nRate);
        return false;
    }
    // The buffer keeps its duration: 800 frames at 8000 Hz are 1600 at 16000 Hz.
    const unsigned from = IsCaptureSampleRate(m_stPcmParam.v_SampleRate) ? m_stPcmParam.v_SampleRate
                                                                          : kCaptureSampleRate;
    // Turns the size into a number of blocks at the old rate, so it has to run before v_SampleRate
    // is overwritten. For example, 320 frames at 8000 Hz are 320 / 160 = 2 blocks, which become 2
    // * 320 = 640 frames at 16000 Hz. Any result other than 1 or 2 is treated as 5 blocks.
    const unsigned blocks = m_stPcmParam.v_FramesPerBuffer / CaptureBlockFrames(from);
    m_stPcmParam.v_SampleRate = static_cast<uint16_t>(nRate);
    m_stPcmParam.v_FramesPerBuffer =
        static_cast<uint16_t>((blocks == 1 || blocks == 2 ? blocks : 5u) * CaptureBlockFrames(nRate));
    return true;
}

bool qv_ai_param::SetupEchoCancellation(bool bEnable, short nMode) {
    if (!bEnable) {
        m_bEchoCancellation = false;
        return true;
    }
    // Enabling needs exactly one channel. A refusal also turns off cancellation that an earlier
    // call had enabled.
    if (m_stPcmParam.v_Channels != 1) {
        m_bEchoCancellation = false;
        QV_LOG(QV_LOG_LEVEL_ERROR, "qv_ai: echo not support channel:%u",
               static_cast<unsigned>(m_stPcmParam.v_Channels));
        return false;
    }
    m_bEchoCancellation = true;
    // A mode outside 0 to 4 is replaced rather than refused: 7 becomes 3 and the call still
    // succeeds.
    m_nEchoMode = (nMode >= 0 && nMode <= 4) ? nMode : kDefaultEchoMode;
    QV_LOG(QV_LOG_LEVEL_INFO, "qv_ai: setup echo cancellation suc!echoMode:%d", m_nEchoMode);
    return true;
}

// ---------------------------------------------------------------------------------------------
// qv_ao_param

qv_ao_param::qv_ao_param(std::shared_ptr<qv_executor> spExecutor, t_pcm_raw_param stPcmParam,
                         std::shared_ptr<tag_qv_media_property> spProperty,
                         qv_ao_callback fnCallback)
    : qv_asio_media_mgr_param(std::move(spExecutor)),
      m_stPcmParam(stPcmParam),
      m_spProperty(std::move(spProperty)),
      m_fnCallback(std::move(fnCallback)) {
    // The caller's sample format and buffer size are overridden, while the other PCM fields are
    // kept as passed. Another buffer size has to be set afterwards through SetFramesPerBuffer.
    m_stPcmParam.v_SampleFormat = PSF_INT16;
    m_stPcmParam.v_FramesPerBuffer = kFramesPerBuffer;
}

qv_ao_param::~qv_ao_param() = default;

bool qv_ao_param::SetFramesPerBuffer(unsigned nFrames) {
    // 160, 320 or 800 at any rate; at 16000 Hz also 20, 40 or 100 ms (320, 640 or 1600).
    const unsigned rate = m_stPcmParam.v_SampleRate;
    // Tested first so that 640 and 1600 do not reach the helper, which would log them as errors.
    // Other sizes are checked against the 8000 Hz set, so 800 also passes at 16000 Hz, where it
    // lasts 50 ms.
    const bool wide = rate == 16000 && (nFrames == 640 || nFrames == 1600);
    if (!wide && !IsSupportedFramesPerBuffer(nFrames, kCaptureSampleRate)) return false;
    m_stPcmParam.v_FramesPerBuffer = static_cast<uint16_t>(nFrames);
    return true;
}

// ---------------------------------------------------------------------------------------------
// qv_ai_frame

// The overloads with a non-const time stamp only read it: they forward to the const ones.
qv_ai_frame::qv_ai_frame(unsigned int size, unsigned int value, unsigned int channel,
                         unsigned int seq, unsigned long long& pts, const t_pcm_raw_param* pcm)
    : qv_ai_frame(size, value, channel, seq, static_cast<const unsigned long long&>(pts), pcm) {}

qv_ai_frame::qv_ai_frame(unsigned int size, unsigned int value, unsigned int channel,
                         unsigned int seq, const unsigned long long& pts, const t_pcm_raw_param* pcm)
    : m_nExtra(value) {
    auto frame = std::make_shared<qv_frame>();
    // One allocation for the record and the samples; both pointers share it.
    if (size <= qv_ai_frame_pool::kPooledBytes) {
        AttachRecord(std::make_shared<t_ai_frame_block>(), *frame, m_spInfo, channel, seq, pts, pcm);
    } else if (size <= kInlinePayloadBytes) {
        AttachRecord(std::make_shared<t_ai_wide_frame_block>(), *frame, m_spInfo, channel, seq, pts, pcm);
    } else {
        // Above 640 bytes the samples get their own buffer and SetupFrameInfo allocates the record
        // separately.
        frame->Resize(size);
        SetupFrameInfo(channel, seq, pts, pcm);
    }
    // The block can be larger than the frame: 100 bytes still occupy a 320-byte block, so readers
    // must go by these two fields and not by the block's capacity.
    frame->m_nLength = size;
    frame->m_nSize = size;
    m_spFrame = std::move(frame);
}

qv_ai_frame::qv_ai_frame(std::shared_ptr<qv_frame> spFrame,
                         std::shared_ptr<t_media_frame_info> spInfo, unsigned int value)
    : m_nExtra(value) {
    // Takes over a payload and record made elsewhere without copying them; qv_ai_frame_pool::Make
    // builds its frames this way.
    m_spFrame = std::move(spFrame);
    m_spInfo = std::move(spInfo);
}

qv_ai_frame::~qv_ai_frame() = default;

// ---------------------------------------------------------------------------------------------
// qv_ai_frame_pool

qv_ai_frame_pool::qv_ai_frame_pool(std::size_t frames, unsigned pooledBytes)
    : m_spFrames(qv_block_pool::Make(qv_shared_block_bytes<qv_ai_frame>(), frames)),
      m_spPayloads(qv_block_pool::Make(qv_shared_block_bytes<qv_frame>(), frames)),
      m_spRecords(qv_block_pool::Make(pooledBytes > kPooledBytes
                                          ? qv_shared_block_bytes<t_ai_wide_frame_block>()
                                          : qv_shared_block_bytes<t_ai_frame_block>(),
                                      frames)),
      m_nPooledBytes(pooledBytes > kPooledBytes ? kWidePooledBytes : kPooledBytes) {}

std::shared_ptr<qv_ai_frame> qv_ai_frame_pool::Make(unsigned size, unsigned value, unsigned channel,
                                                    unsigned seq, unsigned long long& pts,
                                                    const t_pcm_raw_param* pcm) {
    // A frame that does not fit the pool's record blocks is built on the heap instead. With
    // 320-byte blocks a 400-byte frame goes this way, and it does not count in Misses because no
    // pool is asked.
    if (size > m_nPooledBytes) return std::make_shared<qv_ai_frame>(size, value, channel, seq, pts, pcm);
    // Three blocks, so that no block holds a reference to itself: the frame owns the payload and
    // the record, the payload owns the record (its samples).
    auto payload = std::allocate_shared<qv_frame>(qv_pool_allocator<qv_frame>(m_spPayloads));
    std::shared_ptr<t_media_frame_info> info;
    // Must choose the same block type as the constructor did when it sized m_spRecords; otherwise
    // the requested allocation would not match the pool's block size.
    if (m_nPooledBytes > kPooledBytes) {
        AttachRecord(std::allocate_shared<t_ai_wide_frame_block>(
                         qv_pool_allocator<t_ai_wide_frame_block>(m_spRecords)),
                     *payload, info, channel, seq, pts, pcm);
    } else {
        AttachRecord(std::allocate_shared<t_ai_frame_block>(qv_pool_allocator<t_ai_frame_block>(m_spRecords)),
                     *payload, info, channel, seq, pts, pcm);
    }
    payload->m_nLength = size;
    payload->m_nSize = size;
    // The references are moved, so the finished frame is their only holder. Dropping the frame
    // then lets go of all three blocks, unless a consumer has kept the payload or the record.
    return std::allocate_shared<qv_ai_frame>(qv_pool_allocator<qv_ai_frame>(m_spFrames),
                                             std::move(payload), std::move(info), value);
}

uint64_t qv_ai_frame_pool::Misses() const {
    // Adds up three separate pools, so a single frame can raise the total by more than one.
    return m_spFrames->Misses() + m_spPayloads->Misses() + m_spRecords->Misses();
}

void qv_ai_frame::SetupFrameInfo(unsigned int channel, unsigned int seq, unsigned long long& pts,
                                 const t_pcm_raw_param* pcm) {
    // The cast selects the const overload; without it the call would resolve to this same function
    // and recurse without end.
    SetupFrameInfo(channel, seq, static_cast<const unsigned long long&>(pts), pcm);
}

void qv_ai_frame::SetupFrameInfo(unsigned int channel, unsigned int seq,
                                 const unsigned long long& pts, const t_pcm_raw_param* pcm) {
    // Installs a new record instead of editing the current one, so anyone already holding the old
    // record sees no change. Samples that share a block with the old record stay valid through the
    // payload's own pointer.
    auto info = std::make_shared<t_media_frame_info>();
    FillCaptureInfo(*info, channel, seq, pts, pcm);
    m_spInfo = std::move(info);
}

// ---------------------------------------------------------------------------------------------
// qv_ao_frame

qv_ao_frame::qv_ao_frame(e_media_frame_command cmd) {
    // A command frame consists of this record alone: no payload is created, so a receiver should
    // look at v_Command before it touches any samples.
    auto info = std::make_shared<t_media_frame_info>();
    info->v_Command = cmd;
    info->v_Size = 80;
    info->v_MediaType = 4;
    info->v_Channel = 0;
    m_spInfo = std::move(info);
}

qv_ao_frame::qv_ao_frame(const unsigned char* data, unsigned int len, unsigned long long& pts,
                         e_audio_frame_format format)
    : qv_ao_frame(data, len, static_cast<const unsigned long long&>(pts), format) {}

qv_ao_frame::qv_ao_frame(const unsigned char* data, unsigned int len, const unsigned long long& pts,
                         e_audio_frame_format format) {
    auto frame = std::make_shared<qv_frame>();
    frame->Resize(len);
    // The samples are copied, so the caller may reuse `data` once the constructor returns. The
    // test keeps memcpy from being called with a null source.
    if (data != nullptr && len > 0) std::memcpy(frame->m_spBuffer.get(), data, len);
    // Null `data` reserves space without claiming any content: null with 320 bytes gives a length
    // of 0 and a size of 320.
    frame->m_nLength = data != nullptr ? len : 0;
    frame->m_nSize = len;
    m_spFrame = std::move(frame);
    SetupFrameInfo(pts, format);
}

qv_ao_frame::~qv_ao_frame() = default;

void qv_ao_frame::SetupFrameInfo(unsigned long long& pts, e_audio_frame_format format) {
    SetupFrameInfo(static_cast<const unsigned long long&>(pts), format);
}

void qv_ao_frame::SetupFrameInfo(const unsigned long long& pts, e_audio_frame_format format) {
    // Replaces the record as the capture version does, but v_FormatParam is not filled in, so a
    // playback record carries the format code without the PCM parameters.
    auto info = std::make_shared<t_media_frame_info>();
    info->v_FrameFormat = format;
    info->v_Size = 80;
    info->v_TimeStamp = pts;
    info->v_Width = 0;
    info->v_Height = 0;
    info->v_Channel = 0;
    info->v_MediaType = 4;
    m_spInfo = std::move(info);
}

}  // namespace media
}  // namespace qv

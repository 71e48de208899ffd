// SPDX-License-Identifier: MIT
// Pieces the encoder and decoder components share.
#include "codec/codec_common.h"

#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_platform.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv {
namespace media {
namespace codec_detail {

using namespace qv::acodec;

namespace {

// Opus: word 0 bit rate (0 automatic), word 1 sample rate (0: 16000), word 2 packet duration in
// ms (0: 20), word 3 complexity + 1 in bits 0..3 (0: libopus's default), bit 4 constant bit rate,
// bit 5 in-band FEC, bit 6 DTX; word 4 expected packet loss in percent.
constexpr uint32_t kOpusComplexityMask = 0x0F;
constexpr uint32_t kOpusCbr = 1u << 4;
constexpr uint32_t kOpusFec = 1u << 5;
constexpr uint32_t kOpusDtx = 1u << 6;

// Turns the Opus words into settings, or logs and returns false with `s` untouched. It reads w[0]
// to w[4], so `w` must hold at least five words. For example, word 3 = 0x2B gives complexity 10
// (low bits 11, less 1) with FEC on, variable bit rate and no DTX.
bool opus_settings_from(const uint32_t* w, t_opus_settings& s) {
    // Unknown bits in word 3 are refused rather than ignored. The complexity field stores the
    // value plus 1, so 11 (complexity 10) is the highest accepted. The INT_MAX test keeps the cast
    // of the bit rate below from turning negative.
    if ((w[3] & ~(kOpusComplexityMask | kOpusCbr | kOpusFec | kOpusDtx)) != 0 || (w[3] & kOpusComplexityMask) > 11 ||
        w[0] > static_cast<uint32_t>(INT_MAX)) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "Opus settings invalid: bit rate %u, word 3 0x%x", w[0], w[3]);
        return false;
    }
    s.v_BitRate = static_cast<int>(w[0]);
    s.v_SampleRate = w[1] == 0 ? 16000 : w[1];
    s.v_FrameMs = w[2] == 0 ? 20 : w[2];
    // A field of 0 becomes -1 here, which is how "use the default" is told apart from a real
    // complexity of 0 (field 1).
    s.v_Complexity = static_cast<int>(w[3] & kOpusComplexityMask) - 1;
    s.v_Vbr = (w[3] & kOpusCbr) == 0;
    s.v_Fec = (w[3] & kOpusFec) != 0;
    s.v_Dtx = (w[3] & kOpusDtx) != 0;
    s.v_PacketLossPercent = w[4];
    return true;
}

}  // namespace

// Each case fills at most one member of the set, and a case that refuses its settings simply
// breaks and leaves the set empty. Callers must therefore test empty() instead of expecting an
// exception for bad settings.
codec_set make_codecs(uint32_t format, const uint32_t* w, bool encode) {
    codec_set set;
    switch (format) {
    case AUDIO_FRAME_FORMAT_G726:
        set.codec = std::make_shared<g726_codec>(w[0]);
        break;
    case AUDIO_FRAME_FORMAT_G711_LAW0:
        set.codec = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
        break;
    case AUDIO_FRAME_FORMAT_G711_LAW1:
        set.codec = std::make_shared<g711_codec>(G711_FORMAT_ULAW);
        break;
    case AUDIO_FRAME_FORMAT_AMR:
        set.amr = std::make_shared<amr_codec>(encode, static_cast<unsigned char>(0));
        break;
    case AUDIO_FRAME_FORMAT_G722:
        set.frame = std::make_shared<g722_codec>(encode, w[0] == 0 ? 64000u : w[0], w[1] == 0 ? 16000u : w[1]);
        break;
    case AUDIO_FRAME_FORMAT_OPUS: {
        t_opus_settings settings;
        if (opus_settings_from(w, settings)) set.frame = std::make_shared<opus_codec>(encode, settings);
        break;
    }
    case AUDIO_FRAME_FORMAT_AMRWB:
        if (w[1] > 1) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "AMR-WB DTX word %u invalid (0 or 1)", w[1]);
            break;
        }
        set.frame = std::make_shared<amrwb_codec>(encode, w[0] == 0 ? 12650u : w[0], w[1] != 0);
        break;
    default:
        break;
    }
    // A codec whose settings or library state failed has logged it; treat it as none.
    if (set.codec && !set.codec->IsReady()) set.codec.reset();
    if (set.amr && !set.amr->IsReady()) set.amr.reset();
    if (set.frame && !set.frame->IsReady()) set.frame.reset();
    // Runs after the IsReady checks, so it only touches a codec that set up correctly. A sample
    // decoder that cannot enable concealment is dropped too, and the caller sees an empty set.
    if (!encode && set.codec && !set.codec->EnableConcealment()) set.codec.reset();
    return set;
}

codec_set open_codecs(uint32_t format, const uint32_t* formatParam, bool encode, const char* invalidText) {
    codec_set set = make_codecs(format, formatParam, encode);
    // Formats 1 to 4 and 7 to 9 have a case in make_codecs. An empty set for one of those means
    // its settings or state failed, so `invalidText` is logged only for a number outside both
    // ranges, such as 5.
    const bool known = (format >= AUDIO_FRAME_FORMAT_AMR && format <= AUDIO_FRAME_FORMAT_G726) ||
                       (format >= AUDIO_FRAME_FORMAT_G722 && format <= AUDIO_FRAME_FORMAT_AMRWB);
    if (set.empty() && !known) QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "%s", invalidText);
    return set;
}

void exchange_codecs(std::mutex& lock, codec_refs mine, codec_set& other, frame_queue* queue) {
    // Must be declared before the guard: locals are destroyed in reverse order, so the mutex is
    // unlocked first and codec destructors run by `idle` do not hold up the drain.
    frame_setup idle;  // an idle queue's references, released with `other` after the guard
    std::lock_guard<std::mutex> guard(lock);
    std::swap(mine.codec, other.codec);
    std::swap(mine.amr, other.amr);
    std::swap(mine.frame, other.frame);
    if (queue != nullptr) {
        // The version moves after the swaps and under the same lock. A drain in progress then
        // notices the change at its next frame and waits for this lock before copying the new
        // references.
        queue->Changed();
        // Takes the queue's push lock while the component's lock is held. Code that needs both
        // must keep this order, or two threads could deadlock.
        queue->ForgetIdleSetup(idle);
    }
}

unsigned frame_output_bytes(const codec_set& codecs, bool encode) {
    if (codecs.frame == nullptr) return output_pool::kPooledBytes;
    // A decoder: 20 ms of PCM, or what a 20 ms coded frame may decode to (a packed G.722 code
    // word may wait from the frame before).
    const uint64_t coded = codecs.frame->EncodedRoom(codecs.frame->ConcealBytes());
    const uint64_t bytes = encode ? coded
                                  : std::max<uint64_t>(codecs.frame->ConcealBytes(),
                                                       codecs.frame->DecodedBytes(nullptr, static_cast<unsigned>(coded)));
    // Clamps to 640..1920 in 64 bits before narrowing. At 48 kHz, 20 ms is 960 samples or 1920
    // bytes, exactly the cap. An output larger than the pooled size still works, because
    // output_pool::Make takes it from the heap.
    return static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(bytes, output_pool::kPooledBytes), 1920));
}

unsigned pcm_rate_of(const codec_set& codecs) {
    if (codecs.frame != nullptr) return codecs.frame->SampleRate();
    return codecs.empty() ? 0u : 8000u;
}

namespace {
constexpr uint32_t kAudioMediaType = 4;  // v_MediaType of the capture and playback paths' frames

bool is_audio_pcm(uint32_t mediaType, uint32_t frameFormat) {
    return mediaType == kAudioMediaType && frameFormat == AUDIO_FRAME_FORMAT_PCM;
}
}  // namespace

unsigned pcm_record_rate(const qv_media_frame& frame) {
    const t_media_frame_info* info = frame.m_spInfo.get();
    if (info == nullptr || !is_audio_pcm(info->v_MediaType, info->v_FrameFormat)) return 0;
    uint16_t rate = 0;
    // The record lives in an array of 32-bit words, so the 16-bit field is copied out by its
    // offset; reading it through a t_pcm_raw_param pointer would break the aliasing rules.
    std::memcpy(&rate, reinterpret_cast<const unsigned char*>(info->v_FormatParam) + offsetof(t_pcm_raw_param, v_SampleRate),
                sizeof(rate));
    return rate;
}

// The static_cast is valid only while g726_codec is the one class whose CountsSamples() returns
// true. Another codec that counts samples would need a different test here.
const g726_codec* as_g726(const std::shared_ptr<codec_base>& codec) {
    // Only g726_codec counts samples; no dynamic_cast on every frame.
    return codec != nullptr && codec->CountsSamples() ? static_cast<const g726_codec*>(codec.get()) : nullptr;
}

// The view borrows the frame's buffer and does not extend its life, so the caller must keep the
// frame for as long as it uses the view.
payload_view readable_payload(const qv_media_frame& frame) {
    payload_view view;
    const qv_frame* payload = frame.m_spFrame.get();
    if (payload == nullptr || payload->m_spBuffer == nullptr) return view;
    view.data = payload->m_spBuffer.get();
    view.length = std::min(payload->m_nLength, payload->m_nSize);
    return view;
}

// Reports the length the frame claims, not the length cut to the buffer that readable_payload
// gives. The cap at INT_MAX keeps the result from going negative and being mistaken for the -1 of
// a refused frame.
int accepted_length(const qv_media_frame& frame) {
    if (frame.m_spFrame == nullptr) return 0;
    return static_cast<int>(std::min<uint32_t>(frame.m_spFrame->m_nLength, INT_MAX));
}

void finish_output(qv_media_frame& out, unsigned length, const qv_media_frame& in,
                   const coded_fields& fields, unsigned pcmRate) {
    out.m_spFrame->m_nLength = length;
    // The record is shared, not copied, so the writes below also change what the input frame's
    // record says. Anything needed from the input's own format must be read before this call.
    out.m_spInfo = in.m_spInfo ? in.m_spInfo : std::make_shared<t_media_frame_info>();
    t_media_frame_info& info = *out.m_spInfo;
    info.v_MediaType = fields.mediaType;
    info.v_FrameFormat = fields.frameFormat;
    std::memcpy(info.v_FormatParam, fields.formatParam, sizeof(info.v_FormatParam));
    if (pcmRate == 0 || !is_audio_pcm(fields.mediaType, fields.frameFormat)) return;
    // The PCM record of the decoded audio, laid out as t_pcm_raw_param (padding bytes 0).
    unsigned char record[3 * sizeof(uint32_t)] = {};
    const uint16_t rate = static_cast<uint16_t>(pcmRate);
    // 640 bytes of 16-bit mono PCM give 320 samples. The cap stops a very long output from
    // wrapping around in the 16-bit field.
    const uint16_t samples = static_cast<uint16_t>(std::min<unsigned>(length / 2u, 0xFFFFu));
    const uint32_t format = PSF_INT16;
    std::memcpy(record + offsetof(t_pcm_raw_param, v_SampleRate), &rate, sizeof(rate));
    std::memcpy(record + offsetof(t_pcm_raw_param, v_FramesPerBuffer), &samples, sizeof(samples));
    std::memcpy(record + offsetof(t_pcm_raw_param, v_SampleFormat), &format, sizeof(format));
    record[offsetof(t_pcm_raw_param, v_SampleFormat) + sizeof(format)] = 1;  // one channel
    // Replaces only the first 12 bytes, words 0 to 2; words 3 to 5 keep what was copied from the
    // parameters above.
    std::memcpy(info.v_FormatParam, record, sizeof(record));
}

coded_fields read_fields(const t_media_encode_param& param) {
    coded_fields f;
    f.mediaType = param.v_MediaType;
    f.frameFormat = param.v_FrameFormat;
    f.srcFrameFormat = param.v_SrcFrameFormat;
    std::memcpy(f.formatParam, param.v_FormatParam, sizeof(f.formatParam));
    return f;
}

// Changes the parameters only. The codec objects stay as they are, so a new format written here
// does not by itself open another codec.
void update_param(std::mutex& lock, t_media_encode_param& target, const t_media_encode_param& param,
                  frame_queue* queue) {
    std::lock_guard<std::mutex> guard(lock);
    target = param;
    if (queue != nullptr) queue->Changed();
}

// ---------------------------------------------------------------------------------------------
// frame_queue

namespace {
constexpr std::size_t kDrainHandlerBytes = 256;
constexpr std::size_t kDrainHandlerBlocks = 4;  // one is outstanding; spares for a throwing drain
}  // namespace

std::shared_ptr<qv_block_pool> make_post_pool() {
    return qv_block_pool::Make(kDrainHandlerBytes, kDrainHandlerBlocks);
}

frame_queue::frame_queue(std::shared_ptr<qv_executor> spExecutor, std::shared_ptr<qv_block_pool> spPostPool)
    : m_spExecutor(std::move(spExecutor)),
      m_spPostPool(std::move(spPostPool)),
      m_slots(new std::shared_ptr<qv_media_frame>[kCapacity]) {}

// The frame is moved from only when it is accepted; after a refusal the caller's pointer still
// holds it. `first` is written only on success.
bool frame_queue::Push(std::shared_ptr<qv_media_frame>&& frame, bool& first, const char* func) {
    {
        std::lock_guard<std::mutex> guard(m_pushLock);
        // The check stays true until the slot is filled: other pushers are shut out by the lock,
        // and the drain can only lower the count.
        if (m_nPending.load(std::memory_order_acquire) < kCapacity) {
            // The tail counts up without being reset and the remainder picks the slot, so frame
            // number 513 (counting from 0) goes into slot 1.
            m_slots[m_nTail++ % kCapacity] = std::move(frame);
            // The slot must be filled before this increment, which is what makes it visible to the
            // drain. fetch_add returns the old count, so 0 means no drain is outstanding and the
            // caller has to post one.
            first = m_nPending.fetch_add(1, std::memory_order_acq_rel) == 0;
            return true;
        }
    }
    const uint64_t refused = m_nRefused.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t now = qv::osal::get_tick_us64();
    uint64_t next = m_nNextLogUs.load(std::memory_order_relaxed);
    // When several threads are refused at once, the exchange lets one of them move the deadline on
    // by 1000000 microseconds and log; the others see it fail and stay silent. The deadline starts
    // at 0, so the first refusal is logged.
    if (now >= next && m_nNextLogUs.compare_exchange_strong(next, now + 1000000, std::memory_order_relaxed)) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, func, "%u frames wait for the executor: frame refused (%llu refused)",
                  kCapacity, static_cast<unsigned long long>(refused));
    }
    return false;
}

const frame_setup& frame_queue::Setup(std::mutex& lock, const std::shared_ptr<codec_base>& codec,
                                      const std::shared_ptr<amr_codec>& amr,
                                      const std::shared_ptr<frame_codec>& frame,
                                      const t_media_encode_param& param,
                                      const std::shared_ptr<output_pool>& pool) {
    // The usual path for later frames of a drain takes no lock. ReleaseSetupIfLast clears
    // m_bFieldsTaken at the end of a drain, which sends the next drain's first frame through the
    // locked path even if the version has not moved.
    if (m_bFieldsTaken && m_nVersion.load(std::memory_order_acquire) == m_nSetupVersion) return m_setup;
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t version = m_nVersion.load(std::memory_order_relaxed);
    // With the version unchanged since the last drain, the references are kept and only the coded
    // fields are read again, which spares the shared counts.
    if (!m_bRefsTaken || version != m_nSetupVersion) {
        m_setup.codecs.codec = codec;
        m_setup.codecs.amr = amr;
        m_setup.codecs.frame = frame;
        m_setup.pool = pool;
        m_nSetupVersion = version;
        m_bRefsTaken = true;
    }
    m_setup.fields = read_fields(param);
    m_bFieldsTaken = true;
    return m_setup;
}

uint64_t frame_queue::Pushed() {
    std::lock_guard<std::mutex> pushers(m_pushLock);
    return m_nTail;
}

void frame_queue::ForgetIdleSetup(frame_setup& out) {
    std::lock_guard<std::mutex> pushers(m_pushLock);
    // No drain is outstanding, and none starts while the push lock is held.
    if (m_nPending.load(std::memory_order_acquire) != 0) return;
    // Leaves the caller's empty setup in m_setup, so both flags have to be cleared with it; the
    // next Setup call then takes references and fields afresh.
    std::swap(out, m_setup);
    m_bRefsTaken = false;
    m_bFieldsTaken = false;
}

// ---------------------------------------------------------------------------------------------
// output_pool

namespace {

template <unsigned N>
struct t_output_bytes {
    t_output_bytes() {}  // user-provided: allocate_shared leaves the bytes as they are
    unsigned char bytes[N];
};

// Returns a pointer to the first byte that shares ownership of the whole array object. `first` is
// read before the owner is moved, since `bytes` may be empty afterwards.
template <unsigned N>
std::shared_ptr<unsigned char> make_bytes(output_block_head* head, unsigned char* room, std::size_t roomBytes) {
    auto bytes = std::allocate_shared<t_output_bytes<N>>(output_room_allocator<t_output_bytes<N>>(head, room, roomBytes));
    unsigned char* first = bytes->bytes;
    return std::shared_ptr<unsigned char>(std::move(bytes), first);
}

// Rounds up to a size class, so 641 gives 1280, and anything above 1280 gives 1920. The three
// values must match the cases in MakePayload.
unsigned pooled_class(unsigned bytes) { return bytes <= 640 ? 640 : bytes <= 1280 ? 1280 : 1920; }

constexpr std::size_t kRoomAlign = alignof(std::max_align_t);
// With an alignment of 16, an object of 100 bytes needs 164 with the allowance and gets a room of
// 176.
std::size_t room_bytes(std::size_t objectBytes) {
    // The object and its shared owner's count (qv_shared_block_bytes), aligned for the next room.
    return (objectBytes + 64 + kRoomAlign - 1) / kRoomAlign * kRoomAlign;
}

}  // namespace

void release_output_block(output_block_head* head) noexcept {
    // The last owner left needs no read-modify-write: nothing can take the count up again.
    if (head->live.load(std::memory_order_acquire) != 1 && head->live.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The head lies inside the block being returned, so the pool pointer is copied out before the
    // head is destroyed.
    qv_block_pool* pool = head->pool;
    head->~output_block_head();
    pool->Deallocate(head, 0);
}

// Members are initialised in the order the class declares them, and the room and block sizes build
// on earlier ones. Moving m_nPooledBytes or a room size below its user in the header would make
// these read unset values.
output_pool::output_pool(std::size_t frames, std::size_t frameObjectBytes, unsigned pooledBytes)
    : m_nPooledBytes(pooled_class(pooledBytes)),
      m_nFrameObjectBytes(frameObjectBytes),
      m_nFrameRoom(room_bytes(frameObjectBytes)),
      m_nPayloadRoom(room_bytes(sizeof(qv_frame))),
      m_nBytesRoom(room_bytes(m_nPooledBytes)),
      m_nBlockBytes(kHeadBytes + m_nFrameRoom + m_nPayloadRoom + m_nBytesRoom),
      m_spBlocks(qv_block_pool::Make(m_nBlockBytes, frames)) {
    static_assert(sizeof(output_block_head) <= kHeadBytes && kHeadBytes % alignof(std::max_align_t) == 0,
                  "output block head room");
}

std::shared_ptr<qv_frame> output_pool::MakePayload(output_block_head* head, unsigned char* room, unsigned n,
                                                   unsigned& left) {
    unsigned char* bytesRoom = room + m_nPayloadRoom;
    std::shared_ptr<unsigned char> bytes;
    // The array size is a template argument, so the run-time size class has to be mapped to one of
    // three instantiations.
    switch (m_nPooledBytes) {
    case 640: bytes = make_bytes<640>(head, bytesRoom, m_nBytesRoom); break;
    case 1280: bytes = make_bytes<1280>(head, bytesRoom, m_nBytesRoom); break;
    default: bytes = make_bytes<1920>(head, bytesRoom, m_nBytesRoom); break;
    }
    // From here the bytes give up their own share of the block. If getting memory for the payload
    // then fails, they release one share and the catch block in Make releases the remaining two.
    --left;
    auto payload = std::allocate_shared<qv_frame>(output_room_allocator<qv_frame>(head, room, m_nPayloadRoom));
    --left;
    payload->m_spBuffer = std::move(bytes);
    // The bytes are not initialised, so the payload starts with length 0 until finish_output sets
    // it. The size is the `n` asked for, not the larger room, so readers are held to what the
    // caller requested.
    payload->m_nLength = 0;
    payload->m_nSize = n;
    return payload;
}

uint64_t output_pool::Misses() const { return m_spBlocks->Misses(); }

}  // namespace codec_detail
}  // namespace media
}  // namespace qv

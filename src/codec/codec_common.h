// Pieces the encoder and decoder components share.
#pragma once

#include <qv/media/qv_acodec.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform.h>

#include "core/frame_pool.h"

#include <qv/media/qv_platform.h>


#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {
namespace media {
namespace codec_detail {

// The strand a codec component posts its frames to, and the executor it was made on, kept so that
// its io context outlives the strand. Each component holds one behind a private pointer (its
// t_strand), so that the component headers need no asio. Set once at construction, then only read.
struct codec_strand {
    explicit codec_strand(std::shared_ptr<qv_executor> spExecutor)
        : m_spExecutor(std::move(spExecutor)),
          m_strand(::asio::make_strand(m_spExecutor->GetIoContext())) {}

    std::shared_ptr<qv_executor> m_spExecutor;
    ::asio::strand<::asio::io_context::executor_type> m_strand;
};

// The codec objects of one component; at most one of the two is set.
struct codec_set {
    std::shared_ptr<qv::acodec::codec_base> codec;
    std::shared_ptr<qv::acodec::amr_codec> amr;
    bool empty() const { return codec == nullptr && amr == nullptr; }
};

// Creates the codec for `format` (1 AMR, 2/3 G.711 A-law/mu-law, 4 G.726 at `g726Rate` bit/s),
// coding in the direction `encode`. Empty for any other format, or when the codec could not
// set up its state.
codec_set make_codecs(uint32_t format, uint32_t g726Rate, bool encode);

// Open's codec step: the codecs for `format`, logging `invalidText` under "Open" when the format
// is none that a codec serves.
codec_set open_codecs(uint32_t format, uint32_t g726Rate, bool encode, const char* invalidText);

// Swaps a component's codecs with `other` under `lock`. The replaced codecs end up in `other`, so
// they are released by the caller after the lock, not under it.
void exchange_codecs(std::mutex& lock, std::shared_ptr<qv::acodec::codec_base>& codec,
                     std::shared_ptr<qv::acodec::amr_codec>& amr, codec_set& other);

// The coded fields of the parameters, read once per frame (or at Open) under the component's
// guard: the format that picks the codec call and what the output's record receives.
struct coded_fields {
    uint32_t mediaType = 0;
    uint32_t frameFormat = 0;
    uint32_t srcFrameFormat = 0;
    uint32_t formatParam[6] = {0, 0, 0, 0, 0, 0};
};
coded_fields read_fields(const t_media_encode_param& param);

// One frame's view of a component: its own references to the codecs and the coded fields, both
// taken under `lock` (the guard that Open, UpdateEncodeParam and WriteFrame-after-Close take).

// Output frames of a codec component, from pools made at Open: the frame object, its payload
// object and up to kPooledBytes of bytes, three blocks that go back when their last owner lets go.
// Larger outputs come from the heap. Allocate on the component's strand only.
class output_pool {
public:
    static constexpr unsigned kPooledBytes = 640;  // 40 ms of decoded PCM
    explicit output_pool(std::size_t frames, std::size_t frameObjectBytes);

    template <class Frame>
    std::shared_ptr<Frame> Make(unsigned n) {
        if (n > kPooledBytes) return std::make_shared<Frame>(n);
        std::shared_ptr<qv_frame> payload = MakePayload(n);
        return std::allocate_shared<Frame>(qv_pool_allocator<Frame>(m_spFrames), std::move(payload));
    }
    uint64_t Misses() const;

private:
    std::shared_ptr<qv_frame> MakePayload(unsigned n);
    std::shared_ptr<qv_block_pool> m_spFrames;
    std::shared_ptr<qv_block_pool> m_spPayloads;
    std::shared_ptr<qv_block_pool> m_spBytes;
};
constexpr std::size_t kOutputPoolFrames = 64;

// The hand-off of qv_media_dev_base::PostWork (a handler owning the component and the frame,
// posted, never run inline), with the handler's memory (and the strand's) from `pool`.
constexpr std::size_t kPostBlockBytes = 256;
constexpr std::size_t kPostPoolBlocks = 128;
template <class Target, class Self, class Frame>
void post_work(Target& target, const std::shared_ptr<qv_block_pool>& pool, std::shared_ptr<Self> self,
               void (Self::*work)(std::shared_ptr<Frame>), std::shared_ptr<Frame> spFrame) {
    auto handler = [self = std::move(self), spFrame = std::move(spFrame), work]() mutable {
        std::shared_ptr<Self> spSelf = std::move(self);
        std::shared_ptr<Frame> spWorkFrame = std::move(spFrame);
        ((*spSelf).*work)(spWorkFrame);
    };
    ::asio::post(target, qv_make_pooled_handler(std::move(handler), pool));
}

// One frame's view of a component: its own references to the codecs and the output pool, and
// the coded fields, all taken under `lock` (the guard that Open, UpdateEncodeParam and
// WriteFrame-after-Close take).
struct frame_setup {
    codec_set codecs;
    coded_fields fields;
    std::shared_ptr<output_pool> pool;
};
frame_setup take_setup(std::mutex& lock, const std::shared_ptr<qv::acodec::codec_base>& codec,
                       const std::shared_ptr<qv::acodec::amr_codec>& amr,
                       const t_media_encode_param& param, const std::shared_ptr<output_pool>& pool);

// The G.726 codec behind `codec`, or null: its counts are samples where G.711's are bytes.
const qv::acodec::g726_codec* as_g726(const std::shared_ptr<qv::acodec::codec_base>& codec);

// The readable payload of a frame: no payload or no buffer reads as empty, and a length past
// the allocated size is cut to that size.
struct payload_view {
    const unsigned char* data = nullptr;
    unsigned length = 0;
};
payload_view readable_payload(const qv_media_frame& frame);

// The value WriteFrame returns for an accepted frame: its payload length.
int accepted_length(const qv_media_frame& frame);

// Finishes an output frame: sets its length, makes it share the input's metadata record (a
// fresh record when the input has none) and overwrites the record's format fields.
void finish_output(qv_media_frame& out, unsigned length, const qv_media_frame& in,
                   const coded_fields& fields);

// Replaces `target` with `param` under `lock`: how a host changes the coded fields of a running
// component without racing its strand.
void update_param(std::mutex& lock, t_media_encode_param& target, const t_media_encode_param& param);

}  // namespace codec_detail
}  // namespace media
}  // namespace qv

// Pieces the encoder and decoder components share.
#pragma once

#include <qv/media/qv_acodec.h>
#include <qv/media/qv_frame.h>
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

// A frame's own references to the component's codecs, taken under `lock`, so that Open or a
// WriteFrame after Close may replace the component's while the frame is coded.
codec_set copy_codecs(std::mutex& lock, const std::shared_ptr<qv::acodec::codec_base>& codec,
                      const std::shared_ptr<qv::acodec::amr_codec>& amr);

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
                   const t_media_encode_param& param);

}  // namespace codec_detail
}  // namespace media
}  // namespace qv

// SPDX-License-Identifier: MIT
// Helpers of the G.722, Opus and AMR-WB tests: parameters, component runs, and Ogg Opus and .awb
// files for ffmpeg.
#pragma once

#include "codec/codec_test_util.h"

#include <qv/media/qv_audio_codec.h>

#include <ogg/ogg.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qv {
namespace test {

// Encoder or decoder parameters with the six format words given (the rest of the record as the
// other codec tests have it).
inline media::t_media_encode_param hd_param(uint32_t format, uint32_t src, std::initializer_list<uint32_t> words) {
    media::t_media_encode_param p;
    p.v_MediaType = 9;
    p.v_FrameFormat = static_cast<media::e_audio_frame_format>(format);
    p.v_SrcFrameFormat = static_cast<media::e_audio_frame_format>(src);
    unsigned i = 0;
    for (uint32_t w : words) p.v_FormatParam[i++] = w;
    return p;
}

// Opus's word 3: complexity (-1 keeps libopus's default), CBR, FEC, DTX.
inline uint32_t opus_flags(int complexity, bool cbr = false, bool fec = false, bool dtx = false) {
    return static_cast<uint32_t>(complexity + 1) | (cbr ? 1u << 4 : 0u) | (fec ? 1u << 5 : 0u) | (dtx ? 1u << 6 : 0u);
}

struct hd_run {
    std::shared_ptr<media::qv_executor> ex = std::make_shared<media::qv_executor>();
    collector<media::qv_aenc_frame> encoded;
    collector<media::qv_adec_frame> decoded;

    std::shared_ptr<media::qv_aenc_ctx> encoder(const media::t_media_encode_param& ep) {
        return std::make_shared<media::qv_aenc_ctx>(
            std::make_shared<media::qv_aenc_param>(ex, &ep, nullptr, encoded.callback()), 1, 0);
    }
    std::shared_ptr<media::qv_adec_ctx> decoder(const media::t_media_encode_param& ep) {
        return std::make_shared<media::qv_adec_ctx>(
            std::make_shared<media::qv_adec_param>(ex, &ep, nullptr, decoded.callback()), 2, 0);
    }
    // Writes `pcm` in frames of `frame` samples and runs the executor; the coded payloads.
    std::vector<std::vector<uint8_t>> encode(media::qv_aenc_ctx& c, const std::vector<int16_t>& pcm, size_t frame) {
        encoded.clear();
        for (size_t at = 0; at + frame <= pcm.size(); at += frame) c.WriteFrame(host_frame(as_bytes(pcm.data() + at, frame)));
        ex->Drain();
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : encoded.frames()) out.push_back(payload_of(*f));
        return out;
    }
    // Decodes each payload in turn (a payload in `lost` is sent as a lost frame, with `next`
    // attached when asked); the PCM of all outputs.
    std::vector<int16_t> decode(media::qv_adec_ctx& c, const std::vector<std::vector<uint8_t>>& packets,
                                const std::vector<bool>& lost = {}, bool attachNext = false) {
        decoded.clear();
        for (size_t i = 0; i < packets.size(); ++i) {
            const bool isLost = i < lost.size() && lost[i];
            std::shared_ptr<media::qv_media_frame> f;
            if (!isLost) {
                f = host_frame(packets[i]);
            } else {
                f = attachNext && i + 1 < packets.size() ? host_frame(packets[i + 1])
                                                         : std::make_shared<media::qv_aenc_frame>(0u);
                f->m_spInfo->v_Command = media::MEDIA_FRAME_COMMAND_LOST;
            }
            c.WriteFrame(f);
        }
        ex->Drain();
        return as_samples(decoded.bytes());
    }
};

inline std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> all;
    for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An Ogg Opus file (RFC 7845) holding mono packets of `frameMs` each, coded at `inputRate`, with
// a pre-skip of 0 (so that a decoder's output lines up with the library's decoder).
inline std::vector<uint8_t> ogg_opus(const std::vector<std::vector<uint8_t>>& packets, unsigned inputRate,
                                     unsigned frameMs) {
    ogg_stream_state os;
    ogg_stream_init(&os, 0x51564d41);
    std::vector<uint8_t> file;
    auto flush = [&](bool all) {
        ogg_page page;
        while (all ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
            file.insert(file.end(), page.header, page.header + page.header_len);
            file.insert(file.end(), page.body, page.body + page.body_len);
        }
    };
    unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0};
    std::memcpy(head + 12, &inputRate, 4);  // little-endian hosts
    ogg_packet op{};
    op.packet = head;
    op.bytes = sizeof(head);
    op.b_o_s = 1;
    ogg_stream_packetin(&os, &op);
    flush(true);
    unsigned char tags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
    op = ogg_packet{};
    op.packet = tags;
    op.bytes = sizeof(tags);
    op.packetno = 1;
    ogg_stream_packetin(&os, &op);
    flush(true);
    for (size_t i = 0; i < packets.size(); ++i) {
        op = ogg_packet{};
        op.packet = const_cast<unsigned char*>(packets[i].data());
        op.bytes = static_cast<long>(packets[i].size());
        op.granulepos = static_cast<ogg_int64_t>((i + 1) * 48 * frameMs);
        op.packetno = static_cast<ogg_int64_t>(i + 2);
        op.e_o_s = i + 1 == packets.size();
        ogg_stream_packetin(&os, &op);
        flush(false);
    }
    flush(true);
    ogg_stream_clear(&os);
    return file;
}

// The audio packets of an Ogg Opus file, and its pre-skip (48 kHz samples).
inline std::vector<std::vector<uint8_t>> ogg_opus_packets(const std::vector<uint8_t>& file, unsigned& preSkip) {
    ogg_sync_state oy;
    ogg_stream_state os;
    ogg_sync_init(&oy);
    char* buf = ogg_sync_buffer(&oy, static_cast<long>(file.size()));
    std::memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&oy, static_cast<long>(file.size()));
    std::vector<std::vector<uint8_t>> packets;
    ogg_page page;
    bool started = false;
    size_t index = 0;
    preSkip = 0;
    while (ogg_sync_pageout(&oy, &page) == 1) {
        if (!started) {
            ogg_stream_init(&os, ogg_page_serialno(&page));
            started = true;
        }
        ogg_stream_pagein(&os, &page);
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1) {
            if (index == 0 && op.bytes >= 12) preSkip = op.packet[10] | op.packet[11] << 8;
            if (index++ >= 2) packets.emplace_back(op.packet, op.packet + op.bytes);
        }
    }
    if (started) ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return packets;
}

}  // namespace test
}  // namespace qv

// SPDX-License-Identifier: MIT
// The echo canceller: any byte counts pushed to either side, in any order, with any play and
// capture times, with resets, pops, closes and re-opens, at both sample rates, every echo mode
// (and some it refuses), for both engines (AECM and the audio processing module).
//
// Samples are copied into blocks of exactly the pushed byte count (an odd count leaves a block
// whose last sample is cut short), so AddressSanitizer sees any read past what was handed in.
#include "fuzz_common.h"
#include "fuzz_input.h"

#include <qv/media/qv_audio_aec.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace qv::media;
using qv::fuzz::fuzz_input;

namespace {

// Byte counts: mostly around whole blocks and callback sizes, sometimes anything.
unsigned pick_count(fuzz_input& in) {
    static const unsigned usual[] = {0, 1, 2, 159, 160, 161, 320, 1600, 1601, 3200, 318, 480};
    uint8_t how = in.Byte();
    if (how < 100) return usual[how % 12];
    if (how < 250) return in.Range(0, 4000);
    return in.Range(0, 70000);
}

// Fills `keep` with byteCount bytes of signal made from a few input bytes.
void make_samples(fuzz_input& in, unsigned byteCount, std::vector<uint8_t>& keep) {
    keep.assign(byteCount, 0);
    std::vector<uint8_t> seed = in.Bytes(std::min<unsigned>(byteCount, 64));
    for (unsigned i = 0; i < byteCount; ++i)
        keep[i] = seed.empty() ? uint8_t(i * 29) : uint8_t(seed[i % seed.size()] + i / seed.size());
}

void check_out(const std::shared_ptr<qv_frame>& out) {
    if (!out) return;
    if (out->m_nLength > out->m_nSize) __builtin_trap();
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < out->m_nLength; ++i) sum = sum + out->m_spBuffer.get()[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    fuzz_input in(data, size);

    static const unsigned short rates[] = {8000, 16000, 8000, 16000, 0, 11025, 32000, 65535};
    uint8_t setup = in.Byte();
    unsigned short rate = rates[setup & 7];
    short mode = short(int((setup >> 3) & 7) - 1);  // -1 .. 6
    const e_echo_canceller kind = (setup & 0x40) ? ECHO_CANCELLER_APM : ECHO_CANCELLER_AECM;
    auto aec = std::make_shared<qv_audio_aec>(rate, mode, kind);
    // A clock that the input moves forwards and backwards, for the stamped pushes.
    uint64_t clockUs = 1000000;
    aec->Open();
    aec->Start();

    std::vector<uint8_t> bytes;
    std::shared_ptr<qv_frame> out;
    while (!in.Empty()) {
        uint8_t op = in.Byte();
        switch (op % 10) {
        case 0: case 1: case 2: {  // far end
            unsigned n = pick_count(in);
            make_samples(in, n, bytes);
            // Heap block of exactly n bytes; a short pointer into it.
            std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
            if (n) std::memcpy(block.get(), bytes.data(), n);
            short* samples = op & 0x80 ? nullptr : reinterpret_cast<short*>(block.get());
            if (op & 0x40) {
                clockUs += static_cast<uint64_t>(in.Range(0, 40000)) - 10000;
                aec->DealEcho_BufferFarend(samples, n, clockUs);
            } else {
                aec->DealEcho_BufferFarend(samples, n);
            }
            break;
        }
        case 3: case 4: case 5: {  // near end
            unsigned n = pick_count(in);
            make_samples(in, n, bytes);
            std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
            if (n) std::memcpy(block.get(), bytes.data(), n);
            short* samples = op & 0x80 ? nullptr : reinterpret_cast<short*>(block.get());
            if (op & 0x40) {
                clockUs += static_cast<uint64_t>(in.Range(0, 40000)) - 10000;
                aec->DealEcho_AiProcess(out, samples, n, clockUs);
            } else {
                aec->DealEcho_AiProcess(out, samples, n);
            }
            check_out(out);
            (void)aec->TakeDroppedNearFrames(160);
            break;
        }
        case 6:
            if (op & 0x10) {
                aec->ResetFarEnd();
            } else {
                aec->DataReset();
            }
            (void)aec->GetStats();
            (void)aec->GetPendingNearBytes();
            break;
        case 7: {
            auto f = aec->PopFrameSamplesData(op & 0x10);
            if (f && f->m_spFrame) check_out(f->m_spFrame);
            (void)aec->GetFrameSamplesNum(op & 0x20);
            (void)aec->GetQueueFrameSamplesNum(op & 0x40);
            break;
        }
        case 8: {  // push into the queues directly, then pair
            unsigned n = pick_count(in);
            make_samples(in, n, bytes);
            std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
            if (n) std::memcpy(block.get(), bytes.data(), n);
            aec->PushFrameSamplesData(op & 0x10, reinterpret_cast<short*>(block.get()), n);
            aec->DealEchoAoAiFrameData(out);
            check_out(out);
            break;
        }
        default:
            if (op & 0x10) {
                aec->Close();
                if (op & 0x20) aec->Open();
            } else {
                aec->Stop();
                aec->Start();
            }
            break;
        }
    }
    aec->Close();
    return 0;
}

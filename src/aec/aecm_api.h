// SPDX-License-Identifier: MIT
// C interface of WebRTC's mobile acoustic echo canceller (AECM).
//
// libwebrtc_audio_processing exports these functions with C linkage but its package installs no
// header for them, so the library declares the part it calls here, after AECM's documented
// interface. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
    int16_t cngMode;   // 0 comfort noise off, 1 on
    int16_t echoMode;  // 0 to 4: increasing suppression
} AecmConfig;

// A new instance, or null.
void* WebRtcAecm_Create();
// Releases an instance made by WebRtcAecm_Create.
void WebRtcAecm_Free(void* aecmInst);
// Initialises an instance for 8000 or 16000 Hz. 0 on success.
int32_t WebRtcAecm_Init(void* aecmInst, int32_t sampFreq);
// Queues one block (80 or 160 samples) of far-end audio. 0 on success.
int32_t WebRtcAecm_BufferFarend(void* aecmInst, const int16_t* farend, size_t nrOfSamples);
// Removes the echo from one block of near-end audio into `out`. `msInSndCardBuf` is the delay
// between far end and near end in milliseconds. 0 on success.
int32_t WebRtcAecm_Process(void* aecmInst, const int16_t* nearendNoisy,
                           const int16_t* nearendClean, int16_t* out, size_t nrOfSamples,
                           int16_t msInSndCardBuf);
// Sets comfort noise and echo mode. 0 on success.
int32_t WebRtcAecm_set_config(void* aecmInst, AecmConfig config);

}  // extern "C"

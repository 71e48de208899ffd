// Echo hooks of the audio hardware stream, inert: this build has no echo canceller, so the
// capture and playback paths run without echo processing.
//
// This file is the whole seam between the audio streams and echo cancellation. Everything that
// touches qv_audio_hw::m_aec or the canceller's own header lives in the file that defines these
// six functions; the echo cancellation sources replace this file with their own definitions
// (src/aec/audio_hw_echo.cpp; src/audio/CMakeLists.txt leaves this file out once that exists).
// The two library-wide members m_aec and m_bDealAoEchoFlag are defined in audio_hw.cpp.
//
// Call sites:
//  - SetupEcho: Open of a capture stream whose parameters have echo cancellation enabled, after
//    the stream has been opened and started (host thread).
//  - ReleaseEcho: every Close, capture or playback, opened or not (host thread).
//  - DealEcho_AoBuffer: playback callback, after a callback that took at least one byte from
//    the queue, with the whole mono buffer (silence included) and frameCount x 2 bytes.
//  - GetAecData: capture callback of a mono stream while m_bDealAoEchoFlag is set, with an
//    empty frame, 1, the input buffer and frameCount. 0 with a non-empty frame: the capture path
//    continues with that frame's samples; -5 or 3: the buffer is dropped; anything else (-1 when
//    there is no canceller): the captured buffer goes on unchanged.
#include <qv/media/qv_audio_hw.h>

namespace qv {
namespace media {

void qv_audio_hw::SetupEcho() {}

void qv_audio_hw::ReleaseEcho() {}

void qv_audio_hw::DealEcho_AoBuffer(short*, unsigned) {}

int qv_audio_hw::DealEcho_AiBuffer(std::shared_ptr<qv_frame>&, short*, unsigned) { return -2; }

int qv_audio_hw::GetAecData(std::shared_ptr<qv_frame>&, unsigned, const void*, unsigned long) {
    return -1;
}

}  // namespace media
}  // namespace qv

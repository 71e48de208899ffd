// SPDX-License-Identifier: MIT
// The audio processing engine through the shared library, as a host links it: the options the
// library sets on WebRTC's module (extended filter, delay-agnostic mode, the classic gain
// control) must reach the module across the library's boundary, or the full pipeline quietly
// runs with the module's defaults and removes less echo.
#include "aec/echo_scene.h"

#include <qv/media/qv_audio_aec.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qv::media;
using namespace qv::test;

TEST(EchoSharedLibrary, TheFullPipelineRunsWithItsOptions) {
    const echo_scene scene = echo_scene::make(12.0, {}, -70.0);
    qv_audio_aec aec(8000, 3, ECHO_CANCELLER_APM);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<int16_t> out;
    const uint64_t t = 1'000'000'000;
    for (std::size_t i = 0; i + 800 <= scene.mic.size(); i += 800) {
        std::vector<int16_t> far(scene.far.begin() + i, scene.far.begin() + i + 800);
        std::vector<int16_t> mic(scene.mic.begin() + i, scene.mic.begin() + i + 800);
        const uint64_t when = t + i * 125;  // 125 us per sample at 8000 Hz
        ASSERT_EQ(aec.DealEcho_BufferFarend(far.data(), 1600, when), 0);
        std::shared_ptr<qv_frame> cleaned;
        ASSERT_EQ(aec.DealEcho_AiProcess(cleaned, mic.data(), 1600, when + 3'000), 0);
        const auto* s = reinterpret_cast<const int16_t*>(cleaned->m_spBuffer.get());
        out.insert(out.end(), s, s + cleaned->m_nLength / 2);
    }
    ASSERT_EQ(out.size(), scene.mic.size());
    // With its options the module removes over 30 dB here; with its defaults about 26.
    EXPECT_GE(energy_ratio_db(scene.echo, out, 16000, out.size(), &scene.farOnly), 30.0);
}

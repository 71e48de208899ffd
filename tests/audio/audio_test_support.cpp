// SPDX-License-Identifier: MIT
#include "audio_test_support.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace qv {
namespace test {

virtual_card::virtual_card() {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/qv_audio_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. If
    // it fails, m_strDir stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_strDir = buf.data();
    setenv("ALSA_CONFIG_PATH", QV_TEST_SOURCE_DIR "/qv_test_asound.conf", 1);
    setenv("QV_AUDIO_TEST_DIR", m_strDir.c_str(), 1);
    // Written before PortAudio starts, so the file is there when devices are first looked up.
    set_capture(interleaved(800, 1));
    m_upScope.reset(new qv_portaudio_scope());
    // Both device numbers stay -1 here, so ok() answers false.
    if (!m_upScope->IsOk()) return;
    m_nCapture = qv_portaudio_scope::FindDevice("qv_test_capture", true);
    m_nPlayback = qv_portaudio_scope::FindDevice("qv_test_playback", false);
}

virtual_card::~virtual_card() {
    // Members are destroyed only after this body, so without the reset PortAudio would outlive the
    // files.
    m_upScope.reset();
    if (m_strDir.empty()) return;
    std::remove((m_strDir + "/capture.raw").c_str());
    std::remove((m_strDir + "/playback.raw").c_str());
    // rmdir removes only an empty directory, hence the two files go first.
    rmdir(m_strDir.c_str());
}

void virtual_card::set_capture(const std::vector<short>& samples) const {
    std::ofstream f(m_strDir + "/capture.raw", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(short)));
}

std::vector<short> virtual_card::read_playback() const {
    std::ifstream f(m_strDir + "/playback.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A missing file gives an empty result, and an odd last byte is dropped: 321 bytes make 160
    // samples.
    std::vector<short> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

virtual_card& card() {
    static virtual_card instance;  // PortAudio is terminated at exit, after every test
    return instance;
}

}  // namespace test
}  // namespace qv

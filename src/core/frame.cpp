// SPDX-License-Identifier: MIT
// Frames.
#include <qv/media/qv_frame.h>

#include <cstring>

namespace qv {
namespace asio {

void qv_frame::Resize(unsigned n) {
    // new[] of 0 bytes is a valid, unique array, so Resize(0) leaves an owned buffer.
    m_spBuffer = std::shared_ptr<unsigned char>(new unsigned char[n],
                                                std::default_delete<unsigned char[]>());
    m_nLength = 0;
    m_nSize = n;
}

}  // namespace asio

namespace media {

void qv_media_frame::InitSized(unsigned n) {
    auto frame = std::make_shared<qv_frame>();
    frame->Resize(n);
    m_spFrame = std::move(frame);
    m_spInfo = std::make_shared<t_media_frame_info>();
}

void qv_media_frame::InitCopy(const void* data, unsigned n) {
    InitSized(n);
    if (n > 0 && data != nullptr) std::memcpy(m_spFrame->m_spBuffer.get(), data, n);
    m_spFrame->m_nLength = data != nullptr ? n : 0;
    m_spFrame->m_nSize = n;
}

}  // namespace media
}  // namespace qv

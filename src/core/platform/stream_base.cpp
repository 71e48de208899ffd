// SPDX-License-Identifier: MIT
// The platform's stream base: the parts the media components use.
#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform.h>

namespace qv {
namespace asio {

qv_stream_base::qv_stream_base(std::shared_ptr<qv_asio_param_base> param, int id,
                               const std::string& name)
    : m_spStreamParam(std::move(param)), m_nId(id), m_strName(name) {}

qv_stream_base::~qv_stream_base() = default;

int qv_stream_base::Write(const void*, unsigned, void*) { return -1; }
void qv_stream_base::ReadCompleteInternal(const std::error_code&, unsigned, const void*, void*) {}
void qv_stream_base::WriteComplete(const std::error_code&) {}

}  // namespace asio
}  // namespace qv

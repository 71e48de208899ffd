// SPDX-License-Identifier: MIT
// The component base: default behaviour of the operations a component does not implement.
#include <qv/media/qv_media_dev_base.h>

namespace qv {
namespace media {

qv_media_dev_base::qv_media_dev_base(std::shared_ptr<qv_asio_param_base> spParam, int id,
                                     int channel)
    : qv_stream_base(std::move(spParam), id, std::string()), m_nChannel(channel) {}

qv_media_dev_base::~qv_media_dev_base() = default;

void qv_media_dev_base::DoRead() { QV_LOG(QV_LOG_LEVEL_ERROR, "NOT USED "); }

void qv_media_dev_base::DoWrite(const ::asio::mutable_buffer&) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT USED ");
}

void qv_media_dev_base::WriteBegin() { QV_LOG(QV_LOG_LEVEL_ERROR, "NOT USED "); }

int qv_media_dev_base::Start() { return -1; }
int qv_media_dev_base::Stop() { return -1; }
int qv_media_dev_base::Config(std::shared_ptr<qv_media_cfg_base>) { return -1; }
int qv_media_dev_base::Ioctl(long, void*) { return -1; }

}  // namespace media
}  // namespace qv

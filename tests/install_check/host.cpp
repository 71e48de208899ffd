// SPDX-License-Identifier: MIT
// A tiny host: includes the umbrella header, logs through its own sink, posts on an executor.
#include <qv/media/qv_media.h>

#include <cstdio>
#include <cstring>

static int s_lines = 0;
static void sink(int, const char*, int, const char*, void*) { ++s_lines; }

int main() {
    x_log_set_sink(&sink, nullptr);
    QV_LOG(QV_LOG_LEVEL_INFO, "install check %d", 1);
    auto ex = std::make_shared<qv::osal::qv_executor>();
    int ran = 0;
    ::asio::post(ex->GetIoContext(), [&] { ++ran; });
    ex->Drain();
    qv::media::t_media_frame_info info;
    x_log_set_sink(nullptr, nullptr);
    if (s_lines != 1 || ran != 1 || info.v_Size != 80) {
        std::fprintf(stderr, "install check failed\n");
        return 1;
    }
    std::printf("install check ok\n");
    return 0;
}

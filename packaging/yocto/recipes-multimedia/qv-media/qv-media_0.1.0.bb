# SPDX-License-Identifier: MIT
SUMMARY = "Audio capture/playback, echo cancellation, audio codecs and NV12 text overlay"
DESCRIPTION = "libqv_media: PortAudio capture and playback, WebRTC AECM and audio processing \
module echo cancellation, G.711/G.726/AMR/G.722/Opus/AMR-WB codecs, DTMF and an NV12 on-screen \
display drawn with FreeType and HarfBuzz, for camera, doorbell and intercom devices; optionally its GStreamer plugin."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=b77226b4cbf95273a70a733d097d494d"

# The source: this tree's git repository (set QV_MEDIA_GIT_URI in local.conf or a bbappend), or
# a checkout used in place with externalsrc (docs/host.md).
QV_MEDIA_GIT_URI ??= "git://localhost/libqv_media.git;protocol=file"
SRC_URI = "${QV_MEDIA_GIT_URI};branch=main"
SRCREV ??= "${AUTOREV}"
PV = "0.1.0+git${SRCPV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig

DEPENDS = "portaudio-v19 webrtc-audio-processing freetype harfbuzz fribidi spandsp opencore-amr vo-amrwbenc libopus speexdsp date asio concurrentqueue"

# The overlay's font file, read once per process.
QV_MEDIA_FONT_FILE ??= "/system/fonts/qv_subfont.ttf"

EXTRA_OECMAKE = " \
    -DQV_MEDIA_BUILD_TESTS=OFF \
    -DQV_MEDIA_BUILD_BENCH=OFF \
    -DQV_MEDIA_BUILD_EXAMPLES=OFF \
    -DQV_MEDIA_BUILD_FUZZ=OFF \
    -DQV_FONT_FILE=${QV_MEDIA_FONT_FILE} \
"

# The GStreamer plugin is built by default; PACKAGECONFIG:remove:pn-qv-media = "gstreamer" drops it.
PACKAGECONFIG ??= "gstreamer"
PACKAGECONFIG[gstreamer] = "-DQV_MEDIA_BUILD_GST=ON,-DQV_MEDIA_BUILD_GST=OFF,gstreamer1.0 gstreamer1.0-plugins-base"

# The plugin goes into a package of its own, as GStreamer's plugins do.
PACKAGES =+ "gstreamer1.0-plugins-qvmedia"
FILES:gstreamer1.0-plugins-qvmedia = "${libdir}/gstreamer-1.0/libgstqvmedia.so"
RDEPENDS:gstreamer1.0-plugins-qvmedia = "${PN}"
